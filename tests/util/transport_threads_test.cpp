// Transport threads: a step runs on its transport thread and its outcome
// (value or failure) reaches the loop thread, which counts as busy
// meanwhile; a step that ends after its loop is gone reaches nothing; a
// deadline on the loop's clock runs its expiry on the transport thread;
// connections claim the thread with the fewest claims, and make room there
// when they end.
#include "node/util/transport_threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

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

// The claims of each thread, less those at `base`.
std::vector<long> claims_since(const std::vector<std::size_t>& base) {
  const auto now = transport_claims();
  std::vector<long> out;
  for (std::size_t i = 0; i < now.size(); ++i) {
    out.push_back(static_cast<long>(now[i]) - static_cast<long>(base[i]));
  }
  return out;
}

TEST(TransportThreadsTest, ConnectionsClaimTheLeastClaimedThreadAndFreeItWhenTheyEnd) {
  const auto base = transport_claims();
  const std::size_t threads = base.size();
  ASSERT_GE(threads, 1u);
  std::vector<TransportSlot> slots;  // moved as it grows: a moved slot claims nothing twice
  for (std::size_t i = 0; i < 3 * threads; ++i) slots.emplace_back();
  EXPECT_EQ(claims_since(base), std::vector<long>(threads, 3));

  // Those that ended were on the first thread: every new one goes there
  // until it has caught up with the others, whatever the turn says.
  asio::io_context* first = &slots.front().context();
  std::erase_if(slots, [first](const TransportSlot& s) { return &s.context() == first; });
  const auto emptied = claims_since(base);
  EXPECT_EQ(std::count(emptied.begin(), emptied.end(), 0), 1);
  EXPECT_EQ(std::count(emptied.begin(), emptied.end(), 3), static_cast<long>(threads - 1));
  for (int i = 0; i < 3; ++i) {
    slots.emplace_back();
    EXPECT_EQ(&slots.back().context(), first);
  }
  EXPECT_EQ(claims_since(base), std::vector<long>(threads, 3));

  // A slot moved into another keeps one claim; the one it replaces is freed.
  TransportSlot kept = std::move(slots.back());
  slots.pop_back();
  kept = std::move(slots.front());
  auto total = [&base] {
    const auto claims = claims_since(base);
    return std::accumulate(claims.begin(), claims.end(), 0L);
  };
  EXPECT_EQ(total(), static_cast<long>(3 * threads - 1));
  slots.clear();
  EXPECT_EQ(total(), 1L);
}

}  // namespace
}  // namespace merva::util
