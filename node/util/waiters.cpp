// Waking waiters: see waiters.hpp.
#include "node/util/waiters.hpp"

#include <utility>

namespace merva::util {

// Settles the waiters in order from a local vector, so callbacks may add to the caller's list
// without disturbing the loop.
void fire_waiters(std::vector<Deferred<void>>& waiters, std::exception_ptr failure) {
  std::vector<Deferred<void>> woken = std::move(waiters);
  waiters.clear();
  for (Deferred<void>& d : woken) {
    if (d.called()) continue;
    if (failure) {
      d.errback(failure);
    } else {
      d.callback();
    }
  }
}

}  // namespace merva::util
