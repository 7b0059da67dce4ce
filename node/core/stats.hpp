// The node's statistics provider: named counters, and the statistics of the
// registered producers (the CPU monitor, the client node, the storage
// server), merged for the statistics page.
//
// A service of the client node. Loop thread only. Producers are held by
// reference: one that goes away before the provider unregisters itself
// first (the storage server does so in its destructor).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/core/storage_interfaces.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/service.hpp"
#include "node/util/value.hpp"

namespace merva {

// Seconds of processor time this process has used, all threads together.
double process_cpu_time();

// Samples the process's CPU time every POLL_INTERVAL seconds while it runs
// (the first time as it starts) and keeps the newest HISTORY_LENGTH + 1
// samples, so the statistics can give the share of one processor used over
// the last 1, 5 and 15 minutes.
class CPUUsageMonitor final : public util::MultiService, public IStatsProducer {
 public:
  static constexpr std::size_t HISTORY_LENGTH = 15;
  static constexpr double POLL_INTERVAL = 60;  // seconds

  // `cpu_time` reads the process's CPU seconds (tests give their own).
  explicit CPUUsageMonitor(util::EventLoop& loop,
                           std::function<double()> cpu_time = process_cpu_time);

  void start_service() override;
  // Appends a sample (loop time, CPU time), dropping the oldest beyond the
  // history.
  void check();
  // The CPU seconds per wall second over the last `n` sample intervals;
  // none with fewer than n + 1 samples.
  std::optional<double> _average_N_minutes(std::size_t n) const;
  // "cpu_monitor.1min_avg", "cpu_monitor.5min_avg", "cpu_monitor.15min_avg"
  // as far as there are samples for them, and "cpu_monitor.total": CPU
  // seconds since the service started.
  ValueMap get_stats() const override;

  const std::deque<std::pair<double, double>>& samples() const { return samples_; }

 private:
  util::EventLoop& loop_;
  std::function<double()> cpu_time_;
  double initial_cpu_ = 0.0;
  std::deque<std::pair<double, double>> samples_;  // (wall time, CPU time)
};

class StatsProvider : public util::MultiService {
 public:
  // Counters and producers only, without a CPU monitor (tests and tools).
  StatsProvider();
  // The node's provider: its CPU monitor is a child service and the first
  // producer.
  explicit StatsProvider(util::EventLoop& loop);
  ~StatsProvider() override;

  // Adds `delta` to the named counter, which starts from 0.
  void count(std::string_view name, std::int64_t delta = 1);
  // Appends a producer; its statistics follow those registered before it.
  void register_producer(const IStatsProducer& producer);
  void unregister_producer(const IStatsProducer& producer);

  // {"counters": the counters, "stats": the union of every producer's
  // statistics in registration order (later keys replace earlier ones)}.
  Value get_stats() const;
  const ValueMap& counters() const { return counters_; }
  // Null for a provider made without a loop.
  const std::shared_ptr<CPUUsageMonitor>& cpu_monitor() const { return cpu_monitor_; }

 private:
  std::shared_ptr<CPUUsageMonitor> cpu_monitor_;
  ValueMap counters_;
  std::vector<const IStatsProducer*> producers_;
};

}  // namespace merva
