// Transport threads: a step runs on its transport thread and its outcome
// (value or failure) reaches the loop thread, which counts as busy
// meanwhile; a step that ends after its loop is gone reaches nothing; a
// deadline on the loop's clock runs its expiry on the transport thread.
#include "node/util/transport_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace merva::util {
namespace {

namespace asio = boost::asio;

// The executor of a transport thread, as a socket's would be.
asio::any_io_executor transport() { return transport_context().get_executor(); }

// Waits `ms` on the transport thread, so that the loop has nothing of its
// own to run meanwhile, then answers its thread.
asio::awaitable<std::thread::id> pause_then_say_where(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::this_thread::get_id();
}

TEST(TransportThreadsTest, AStepRunsThereAndItsValueComesBackOnTheLoopWhichWaitsForIt) {
  EventLoop loop;
  Deferred<std::thread::id> where;
  std::thread::id delivered;
  async_on_transport(loop, transport(), pause_then_say_where(20),
                     [where, &delivered](std::exception_ptr, std::thread::id id) mutable {
                       delivered = std::this_thread::get_id();
                       where.callback(id);
                     });
  loop.run_until(where, 10);
  EXPECT_NE(where.value(), std::this_thread::get_id());
  EXPECT_EQ(delivered, std::this_thread::get_id());
}

TEST(TransportThreadsTest, AStepsFailureComesBackOnTheLoop) {
  EventLoop loop;
  auto failing = []() -> asio::awaitable<void> {
    throw std::range_error("step failed");
    co_return;
  };
  Deferred<void> done;
  async_on_transport(loop, transport(), failing(), [done](std::exception_ptr e) mutable {
    if (e) {
      done.errback(e);
    } else {
      done.callback();
    }
  });
  loop.run_until(done, 10);
  EXPECT_THROW(done.value(), std::range_error);
}

TEST(TransportThreadsTest, AStepThatEndsAfterItsLoopReachesNothing) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> ended = false, delivered = false;
  auto step = [](std::shared_future<void> go, std::atomic<bool>& done) -> asio::awaitable<int> {
    go.wait();  // holds the transport thread until the loop is gone
    done = true;
    co_return 7;
  };
  const auto on = transport();
  {
    EventLoop loop;
    async_on_transport(loop, on, step(released, ended),
                       [&delivered](std::exception_ptr, int) { delivered = true; });
    loop.poll();
  }
  release.set_value();
  for (int i = 0; i < 1000 && !ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(ended);
  // A step posted after it shows the first one's end has been handed on.
  std::promise<void> after;
  asio::post(on, [&] { after.set_value(); });
  after.get_future().wait();
  EXPECT_FALSE(delivered);
}

TEST(TransportThreadsTest, ADeadlineRunsItsExpiryThereWhenTheLoopsTimePasses) {
  EventLoop loop{ClockKind::test};
  auto on = transport();
  std::promise<std::thread::id> expired;
  auto where = expired.get_future();
  TransportDeadline deadline(loop, 5, on,
                             [&expired] { expired.set_value(std::this_thread::get_id()); });
  loop.advance(4);
  EXPECT_FALSE(deadline.expired());
  deadline.reset(5);
  loop.advance(4);
  EXPECT_FALSE(deadline.expired());
  loop.advance(1);
  EXPECT_TRUE(deadline.expired());
  ASSERT_EQ(where.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace merva::util
