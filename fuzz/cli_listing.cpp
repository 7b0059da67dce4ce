// What `ls` does with a gateway's answer, and the URL splitting and
// censoring of the commands' HTTP client: any bytes are rendered or refused
// with a message, and a censored URL never shows what follows /uri/.
#include <sstream>

#include "fuzz/fuzz_support.hpp"
#include "node/cli/common_http.hpp"
#include "node/cli/filestore_commands.hpp"

using namespace merva;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text = to_text(fuzz::input(data, size));
  static cli::ListOptions* options = [] {
    auto* o = new cli::ListOptions;
    for (const char* f : {"long", "classify", "uri", "readonly-uri"}) o->set_flag(f, true);
    return o;
  }();
  std::ostringstream out, err;
  int status = cli::render_listing(*options, text, "dir/name", 1.8e9, out, err);
  FUZZ_CHECK(status == 0 || status == 1);
  try {
    cli::parse_url(text);
  } catch (const std::invalid_argument&) {
  }
  std::string censored = cli::censor_url("http://h:1/uri/" + text);
  FUZZ_CHECK(censored.starts_with("http://h:1/uri/[CENSORED]"));
  return 0;
}
