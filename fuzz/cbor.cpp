// The CBOR decoder of the HTTPS storage protocol's bodies and the RPC
// frames: whatever it accepts encodes back to bytes that decode to the same
// value, a smaller budget only ever refuses more, and byte strings passed on
// as ranges of the input (as a call's share data is) are the same bytes.
#include "node/util/cbor.hpp"

#include "fuzz/fuzz_support.hpp"

using namespace merva;
namespace cbor = util::cbor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<Value> value;
  try {
    value = cbor::decode(fuzz::input(data, size));
  } catch (const cbor::CborDecodeError&) {
  }
  try {
    cbor::decode(fuzz::input(data, size), {.max_depth = 4, .max_overhead = 4096});
    FUZZ_CHECK(value.has_value());
  } catch (const cbor::CborDecodeError&) {
  }
  if (!value) return 0;
  Bytes encoded = cbor::dumps(*value);
  Bytes again = cbor::dumps(cbor::decode(encoded));
  FUZZ_CHECK(again == encoded);
  auto held = std::make_shared<const util::HeldBytes>(Bytes(data, data + size));
  cbor::Reader reader(held->bytes());
  reader.view_large_strings(held, 1);
  const Value viewed = reader.read_value();
  reader.finish();
  FUZZ_CHECK(cbor::dumps(viewed) == encoded);
  return 0;
}
