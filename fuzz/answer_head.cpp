// The RPC transport's look at a large frame's head: whatever it splits off
// as an answer's result is exactly the byte string the frame decoder finds
// there, and a frame it passes over is not such an answer.
#include <algorithm>

#include "fuzz/fuzz_support.hpp"
#include "node/rpc/answer_head.hpp"
#include "node/rpc/wire_format.hpp"
#include "node/util/cbor.hpp"

using namespace merva;
namespace cbor = util::cbor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BytesView frame = fuzz::input(data, size);
  const auto split = rpc::wire::large_answer_head(
      frame.first(std::min(size, rpc::wire::LARGE_ANSWER_HEAD)), size);
  std::optional<Value> decoded;
  try {
    decoded = cbor::decode(frame);
  } catch (const cbor::CborDecodeError&) {
  }
  if (split) {
    const auto [request, offset] = *split;
    FUZZ_CHECK(offset <= size);
    FUZZ_CHECK(decoded.has_value() && decoded->is_list());
    const auto& items = decoded->items();
    FUZZ_CHECK(items.size() == 3);
    FUZZ_CHECK(items[0].is_integer() && items[0].as_int128() == rpc::wire::ANSWER);
    FUZZ_CHECK(items[1].is_integer() && items[1].as_int128() == request);
    FUZZ_CHECK(items[2].is_bytes());
    const auto& result = items[2].as_bytes();
    FUZZ_CHECK(std::equal(result.begin(), result.end(), frame.begin() + offset, frame.end()));
    return 0;
  }
  // A frame the decoder reads as such an answer, in its own encoding, is split.
  if (!decoded || !decoded->is_list()) return 0;
  const auto& items = decoded->items();
  if (items.size() == 3 && items[0].is_integer() && items[0].as_int128() == rpc::wire::ANSWER &&
      items[1].is_integer() && items[1].as_int128() >= 0 && items[2].is_bytes()) {
    FUZZ_CHECK(cbor::dumps(*decoded) != Bytes(frame.begin(), frame.end()));
  }
  return 0;
}
