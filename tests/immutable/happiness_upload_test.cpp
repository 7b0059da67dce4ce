/*
 * Tests how shares are assigned to servers, from the graph search underneath to whole placements.
 * The first test walks a small flow network by hand, and the next ones give share_placement
 * writable servers, read-only servers and existing holdings, then examine the load and happiness
 * that result. The last test generates larger grids from fixed seeds and compares a digest of each
 * placement with a stored one. That makes it sensitive to any change in search order, even one
 * that gives an equally good placement.
 */
#include "node/immutable/happiness_upload.hpp"

#include <gtest/gtest.h>

#include "node/immutable/happinessutil.hpp"

namespace merva::immutable {
namespace {

// A 20-byte server id of one repeated character, so ids sort in the order of their letters.
Bytes id(char c) { return Bytes(20, static_cast<std::uint8_t>(c)); }

std::set<ShareNumber> shares(ShareNumber n) {
  std::set<ShareNumber> s;
  for (ShareNumber i = 0; i < n; ++i) s.insert(i);
  return s;
}

// Shares per server. A server that got no share has no entry, so comparing whole maps also shows
// who was left out.
std::map<Bytes, std::uint64_t> load(const Placement& p) {
  std::map<Bytes, std::uint64_t> counts;
  for (const auto& [share, server] : p) ++counts[server];
  return counts;
}

TEST(FlowNetwork, AugmentingPathAndResidual) {
  // source 0 -> 1 -> 2 -> sink 3
  FlowGraph graph{{1}, {2}, {3}, {}};
  // Row i of the graph lists the nodes that i leads to; the path comes back as edges from the
  // source to the sink.
  auto path = augmenting_path_for(graph);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (FlowPath{{0, 1}, {1, 2}, {2, 3}}));
  FlowTable flow(4, std::vector<int>(4, 0));
  // One unit of flow fills each edge, so in the residual network each edge is turned round: 1
  // leads back to 0, and so on. Row 0 is then empty, nothing leaves the source, and the second
  // search finds no path.
  flow[0][1] = flow[1][2] = flow[2][3] = 1;
  auto [residual, capacity] = residual_network(graph, flow);
  EXPECT_EQ(residual, (FlowGraph{{}, {0}, {1}, {2}}));
  EXPECT_EQ(capacity[1][0], 1);
  EXPECT_EQ(capacity[0][1], -1);
  EXPECT_FALSE(augmenting_path_for(residual));
}

TEST(SharePlacement, NoWritableServersGivesNothing) {
  // Without a writable server even the shares that R already holds are left out of the placement.
  EXPECT_TRUE(share_placement({}, {id('R')}, shares(10), {{id('R'), {0, 1}}}).empty());
}

TEST(SharePlacement, TenSharesOnThreeEmptyServersCycle) {
  Placement p = share_placement({id('A'), id('B'), id('C')}, {}, shares(10), {});
  EXPECT_EQ(p.size(), 10u);
  std::vector<std::uint64_t> counts;
  for (const auto& [server, n] : load(p)) counts.push_back(n);
  // Ten shares on three servers give loads of 3, 3 and 4. Sorting leaves open which server takes
  // the extra one.
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{3, 3, 4}));
  EXPECT_EQ(calculate_happiness(p), 3u);
}

TEST(SharePlacement, HoldersKeepTheirShares) {
  std::set<Bytes> peers;
  for (char c = 'a'; c < 'a' + 10; ++c) peers.insert(id(c));
  // Ten writable servers and a read-only one. With share 3 kept on c and share 7 on R, the other
  // eight shares need eight different servers out of the nine left to reach a happiness of 10.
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


// Placements of seeded random grids at N = 10 and N = 256, pinned as
// digests of their text: the flow search must keep visiting the residual
// network in the same order, or the same holdings would move shares.
struct GoldenGrid {
  const char* name;
  unsigned shares;
  unsigned writable;
  unsigned readonly;
  unsigned holdings;  // shares reported per server, at most
  std::uint64_t seed;
  std::uint64_t digest;
};

// Puts the number in the first two bytes, high byte first, so ids sort numerically past 255:
// server 300 starts with 1, 44.
Bytes server_id(unsigned i) {
  Bytes out(20, 0);
  out[0] = static_cast<std::uint8_t>(i >> 8);
  out[1] = static_cast<std::uint8_t>(i);
  return out;
}

// Builds a grid from its seed, places the shares and hashes the result as text. The text also goes
// to text_out when given, so that a failing case can show the placement itself.
std::uint64_t placement_digest(const GoldenGrid& grid, std::string* text_out = nullptr) {
  std::uint64_t state = grid.seed;
  // A linear congruential generator on wrapping 64-bit arithmetic that returns the top 31 bits.
  // The sequence is the same with any standard library, which the stored digests depend on.
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<unsigned>(state >> 33);
  };
  std::set<Bytes> writable, readonly;
  std::map<Bytes, std::set<ShareNumber>> held;
  for (unsigned i = 0; i < grid.writable + grid.readonly; ++i) {
    (i < grid.writable ? writable : readonly).insert(server_id(i));
    // The number and order of draws are part of the digests: one draw more or less changes all
    // that follow. Repeated share numbers merge in the set, so a server may end up with fewer than
    // count.
    const unsigned count = grid.holdings == 0 ? 0 : next() % (grid.holdings + 1);
    for (unsigned j = 0; j < count; ++j) held[server_id(i)].insert(next() % grid.shares);
  }
  std::string text;
  for (const auto& [share, server] : share_placement(writable, readonly, shares(grid.shares), held)) {
    text += std::to_string(share) + ":" + std::to_string(server[0] * 256 + server[1]) + ",";
  }
  ShareMap holders;
  for (const auto& [server, numbers] : held) {
    for (ShareNumber share : numbers) holders[share].insert(server);
  }
  // This is the happiness of the holdings before placement, not of the placement listed in front
  // of it.
  text += "happy=" + std::to_string(servers_of_happiness(holders));
  if (text_out != nullptr) *text_out = text;
  std::uint64_t digest = 14695981039346656037ull;  // FNV-1a
  // The cast keeps a char with its high bit set from being sign-extended into the upper bytes of
  // the digest.
  for (char c : text) digest = (digest ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
  return digest;
}

TEST(SharePlacement, GoldenPlacementsStayPut) {
  const GoldenGrid grids[] = {
      {"ten empty servers", 10, 10, 0, 0, 1, 1814692012161372384u},
      {"twelve servers, some holders", 10, 10, 2, 2, 2, 4703583862421133360u},
      {"four crowded holders", 10, 4, 0, 4, 3, 6124968048388600u},
      {"N=256 on 256 empty servers", 256, 256, 0, 0, 4, 5306802803078165846u},
      {"N=256 on 300 holders, 20 read-only", 256, 280, 20, 3, 5, 8440915817092362031u},
      {"N=256 on 100 crowded holders", 256, 90, 10, 8, 6, 15992089928840393293u},
      {"N=256 on 512 sparse holders", 256, 480, 32, 1, 7, 15145211840792551905u},
  };
  for (const GoldenGrid& grid : grids) {
    std::string text;
    EXPECT_EQ(placement_digest(grid, &text), grid.digest) << grid.name << ": " << text;
  }
}

}  // namespace
}  // namespace merva::immutable
