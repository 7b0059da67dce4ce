// The YAML loader (introducers.yaml, servers.yaml, the introducer caches):
// bounded in depth and expansion; what it loads dumps to YAML it loads again.
#include "fuzz/fuzz_support.hpp"
#include "node/util/yamlutil.hpp"

using namespace merva;
namespace yaml = util::yamlutil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value value;
  try {
    value = yaml::safe_load(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const yaml::YAMLError&) {
    return 0;
  }
  std::string text = yaml::safe_dump(value);
  FUZZ_CHECK(yaml::safe_dump(yaml::safe_load(text)) == text);
  return 0;
}
