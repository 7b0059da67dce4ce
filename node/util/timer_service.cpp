// The timer service; see timer_service.hpp.
#include "node/util/timer_service.hpp"

#include "node/util/log.hpp"

namespace merva::util {

// Drives a looping call from the service's lifetime: starting begins the runs at once, stopping
// ends them.
TimerService::TimerService(EventLoop& loop, double interval, UniqueFunction<void()> fn)
    : interval_(interval), call_(loop, std::move(fn)) {}

void TimerService::start_service() {
  Service::start_service();
  call_.start(interval_, true).add_errback([name = name()](std::exception_ptr failure) {
    err(failure, "timer service '" + name + "' failed");
  });
}

Deferred<void> TimerService::stop_service() {
  // A failed run may already have ended the loop, so stop only while running.
  if (call_.running()) call_.stop();
  return Service::stop_service();
}

}  // namespace merva::util
