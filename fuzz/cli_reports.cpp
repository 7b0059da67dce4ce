// What status, check, deep-check, manifest and stats do with a gateway's
// answers: any bytes as a JSON answer are rendered or refused as not JSON,
// and any bytes as a stream are split into lines that are reported, never
// crash; a malformed line ends deep-check with the JSON reader's error.
#include <sstream>

#include "fuzz/fuzz_support.hpp"
#include "node/cli/check.hpp"
#include "node/cli/manifest.hpp"
#include "node/cli/status.hpp"
#include "node/util/jsonbytes.hpp"

using namespace merva;

namespace {

template <class Options>
Options* options_with(std::initializer_list<const char*> flags, std::ostream& out,
                      std::ostream& err) {
  auto* o = new Options;
  for (const char* f : flags) o->set_flag(f, true);
  o->out = &out;
  o->err = &err;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text = to_text(fuzz::input(data, size));
  static std::ostringstream out, err;
  out.str("");
  err.str("");
  static auto* check = options_with<cli::DeepCheckOptions>({"verbose"}, out, err);
  static auto* repair = options_with<cli::DeepCheckOptions>({"verbose", "repair"}, out, err);
  static auto* manifest = options_with<cli::ManifestOptions>({}, out, err);
  static auto* indexes = options_with<cli::ManifestOptions>({"storage-index"}, out, err);

  try {
    Value answer = util::jsonbytes::loads(text);
    cli::render_status(answer, answer, true);
    cli::render_status(answer, answer, false);
    cli::write_check_report(answer, false, out);
    cli::write_check_report(answer, true, out);
    cli::write_stats(answer, out);
  } catch (const util::jsonbytes::JSONDecodeError&) {
  }

  for (auto* options : {check, repair}) {
    cli::DeepCheckOutput output(*options);
    cli::LineSplitter lines([&](const std::string& line) { output.line(line); });
    try {
      for (std::size_t at = 0; at < text.size(); at += cli::STREAM_PIECE) {
        lines.feed(std::string_view(text).substr(at, cli::STREAM_PIECE));
      }
      output.totals();
      FUZZ_CHECK(output.status() == 0 || output.status() == 1);
    } catch (const util::jsonbytes::JSONDecodeError&) {
    }
  }
  for (auto* options : {manifest, indexes}) {
    cli::ManifestOutput output(*options);
    cli::LineSplitter lines([&](const std::string& line) { output.line(line); });
    lines.feed(text);
    FUZZ_CHECK(output.status() == 0 || output.status() == 1);
  }
  return 0;
}
