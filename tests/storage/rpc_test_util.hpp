// Helpers of the storage RPC tests: a test-clock loop with bounded waits for
// a result, for an expected failure, and for a condition that another
// connection or process makes true in its own time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "node/util/deferred.hpp"
#include "node/util/eventloop.hpp"

namespace merva::storage::testing {

class LoopTest : public ::testing::Test {
 protected:
  template <class T>
  T wait(Deferred<T> d) {
    loop.run_until(d, 20);
    return d.value();
  }
  // The text of the failure of type E that `d` ends in.
  template <class E, class T>
  std::string failure(Deferred<T> d) {
    loop.run_until(d, 20);
    try {
      d.value();
    } catch (const E& e) {
      return e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected failure: " << e.what();
      return "";
    }
    ADD_FAILURE() << "expected a failure";
    return "";
  }
  // Polls the loop until `done` holds, for at most 10 s of wall time.
  template <class F>
  bool eventually(F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      loop.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  util::EventLoop loop{util::ClockKind::test};
};

}  // namespace merva::storage::testing
