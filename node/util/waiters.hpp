// Waking those that wait for a state to come about (room in a queue, every
// write answered): each waits on a Deferred of its own in a list that the
// owner of the state fires once the state holds, or fails once it never
// will. Loop-thread only.
#pragma once

#include <exception>
#include <vector>

#include "node/util/deferred.hpp"

namespace merva::util {

// Fires every waiter in `waiters`, with `failure` when it is set, and
// empties the list first, so a waiter added while they fire waits for the
// next call. A waiter already fired (cancelled) is passed over.
void fire_waiters(std::vector<Deferred<void>>& waiters, std::exception_ptr failure = nullptr);

}  // namespace merva::util
