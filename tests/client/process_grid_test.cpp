// The grid of real processes the upload, download and checker tests stand
// on: every node is connected when the grid is up, each node's shares land
// in its own directory, and a killed node leaves the broker's connected set;
// the node directories it copies are those the creation commands make.
#include "tests/support/process_grid.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include "node/storage/common.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::tests {
namespace {
using namespace merva::literals;

TEST(ProcessGridTest, NodesConnectStoreAndGo) {
  TempDir dir;
  util::EventLoop loop;
  ProcessGrid grid(loop, dir.path(), 3);
  ASSERT_EQ(grid.connected(), 3u);

  std::size_t i = grid.index_of(grid.server_id(2));
  EXPECT_EQ(i, 2u);
  auto ss = grid.broker()->server(grid.server_id(i))->get_storage_server();
  Bytes si = "si-of-sixteen-by"_b, renew(32, 1), cancel(32, 2);
  auto allocated = grid.wait(ss->allocate_buckets(si, renew, cancel, {4}, 5, nullptr));
  grid.wait(allocated.allocated.at(4)->call_remote("write", {Value(0), Value("hello"_b)}));
  grid.wait(allocated.allocated.at(4)->call_remote("close", {}));
  EXPECT_TRUE(std::filesystem::exists(grid.shares_dir(i) / storage::storage_index_to_dir(si) / "4"))
      << "shares of node " << i << " are not under its own directory";

  grid.kill(0);
  EXPECT_EQ(grid.connected(), 2u);
}

// Each file and directory under `root` by relative path: its permission bits
// and, for a file, its bytes.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) throw std::runtime_error("cannot stat");
    std::ostringstream item;
    item << std::oct << (st.st_mode & 07777) << "\n";
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      item << std::string(std::istreambuf_iterator<char>(in), {});
    }
    tree[std::filesystem::relative(entry.path(), root).string()] = item.str();
  }
  return tree;
}

TEST(ProcessGridTest, CopiedNodeDirectoriesAreWhatTheCreationCommandsMake) {
  TempDir dir;
  const std::uint16_t port = free_loopback_port();
  const std::string furl =
      "pb://cccccccccccccccccccccccccccccccc@tcp:127.0.0.1:4321/dddddddddddddddddddddddddddddddd";
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::function<void(const std::filesystem::path&)> copy;
  };
  std::vector<std::string> introducer{"create-introducer"};
  for (auto& option : loopback_listener(port)) introducer.push_back(option);
  introducer.push_back(dir / "introducer-made");
  const Case cases[] = {
      {"introducer", introducer,
       [&](const std::filesystem::path& to) { create_introducer(to, port); }},
      {"storage node", storage_node_creation(dir / "storage-made", "storage7", furl, port),
       [&](const std::filesystem::path& to) { create_storage_node(to, "storage7", furl, port); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    merva_command(MERVA_PROGRAM, c.command);
    const std::filesystem::path copied = dir / (std::string(c.name) + " copied");
    c.copy(copied);
    EXPECT_EQ(tree_of(copied), tree_of(c.command.back()));
  }
}

}  // namespace
}  // namespace merva::tests
