// A service that runs a function at a fixed interval of the loop's clock
// while it runs: the client node's exit-trigger check, and other periodic
// chores that belong to a service's lifetime.
//
// Loop-thread only.
#pragma once

#include "node/util/eventloop.hpp"
#include "node/util/service.hpp"
#include "node/util/unique_function.hpp"

namespace merva::util {

// Runs `fn` every `interval` seconds while the service runs, the first time
// as it starts. A failure of `fn` is logged with the service's name and ends
// the runs.
class TimerService : public Service {
 public:
  TimerService(EventLoop& loop, double interval, UniqueFunction<void()> fn);

  void start_service() override;
  Deferred<void> stop_service() override;

 private:
  double interval_;
  LoopingCall call_;
};

}  // namespace merva::util
