// Netstrings and base32. The first byte chooses how many netstrings to read
// and whether a trailer is required; the rest is the data. Base32: the data
// round-trips through b2a and a2b, and what a2b decodes round-trips too.
#include "fuzz/fuzz_support.hpp"
#include "node/util/base32.hpp"
#include "node/util/netstring.hpp"

using namespace merva;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  BytesView rest = fuzz::input(data + 1, size - 1);

  std::optional<BytesView> trailer;
  if (control & 0x80) trailer = as_bytes_view("\n");
  try {
    auto split = util::split_netstring(rest, control & 0x0f, 0, trailer);
    FUZZ_CHECK(split.items.size() == (control & 0x0fu));
    FUZZ_CHECK(split.position <= rest.size());
    // Lengths may have leading zeros, so the framing need not come back;
    // the items do.
    Bytes rebuilt;
    for (BytesView item : split.items) util::put_netstring(rebuilt, item);
    auto again = util::split_netstring(rebuilt, split.items.size());
    FUZZ_CHECK(again.position == rebuilt.size());
    for (std::size_t i = 0; i < split.items.size(); ++i) {
      FUZZ_CHECK(equal(again.items[i], split.items[i]));
    }
  } catch (const std::invalid_argument&) {
  }

  Bytes text = util::b2a(rest);
  FUZZ_CHECK(util::could_be_base32_encoded(text));
  FUZZ_CHECK(util::a2b(text) == Bytes(rest.begin(), rest.end()));
  try {
    // a2b drops the spare bits of the last character, so the text need not
    // come back; what it decodes to does.
    Bytes decoded = util::a2b(rest);
    FUZZ_CHECK(util::a2b(util::b2a(decoded)) == decoded);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
