// Runs a real-clock event loop until a condition holds or a wall-clock
// limit passes, for tests whose condition is set by network traffic or
// another process rather than by a Deferred.
#pragma once

#include <chrono>
#include <functional>

#include "node/util/eventloop.hpp"

namespace merva::tests {

// True when `done` held before `limit` passed.
inline bool run_loop_until(util::EventLoop& loop, const std::function<bool()>& done,
                           std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    loop.poll();
    loop.io().restart();
    loop.io().run_one_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace merva::tests
