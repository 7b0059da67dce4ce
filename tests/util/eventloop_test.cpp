/*
 * Checks the event loop mostly on a test clock, where time stands still until advance() moves it,
 * so the order and times of calls can be compared exactly. In the fixture tests, scheduled lambdas
 * append to a shared log or change locals, and the test moves time and then compares the result.
 * Later tests build on the same timers with deferreds, looping calls and coroutines.
 */
#include "node/util/eventloop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/util/capture.hpp"

namespace merva::util {
namespace {

class EventLoopTest : public ::testing::Test {
 protected:
  EventLoop loop{ClockKind::test};
  std::vector<std::string> log;

  // The returned callback reads the clock when it runs, not when it is made, and cuts the time to
  // whole seconds.
  auto note(std::string what) {
    return [this, what] { log.push_back(what + "@" + std::to_string(int(loop.seconds()))); };
  }
};

TEST_F(EventLoopTest, TestClockRunsTimersInDeadlineOrderAtTheirTimes) {
  (void)loop.call_later(3, note("c"));
  (void)loop.call_later(1, note("a"));
  (void)loop.call_later(2, note("b1"));
  (void)loop.call_later(2, note("b2"));  // same deadline: scheduling order
  // The clock steps to each due deadline before its call runs and ends at the target: b1 logs 2
  // during the second advance, which still finishes at 1.5 + 10 = 11.5.
  loop.advance(1.5);
  EXPECT_EQ(log, (std::vector<std::string>{"a@1"}));
  loop.advance(10);
  EXPECT_EQ(log, (std::vector<std::string>{"a@1", "b1@2", "b2@2", "c@3"}));
  EXPECT_DOUBLE_EQ(loop.seconds(), 11.5);
  EXPECT_TRUE(loop.pending_calls().empty());
}

TEST_F(EventLoopTest, CallsScheduledByCallsRunInTheSameAdvanceWhenDue) {
  (void)loop.call_later(1, [this] {
    note("first")();
    (void)loop.call_later(1, note("second"));
    (void)loop.call_later(5, note("late"));
  });
  // "second" is due at 1 + 1 = 2, inside this advance; "late" is due at 1 + 5 = 6 and stays
  // pending.
  loop.advance(3);
  EXPECT_EQ(log, (std::vector<std::string>{"first@1", "second@2"}));
  ASSERT_EQ(loop.pending_calls().size(), 1u);
  EXPECT_DOUBLE_EQ(loop.pending_calls()[0].get_time(), 6);
}

TEST_F(EventLoopTest, CancelResetAndDelay) {
  DelayedCall a = loop.call_later(1, note("a"));
  DelayedCall b = loop.call_later(2, note("b"));
  DelayedCall c = loop.call_later(3, note("c"));
  a.cancel();
  EXPECT_FALSE(a.active());
  EXPECT_THROW(a.cancel(), std::logic_error);
  b.reset(5);  // from now (0): due at 5
  c.delay(1);  // from its deadline: due at 4
  EXPECT_DOUBLE_EQ(b.get_time(), 5);
  loop.advance(10);
  EXPECT_EQ(log, (std::vector<std::string>{"c@4", "b@5"}));
  EXPECT_FALSE(b.active());
  EXPECT_THROW(b.reset(1), std::logic_error);
}

TEST_F(EventLoopTest, TimerExceptionIsReportedAndOthersStillRun) {
  // Must exist before advance(), because it collects the exception that the loop reports instead
  // of passing it on.
  testing::Captured captured;
  (void)loop.call_later(1, [] { throw std::runtime_error("timer broke"); });
  (void)loop.call_later(2, note("after"));
  loop.advance(2);
  EXPECT_EQ(captured.unhandled, (std::vector<std::string>{"std::runtime_error: timer broke"}));
  EXPECT_EQ(log, (std::vector<std::string>{"after@2"}));
}

TEST_F(EventLoopTest, EventualQueueIsFifoAndRunsInLaterTurns) {
  eventually(note("1"));
  eventually([this] {
    note("2")();
    eventually(note("4"));  // queued during a turn: after everything queued before
  });
  eventually(note("3"));
  EXPECT_TRUE(log.empty());  // never inside the call
  auto flushed = flush_eventual_queue();
  // Queued calls need turns of the loop, not time, so this finishes on a test clock and each entry
  // carries second 0.
  loop.run_until(flushed);
  EXPECT_EQ(log, (std::vector<std::string>{"1@0", "2@0", "3@0", "4@0"}));
}

TEST_F(EventLoopTest, FireEventuallyAndDeferLater) {
  auto v = fire_eventually(std::string("later"));
  EXPECT_FALSE(v.called());
  loop.poll();
  EXPECT_EQ(v.value(), "later");

  auto d = defer_later(loop, 5);
  loop.advance(4);
  EXPECT_FALSE(d.called());
  loop.advance(1);
  EXPECT_TRUE(d.succeeded());

  auto cancelled = defer_later(loop, 5);
  cancelled.cancel();
  EXPECT_TRUE(loop.pending_calls().empty());
  EXPECT_THROW(cancelled.value(), CancelledError);
}

TEST_F(EventLoopTest, RunUntilRefusesToWaitForeverOnTheTestClock) {
  auto d = defer_later(loop, 1);
  // Nothing but advance() moves this clock, so waiting for d could not end; once d has fired, the
  // same call returns normally.
  EXPECT_THROW(loop.run_until(d), std::logic_error);
  loop.advance(1);
  EXPECT_NO_THROW(loop.run_until(d));
}

TEST_F(EventLoopTest, LoopingCallKeepsItsRhythmAndStops) {
  int runs = 0;
  LoopingCall lc(loop, [&] { ++runs; });
  auto done = lc.start(2);
  EXPECT_EQ(runs, 1);  // at once
  loop.advance(5);     // at 2 and 4
  EXPECT_EQ(runs, 3);
  lc.stop();
  EXPECT_TRUE(done.succeeded());
  loop.advance(10);
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(loop.pending_calls().empty());
}

TEST_F(EventLoopTest, LoopingCallWaitsForItsDeferredAndSkipsMissedRuns) {
  std::vector<double> starts;
  // The lambda returns a copy of this handle, and the callback on the original ends the run, so
  // copies must share one state.
  Deferred<void> pending;
  LoopingCall lc(loop, [&]() -> Deferred<void> {
    starts.push_back(loop.seconds());
    if (starts.size() == 1) return pending;
    return succeed();
  });
  auto done = lc.start(1);
  loop.advance(3.5);  // the first run is still busy
  EXPECT_EQ(starts, (std::vector<double>{0}));
  pending.callback();  // at 3.5: the next point of the rhythm is 4
  loop.advance(0.5);
  EXPECT_EQ(starts, (std::vector<double>{0, 4}));
  lc.stop();
}

TEST_F(EventLoopTest, LoopingCallFailureEndsTheLoop) {
  int runs = 0;
  LoopingCall lc(loop, [&] {
    if (++runs == 2) throw std::runtime_error("step failed");
  });
  // With false the first run comes after one interval: at 1, then at 2, where it throws and leaves
  // no timer behind.
  auto done = lc.start(1, false);
  EXPECT_EQ(runs, 0);
  loop.advance(5);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(lc.running());
  EXPECT_THROW(done.value(), std::runtime_error);
  EXPECT_TRUE(loop.pending_calls().empty());
}

TEST(EventLoopCurrent, NewestLoopIsCurrentUntilDestroyed) {
  EventLoop outer(ClockKind::test);
  {
    EventLoop inner(ClockKind::test);
    EXPECT_EQ(&EventLoop::current(), &inner);
  }
  EXPECT_EQ(&EventLoop::current(), &outer);
}

TEST(EventLoopReal, RealClockTimerFires) {
  EventLoop loop;
  auto d = defer_later(loop, 0.01);
  loop.run_until(d, 10);
  EXPECT_TRUE(d.succeeded());
}

TEST(EventLoopTeardown, DestroyingTheLoopReleasesWaitingCoroutines) {
  int alive = 0;
  struct Tracker {
    int* n;
    explicit Tracker(int* n_in) : n(n_in) { ++*n; }
    ~Tracker() { --*n; }
  };
  Deferred<void> result;
  {
    EventLoop loop(ClockKind::test);
    // The lambda object is gone after this statement, so it captures nothing: its parameters live
    // in the coroutine frame. The body runs at once up to co_await, hence alive is 1.
    result = [](EventLoop& l, int* n) -> Deferred<void> {
      Tracker t(n);
      co_await defer_later(l, 100);
    }(loop, &alive);
    EXPECT_EQ(alive, 1);
  }
  // The loop's end destroys the suspended frame, and t with it, without resuming the body, so
  // result stays uncalled.
  EXPECT_EQ(alive, 0);
  EXPECT_FALSE(result.called());
}

}  // namespace
}  // namespace merva::util
