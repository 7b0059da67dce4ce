// The node's statistics provider: named counters, and the statistics of the
// registered producers (the storage server, the client node, the CPU
// monitor), merged for the statistics page.
//
// A service of the client node. Loop thread only. Producers are held by
// reference: one that goes away before the provider unregisters itself
// first (the storage server does so in its destructor).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/storage_interfaces.hpp"
#include "node/util/service.hpp"
#include "node/util/value.hpp"

namespace merva {

class StatsProvider : public util::MultiService {
 public:
  StatsProvider();

  // Adds `delta` to the named counter, which starts from 0.
  void count(std::string_view name, std::int64_t delta = 1);
  // Appends a producer; its statistics follow those registered before it.
  void register_producer(const IStatsProducer& producer);
  void unregister_producer(const IStatsProducer& producer);

  // {"counters": the counters, "stats": the union of every producer's
  // statistics in registration order (later keys replace earlier ones)}.
  Value get_stats() const;
  const ValueMap& counters() const { return counters_; }

 private:
  ValueMap counters_;
  std::vector<const IStatsProducer*> producers_;
};

}  // namespace merva
