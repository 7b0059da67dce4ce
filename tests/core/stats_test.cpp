// The statistics provider: counters and the merged statistics of producers.
#include "node/core/stats.hpp"

#include <gtest/gtest.h>

namespace merva {
namespace {

class FixedProducer final : public IStatsProducer {
 public:
  explicit FixedProducer(ValueMap stats) : stats_(std::move(stats)) {}
  ValueMap get_stats() const override { return stats_; }

 private:
  ValueMap stats_;
};

// The two calls with 5 must give 10, so a count adds to the stored value and does not replace it.
// Without an amount, count adds 1, which makes "downloads" 1.
TEST(StatsProvider, CountersStartAtZeroAndAdd) {
  StatsProvider provider;
  provider.count("uploads", 5);
  provider.count("uploads", 5);
  provider.count("downloads");
  EXPECT_EQ(provider.get_stats().at(Value("counters")),
            Value::map({{Value("uploads"), Value(10)}, {Value("downloads"), Value(1)}}));
}

TEST(StatsProvider, ProducersMergeInRegistrationOrder) {
  StatsProvider provider;
  FixedProducer first(ValueMap{{Value("a"), Value(1)}, {Value("shared"), Value(1)}});
  FixedProducer second(ValueMap{{Value("shared"), Value(2)}, {Value("b"), Value(3)}});
  // Both producers hold "shared": first gives 1, second gives 2, and the one registered later
  // wins, so the merged map shows 2.
  provider.register_producer(first);
  provider.register_producer(second);
  EXPECT_EQ(
      provider.get_stats().at(Value("stats")),
      Value::map({{Value("a"), Value(1)}, {Value("shared"), Value(2)}, {Value("b"), Value(3)}}));
  // The value 1 comes back once second has gone, so the merge follows the producers registered at
  // the moment of the call.
  provider.unregister_producer(second);
  EXPECT_EQ(provider.get_stats().at(Value("stats")).at(Value("shared")), Value(1));
  EXPECT_TRUE(provider.get_stats().at(Value("counters")).as_map().empty());
}

class CPUUsageMonitorTest : public ::testing::Test {
 protected:
  util::EventLoop loop{util::ClockKind::test};
  double cpu = 100.0;  // CPU seconds the process had used before
  // The monitor reads cpu through the captured this, so loop and cpu are declared before it: they
  // exist when it is built and outlive it.
  CPUUsageMonitor monitor{loop, [this] { return cpu; }};
  // One poll interval in which the process used `fraction` of a processor.
  void minute(double fraction) {
    // Usage has to grow before the clock moves, because the poll that fires inside advance reads
    // cpu.
    cpu += fraction * CPUUsageMonitor::POLL_INTERVAL;
    loop.advance(CPUUsageMonitor::POLL_INTERVAL);
  }
};

// The total counts from the start of the service: cpu goes from 100 to 130 in the first minute,
// and the total says 30. An average is left out until the samples span its whole period.
TEST_F(CPUUsageMonitorTest, AveragesAppearAsSamplesAccumulate) {
  monitor.start_service();
  EXPECT_EQ(Value(monitor.get_stats()), Value(ValueMap{{Value("cpu_monitor.total"), Value(0.0)}}));
  minute(0.5);
  ValueMap stats = monitor.get_stats();
  EXPECT_DOUBLE_EQ(stats.at(Value("cpu_monitor.1min_avg")).as_double(), 0.5);
  EXPECT_FALSE(stats.contains(Value("cpu_monitor.5min_avg")));
  EXPECT_DOUBLE_EQ(stats.at(Value("cpu_monitor.total")).as_double(), 30.0);
  for (int i = 0; i < 4; ++i) minute(0.25);
  stats = monitor.get_stats();
  EXPECT_DOUBLE_EQ(stats.at(Value("cpu_monitor.1min_avg")).as_double(), 0.25);
  // Five minutes hold one at 0.5 and four at 0.25, so 1.5 / 5 = 0.3, while the one minute average
  // sees just the last 0.25.
  EXPECT_DOUBLE_EQ(stats.at(Value("cpu_monitor.5min_avg")).as_double(), (0.5 + 4 * 0.25) / 5);
  EXPECT_FALSE(stats.contains(Value("cpu_monitor.15min_avg")));
  for (int i = 0; i < 20; ++i) minute(1.0);
  EXPECT_EQ(monitor.samples().size(), CPUUsageMonitor::HISTORY_LENGTH + 1);
  EXPECT_DOUBLE_EQ(monitor.get_stats().at(Value("cpu_monitor.15min_avg")).as_double(), 1.0);
  // Stopping is asynchronous, so the loop runs until it has finished before the clock moves again.
  loop.run_until(monitor.stop_service());
  minute(1.0);
  EXPECT_EQ(monitor.samples().size(), CPUUsageMonitor::HISTORY_LENGTH + 1) << "sampled stopped";
}

TEST(StatsProvider, TheNodesProviderReportsItsCPUMonitorFirst) {
  util::EventLoop loop{util::ClockKind::test};
  StatsProvider provider(loop);
  // A negative total cannot come from a real CPU reading, so -1.0 shows whose value won the key.
  FixedProducer later(ValueMap{{Value("cpu_monitor.total"), Value(-1.0)}, {Value("b"), Value(3)}});
  provider.register_producer(later);
  provider.start_service();
  Value stats = provider.get_stats().at(Value("stats"));
  EXPECT_EQ(stats.at(Value("cpu_monitor.total")), Value(-1.0)) << "later producers win";
  provider.unregister_producer(later);
  EXPECT_GE(provider.get_stats().at(Value("stats")).at(Value("cpu_monitor.total")).as_double(),
            0.0);
  loop.run_until(provider.stop_service());
}

}  // namespace
}  // namespace merva
