/*
 * Checks that defer_to_thread runs a callable on another thread and hands its result or exception
 * back through a Deferred fired on the loop's thread, and that the processor count follows the
 * affinity mask. The loop is never passed to defer_to_thread; a test constructs one first and then
 * usually drives it with run_until until the Deferred has fired.
 */
#include "node/util/cputhreadpool.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <memory>
#include <string>
#include <thread>

namespace merva::util {
namespace {

class CpuThreadPoolTest : public ::testing::Test {
 protected:
  EventLoop loop{ClockKind::test};
};

TEST_F(CpuThreadPoolTest, RunsOnAWorkerAndDeliversOnTheLoopThread) {
  auto loop_thread = std::this_thread::get_id();
  // `worker` is written on the other thread without a lock. It is read only after the Deferred has
  // fired, which comes after the callable has returned.
  std::thread::id worker, delivered;
  auto d = defer_to_thread(
      [&worker](int a, std::string b) {
        worker = std::this_thread::get_id();
        return b + std::to_string(a);
      },
      7, std::string("n"));
  d.add_callback([&](const std::string&) { delivered = std::this_thread::get_id(); });
  EXPECT_FALSE(d.called());  // never inside the call
  loop.run_until(d);
  EXPECT_EQ(d.value(), "n7");
  EXPECT_NE(worker, loop_thread);
  EXPECT_EQ(delivered, loop_thread);
}

TEST_F(CpuThreadPoolTest, ExceptionOnTheWorkerIsRaisedInTheWaitingCoroutine) {
  auto run = [](EventLoop&) -> Deferred<std::string> {
    try {
      co_await defer_to_thread([] { throw std::range_error("worker failed"); });
    } catch (const std::range_error& e) {
      co_return std::string("caught ") + e.what();
    }
    co_return "no failure";
  };
  auto d = run(loop);
  loop.run_until(d);
  EXPECT_EQ(d.value(), "caught worker failed");
}

TEST_F(CpuThreadPoolTest, MoveOnlyArgumentsAndResults) {
  // A unique_ptr cannot be copied, so this compiles only if argument and result are moved all the
  // way: 21 goes in, 42 comes out.
  auto d = defer_to_thread([](std::unique_ptr<int> p) { return std::make_unique<int>(*p * 2); },
                           std::make_unique<int>(21));
  loop.run_until(d);
  EXPECT_EQ(*d.value(), 42);
}

TEST(CpuThreadPool, OneThreadWhenTheProcessorCountIsUnknown) {
  EXPECT_EQ(cpu_pool_size(0), 1u);
  EXPECT_EQ(cpu_pool_size(8), 8u);
}

TEST(CpuThreadPool, CountsTheProcessorsTheProcessMayRunOn) {
  // Confined to one of its processors (as by taskset), this thread counts one.
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&allowed)));
  // Looks for the lowest permitted processor, since processor 0 may be outside the mask.
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned confined = usable_processors();
  // The full mask is put back before the count is checked, so that a wrong count does not leave
  // this thread confined for the tests that follow.
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(confined, 1u);
}

TEST(CpuThreadPool, LoopWaitsForWorkInFlightBeforeGoingAway) {
  // Declared outside the block because the worker writes to it by reference and it must outlive
  // the loop.
  std::atomic<bool> finished{false};
  {
    EventLoop loop(ClockKind::test);
    (void)defer_to_thread([&finished] {
      // The delay makes it likely that the loop's destructor begins while the callable is still
      // running, so a true `finished` shows that the destructor waited.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
  }  // must neither crash nor leave the worker posting into a dead loop
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace merva::util
