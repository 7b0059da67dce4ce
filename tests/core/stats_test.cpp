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
  provider.register_producer(first);
  provider.register_producer(second);
  EXPECT_EQ(
      provider.get_stats().at(Value("stats")),
      Value::map({{Value("a"), Value(1)}, {Value("shared"), Value(2)}, {Value("b"), Value(3)}}));
  provider.unregister_producer(second);
  EXPECT_EQ(provider.get_stats().at(Value("stats")).at(Value("shared")), Value(1));
  EXPECT_TRUE(provider.get_stats().at(Value("counters")).as_map().empty());
}

}  // namespace
}  // namespace merva
