/*
 * Fills server maps by hand and checks what they conclude from the shares: which versions are
 * recoverable, which is best, what the summaries print and what a copy carries. The fixture gives
 * each test a fresh map and servers made on demand, and its add helper enters shares through
 * add_new_share. Equal arguments to version give equal records, so a test can look a version up by
 * building it again. The last test leaves maps aside and follows the defaults, clock and timings
 * of UpdateStatus.
 */
#include "node/mutable/servermap.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "node/util/eventloop.hpp"
#include "tests/mutable/share_fixture.hpp"

namespace merva::mutable_ {
namespace {

using testing::NamedServer;

// With the default k of 3, a version becomes recoverable at its third distinct share number.
// Changing only root gives a rival version under the same sequence number.
VersionInfo version(std::uint64_t seqnum, std::uint8_t root = 1, unsigned k = 3, unsigned N = 10) {
  return VersionInfo{seqnum, Bytes(32, root), std::nullopt,          6, 14, k,
                     N,      Bytes(59, 0),    Offsets{{"EOF", 3000}}};
}

// The leading colons are needed: inside merva::mutable_, testing names the fixtures' own namespace
// and not GoogleTest's.
class ServerMapTest : public ::testing::Test {
 protected:
  ServerPtr server(int i) {
    // Servers are kept once made, so one index gives the same object each time. The index must not
    // be negative: the cast would turn -1 into the largest size and the loop would not end.
    while (servers.size() <= static_cast<std::size_t>(i)) {
      servers.push_back(std::make_shared<NamedServer>("server" + std::to_string(servers.size())));
    }
    return servers[i];
  }
  // (server, share number) pairs of one version.
  void add(const VersionInfo& v, std::initializer_list<std::pair<int, std::uint32_t>> shares) {
    for (auto [s, shnum] : shares) map.add_new_share(server(s), shnum, v, 1000);
  }

  util::EventLoop loop{util::ClockKind::test};
  std::vector<ServerPtr> servers;
  ServerMap map;
};

TEST_F(ServerMapTest, CountsDistinctShareNumbers) {
  const struct {
    std::vector<std::pair<int, std::uint32_t>> shares;
    std::size_t distinct;
    bool recoverable;
  } cases[] = {
      {{{0, 0}, {1, 1}, {2, 1}}, 2, false},  // two servers with share 1 count once
      {{{0, 0}, {1, 1}, {2, 2}}, 3, true},
      {{{0, 0}, {0, 1}, {0, 2}}, 3, true},  // one server may hold several
      {{{0, 5}}, 1, false},
  };
  for (const auto& c : cases) {
    ServerMap m;
    for (auto [s, shnum] : c.shares) m.add_new_share(server(s), shnum, version(4), 1000);
    const auto available = m.shares_available();
    ASSERT_EQ(available.size(), 1u);
    EXPECT_EQ(available.at(version(4)).shares, c.distinct);
    // The single version must land in one of the two sets, so the expected sizes complement each
    // other.
    EXPECT_EQ(m.recoverable_versions().size(), c.recoverable ? 1u : 0u);
    EXPECT_EQ(m.unrecoverable_versions().size(), c.recoverable ? 0u : 1u);
  }
}

TEST_F(ServerMapTest, ShareNumbersOfNOrMoreAreRefused) {
  EXPECT_THROW(map.add_new_share(server(0), 10, version(4), 1000), LayoutInvalid);
  // The limit is the N of the version passed in, not a constant: here N is 3.
  EXPECT_THROW(map.add_new_share(server(0), 255, version(4, 1, 1, 3), 1000), LayoutInvalid);
  add(version(4), {{0, 0}, {1, 1}});
  // Share 12 would be the third distinct number. Had it been stored before the throw, the version
  // would reach k = 3 and both checks below would fail.
  EXPECT_THROW(map.add_new_share(server(2), 12, version(4), 1000), LayoutInvalid);
  EXPECT_EQ(map.shares_available().at(version(4)).shares, 2u);
  EXPECT_TRUE(map.recoverable_versions().empty());
}

TEST_F(ServerMapTest, UnrecoverableNewerVersions) {
  add(version(4), {{0, 0}, {1, 1}, {2, 2}});
  // Two shares where three are needed: version 5 is newer but unrecoverable, so version 4 stays
  // best and version 5 is reported as the pair found and needed, (2, 3).
  add(version(5), {{3, 0}, {4, 1}});
  EXPECT_EQ(map.best_recoverable_version(), version(4));
  const auto newer = map.unrecoverable_newer_versions();
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_EQ(newer.at(version(5)), (std::pair<std::size_t, unsigned>(2, 3)));
  EXPECT_EQ(map.highest_seqnum(), 5u);

  // With nothing recoverable there is no best version to compare with, and the unrecoverable one
  // still counts as newer.
  ServerMap none_recoverable;
  none_recoverable.add_new_share(server(0), 0, version(2), 1);
  EXPECT_EQ(none_recoverable.unrecoverable_newer_versions().size(), 1u);
}

// The sequence number decides first and the root hash breaks ties: 7 with root 1 beats 6 with root
// 9, but between two versions numbered 6 the root of 9s wins. Such a tie is also what needs_merge
// reports.
TEST_F(ServerMapTest, BestVersionOrder) {
  const struct {
    std::vector<VersionInfo> recoverable;
    VersionInfo best;
    bool merge;
  } cases[] = {
      {{version(6, 1), version(6, 9)}, version(6, 9), true},
      {{version(7, 1), version(6, 9)}, version(7, 1), false},
      {{version(3, 5)}, version(3, 5), false},
  };
  for (const auto& c : cases) {
    ServerMap m;
    int s = 0;
    for (const auto& v : c.recoverable) {
      // Each share gets a server of its own, and three shares are exactly k, so each listed
      // version is recoverable.
      for (std::uint32_t shnum = 0; shnum < 3; ++shnum) m.add_new_share(server(s++), shnum, v, 1);
    }
    EXPECT_EQ(m.best_recoverable_version(), c.best);
    EXPECT_EQ(m.needs_merge(), c.merge);
  }
}

TEST_F(ServerMapTest, EmptyMap) {
  EXPECT_EQ(map.highest_seqnum(), 0u);
  EXPECT_FALSE(map.best_recoverable_version());
  EXPECT_EQ(map.summarize_versions(), "");
  EXPECT_EQ(map.get_last_update(),
            (std::pair<std::optional<std::string>, double>(std::nullopt, 0)));
}

TEST_F(ServerMapTest, BadAndKnownAreExclusive) {
  add(version(4), {{0, 0}});
  map.mark_bad_share(server(0), 0, to_bytes("old checkstring"));
  EXPECT_TRUE(map.get_known_shares().empty());
  EXPECT_EQ(map.get_bad_shares().at(ShareKey(server(0), 0)), to_bytes("old checkstring"));
  map.add_new_share(server(0), 0, version(4), 2000);
  EXPECT_TRUE(map.get_bad_shares().empty());
  ASSERT_EQ(map.get_known_shares().size(), 1u);
  EXPECT_EQ(map.get_known_shares()[0].timestamp, 2000);
}

TEST_F(ServerMapTest, CopyLeavesReadersBehind) {
  add(version(4), {{0, 0}, {1, 1}});
  map.mark_server_reachable(server(0));
  map.mark_server_unreachable(server(2));
  map.set_last_update(std::string(MODE_WRITE), 55);
  map.set_update_data_for_share_and_verinfo(0, version(4), UpdateData{{Bytes(32, 1)}, {}, {}});
  // This reader has no server behind it; it is there just to be left out of the copy.
  map.proxies[{version(4), to_bytes("server0"), Bytes(16), 0}] =
      std::make_shared<MDMFSlotReadProxy>(nullptr, Bytes(16), 0);
  auto copy = map.copy();
  EXPECT_TRUE(copy->proxies.empty());
  EXPECT_EQ(copy->get_known_shares().size(), 2u);
  EXPECT_EQ(copy->get_reachable_servers(), map.get_reachable_servers());
  EXPECT_EQ(copy->get_last_update().first, std::string(MODE_WRITE));
  EXPECT_EQ(copy->get_update_data_for_share_and_verinfo(0, version(4)).blockhashes.size(), 1u);
  // Added to the copy alone, so the original must still count two shares.
  copy->add_new_share(server(3), 2, version(4), 1);
  EXPECT_EQ(map.get_known_shares().size(), 2u);
  EXPECT_THROW(map.get_update_data_for_share_and_verinfo(1, version(4)), std::out_of_range);
}

TEST_F(ServerMapTest, SummariesInEntryOrder) {
  add(version(12, 0), {{0, 0}, {1, 1}, {2, 2}});
  add(version(3, 0xff), {{3, 0}});
  // The suffix comes from the root hash: zero bytes give aaaa, 0xff bytes give 7777.
  EXPECT_EQ(ServerMap::summarize_version(version(12, 0)), "seq12-aaaa");
  EXPECT_EQ(map.summarize_versions(), "3*seq12-aaaa/1*seq3-7777");
  std::ostringstream out;
  map.add_problem(std::make_exception_ptr(std::runtime_error("lost")));
  map.dump(out);
  EXPECT_EQ(out.str(),
            "servermap:\n"
            "[server0]: sh#0 seq12-aaaa 3-of-10 len14\n"
            "[server1]: sh#1 seq12-aaaa 3-of-10 len14\n"
            "[server2]: sh#2 seq12-aaaa 3-of-10 len14\n"
            "[server3]: sh#0 seq3-7777 3-of-10 len14\n"
            "1 PROBLEMS\n"
            "  std::runtime_error: lost\n");
  // Share 0 is on server0 in sequence 12 and on server3 in sequence 3; the share map groups by
  // number across versions, hence two entries.
  EXPECT_EQ(map.make_sharemap().at(0).size(), 2u);
  EXPECT_EQ(map.make_versionmap().at(version(12, 0)).size(), 3u);
  EXPECT_EQ(map.debug_shares_on_server(server(1)), (std::set<std::uint32_t>{1}));
  EXPECT_EQ(map.version_on_server(server(3), 0), version(3, 0xff));
  EXPECT_FALSE(map.version_on_server(server(3), 1));
  EXPECT_EQ(map.all_servers_for_version(version(3, 0xff)).size(), 1u);
}

TEST(UpdateStatus, LifeOfOneUpdate) {
  util::EventLoop loop{util::ClockKind::test};
  // The clock is moved before the statuses are made, so that a start time of 5 can be told from a
  // default of zero.
  loop.advance(5);
  UpdateStatus first;
  UpdateStatus second;
  // Counters follow the order of construction, so no other status may be made between these two.
  EXPECT_EQ(second.get_counter(), first.get_counter() + 1);
  EXPECT_EQ(first.get_started(), 5);
  EXPECT_EQ(first.get_mode(), "?");
  EXPECT_EQ(first.get_status(), "Not started");
  EXPECT_TRUE(first.get_active());
  EXPECT_EQ(first.get_progress(), 0.0);
  EXPECT_EQ(first.get_size(), "-NA-");
  EXPECT_FALSE(first.using_helper());
  auto s = std::make_shared<NamedServer>("x");
  first.add_per_server_time(s, "query", 5, 0.5);
  first.add_per_server_time(s, "late", 6, 1.5);
  EXPECT_EQ(first.timings.per_server.at(s).size(), 2u);
  EXPECT_THROW(first.add_per_server_time(s, "write", 6, 1), std::invalid_argument);
}

}  // namespace
}  // namespace merva::mutable_
