// The URI extension block of an immutable file, as a server hands it back:
// a block that unpacks also unpacks in the readable form, with the same keys
// and the same values but for the hashes it shows as text.
#include "fuzz/fuzz_support.hpp"
#include "node/core/uri_extension.hpp"

using namespace merva;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UEBData unpacked;
  try {
    unpacked = unpack_extension(fuzz::input(data, size));
  } catch (const std::invalid_argument&) {
    return 0;
  }
  UEBData readable = unpack_extension_readable(fuzz::input(data, size));
  FUZZ_CHECK(readable.contains("UEB_hash"));
  for (const auto& [key, value] : unpacked) {
    FUZZ_CHECK(readable.contains(key));
    if (key.find("hash") == std::string::npos) FUZZ_CHECK(readable.at(key) == value);
  }
  return 0;
}
