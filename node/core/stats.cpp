// The statistics provider; see stats.hpp.
#include "node/core/stats.hpp"

#include <time.h>

#include <algorithm>

#include "node/util/log.hpp"
#include "node/util/timer_service.hpp"

namespace merva {

double process_cpu_time() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  // Whole seconds and nanoseconds are joined into one number: 2 s and 500000000 ns give 2.5.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// --- CPU monitor ------------------------------------------------------------------

CPUUsageMonitor::CPUUsageMonitor(util::EventLoop& loop, std::function<double()> cpu_time)
    : loop_(loop), cpu_time_(std::move(cpu_time)) {
  set_name("cpu-monitor");
  // The timer is a child service, so it is started from MultiService::start_service() and not
  // here.
  add_service(std::make_shared<util::TimerService>(loop_, POLL_INTERVAL, [this] { check(); }));
}

void CPUUsageMonitor::start_service() {
  // Taken before the timer's first check, which runs as it starts.
  initial_cpu_ = cpu_time_();
  util::MultiService::start_service();
}

void CPUUsageMonitor::check() {
  // Sixteen samples bound fifteen intervals, which is why one more than HISTORY_LENGTH is kept:
  // the 15-minute average needs both ends.
  samples_.emplace_back(loop_.seconds(), cpu_time_());
  while (samples_.size() > HISTORY_LENGTH + 1) samples_.pop_front();
}

std::optional<double> CPUUsageMonitor::_average_N_minutes(std::size_t n) const {
  if (samples_.size() < n + 1) return std::nullopt;
  // With 16 samples and n = 5 this picks index 10, five intervals before the newest at 15. If 30
  // CPU seconds were used over those 300 s, the answer is 0.1; several busy threads can take it
  // above 1.
  const auto& [first_wall, first_cpu] = samples_[samples_.size() - 1 - n];
  const auto& [last_wall, last_cpu] = samples_.back();
  // Two samples taken at the same loop time would make the division below divide by zero.
  if (last_wall <= first_wall) return std::nullopt;
  return (last_cpu - first_cpu) / (last_wall - first_wall);
}

ValueMap CPUUsageMonitor::get_stats() const {
  ValueMap stats;
  for (auto [minutes, name] : {std::pair<std::size_t, std::string_view>{1, "cpu_monitor.1min_avg"},
                               {5, "cpu_monitor.5min_avg"},
                               {15, "cpu_monitor.15min_avg"}}) {
    // An average without enough samples leaves its key out instead of reporting 0: with six
    // samples the 1 and 5 minute keys appear, the 15 minute key does not.
    if (auto average = _average_N_minutes(minutes)) stats.insert_or_assign(Value(name), *average);
  }
  // Reads the clock afresh, so the total is current even between samples.
  stats.insert_or_assign(Value("cpu_monitor.total"), Value(cpu_time_() - initial_cpu_));
  return stats;
}

// --- Provider ---------------------------------------------------------------------

StatsProvider::StatsProvider() = default;

StatsProvider::StatsProvider(util::EventLoop& loop)
    : cpu_monitor_(std::make_shared<CPUUsageMonitor>(loop)) {
  add_service(cpu_monitor_);
  register_producer(*cpu_monitor_);
}

StatsProvider::~StatsProvider() {
  if (cpu_monitor_) unregister_producer(*cpu_monitor_);
}

void StatsProvider::count(std::string_view name, std::int64_t delta) {
  // A name seen for the first time yields a none value, taken as 0 below; counting 2 and then 3
  // leaves 5.
  Value& counter = counters_[Value(name)];
  counter = Value((counter.is_none() ? 0 : counter.as_int64()) + delta);
}

void StatsProvider::register_producer(const IStatsProducer& producer) {
  producers_.push_back(&producer);
}

void StatsProvider::unregister_producer(const IStatsProducer& producer) {
  // Matches by address and removes every entry for that producer; one that was not registered
  // changes nothing.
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
