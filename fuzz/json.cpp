// The JSON reader: whatever it accepts, the writer writes as text the reader
// takes back to the same text.
#include "fuzz/fuzz_support.hpp"
#include "node/util/jsonbytes.hpp"

using namespace merva;
namespace json = util::jsonbytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value value;
  try {
    value = json::loads(fuzz::input(data, size));
  } catch (const json::JSONDecodeError&) {
    return 0;
  }
  std::string text = json::dumps(value);
  FUZZ_CHECK(json::dumps(json::loads(text)) == text);
  return 0;
}
