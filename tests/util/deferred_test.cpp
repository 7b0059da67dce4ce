/*
 * Pins down the contract of Deferred, a result that fires once and to which observers, chained
 * steps and coroutines attach. The result comes in through callback, errback or cancel, passes the
 * observers in order, and then either stays for value() or moves on to a consumer such as `then`.
 * Copies share one state, so a test can fire its own handle while a chain or coroutine waits on
 * another. No event loop is involved: whatever a firing sets off has run when the call returns.
 */
#include "node/util/deferred.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/util/capture.hpp"

namespace merva {
namespace {

// Collects the failures reported as unhandled while a test runs.
class DeferredTest : public ::testing::Test {
 protected:
  util::testing::Captured captured_;
  // Refers into captured_, which must therefore be declared first, as members are initialised in
  // order of declaration.
  std::vector<std::string>& unhandled_ = captured_.unhandled;
};

TEST_F(DeferredTest, HandlersRunInOrderBeforeAndAfterFiring) {
  std::vector<int> order;
  Deferred<int> d;
  d.add_callback([&](int v) { order.push_back(v); });
  d.add_callback([&](int v) { order.push_back(v + 1); });
  EXPECT_TRUE(order.empty());
  d.callback(10);
  // The result is already there, so this handler runs inside add_callback itself. Observers only
  // look at the value, which is why d still holds 10 afterwards.
  d.add_callback([&](int v) { order.push_back(v + 2); });
  EXPECT_EQ(order, (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(d.value(), 10);
}

TEST_F(DeferredTest, SecondFiringThrowsAlreadyCalled) {
  Deferred<int> d;
  d.callback(1);
  EXPECT_THROW(d.callback(2), AlreadyCalledError);
  EXPECT_THROW(d.errback(std::runtime_error("x")), AlreadyCalledError);
  EXPECT_EQ(d.value(), 1);
}

TEST_F(DeferredTest, ObserverExceptionBecomesTheFailure) {
  Deferred<int> d;
  std::string seen;
  // The exception replaces the value 1, so the errback added next receives it. That errback also
  // counts as handling the failure: d stays failed, but nothing is reported.
  d.add_callback([](int) { throw std::runtime_error("bad value"); });
  d.add_errback([&](std::exception_ptr e) { seen = failure_text(e); });
  d.callback(1);
  EXPECT_EQ(seen, "std::runtime_error: bad value");
  EXPECT_TRUE(d.failed());
  EXPECT_TRUE(unhandled_.empty());
}

TEST_F(DeferredTest, ThenTransformsAndFlattens) {
  Deferred<int> d;
  Deferred<std::string> inner;
  // 21 becomes 42 in the first step. The second returns a Deferred, so `out` waits for `inner` to
  // fire instead of receiving the Deferred as its value.
  auto out = d.then([](int v) { return v * 2; })
                 .then([&](int v) {
                   EXPECT_EQ(v, 42);
                   return inner;
                 })
                 .then([](std::string s) { return s + "!"; });
  d.callback(21);
  EXPECT_FALSE(out.called());
  inner.callback("done");
  EXPECT_EQ(out.value(), "done!");
}

TEST_F(DeferredTest, FailurePassesThroughThenAndRecovers) {
  int calls = 0;
  // The step in `then` is skipped on failure, and on_failure turns the failure back into a value,
  // here 7, so the chain ends in success.
  auto out = fail<int>(std::runtime_error("boom"))
                 .then([&](int v) {
                   ++calls;
                   return v;
                 })
                 .on_failure([](std::exception_ptr e) {
                   return failure_text(e) == "std::runtime_error: boom" ? 7 : 0;
                 });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out.value(), 7);
  EXPECT_TRUE(unhandled_.empty());
}

TEST_F(DeferredTest, HandlerAfterConsumerIsRefused) {
  Deferred<int> d;
  // `then` takes the result over from d, so any handler or second step added later is refused at
  // once, even though d has not fired yet.
  auto out = d.then([](int v) { return v; });
  EXPECT_THROW(d.add_callback([](int) {}), std::logic_error);
  EXPECT_THROW((void)d.then([](int v) { return v; }), std::logic_error);
  d.callback(3);
  EXPECT_EQ(out.value(), 3);
}

TEST_F(DeferredTest, UnobservedFailureIsReportedOnceWhenDropped) {
  { auto d = fail<int>(std::runtime_error("lost")); }
  EXPECT_EQ(unhandled_, (std::vector<std::string>{"std::runtime_error: lost"}));
  unhandled_.clear();
  {
    // Even an empty errback makes a failure observed, so this block adds nothing to the list.
    auto d = fail<int>(std::runtime_error("seen"));
    d.add_errback([](std::exception_ptr) {});
  }
  {
    // Passed down a chain: only the end of the chain is responsible.
    auto d = fail<int>(std::runtime_error("passed"));
    auto out = d.then([](int v) { return v; });
  }
  EXPECT_EQ(unhandled_, (std::vector<std::string>{"std::runtime_error: passed"}));
}

TEST_F(DeferredTest, CancelRunsCancellerThenFailsWithCancelledError) {
  int cancelled = 0;
  // This canceller counts but does not fire, so cancel() supplies the CancelledError after it has
  // run.
  Deferred<int> d([&](Deferred<int>&) { ++cancelled; });
  d.cancel();
  EXPECT_EQ(cancelled, 1);
  EXPECT_THROW(d.value(), CancelledError);
  // The producer's late answer is ignored, once.
  EXPECT_NO_THROW(d.callback(5));
  EXPECT_THROW(d.callback(5), AlreadyCalledError);
  d.cancel();  // after a result: nothing
  EXPECT_EQ(cancelled, 1);
}

TEST_F(DeferredTest, CancellerThatFiresWins) {
  // The canceller receives the Deferred itself and may give it a result, which cancel() then
  // leaves in place.
  Deferred<int> d([](Deferred<int>& self) { self.callback(9); });
  d.cancel();
  EXPECT_EQ(d.value(), 9);
}

TEST_F(DeferredTest, CancellingThenCancelsWhatItWaitsOn) {
  int source_cancelled = 0, inner_cancelled = 0;
  Deferred<int> source([&](Deferred<int>&) { ++source_cancelled; });
  // Cancelling `out` travels up to `source`, the thing it waits on, and the resulting
  // CancelledError comes back down the chain.
  auto out = source.then([](int v) { return v; });
  out.cancel();
  EXPECT_EQ(source_cancelled, 1);
  EXPECT_THROW(out.value(), CancelledError);

  Deferred<int> inner([&](Deferred<int>&) { ++inner_cancelled; });
  // The source has already fired, so the step has run and out2 now waits on `inner`. The
  // cancellation has to reach `inner`, not the finished source.
  auto out2 = succeed(1).then([&](int) { return inner; });
  out2.cancel();
  EXPECT_EQ(inner_cancelled, 1);
  EXPECT_THROW(out2.value(), CancelledError);
}

TEST_F(DeferredTest, LongChainsDoNotRecurse) {
  // This many links overflow the stack (under the sanitizers) when each
  // result is forwarded by a nested call.
  constexpr int kLinks = 100'000;
  Deferred<int> head;
  Deferred<int> tail = head.then([](int v) { return v; });
  // The first link passes 0 on unchanged and each of the other 99,999 adds 1, hence kLinks - 1.
  // The chain is built unfired and then runs from end to end within one head.callback.
  for (int i = 1; i < kLinks; ++i) tail = tail.then([](int v) { return v + 1; });
  head.callback(0);
  EXPECT_EQ(tail.value(), kLinks - 1);

  // The other way to build depth: every step returns a Deferred that has already fired, so each of
  // the 100,000 links has to be flattened.
  Deferred<int> chained = succeed(0);
  for (int i = 0; i < kLinks; ++i) chained = chained.then([](int v) { return succeed(v + 1); });
  EXPECT_EQ(chained.value(), kLinks);
}

TEST_F(DeferredTest, VoidDeferred) {
  Deferred<void> d;
  int runs = 0;
  d.add_callback([&] { ++runs; });
  auto next = d.then([&] {
    ++runs;
    return 5;
  });
  d.callback();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(next.value(), 5);
  EXPECT_NO_THROW(succeed().value());
}

// --- Coroutines ---

Deferred<int> add_later(Deferred<int> a, Deferred<int> b) {
  // Waits for one after the other. If b fires first, its result is kept until a has arrived.
  int x = co_await a;
  int y = co_await b;
  co_return x + y;
}

// The throw may come after a suspension, when the original caller has long moved on, so the
// exception goes into the Deferred that the call returned.
Deferred<void> throw_after(Deferred<int> a) {
  (void)co_await a;
  throw std::runtime_error("after");
}

Deferred<std::string> catch_and_describe(Deferred<void> inner) {
  try {
    co_await inner;
  } catch (const std::exception& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "no failure";
}

TEST_F(DeferredTest, CoroutineWaitsAndReturns) {
  Deferred<int> a, b;
  auto sum = add_later(a, b);
  EXPECT_FALSE(sum.called());
  a.callback(2);
  // Firing a resumed the coroutine only as far as its second wait.
  EXPECT_FALSE(sum.called());
  b.callback(3);
  EXPECT_EQ(sum.value(), 5);
  // Ready results are taken without suspending.
  EXPECT_EQ(add_later(succeed(1), succeed(1)).value(), 2);
}

TEST_F(DeferredTest, CoroutineExceptionsPropagate) {
  Deferred<int> a;
  // Two coroutines are nested here. Firing a resumes the inner one, its exception fails the
  // Deferred between them, and that resumes the outer one inside its try block.
  auto described = catch_and_describe(throw_after(a));
  a.callback(0);
  EXPECT_EQ(described.value(), "caught after");
  EXPECT_EQ(catch_and_describe(fail(std::runtime_error("x"))).value(), "caught x");
  EXPECT_TRUE(unhandled_.empty());
}

TEST_F(DeferredTest, CancellingCoroutineRaisesInsideIt) {
  int inner_cancelled = 0;
  Deferred<void> inner([&](Deferred<void>&) { ++inner_cancelled; });
  auto described = catch_and_describe(inner);
  // The cancellation goes to the Deferred being awaited, and its CancelledError is raised at the
  // co_await. The coroutine may catch it, so a cancelled coroutine can still end with a value.
  described.cancel();
  EXPECT_EQ(inner_cancelled, 1);
  EXPECT_EQ(described.value(), "caught operation cancelled");
}

// Counts live instances in an integer owned by the test. As a local of a coroutine it dies with
// the frame, which makes the frame's destruction visible. A copy would be counted only when
// destroyed, so it must not be copied.
struct Tracker {
  explicit Tracker(int* alive) : alive_(alive) { ++*alive_; }
  ~Tracker() { --*alive_; }
  int* alive_;
};

// Takes a pointer so that the frame itself holds no handle to what it waits
// on (a handle held by the frame keeps both alive until the result fires).
Deferred<int> hold_tracker(int* alive, const Deferred<int>* d) {
  Tracker t(alive);
  co_return co_await *d;
}

TEST_F(DeferredTest, CoroutineOnAbandonedDeferredIsDestroyed) {
  int alive = 0;
  Deferred<int> result;
  {
    Deferred<int> never;
    // The coroutine runs up to its wait within this call, so the tracker is already alive. When
    // `never` goes at the closing brace without having fired, the waiting frame is destroyed with
    // it and `result` stays unfired.
    result = hold_tracker(&alive, &never);
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_FALSE(result.called());
}

// Each level has finished by the time its caller awaits it, so no level suspends and the result
// equals n.
Deferred<int> count_down(int n) {
  if (n == 0) co_return 0;
  co_return 1 + co_await count_down(n - 1);
}

// Every level waits for the one below, down to the leaf. The result is the depth plus the leaf's
// value, 2000 + 0 in the test.
Deferred<int> nested_wait(int depth, Deferred<int> leaf) {
  if (depth == 0) co_return co_await leaf;
  co_return 1 + co_await nested_wait(depth - 1, leaf);
}

TEST_F(DeferredTest, DeepCoroutineCompletionDoesNotRecurse) {
  EXPECT_EQ(count_down(1000).value(), 1000);
  Deferred<int> leaf;
  // Building the nest recurses (each call starts the next); its completion,
  // fired from the leaf, must not.
  auto top = nested_wait(2000, leaf);
  leaf.callback(0);
  EXPECT_EQ(top.value(), 2000);
}

TEST_F(DeferredTest, MoveOnlyValues) {
  Deferred<std::unique_ptr<int>> d;
  // Taking the pointer by value compiles only if the result is moved out of d: 4 arrives and 5
  // leaves.
  auto out = d.then([](std::unique_ptr<int> p) { return *p + 1; });
  d.callback(std::make_unique<int>(4));
  EXPECT_EQ(out.value(), 5);
}

}  // namespace
}  // namespace merva
