/*
 * Tests the helpers that combine Deferreds or postpone them: timeouts, gathering, racing,
 * repeating until a condition holds, firing in a later turn, and hooks. Outcomes are fired by hand
 * and the test loop moves only through advance and poll, so each test fixes the exact order of
 * events. Two things are watched besides the results: the loop must be empty at the end, and a
 * failure that a helper has taken over must not appear among the unhandled ones.
 */
#include "node/util/deferredutil.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/util/capture.hpp"

namespace merva::util {
namespace {

// A test loop, and the failures reported as unhandled meanwhile.
class DeferredUtilTest : public ::testing::Test {
 protected:
  // A timer or queued call left behind fails the test, so each test has to run, outlast or cancel
  // whatever it schedules.
  void TearDown() override { EXPECT_TRUE(loop.pending_calls().empty()); }
  // A pending operation that counts its cancellations.
  Deferred<int> op(int* cancels) {
    // The canceller keeps the pointer, so the counter must outlive the operation. It does not fire
    // the Deferred, so a cancelled operation fails with CancelledError.
    return Deferred<int>([cancels](Deferred<int>&) { ++*cancels; });
  }
  static std::exception_ptr boom(const std::string& what) {
    return std::make_exception_ptr(std::runtime_error(what));
  }

  EventLoop loop{ClockKind::test};
  testing::Captured captured;
  std::vector<std::string>& unhandled = captured.unhandled;
};

TEST_F(DeferredUtilTest, TimeoutCallPassesAnEarlyOutcome) {
  Deferred<int> d;
  auto r = timeout_call(loop, d, 10);
  d.errback(boom("early"));
  EXPECT_THROW(r.value(), std::runtime_error);
  EXPECT_TRUE(loop.pending_calls().empty());  // the timer went with it

  Deferred<int> ok;
  auto r2 = timeout_call(loop, ok, 10);
  ok.callback(4);
  EXPECT_EQ(r2.value(), 4);
}

TEST_F(DeferredUtilTest, TimeoutCallFailsAfterTheTimeAndDropsTheLateOutcome) {
  Deferred<int> d;
  auto r = timeout_call(loop, d, 10);
  // 9.9 stops just short of the limit of 10. The next 0.1 brings the clock to the limit, and that
  // is enough to expire.
  loop.advance(9.9);
  EXPECT_FALSE(r.called());
  loop.advance(0.1);
  EXPECT_THROW(r.value(), TimeoutError);
  d.errback(boom("late"));  // consumed: not reported
  EXPECT_TRUE(unhandled.empty());
}

TEST_F(DeferredUtilTest, GatherResultsInListOrder) {
  Deferred<int> a, b;
  auto all = gatherResults(std::vector<Deferred<int>>{a, b});
  // Fired in reverse, so the expected {1, 2} shows that values are placed by position in the list
  // and not by arrival.
  b.callback(2);
  a.callback(1);
  EXPECT_EQ(all.value(), (std::vector<int>{1, 2}));
  // An empty list has nothing to wait for and succeeds at once with an empty vector.
  EXPECT_TRUE(gatherResults(std::vector<Deferred<int>>{}).value().empty());
}

TEST_F(DeferredUtilTest, GatherResultsFailsAtOnceWithTheFirstFailureUnwrapped) {
  Deferred<int> a, b;
  auto all = gatherResults(std::vector<Deferred<int>>{a, b});
  auto second = std::make_exception_ptr(std::logic_error("second failed first"));
  b.errback(second);
  ASSERT_TRUE(all.failed());
  // Two exception_ptrs are equal only if they refer to the same exception object, so a copy or a
  // wrapper would fail here.
  EXPECT_EQ(all.failure(), second);  // the very failure, not a wrapper
  a.errback(boom("later"));          // consumed, never reported
  EXPECT_TRUE(unhandled.empty());
}

TEST_F(DeferredUtilTest, GatherResultsCancelCancelsEveryOperation) {
  int cancels = 0;
  std::vector<Deferred<int>> ops{op(&cancels), op(&cancels)};  // kept, as producers do
  auto all = gatherResults(ops);
  all.cancel();
  EXPECT_EQ(cancels, 2);
  EXPECT_THROW(all.value(), CancelledError);
}

TEST_F(DeferredUtilTest, DeferredListShouldSucceedWaitsAndGivesFirstFailureInListOrder) {
  Deferred<int> a, b, c;
  auto all = DeferredListShouldSucceed(std::vector<Deferred<int>>{a, b, c});
  auto fb = boom("b");
  // Unlike gatherResults, this helper keeps waiting after a failure. c fails first here, but b
  // comes before it in the list, so b's failure is the one given.
  c.errback(boom("c"));
  b.errback(fb);
  EXPECT_FALSE(all.called());  // a is still running
  a.callback(1);
  EXPECT_EQ(all.failure(), fb);
  // The individual failures stay with their Deferreds.
  EXPECT_EQ(b.failure(), fb);
  EXPECT_TRUE(c.failed());
  (void)c.failure();

  Deferred<int> x, y;
  auto ok = DeferredListShouldSucceed(std::vector<Deferred<int>>{x, y});
  y.callback(2);
  x.callback(1);
  EXPECT_EQ(ok.value(), (std::vector<int>{1, 2}));
  EXPECT_EQ(x.value(), 1);  // values are left for other handlers
}

TEST_F(DeferredUtilTest, RaceGivesFirstSuccessAndCancelsTheOthers) {
  int cancels[3] = {0, 0, 0};
  std::vector<Deferred<int>> ds{op(&cancels[0]), op(&cancels[1]), op(&cancels[2])};
  auto winner = race(ds);
  // The winner is given as its position and its value, (2, 42). The other two are cancelled, while
  // the winner's own canceller must not run.
  ds[2].callback(42);
  EXPECT_EQ(winner.value(), (std::pair<std::size_t, int>(2, 42)));
  EXPECT_EQ(cancels[0], 1);
  EXPECT_EQ(cancels[1], 1);
  EXPECT_EQ(cancels[2], 0);
  EXPECT_TRUE(unhandled.empty());  // the losers' cancellation failures are consumed
}

TEST_F(DeferredUtilTest, RaceWhereAllFailListsFailuresByPosition) {
  // Each element is default-constructed on its own, so these are three independent Deferreds and
  // not three handles to one.
  std::vector<Deferred<int>> ds(3);
  auto winner = race(ds);
  auto f0 = boom("0"), f1 = boom("1"), f2 = boom("2");
  // Failures arrive in the order 2, 0, 1. The race stays open while one operation could still
  // succeed, and then lists them by position, whatever the order of arrival.
  ds[2].errback(f2);
  ds[0].errback(f0);
  EXPECT_FALSE(winner.called());
  ds[1].errback(f1);
  try {
    (void)winner.value();
    FAIL() << "race did not fail";
  } catch (const MultiFailure& m) {
    EXPECT_EQ(m.failures, (std::vector<std::exception_ptr>{f0, f1, f2}));
  }
  // With no operation that could succeed, an empty race fails at once instead of waiting forever.
  EXPECT_THROW((void)race(std::vector<Deferred<int>>{}).value(), MultiFailure);
}

TEST_F(DeferredUtilTest, RaceCancelCancelsAll) {
  int cancels = 0;
  std::vector<Deferred<int>> ops{op(&cancels), op(&cancels)};
  auto winner = race(ops);
  winner.cancel();
  EXPECT_EQ(cancels, 2);
  // Every operation failed (cancelled), so the race fails as when all fail.
  EXPECT_THROW(winner.value(), MultiFailure);
}

// A competitor with no canceller of its own. Cancelling its Deferred cancels the gate, whose
// failure is raised at the co_await, so the value is never returned.
Deferred<int> attempt(Deferred<void> gate, int value) {
  co_await gate;
  co_return value;
}

TEST_F(DeferredUtilTest, RaceStopsLosingCoroutinesByCancellingWhatTheyWaitOn) {
  int gate_cancels = 0;
  Deferred<void> slow_gate([&](Deferred<void>&) { ++gate_cancels; });
  Deferred<void> fast_gate;
  // Both coroutines have started and wait at their gates before race receives them. The second
  // wins at position 1 with value 2.
  auto winner = race(std::vector<Deferred<int>>{attempt(slow_gate, 1), attempt(fast_gate, 2)});
  fast_gate.callback();
  EXPECT_EQ(winner.value().first, 1u);
  EXPECT_EQ(gate_cancels, 1);
}

TEST_F(DeferredUtilTest, UntilRunsTheActionAtLeastOnce) {
  int runs = 0;
  auto done = until(
      [&] {
        ++runs;
        return succeed();
      },
      [] { return true; });
  // The condition is tested after the action, so one that is true from the start still allows a
  // single run.
  EXPECT_TRUE(done.succeeded());
  EXPECT_EQ(runs, 1);

  runs = 0;
  auto thrice = until(
      [&] {
        ++runs;
        return defer_later(loop, 1);
      },
      [&] { return runs == 3; });
  // A single advance covers all three waits of 1, including those scheduled while it is under way.
  // The condition stops a fourth run although time would remain for it.
  loop.advance(5);
  EXPECT_TRUE(thrice.succeeded());
  EXPECT_EQ(runs, 3);

  // The caller's structured-log action is current in each run, also after a wait.
  Action outer = start_action("test:until");
  std::vector<bool> in_outer;
  auto in_context = [&] {
    // This scope ends when the lambda returns, but the second run starts later, from the loop.
    // `until` itself therefore has to make the action current again.
    ActionContext scope(outer);
    return until(
        [&] {
          in_outer.push_back(static_cast<bool>(current_action()));
          return defer_later(loop, 1);
        },
        [&] { return in_outer.size() == 2; });
  }();
  loop.advance(2);
  EXPECT_TRUE(in_context.succeeded());
  EXPECT_EQ(in_outer, (std::vector<bool>{true, true}));
  outer.finish();

  // The condition never holds, so only the action's failure can end the repetition.
  auto failing = until([] { return fail(std::runtime_error("action")); }, [] { return false; });
  EXPECT_THROW(failing.value(), std::runtime_error);
}

TEST_F(DeferredUtilTest, EventualFormsFireInALaterTurnAndLogDoubleFiring) {
  Deferred<int> d;
  auto cb = eventually_callback(d);
  // The callback hands its argument straight back, while d receives the same value only in a later
  // turn of the loop.
  EXPECT_EQ(cb(5), 5);
  EXPECT_FALSE(d.called());
  loop.poll();
  EXPECT_EQ(d.value(), 5);

  (void)cb(6);  // d already fired: logged at WEIRD, not raised
  loop.poll();
  EXPECT_TRUE(unhandled.empty());
  EXPECT_EQ(captured.logged(LogLevel::WEIRD),
            (std::vector<std::string>{"merva::AlreadyCalledError: Deferred already fired"}));

  Deferred<int> source, target;
  eventual_chain(source, target);
  source.errback(boom("chained"));
  // `source` has already failed, but the chain passes the failure on only when the loop next
  // turns.
  EXPECT_FALSE(target.called());
  loop.poll();
  EXPECT_THROW(target.value(), std::runtime_error);
}

class Hooked : public HookMixin {
 public:
  // An entry makes the hook's name known, and nullopt means that nobody waits on it. A name
  // without an entry is refused by set_hook.
  Hooked() { _hooks["running"] = std::nullopt; }
  void reach(std::exception_ptr failure = nullptr, bool async = false) {
    _call_hook("running", failure, async);
  }
};

TEST_F(DeferredUtilTest, HookFiresAfterItsIgnoreCount) {
  Hooked h;
  // An ignore count of 2 lets two calls pass, so the third one fires the Deferred.
  auto d = h.set_hook("running", std::nullopt, 2);
  h.reach();
  h.reach();
  EXPECT_FALSE(d.called());
  h.reach();
  EXPECT_TRUE(d.succeeded());
  h.reach();  // unset again: nothing happens
  auto again = h.set_hook("running");
  h.reach(boom("stopped"), true);  // a failure, in a later turn
  EXPECT_FALSE(again.called());
  loop.poll();
  EXPECT_THROW(again.value(), std::runtime_error);
}

TEST_F(DeferredUtilTest, SetHookRefusesBadArguments) {
  Hooked h;
  EXPECT_THROW((void)h.set_hook("running", std::nullopt, -1), std::logic_error);
  EXPECT_THROW((void)h.set_hook("no such hook"), std::logic_error);
  (void)h.set_hook("running");
  // A hook holds one waiter at a time. Its name becomes free again only once the hook has fired,
  // as the test above shows.
  EXPECT_THROW((void)h.set_hook("running"), std::logic_error);
}

TEST_F(DeferredUtilTest, WaitForDelayedCallsWaitsUntilNoneIsDueSoon) {
  auto soon = loop.call_later(5, [] {});
  auto far = loop.call_later(100, [] {});
  // Of the two calls, the one due at 5 is waited for and the one due at 100 is too far off to
  // count. After 4 the first is still outstanding, and after 5.1 it has run.
  auto waited = wait_for_delayed_calls(loop);
  loop.advance(4);
  EXPECT_FALSE(waited.called());
  loop.advance(1.1);
  EXPECT_TRUE(waited.succeeded());
  // Still pending at this point, so it has to be cancelled here or TearDown would find it.
  far.cancel();
}

}  // namespace
}  // namespace merva::util
