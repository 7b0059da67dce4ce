// The INI reader of merva.cfg and the other configuration files: every
// section and option reads and expands within bounds, and the writer's text
// reads back to the same stored values.
#include "fuzz/fuzz_support.hpp"
#include "node/util/configutil.hpp"

using namespace merva;
using util::Config;

namespace {

// Every expanded value (interpolation faults are the user's, not the reader's).
void expand_all(const Config& config) {
  for (const std::string& section : config.sections()) {
    for (const std::string& option : config.options(section)) {
      try {
        std::string value = config.get(section, option);
        FUZZ_CHECK(value.size() <= util::MAX_INTERPOLATED_SIZE);
      } catch (const util::InterpolationError&) {
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Config config;
  try {
    config.read_string(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
  } catch (const util::ConfigParseError&) {
    return 0;
  }
  expand_all(config);
  std::string text = config.to_ini_text();
  Config again;
  again.read_string(text, "written");
  FUZZ_CHECK(again.to_ini_text() == text);
  return 0;
}
