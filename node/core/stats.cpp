// The statistics provider; see stats.hpp.
#include "node/core/stats.hpp"

#include <algorithm>

#include "node/util/log.hpp"

namespace merva {

StatsProvider::StatsProvider() = default;

void StatsProvider::count(std::string_view name, std::int64_t delta) {
  Value& counter = counters_[Value(name)];
  counter = Value((counter.is_none() ? 0 : counter.as_int64()) + delta);
}

void StatsProvider::register_producer(const IStatsProducer& producer) {
  producers_.push_back(&producer);
}

void StatsProvider::unregister_producer(const IStatsProducer& producer) {
  std::erase(producers_, &producer);
}

Value StatsProvider::get_stats() const {
  ValueMap stats;
  for (const IStatsProducer* producer : producers_) {
    for (auto& [key, value] : producer->get_stats()) stats.insert_or_assign(key, value);
  }
  Value result = Value::map(
      {{Value("counters"), Value(counters_)}, {Value("stats"), Value(std::move(stats))}});
  util::msg("get_stats() -> %(stats)s", {{"stats", result.repr()}},
            {.level = util::LogLevel::NOISY});
  return result;
}

}  // namespace merva
