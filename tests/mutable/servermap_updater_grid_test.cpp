// The server map updater on ten real storage node processes (RPC and HTTPS
// mixed): what each mode finds of a published file, how a share that fails
// its checks is recorded and reported, and that a server which stops
// answering holds an update up only for the query time-out.
#include <gtest/gtest.h>

#include "node/util/deferredutil.hpp"
#include "tests/mutable/grid_fixture.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::mutable_ {
namespace {

using namespace testing;

class ServermapUpdaterGridTest : public ::testing::Test {
 protected:
  tests::TempDir dir;
  util::EventLoop loop;
  MutableGrid g{loop, dir.path()};
};

TEST_F(ServermapUpdaterGridTest, EachModeFindsThePublishedVersion) {
  for (int format : {SDMF_VERSION, MDMF_VERSION}) {
    SCOPED_TRACE(format == SDMF_VERSION ? "SDMF" : "MDMF");
    // MDMF: three segments, the last one short.
    const Bytes contents = file_contents(format == SDMF_VERSION ? 5000 : 2 * 131073 + 1000);
    auto writer = g.create(contents, format);

    auto reader = g.node_for(writer->get_cap()->get_readonly());
    for (std::string_view mode : {MODE_READ, MODE_ANYTHING, MODE_CHECK}) {
      SCOPED_TRACE(std::string(mode));
      auto map = g.update(reader, mode);
      ASSERT_EQ(map->recoverable_versions().size(), 1u);
      EXPECT_TRUE(map->unrecoverable_versions().empty());
      const VersionInfo v = *map->best_recoverable_version();
      EXPECT_EQ(v.seqnum, 1u);
      EXPECT_EQ(v.datalen, contents.size());
      EXPECT_EQ(v.is_sdmf(), format == SDMF_VERSION);
      EXPECT_EQ(map->get_last_update().first, std::string(mode));
      if (mode == MODE_CHECK) {
        // Every server asked; each of the ten holds one share.
        EXPECT_EQ(map->get_reachable_servers().size(), 10u);
        EXPECT_EQ(map->shares_available().at(v).shares, 10u);
        EXPECT_EQ(map->all_servers().size(), 10u);
      }
      if (mode == MODE_READ) {
        // 2k servers are enough: six shares, one version.
        EXPECT_GE(map->shares_available().at(v).shares, 6u);
      }
    }
    EXPECT_TRUE(reader->get_pubkey().has_value());
    EXPECT_FALSE(reader->get_privkey().has_value());

    // A writer that has only the cap gets the signing key in MODE_WRITE.
    auto second = g.node_for(writer->get_cap());
    auto updater = std::make_shared<ServermapUpdater>(second, g.grid.broker(), nullptr,
                                                      std::make_shared<ServerMap>(), MODE_WRITE);
    auto map = g.wait(updater->update());
    ASSERT_TRUE(second->get_privkey().has_value());
    EXPECT_EQ(second->get_encprivkey(), writer->get_encprivkey());
    EXPECT_NE(updater->get_status()->get_privkey_from(), nullptr);
    EXPECT_EQ(updater->get_status()->get_status(), "Finished");
    EXPECT_FALSE(updater->get_status()->get_active());
    EXPECT_EQ(map->shares_available().at(*map->best_recoverable_version()).shares, 10u);
    EXPECT_EQ(map->proxies.size(), map->get_known_shares().size());
  }
}

TEST_F(ServermapUpdaterGridTest, AShareThatCannotBeParsedIsMarkedBadAndReported) {
  auto writer = g.create(file_contents(3000), MDMF_VERSION);
  auto map = g.update(writer, MODE_CHECK);
  const VersionInfo v = *map->best_recoverable_version();
  const ServerPtr server = MutableGrid::holder_of(*map, 4);
  // The share hash chain's offset (bytes 67..74 of an MDMF share) far past
  // the signature's: the layout no longer parses.
  g.damage(*writer, server, 4, 67);
  const Bytes first_bytes = [&] {
    std::vector<ShareNumber> shares{4};
    ReadVector readv{{0, 75}};
    return g.wait(server->get_storage_server()->slot_readv(writer->storage_index(), shares, readv))
        .at(4)
        .at(0);
  }();

  auto fresh = g.node_for(writer->get_cap()->get_readonly());
  auto checked = g.update(fresh, MODE_CHECK);
  EXPECT_EQ(checked->shares_available().at(v).shares, 9u);
  ASSERT_EQ(checked->get_bad_shares().size(), 1u);
  const auto& [key, checkstring] = *checked->get_bad_shares().begin();
  EXPECT_EQ(key, ShareKey(server, 4));
  EXPECT_EQ(checkstring, first_bytes);
  ASSERT_EQ(checked->get_problems().size(), 1u);
  EXPECT_NE(util::describe_failure(checked->get_problems()[0]).message.find("out of layout order"),
            std::string::npos);
  // The advisory reaches the server over either protocol.
  g.grid.run_until([&] { return g.advisories(g.index_of(server)) == 1; });
}

TEST_F(ServermapUpdaterGridTest, AStoppedServerCostsACheckOnlyTheQueryTimeout) {
  auto writer = g.create(file_contents(1000), SDMF_VERSION);
  auto node = g.node_for(writer->get_cap()->get_readonly());
  // Well below the default of 30 s, yet room enough for a sanitized server on
  // a loaded machine to answer: a live server taken for a stopped one would
  // spoil the counts below.
  node->timeouts.query = 6;
  g.grid.pause(3);
  const double started = loop.seconds();
  auto map = g.update(node, MODE_CHECK);
  const double took = loop.seconds() - started;
  g.grid.resume(3);
  EXPECT_LT(took, 20.0);
  EXPECT_GE(took, 6.0);
  EXPECT_EQ(map->get_reachable_servers().size(), 9u);
  EXPECT_EQ(map->get_unreachable_servers().size(), 1u);
  EXPECT_EQ(map->shares_available().at(*map->best_recoverable_version()).shares, 9u);
  // The stopped server's answer, when it comes, finds the update finished.
  g.wait(util::defer_later(loop, 0.5));
}

}  // namespace
}  // namespace merva::mutable_
