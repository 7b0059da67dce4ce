/*
 * Tests the happiness count, the wording of upload failures and the conversions between share maps
 * and server maps. Happiness is the size of a maximum matching between shares and servers, so a
 * server counts once however many shares it holds, and so does a share however many servers hold
 * it. The maps are small enough to match by hand.
 */
#include "node/immutable/happinessutil.hpp"

#include <gtest/gtest.h>

namespace merva::immutable {
namespace {

Bytes id(char c) { return Bytes(20, static_cast<std::uint8_t>(c)); }

TEST(ServersOfHappiness, CountsAMaximumMatching) {
  struct Case {
    const char* what;
    ShareMap map;
    std::uint64_t happiness;
  };
  ShareMap one_server;
  for (ShareNumber s = 0; s < 10; ++s) one_server[s] = {id('A')};
  // In the competing case shares 1 and 2 are both on A alone, so just one of them can be matched.
  // Share 0 then goes to B or C but not to both, which gives 2 although three servers hold shares.
  const Case cases[] = {
      {"empty", {}, 0},
      {"ten shares on one server", one_server, 1},
      {"share 0 on A and B, share 1 on A", {{0, {id('A'), id('B')}}, {1, {id('A')}}}, 2},
      {"B and C compete for share 0",
       {{0, {id('A'), id('B'), id('C')}}, {1, {id('A')}}, {2, {id('A')}}},
       2},
      {"ten distinct servers",
       [] {
         ShareMap m;
         for (ShareNumber s = 0; s < 10; ++s) m[s] = {id(static_cast<char>('a' + s))};
         return m;
       }(),
       10},
  };
  for (const Case& c : cases) EXPECT_EQ(servers_of_happiness(c.map), c.happiness) << c.what;
}

TEST(FailureMessage, PicksTheTextByWhatFellShort) {
  // The first count, 2, is below the 3 shares needed, so too few servers hold anything at all.
  EXPECT_EQ(failure_message(2, 3, 7, 2),
            "shares could be placed or found on only 2 server(s). We were asked to place shares "
            "on at least 7 server(s) such that any 3 of them have enough shares to recover the "
            "file.");
  // Five servers hold shares, but the last count, 2, is below 3: the spread is at fault, not the
  // number of servers.
  EXPECT_EQ(failure_message(5, 3, 7, 2),
            "shares could be placed or found on 5 server(s), but they are not spread out evenly "
            "enough to ensure that any 3 of these servers would have enough shares to recover "
            "the file. We were asked to place shares on at least 7 servers such that any 3 of "
            "them have enough shares to recover the file.");
  // Both counts reach 3, so the file could be recovered, but 4 is short of the 7 asked for.
  EXPECT_EQ(failure_message(5, 3, 7, 4),
            "shares could be placed on only 4 server(s) such that any 3 of them have enough "
            "shares to recover the file, but we were asked to place shares on at least 7 such "
            "servers.");
}

TEST(ShareMaps, InvertAndMerge) {
  ShareMap map{{0, {id('A')}}, {1, {id('A'), id('B')}}};
  EXPECT_EQ(shares_by_server(map), (ServerMap{{id('A'), {0, 1}}, {id('B'), {1}}}));
  // C joins the holders of share 1, and share 2, which the map lacked, gets a new entry.
  ShareMap merged = merge_servers(map, {{id('C'), {1, 2}}});
  EXPECT_EQ(merged, (ShareMap{{0, {id('A')}}, {1, {id('A'), id('B'), id('C')}}, {2, {id('C')}}}));
  EXPECT_EQ(map.size(), 2u);  // the argument is left alone
}

}  // namespace
}  // namespace merva::immutable
