/*
 * Covers three ways to announce an event: lists that fire once, with a value, a failure or a
 * producer function; a list that notifies its subscribers again and again; and a stream that hands
 * queued events to a subscriber through the event loop. Waiters and subscribers are registered
 * both before and after the event, since the two groups are served differently. The fixture owns a
 * loop on a test clock, so stream deliveries happen only when a test polls it.
 */
#include "node/util/observer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/util/capture.hpp"

namespace merva::util {
namespace {

class ObserverTest : public ::testing::Test {
 protected:
  EventLoop loop{ClockKind::test};
};

TEST_F(ObserverTest, OneShotFiresEveryWaiterInOrderAndLateOnesAtOnce) {
  OneShotObserverList<int> ol;
  std::vector<std::string> order;
  ol.when_fired().add_callback([&](int v) { order.push_back("first " + std::to_string(v)); });
  ol.when_fired().add_callback([&](int v) { order.push_back("second " + std::to_string(v)); });
  EXPECT_EQ(ol.to_string(), "<OneShotObserverList [2 waiters]>");
  ol.fire(7);
  EXPECT_EQ(order, (std::vector<std::string>{"first 7", "second 7"}));
  EXPECT_EQ(ol.when_fired().value(), 7);
  // The list already holds 7, so this value is dropped without an error, while a plain fire
  // throws.
  ol.fire_if_not_fired(8);
  EXPECT_EQ(ol.when_fired().value(), 7);
  EXPECT_THROW(ol.fire(9), std::logic_error);
}

TEST_F(ObserverTest, OneShotFailureReachesEveryWaiter) {
  OneShotObserverList<void> ol;
  auto a = ol.when_fired();
  auto b = ol.when_fired();
  ol.fire(std::make_exception_ptr(std::runtime_error("gone")));
  EXPECT_THROW(a.value(), std::runtime_error);
  EXPECT_THROW(b.value(), std::runtime_error);
  EXPECT_THROW(ol.when_fired().value(), std::runtime_error);
  EXPECT_EQ(ol.to_string(), "<OneShotObserverList -> failure: std::runtime_error: gone>");
}

TEST_F(ObserverTest, LazyOneShotCallsTheProducerOncePerLateWaiter) {
  LazyOneShotObserverList<int> ol;
  int calls = 0;
  auto early1 = ol.when_fired();
  auto early2 = ol.when_fired();
  // The two early waiters share one producer call, which returns 1. A waiter that comes later
  // triggers a call of its own and so gets 2, then 3.
  ol.fire([&] { return ++calls; });
  EXPECT_EQ(early1.value(), 1);
  EXPECT_EQ(early2.value(), 1);
  EXPECT_EQ(ol.when_fired().value(), 2);
  EXPECT_EQ(ol.when_fired().value(), 3);
  EXPECT_THROW(ol.fire([] { return 0; }), std::logic_error);
}

TEST_F(ObserverTest, ObserverListNotifiesASnapshotAndSurvivesAFailingSubscriber) {
  ObserverList<int, std::string> ol;
  std::vector<LogFields> framework_events;
  auto observer =
      framework_log().add_observer([&](const LogFields& e) { framework_events.push_back(e); });
  std::vector<std::string> seen;
  ObserverList<int, std::string>::Subscription late = 0;
  auto first = ol.subscribe([&](int n, const std::string& s) {
    seen.push_back("a" + std::to_string(n) + s);
    // Subscribing in the middle of a notification must not extend the round in progress, so "late"
    // never shows up in seen.
    late = ol.subscribe([&](int, const std::string&) { seen.push_back("late"); });
  });
  (void)ol.subscribe([](int, const std::string&) { throw std::runtime_error("bad"); }, "thrower");
  (void)ol.subscribe(
      [&](int n, const std::string& s) { seen.push_back("c" + std::to_string(n) + s); });
  ol.notify(1, "x");
  EXPECT_EQ(seen, (std::vector<std::string>{"a1x", "c1x"}));
  // The observer writes to a local vector, so it has to leave the shared log before an ASSERT
  // below can return early.
  framework_log().remove_observer(observer);
  ASSERT_EQ(framework_events.size(), 1u);
  const LogField* format = nullptr;
  for (const auto& f : framework_events[0]) {
    if (f.name == "log_format") format = &f;
  }
  ASSERT_NE(format, nullptr);
  // The name passed as the second argument of subscribe identifies the failing subscriber in the
  // log.
  EXPECT_EQ(format->value, LogValue("While notifying thrower"));
  ol.unsubscribe(first);
  ol.unsubscribe(late);
  EXPECT_THROW(ol.unsubscribe(late), std::invalid_argument);
}

TEST_F(ObserverTest, EventStreamQueuesUntilSubscribedThenDeliversInLaterTurns) {
  using Stream = EventStreamObserver<int>;
  Stream stream;
  std::vector<Stream::Event> got;
  stream.notify({{"n", 1}});
  stream.notify({{"n", 2}, {"extra", 5}});
  // The last argument is merged over the queued events: the first gains extra=1, and the second
  // has its extra=5 replaced by 1.
  stream.subscribe([&](const Stream::Event& e) { got.push_back(e); }, {{"extra", 1}});
  // Subscribing delivers nothing by itself, even with two events waiting; they need a turn of the
  // loop.
  EXPECT_TRUE(got.empty());
  loop.poll();
  EXPECT_EQ(got, (std::vector<Stream::Event>{{{"n", 1}, {"extra", 1}}, {{"n", 2}, {"extra", 1}}}));
  stream.notify({{"n", 3}});
  loop.poll();
  EXPECT_EQ(got.size(), 3u);
}

struct Owner {
  void stop(EventStreamObserver<int>&) { ++stops; }
  int stops = 0;
};

TEST_F(ObserverTest, EventStreamCancelerIsWeak) {
  EventStreamObserver<int> stream;
  auto owner = std::make_shared<Owner>();
  stream.set_canceler(owner, &Owner::stop);
  stream.cancel();
  EXPECT_EQ(owner->stops, 1);
  std::weak_ptr<Owner> weak = owner;
  owner.reset();
  EXPECT_TRUE(weak.expired());  // never kept alive
  stream.cancel();              // nothing to call
}

}  // namespace
}  // namespace merva::util
