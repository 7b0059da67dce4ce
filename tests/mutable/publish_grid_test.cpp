// Publish on ten real storage node processes (RPC and HTTPS mixed): where a
// first publish puts its shares and what it reports; a publish over a stale
// map is an uncoordinated write; a server that stops answering costs the
// write time-out and its share, one the map could not query gets no new
// share, and too few answering servers fail the publish; a share whose
// spooled blocks cannot be read fails the publish and writes nothing; maps
// an in-place MDMF update cannot use are refused before anything is written
// (the updates themselves: filenode_grid_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/util/deferredutil.hpp"
#include "tests/mutable/grid_fixture.hpp"
#include "tests/support/byte_sources.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::mutable_ {
namespace {

using namespace testing;

constexpr std::uint64_t SEGMENT = 131073;  // 128 KiB rounded up to a multiple of k = 3

class PublishGridTest : public ::testing::Test {
 protected:
  PublishResult publish(const std::shared_ptr<MutableFileNode>& node,
                        const std::shared_ptr<ServerMap>& map, const Bytes& contents) {
    auto p = std::make_shared<Publish>(node, g.grid.broker(), map);
    return g.wait(p->publish(std::make_shared<MutableData>(contents)));
  }
  Bytes read_back(const std::shared_ptr<MutableFileNode>& node) {
    auto reader = g.node_for(node->get_cap()->get_readonly());
    return g.read(reader, g.update(reader, MODE_READ));
  }

  // A publish of the rewritten segments over `map`, with the block hashes
  // its update data holds: for the cases it must refuse before reading a
  // byte of `data`.
  Deferred<PublishResult> update_over(const std::shared_ptr<MutableFileNode>& node,
                                      const std::shared_ptr<ServerMap>& map, const Bytes& data) {
    const VersionInfo v = *map->best_recoverable_version();
    std::map<std::uint32_t, std::vector<Bytes>> blockhashes;
    for (std::uint32_t shnum = 0; shnum < v.N; ++shnum) {
      try {
        blockhashes[shnum] = map->get_update_data_for_share_and_verinfo(shnum, v).blockhashes;
      } catch (const std::out_of_range&) {
      }
    }
    auto p = std::make_shared<Publish>(node, g.grid.broker(), map);
    return p->update(std::make_shared<MutableData>(data), 0, std::move(blockhashes), v);
  }

  tests::TempDir dir;
  util::EventLoop loop;
  MutableGrid g{loop, dir.path()};
};

TEST_F(PublishGridTest, AFirstPublishPlacesShareIOnTheIthServerAndAStaleMapLoses) {
  const Bytes first = file_contents(4000);
  auto writer = g.create(first, SDMF_VERSION);
  auto map = g.update(writer, MODE_CHECK);
  const auto servers = g.grid.broker()->get_servers_for_psi(writer->storage_index());
  for (std::uint32_t shnum = 0; shnum < 10; ++shnum) {
    EXPECT_EQ(map->debug_shares_on_server(servers.at(shnum)), std::set<std::uint32_t>{shnum});
  }
  EXPECT_EQ(writer->get_downloader_hints().at("k"), 3u);

  // Two writers update their maps; the second one publishes first.
  auto stale = g.update(writer, MODE_WRITE);
  auto other = g.node_for(writer->get_cap());
  auto fresh = g.update(other, MODE_WRITE);
  const Bytes second = file_contents(5000, 1);
  const PublishResult placed = publish(other, fresh, second);
  EXPECT_EQ(placed.shares, 10u);
  EXPECT_EQ(placed.servers, 10u);
  EXPECT_EQ(fresh->best_recoverable_version()->seqnum, 2u);

  auto p = std::make_shared<Publish>(writer, g.grid.broker(), stale);
  auto lost = p->publish(std::make_shared<MutableData>(file_contents(6000, 2)));
  EXPECT_THROW(g.wait(lost), UncoordinatedWriteError);
  EXPECT_TRUE(p->get_status()->get_active());
  EXPECT_EQ(read_back(writer), second);

  // A map made before any update is refused.
  auto unfit = std::make_shared<Publish>(writer, g.grid.broker(), std::make_shared<ServerMap>());
  EXPECT_THROW(g.wait(unfit->publish(std::make_shared<MutableData>(first))), std::logic_error);
}

TEST_F(PublishGridTest, AStoppedServerCostsTheWriteTimeoutAndItsShare) {
  const Bytes contents = file_contents(3 * SEGMENT, 4);
  auto writer = g.create(file_contents(1000), MDMF_VERSION);
  // Long enough for a running server's answer on a loaded machine: only the
  // stopped one may miss it.
  writer->timeouts.write = 8;
  auto map = g.update(writer, MODE_WRITE);
  const ServerPtr stopped = MutableGrid::holder_of(*map, 5);
  g.grid.pause(g.index_of(stopped));
  const double started = loop.seconds();
  const PublishResult placed = publish(writer, map, contents);
  const double took = loop.seconds() - started;
  EXPECT_GE(took, 8.0);
  EXPECT_LT(took, 40.0);
  EXPECT_EQ(placed.shares, 9u);
  EXPECT_EQ(placed.servers, 9u);
  const VersionInfo v = *map->best_recoverable_version();
  EXPECT_EQ(v.seqnum, 2u);
  EXPECT_EQ(map->shares_available().at(v).shares, 9u);
  // Its late answer, after the publish is gone, touches nothing.
  g.grid.resume(g.index_of(stopped));
  g.wait(util::defer_later(loop, 1.0));
  EXPECT_EQ(read_back(writer), contents);

  // With eight of ten servers stopped, fewer than k shares can be written.
  map = g.update(writer, MODE_WRITE);
  for (std::size_t i = 0; i < 8; ++i) g.grid.pause(i);
  auto p = std::make_shared<Publish>(writer, g.grid.broker(), map);
  auto failed = p->publish(std::make_shared<MutableData>(file_contents(100)));
  try {
    g.wait(failed);
    ADD_FAILURE() << "a publish that placed two shares succeeded";
  } catch (const NotEnoughServersError& e) {
    EXPECT_NE(std::string(e.what()).find("Publish ran out of good servers"), std::string::npos);
  }
  for (std::size_t i = 0; i < 8; ++i) g.grid.resume(i);
}

// A server whose query failed is known to hold nothing the map can name:
// the publish places no new share there (one would meet the old share and
// fail its test), and the share it holds moves to another server.
TEST_F(PublishGridTest, AServerTheMapCouldNotQueryGetsNoNewShare) {
  auto writer = g.create(file_contents(1000), SDMF_VERSION);
  auto before = g.update(writer, MODE_CHECK);
  const ServerPtr silent = MutableGrid::holder_of(*before, 5);
  // Room enough for a sanitized server on a loaded machine to answer; only
  // the paused one may miss it.
  writer->timeouts.query = 6;
  g.grid.pause(g.index_of(silent));
  auto map = g.update(writer, MODE_WRITE);
  g.grid.resume(g.index_of(silent));
  ASSERT_TRUE(map->get_unreachable_servers().contains(silent));

  const Bytes contents = file_contents(2000, 3);
  const PublishResult placed = publish(writer, map, contents);
  EXPECT_EQ(placed.shares, 10u);
  EXPECT_EQ(placed.servers, 9u);
  EXPECT_EQ(read_back(writer), contents);
  auto after = g.update(writer, MODE_CHECK);
  const VersionInfo v = *after->best_recoverable_version();
  EXPECT_EQ(v.seqnum, 2u);
  EXPECT_EQ(after->shares_available().at(v).shares, 10u);
}

// Shares past the in-flight bound go out one after another: every share is
// written and the file reads back.
TEST_F(PublishGridTest, SharesPastTheInFlightBoundGoOutOneAfterAnother) {
  auto writer = g.create(file_contents(1000), MDMF_VERSION);
  auto map = g.update(writer, MODE_WRITE);
  const Bytes contents = file_contents(3 * SEGMENT, 5);
  auto p = std::make_shared<Publish>(writer, g.grid.broker(), map);
  p->limit_share_bytes_in_flight(1);
  const PublishResult placed = g.wait(p->publish(std::make_shared<MutableData>(contents)));
  EXPECT_EQ(placed.shares, 10u);
  EXPECT_EQ(placed.servers, 10u);
  EXPECT_EQ(read_back(writer), contents);
}

// The writers' spools fail at their first read or at a later one: either
// way the calls to the RPC and the HTTPS servers are cut before their data
// is whole there, the publish fails with the spool's error, and no server
// holds a share of the new version, short or whole. Spools that read again
// publish the file.
TEST_F(PublishGridTest, ASpoolThatCannotBeReadFailsThePublishAndWritesNothing) {
  const Bytes first = file_contents(1000);
  auto writer = g.create(first, MDMF_VERSION);
  const Bytes contents = file_contents(4 << 20, 6);  // past the blocks a writer holds
  for (std::size_t failing : {1u, 5u}) {
    SCOPED_TRACE(failing);
    auto p = std::make_shared<Publish>(writer, g.grid.broker(), g.update(writer, MODE_WRITE));
    p->filter_block_spools([failing](std::shared_ptr<const util::IByteSource> spool) {
      return std::make_shared<const tests::FaultySource>(std::move(spool), failing);
    });
    try {
      g.wait(p->publish(std::make_shared<MutableData>(contents)));
      ADD_FAILURE() << "the publish succeeded";
    } catch (const util::SourceReadError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("spooled blocks cannot be read"));
      EXPECT_THAT(e.what(),
                  ::testing::HasSubstr("injected failure of read " + std::to_string(failing)));
    }
    // Calls cut in the middle end their RPC connections: the broker
    // connects again.
    g.grid.run_until([&] { return g.grid.connected() == 10; });
    auto check = g.update(g.node_for(writer->get_cap()->get_readonly()), MODE_CHECK);
    EXPECT_EQ(check->highest_seqnum(), 1u);
    EXPECT_EQ(check->shares_available().at(*check->best_recoverable_version()).shares, 10u);
    EXPECT_EQ(read_back(writer), first);
  }
  EXPECT_EQ(publish(writer, g.update(writer, MODE_WRITE), contents).shares, 10u);
  EXPECT_EQ(read_back(writer), contents);
}

TEST_F(PublishGridTest, AnInPlaceUpdateRefusesAMapItCannotUse) {
  auto writer = g.create(file_contents(2 * SEGMENT), MDMF_VERSION);
  const Bytes data = file_contents(10, 1);
  auto with_range = [&] { return g.update(writer, MODE_WRITE, nullptr, std::make_pair(0, 0)); };

  // A share number without validated update data (a corrupt block of the
  // first segment in share 2: its update data fails validation).
  auto map = with_range();
  const VersionInfo v = *map->best_recoverable_version();
  g.damage(*writer, MutableGrid::holder_of(*map, 2), 2, v.offsets.at("share_data") + 16 + 5);
  EXPECT_THROW(g.wait(update_over(writer, with_range(), data)), UpdateNotInPlaceError);

  // A map that also lists a share of another version.
  map = with_range();
  VersionInfo rival = v;
  rival.root_hash = Bytes(32, 7);
  map->add_new_share(MutableGrid::holder_of(*map, 3), 3, rival, 0);
  EXPECT_THROW(g.wait(update_over(writer, map, data)), UpdateNotInPlaceError);

  // Nothing was written: the file still reads as it was, at sequence 1.
  auto check = g.update(g.node_for(writer->get_cap()->get_readonly()), MODE_CHECK);
  EXPECT_EQ(check->highest_seqnum(), 1u);
}

}  // namespace
}  // namespace merva::mutable_
