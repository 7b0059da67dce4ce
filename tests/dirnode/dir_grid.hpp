// Directories on a grid of real storage node processes on 127.0.0.1 (RPC and
// HTTPS mixed): a node maker over the grid's broker with a real uploader
// service and key generator, and an access blacklist file in a directory of
// its own. One grid serves every test of a suite (starting one per test would
// spend the suite's time starting processes); tests make their own
// directories, so they do not see each other.
//
// Call from the test's thread, never from inside a running loop.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "node/dirnode/dirnode.hpp"
#include "node/dirnode/nodemaker.hpp"
#include "node/immutable/upload.hpp"
#include "node/immutable/uploader.hpp"
#include "node/mutable/common.hpp"
#include "node/util/encodingutil.hpp"
#include "tests/immutable/downloader/grid_upload.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::dirnode::testing {

inline constexpr std::size_t GRID_NODES = 5;
inline constexpr DefaultEncodingParameters GRID_ENCODING{2, 3, 5, 131072};

class DirGrid {
 public:
  explicit DirGrid(std::size_t nodes = GRID_NODES,
                   DefaultEncodingParameters grid_encoding = GRID_ENCODING)
      : encoding(grid_encoding), grid(loop, dir.path(), nodes, mixed(nodes)) {
    client->add_service(uploader);
    client->start_service();
    std::filesystem::create_directories(std::filesystem::path(dir.path()) / "client");
  }
  ~DirGrid() { grid.wait(client->stop_service()); }

  template <class T>
  T wait(Deferred<T> d) {
    return grid.wait(std::move(d));
  }

  // A node maker of this grid; with `with_blacklist`, it consults the
  // blacklist file below (absent until written).
  std::shared_ptr<NodeMaker> make_nodemaker(bool with_blacklist = false,
                                            int mutable_format = SDMF_VERSION) {
    std::shared_ptr<Blacklist> blacklist;
    if (with_blacklist) blacklist = std::make_shared<Blacklist>(blacklist_path().string());
    return std::make_shared<NodeMaker>(grid.broker(), client->get_secret_holder(), nullptr,
                                       uploader, nullptr, encoding, mutable_format,
                                       std::make_shared<client::KeyGenerator>(), blacklist);
  }

  std::filesystem::path blacklist_path() const {
    return std::filesystem::path(dir.path()) / "client" / "access.blacklist";
  }

  // The uploadable of `text` for add_file.
  std::shared_ptr<IUploadable> data(const std::string& text) {
    return std::make_shared<immutable::Data>(to_bytes(text),
                                             client->get_secret_holder()->get_convergence_secret());
  }

  // The cap of an immutable file of `text` (more than a literal's 55 bytes
  // when `text` is).
  Bytes upload(const std::string& text) { return wait(uploader->upload(data(text)))->get_uri(); }

  static tests::ProcessGridOptions mixed(std::size_t nodes) {
    tests::ProcessGridOptions options;
    for (std::size_t i = 1; i < nodes; i += 2) options.https_nodes.insert(i);
    return options;
  }

  DefaultEncodingParameters encoding;
  tests::TempDir dir;
  util::EventLoop loop;
  tests::ProcessGrid grid;
  std::shared_ptr<immutable::downloader::testing::UploadClient> client =
      std::make_shared<immutable::downloader::testing::UploadClient>(grid.broker(), encoding);
  std::shared_ptr<immutable::Uploader> uploader = std::make_shared<immutable::Uploader>();
};

// A suite whose tests share one grid of `NODES` servers, started before the
// first test.
template <std::size_t NODES = GRID_NODES, DefaultEncodingParameters ENCODING = GRID_ENCODING>
class SharedDirGridTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new DirGrid(NODES, ENCODING); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  DirGrid& g() { return *shared_; }
  template <class T>
  T wait(Deferred<T> d) {
    return shared_->wait(std::move(d));
  }

  static inline DirGrid* shared_ = nullptr;
};
using DirGridTest = SharedDirGridTest<>;

// Names under which no child may be added.
inline const std::vector<std::string> ESCAPING_NAMES = {"",    ".", "..",
                                                        "a/b", "/", std::string("a\0b", 3)};

// Bytes of text, for comparing caps and contents.
inline Bytes b(std::string_view text) { return to_bytes(text); }

}  // namespace merva::dirnode::testing
