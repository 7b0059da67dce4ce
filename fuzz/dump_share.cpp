// A share file as it lies on a storage server's disk, given to the debug
// commands that read share files: dump-share (with the offsets table) and
// catalog-shares. The input is the whole file, placed where a share of a
// storage index lives so that the verify cap is formed too. Every failure
// must be a reported error (exit status 1, or an "Error processing" line),
// never a crash or an allocation sized by the file's claims.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/fuzz_support.hpp"
#include "node/cli/runner.hpp"

using namespace merva;

namespace {

struct Place {
  std::filesystem::path node;
  std::filesystem::path share;
  Place() {
    node = std::filesystem::temp_directory_path() /
           ("merva-fuzz-dump-share-" + std::to_string(::getpid()));
    std::filesystem::path dir = node / "storage/shares/aa/aaaaaaaaaaaaaaaaaaaaaaaaaa";
    std::filesystem::create_directories(dir);
    share = dir / "0";
  }
  ~Place() {
    std::error_code ec;
    std::filesystem::remove_all(node, ec);
  }
};

int run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  std::istringstream in;
  int status = cli::run_command_line(args, out, err, in);
  FUZZ_CHECK(status == 0 || (status == 1 && !err.str().empty()));
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Place place;
  std::ofstream(place.share, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  run({"merva", "debug", "dump-share", "--offsets", place.share.string()});
  FUZZ_CHECK(run({"merva", "debug", "catalog-shares", place.node.string()}) == 0);
  return 0;
}
