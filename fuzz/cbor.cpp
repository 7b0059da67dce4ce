// The CBOR decoder of the HTTPS storage protocol's bodies: whatever it
// accepts encodes back to bytes that decode to the same value, and a
// smaller budget only ever refuses more.
#include "fuzz/fuzz_support.hpp"
#include "node/util/cbor.hpp"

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
  return 0;
}
