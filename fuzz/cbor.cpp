// The CBOR decoder of the HTTPS storage protocol's bodies and the RPC
// frames: whatever it accepts encodes back to bytes that decode to the same
// value, a smaller budget only ever refuses more, and byte strings passed on
// as ranges of the input (as a call's share data is) are the same bytes and
// never stand in a map key or a set item, which are compared while decoded.
#include "node/util/cbor.hpp"

#include "fuzz/fuzz_support.hpp"

using namespace merva;
namespace cbor = util::cbor;

namespace {

// Whether a byte string of `value` that is a range lies in a map key or a
// set item (`compared`: `value` is in one).
bool range_in_compared(const Value& value, bool compared) {
  if (value.is_bytes()) return compared && value.is_sourced();
  if (value.is_sequence()) {
    for (const Value& item : value.items()) {
      if (range_in_compared(item, compared || value.is_set())) return true;
    }
  } else if (value.is_map()) {
    for (const auto& [key, item] : value.as_map()) {
      if (range_in_compared(key, true) || range_in_compared(item, compared)) return true;
    }
  }
  return false;
}

}  // namespace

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
  FUZZ_CHECK(!range_in_compared(viewed, false));
  return 0;
}
