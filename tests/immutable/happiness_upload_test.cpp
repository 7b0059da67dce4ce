#include "node/immutable/happiness_upload.hpp"

#include <gtest/gtest.h>

#include "node/immutable/happinessutil.hpp"

namespace merva::immutable {
namespace {

Bytes id(char c) { return Bytes(20, static_cast<std::uint8_t>(c)); }

std::set<ShareNumber> shares(ShareNumber n) {
  std::set<ShareNumber> s;
  for (ShareNumber i = 0; i < n; ++i) s.insert(i);
  return s;
}

std::map<Bytes, std::uint64_t> load(const Placement& p) {
  std::map<Bytes, std::uint64_t> counts;
  for (const auto& [share, server] : p) ++counts[server];
  return counts;
}

TEST(FlowNetwork, AugmentingPathAndResidual) {
  // source 0 -> 1 -> 2 -> sink 3
  FlowGraph graph{{1}, {2}, {3}, {}};
  auto path = augmenting_path_for(graph);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (FlowPath{{0, 1}, {1, 2}, {2, 3}}));
  FlowTable flow(4, std::vector<int>(4, 0));
  flow[0][1] = flow[1][2] = flow[2][3] = 1;
  auto [residual, capacity] = residual_network(graph, flow);
  EXPECT_EQ(residual, (FlowGraph{{}, {0}, {1}, {2}}));
  EXPECT_EQ(capacity[1][0], 1);
  EXPECT_EQ(capacity[0][1], -1);
  EXPECT_FALSE(augmenting_path_for(residual));
}

TEST(SharePlacement, NoWritableServersGivesNothing) {
  EXPECT_TRUE(share_placement({}, {id('R')}, shares(10), {{id('R'), {0, 1}}}).empty());
}

TEST(SharePlacement, TenSharesOnThreeEmptyServersCycle) {
  Placement p = share_placement({id('A'), id('B'), id('C')}, {}, shares(10), {});
  EXPECT_EQ(p.size(), 10u);
  std::vector<std::uint64_t> counts;
  for (const auto& [server, n] : load(p)) counts.push_back(n);
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{3, 3, 4}));
  EXPECT_EQ(calculate_happiness(p), 3u);
}

TEST(SharePlacement, HoldersKeepTheirShares) {
  std::set<Bytes> peers;
  for (char c = 'a'; c < 'a' + 10; ++c) peers.insert(id(c));
  Placement p = share_placement(peers, {id('R')}, shares(10), {{id('c'), {3}}, {id('R'), {7}}});
  EXPECT_EQ(p.at(3), id('c'));
  EXPECT_EQ(p.at(7), id('R'));  // held only by a read-only server
  EXPECT_EQ(calculate_happiness(p), 10u);
}

TEST(SharePlacement, HomelessSharesSpreadByLoad) {
  // Both holders hold share 0; shares 1 and 2 are homeless and are spread by
  // load: each holder takes one, the smaller id first.
  Placement p =
      share_placement({id('A'), id('B')}, {}, shares(4), {{id('A'), {0}}, {id('B'), {0}}});
  EXPECT_EQ(p.size(), 4u);
  EXPECT_EQ(calculate_happiness(p), 2u);
  EXPECT_EQ(load(p), (std::map<Bytes, std::uint64_t>{{id('A'), 2}, {id('B'), 2}}));
}

}  // namespace
}  // namespace merva::immutable
