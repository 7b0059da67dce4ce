// One bad server on a grid of ten real storage node processes (RPC and
// HTTPS mixed) cannot deny a mutable file: copies of k shares whose offsets
// it shifted carry the honest version's signed prefix, so they are shares of
// that version, each judged by its own hashes; read, modify, check and
// repair all work on the honest version. A newest version whose shares do
// not validate gives way to the next recoverable one.
#include <gtest/gtest.h>

#include "node/core/errors.hpp"
#include "node/mutable/layout.hpp"
#include "node/mutable/repairer.hpp"
#include "tests/mutable/grid_fixture.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::mutable_ {
namespace {

using namespace testing;

class HostileShareGridTest : public ::testing::Test {
 protected:
  // The whole of share `shnum` as its holder keeps it.
  Bytes whole_share(const MutableFileNode& node, const ServerPtr& server, std::uint32_t shnum) {
    std::vector<ShareNumber> shares{shnum};
    ReadVector readv{{0, 1u << 24}};
    return g.wait(server->get_storage_server()->slot_readv(node.storage_index(), shares, readv))
        .at(shnum)
        .at(0);
  }

  // Puts on `hostile` a copy of each of shares 0..k-1 of the node's current
  // version with its share data, block hash tree and EOF offsets moved on by
  // 32 bytes: the layout stays valid, the signature still holds, and the
  // copy's EOF is past the honest one's.
  void plant_shifted_copies(const std::shared_ptr<MutableFileNode>& node,
                            const ServerPtr& hostile) {
    auto map = g.update(node, MODE_CHECK);
    for (std::uint32_t shnum = 0; shnum < 3; ++shnum) {
      ServerPtr holder;
      for (const auto& share : map->get_known_shares()) {
        if (share.shnum == shnum && share.server != hostile) holder = share.server;
      }
      ASSERT_TRUE(holder);
      Bytes share = whole_share(*node, holder, shnum);
      ASSERT_EQ(share.at(0), MDMF_VERSION);
      for (unsigned field : {5u, 6u, 7u}) {  // share_data, block_hash_tree, EOF
        const std::uint64_t at = MDMFHEADERWITHOUTOFFSETSSIZE + 8 * field;
        Bytes moved;
        put_be(moved, get_be(share, at, 8) + 32, 8);
        std::copy(moved.begin(), moved.end(), share.begin() + static_cast<std::ptrdiff_t>(at));
      }
      share.resize(share.size() + 32);
      g.overwrite(*node, hostile, shnum, 0, std::move(share));
    }
  }

  Bytes read_back(const std::shared_ptr<MutableFileNode>& node) {
    return g.wait(g.node_for(node->get_readcap())->download_best_version());
  }

  tests::TempDir dir;
  util::EventLoop loop;
  MutableGrid g{loop, dir.path()};
};

TEST_F(HostileShareGridTest, ShiftedCopiesOfKSharesDenyNothing) {
  const Bytes contents = file_contents(300000, 4);
  auto writer = g.create(contents, MDMF_VERSION);
  const ServerPtr hostile = MutableGrid::holder_of(*g.update(writer, MODE_CHECK), 9);
  plant_shifted_copies(writer, hostile);

  auto map = g.update(writer, MODE_CHECK);
  EXPECT_EQ(map->recoverable_versions().size(), 1u);
  EXPECT_FALSE(map->needs_merge());
  EXPECT_EQ(read_back(writer), contents);

  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verify" : "no verify");
    auto checked = g.wait(writer->check(std::make_shared<Monitor>(), verify));
    EXPECT_TRUE(checked->is_recoverable());
    EXPECT_EQ(checked->get_summary().find("multiple versions"), std::string::npos)
        << checked->get_summary();
    EXPECT_EQ(checked->get_version_counter_recoverable(), 1u);
  }

  plant_shifted_copies(writer, hostile);
  auto checked = g.wait(writer->check(std::make_shared<Monitor>(), true));
  auto repaired = g.wait(writer->repair(checked, true, std::make_shared<Monitor>()));
  EXPECT_TRUE(repaired->get_successful());
  EXPECT_EQ(read_back(writer), contents);

  plant_shifted_copies(writer, hostile);
  const Bytes more = file_contents(1000, 9);
  g.wait(writer->modify([&](const Bytes& old, bool, std::shared_ptr<ServerMap>) {
    Bytes out = old;
    out.insert(out.end(), more.begin(), more.end());
    return succeed(std::optional<Bytes>(std::move(out)));
  }));
  Bytes expected = contents;
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(read_back(writer), expected);
}

// Version 2 on shares 5..9 with a corrupt block in each, version 1 on shares
// 0..4: the map holds both as recoverable, version 2 cannot be read, and the
// read gives version 1 rather than failing.
TEST_F(HostileShareGridTest, AnUnreadableNewestVersionGivesWayToTheNextRecoverableOne) {
  const Bytes first = file_contents(5000, 1);
  auto writer = g.create(first, MDMF_VERSION);
  const auto firsts = g.snapshot(writer);
  g.wait(writer->overwrite(std::make_shared<MutableData>(file_contents(5000, 2))));
  MutableGrid::restore(firsts, 0, 5);
  auto map = g.update(writer, MODE_CHECK);
  for (std::uint32_t shnum = 5; shnum < 10; ++shnum) {
    g.damage(*writer, MutableGrid::holder_of(*map, shnum), shnum, MDMF_SHARE_DATA_OFFSET + 40);
  }
  ASSERT_EQ(g.update(writer, MODE_CHECK)->recoverable_versions().size(), 2u);
  EXPECT_EQ(read_back(writer), first);
}

}  // namespace
}  // namespace merva::mutable_
