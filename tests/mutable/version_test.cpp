// The default backoffer of modify: three waits of about e, e^2 and e^3
// seconds, never negative, then the failure it was given.
#include "node/mutable/version.hpp"

#include <gtest/gtest.h>

#include "node/util/eventloop.hpp"

namespace merva::mutable_ {
namespace {

TEST(BackoffAgentTest, ThreeGrowingWaitsThenTheFailure) {
  const double e = BackoffAgent::FACTOR;
  // Each wait is drawn around e times the one before with a spread of twelve
  // per cent, so single draws are checked only far outside it (eight spreads)
  // and the spread itself through the mean of many.
  double ratios = 0;
  int draws = 0;
  for (int run = 0; run < 200; ++run) {
    BackoffAgent agent;
    std::vector<double> waits;
    while (auto wait = agent.next_delay()) waits.push_back(*wait);
    ASSERT_EQ(waits.size(), 3u);
    double previous = BackoffAgent::INITIAL_DELAY;
    for (double w : waits) {
      EXPECT_GE(w, 0.0);
      const double ratio = w / (previous * e);
      EXPECT_LT(ratio, 2.0) << w << " after " << previous;
      ratios += ratio;
      ++draws;
      previous = w;
    }
  }
  EXPECT_NEAR(ratios / draws, 1.0, 0.05);
}

// A draw below zero waits not at all, and the next wait is spread around
// the product of that wait, as the carried delay says.
TEST(BackoffAgentTest, ADrawBelowZeroIsNoWait) {
  const double e = BackoffAgent::FACTOR;
  const std::vector<double> draws{-4.0, -0.5, 3.0};
  std::vector<std::pair<double, double>> asked;
  BackoffAgent agent([&](double mean, double deviation) {
    asked.emplace_back(mean, deviation);
    return draws.at(asked.size() - 1);
  });
  EXPECT_EQ(agent.next_delay(), 0.0);
  EXPECT_EQ(agent.next_delay(), 0.0);
  EXPECT_EQ(agent.next_delay(), 3.0);
  EXPECT_EQ(agent.next_delay(), std::nullopt);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_DOUBLE_EQ(asked[0].first, e);
  EXPECT_DOUBLE_EQ(asked[0].second, e * BackoffAgent::JITTER);
  EXPECT_EQ(asked[1], std::make_pair(0.0, 0.0));
}

TEST(BackoffAgentTest, DelayWaitsOnTheLoopAndGivesUpWithTheFailure) {
  util::EventLoop loop(util::ClockKind::test);
  BackoffAgent agent;
  auto node = std::make_shared<MutableFileNode>(nullptr, nullptr, DefaultEncoding{});
  MutableFileVersion version(node, std::make_shared<ServerMap>(), VersionInfo{}, std::nullopt);
  const auto failure = std::make_exception_ptr(UncoordinatedWriteError());
  for (int i = 0; i < 3; ++i) {
    auto d = agent.delay(version, failure);
    EXPECT_FALSE(d.called());
    // Far past any draw: the third wait is about e^3 (20 s) but spread by
    // the product of three draws.
    loop.advance(1000);
    EXPECT_TRUE(d.succeeded());
  }
  auto last = agent.delay(version, failure);
  ASSERT_TRUE(last.failed());
  EXPECT_EQ(last.failure(), failure);
}

}  // namespace
}  // namespace merva::mutable_
