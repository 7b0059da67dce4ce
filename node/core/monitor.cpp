/*
 * Ends an operation once: both finish overloads store the outcome and set the flag before firing
 * the observer, so code woken by it finds the monitor finished.
 */
#include "node/core/monitor.hpp"

namespace merva {

void Monitor::raise_if_cancelled() const {
  if (cancelled_) throw OperationCancelledError();
}

std::any Monitor::finish(std::any status) {
  // The observer list refuses a second firing before anything changes.
  if (finished_) throw std::logic_error("Monitor::finish called twice");
  status_ = status;
  finished_ = true;
  observer_.fire(status);
  return status;
}

std::exception_ptr Monitor::finish(std::exception_ptr failure) {
  // A null exception_ptr could not be rethrown by whoever waits.
  if (!failure) throw std::invalid_argument("Monitor::finish: empty failure");
  if (finished_) throw std::logic_error("Monitor::finish called twice");
  status_ = failure;
  finished_ = true;
  observer_.fire(failure);
  return failure;
}

}  // namespace merva
