// Checking, verifying and repairing a file on a grid of real storage node
// processes on 127.0.0.1: missing shares make the file unhealthy, a damaged
// block is found in verify mode, and check-and-repair puts the missing
// shares back with exactly their old share data.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "node/immutable/filenode.hpp"
#include "node/storage/common.hpp"
#include "tests/immutable/checker_support.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::immutable {
namespace {

using namespace checker_testing;

class CheckerGridTest : public ::testing::Test {
 protected:
  template <class T>
  T wait(Deferred<T> d) {
    return grid.wait(std::move(d));
  }
  // Every stored copy of each share: share number -> paths.
  std::map<ShareNumber, std::vector<std::filesystem::path>> stored() {
    std::map<ShareNumber, std::vector<std::filesystem::path>> out;
    for (std::size_t i = 0; i < grid.size(); ++i) {
      // A node that holds no share of this file may have no such directory, so a missing one is
      // skipped. The file names are the decimal share numbers.
      const auto dir =
          grid.shares_dir(i) / storage::storage_index_to_dir(file.verifycap->storage_index());
      if (!std::filesystem::exists(dir)) continue;
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        out[static_cast<ShareNumber>(std::stoul(entry.path().filename().string()))].push_back(
            entry.path());
      }
    }
    return out;
  }

  tests::TempDir dir;
  util::EventLoop loop;
  // The grid is built from loop and dir, so it must be declared after them; it is then also
  // destroyed before them.
  tests::ProcessGrid grid{loop, dir.path(), 10};
  std::shared_ptr<client::SecretHolder> holder = secrets();
  UploadedFile file;
};

TEST_F(CheckerGridTest, MissingAndDamagedSharesAreFoundAndRepaired) {
  file = upload_file(loop, grid.broker(), holder, pattern(300000), 65536, {3, 7, 10, 0}, 120);
  auto shares = stored();
  ASSERT_EQ(shares.size(), 10u);
  std::map<ShareNumber, Bytes> originals;
  for (const auto& [shnum, paths] : shares) originals[shnum] = share_data(paths.at(0));

  // The node gets only the verify cap, so checking and repair here work on ciphertext, without the
  // read key.
  CiphertextFileNode node(file.verifycap, grid.broker(), holder);
  EXPECT_TRUE(wait(node.check(std::make_shared<Monitor>()))->is_healthy());

  // Seven of ten shares remain. Three are enough to rebuild the file, so it is recoverable but not
  // healthy.
  for (ShareNumber shnum : {0, 4, 9}) {
    for (const auto& path : shares.at(shnum)) std::filesystem::remove(path);
  }
  auto checked = wait(node.check(std::make_shared<Monitor>()));
  EXPECT_FALSE(checked->is_healthy());
  EXPECT_TRUE(checked->is_recoverable());
  EXPECT_EQ(checked->get_share_counter_good(), 7u);
  EXPECT_EQ(checked->get_summary(), "Not Healthy: 7 shares (enc 3-of-10)");
  EXPECT_EQ(checked->get_servers_responding().size(), 10u);

  // One flipped byte in the second block of share 6.
  const auto damaged = shares.at(6).at(0);
  const ShareOffsets offsets = offsets_of(originals.at(6));
  // The segment size 65536 is rounded up to 65538, a multiple of the 3 needed shares, so a block
  // has 65538 / 3 = 21846 bytes. Adding 17 lands inside the second block.
  const std::uint64_t at = offsets.data + 65538 / 3 + 17;
  write_share_data(damaged, at, Bytes{static_cast<std::uint8_t>(originals.at(6).at(at) ^ 0x40)});
  // The second argument turns on verify mode, which reads the blocks and so drops the good count
  // from seven to six.
  auto verified = wait(node.check(std::make_shared<Monitor>(), true));
  EXPECT_EQ(verified->get_share_counter_good(), 6u);
  ASSERT_EQ(verified->get_corrupt_shares().size(), 1u);
  EXPECT_EQ(verified->get_corrupt_shares()[0].shnum, 6u);
  // The grid size serves as "not found". The slash added below keeps a directory from matching a
  // longer name that starts the same way.
  std::size_t holder_node = grid.size();
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (damaged.string().starts_with(grid.shares_dir(i).string() + "/")) holder_node = i;
  }
  ASSERT_LT(holder_node, grid.size());
  EXPECT_EQ(verified->get_corrupt_shares()[0].server->get_serverid(), grid.server_id(holder_node));
  // Share 6 is restored, so that only shares 0, 4 and 9 are left to repair.
  write_share_data(damaged, 0, originals.at(6));

  auto repaired = wait(node.check_and_repair(std::make_shared<Monitor>()));
  EXPECT_TRUE(repaired->get_repair_attempted());
  EXPECT_TRUE(repaired->get_repair_successful());
  EXPECT_TRUE(repaired->get_post_repair_results()->is_healthy());
  auto after = stored();
  ASSERT_EQ(after.size(), 10u);
  for (ShareNumber shnum : {0, 4, 9}) {
    ASSERT_EQ(after.at(shnum).size(), 1u) << shnum;
    // The same ciphertext encoded with the same parameters gives the same share, so the repaired
    // data must equal the saved bytes exactly.
    EXPECT_EQ(share_data(after.at(shnum).at(0)), originals.at(shnum)) << shnum;
  }
  auto again = wait(node.check(std::make_shared<Monitor>(), true));
  EXPECT_TRUE(again->is_healthy());
  EXPECT_EQ(again->get_summary(), "Healthy");
}

}  // namespace
}  // namespace merva::immutable
