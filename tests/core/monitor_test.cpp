/*
 * Drives a Monitor from idle through cancellation or a partial status to its end, with a value or
 * a failure. Cancelling only raises a flag; the running work has to notice it through
 * raise_if_cancelled and still report its end through finish. That call stores the outcome as the
 * status and settles the Deferreds from when_done, whether they were requested before or after it.
 * The last test joins these parts in a coroutine whose outcome is handed to finish.
 */
#include "node/core/monitor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace merva {
namespace {

TEST(Monitor, FreshMonitorIsIdle) {
  Monitor m;
  EXPECT_FALSE(m.is_cancelled());
  EXPECT_FALSE(m.is_finished());
  EXPECT_FALSE(m.get_status().has_value());
  EXPECT_NO_THROW(m.raise_if_cancelled());
  EXPECT_TRUE(provides<IMonitor>(m));
}

TEST(Monitor, CancelIsSeenAtTheNextCheckIn) {
  Monitor m;
  m.cancel();
  EXPECT_TRUE(m.is_cancelled());
  EXPECT_THROW(m.raise_if_cancelled(), OperationCancelledError);
  EXPECT_FALSE(m.is_finished());
}

TEST(Monitor, WaitersBeforeAndAfterFinishGetTheVeryValue) {
  Monitor m;
  auto results = std::make_shared<std::vector<std::string>>();
  m.set_status(results);  // a partial result that grows
  results->push_back("first");
  auto early = m.when_done();
  std::any returned = m.finish(results);
  EXPECT_EQ(std::any_cast<std::shared_ptr<std::vector<std::string>>>(returned), results);
  EXPECT_TRUE(m.is_finished());
  auto late = m.when_done();
  for (auto* d : {&early, &late}) {
    EXPECT_EQ(std::any_cast<std::shared_ptr<std::vector<std::string>>>(d->value()), results);
  }
  // A monitor finishes once; a second outcome is refused even if it differs in type.
  EXPECT_THROW(m.finish(std::any(1)), std::logic_error);
}

TEST(Monitor, FinishWithFailureReachesEveryWaiter) {
  Monitor m;
  auto early = m.when_done();
  auto failure = std::make_exception_ptr(OperationCancelledError());
  EXPECT_EQ(m.finish(failure), failure);
  EXPECT_EQ(std::any_cast<std::exception_ptr>(m.get_status()), failure);
  EXPECT_THROW(early.value(), OperationCancelledError);
  EXPECT_THROW(m.when_done().value(), OperationCancelledError);
  m.cancel();  // after the end: only the flag
  EXPECT_TRUE(m.is_cancelled());
}

// The owner pattern: the walk's outcome, success or failure, goes to finish.
Deferred<int> walk(Monitor& m, Deferred<void> step) {
  m.set_status(0);
  co_await step;
  // Without this check the cancelled walk would go on to return 5 and finish as a success.
  m.raise_if_cancelled();
  co_return 5;
}

TEST(Monitor, CancelledWalkFinishesWithOperationCancelled) {
  Monitor m;
  Deferred<void> step;
  (void)walk(m, step).then([&](int v) { (void)m.finish(v); },
                           [&](std::exception_ptr e) { (void)m.finish(e); });
  // The flag must be up before step fires, because the walk checks it only after step.
  m.cancel();
  step.callback();
  EXPECT_TRUE(m.is_finished());
  EXPECT_THROW(m.when_done().value(), OperationCancelledError);
}

}  // namespace
}  // namespace merva
