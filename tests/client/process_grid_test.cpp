// The grid of real processes the upload, download and checker tests stand
// on: every node is connected when the grid is up, each node's shares land
// in its own directory, and a killed node leaves the broker's connected set.
#include "tests/support/process_grid.hpp"

#include <gtest/gtest.h>

#include "node/storage/common.hpp"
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

}  // namespace
}  // namespace merva::tests
