#include "node/util/cputhreadpool.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace merva::util {
namespace {

class CpuThreadPoolTest : public ::testing::Test {
 protected:
  EventLoop loop{ClockKind::test};
};

TEST_F(CpuThreadPoolTest, RunsOnAWorkerAndDeliversOnTheLoopThread) {
  auto loop_thread = std::this_thread::get_id();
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
  auto d = defer_to_thread([](std::unique_ptr<int> p) { return std::make_unique<int>(*p * 2); },
                           std::make_unique<int>(21));
  loop.run_until(d);
  EXPECT_EQ(*d.value(), 42);
}

// Jobs of one strand never overlap and run in the order posted, though the
// pool may have several threads.
TEST_F(CpuThreadPoolTest, AStrandRunsItsJobsOneAtATimeInOrder) {
  CpuStrand strand = make_cpu_strand();
  auto busy = std::make_shared<std::atomic<int>>(0);
  auto order = std::make_shared<std::vector<int>>();  // only touched by the strand's jobs
  std::vector<Deferred<bool>> jobs;
  for (int i = 0; i < 200; ++i) {
    jobs.push_back(defer_to_strand(strand, [busy, order, i] {
      bool alone = busy->fetch_add(1) == 0;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      order->push_back(i);
      busy->fetch_sub(1);
      return alone;
    }));
  }
  for (auto& job : jobs) {
    loop.run_until(job);
    EXPECT_TRUE(job.value());
  }
  ASSERT_EQ(order->size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ((*order)[i], i);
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
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned confined = usable_processors();
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(confined, 1u);
}

TEST(CpuThreadPool, LoopWaitsForWorkInFlightBeforeGoingAway) {
  std::atomic<bool> finished{false};
  {
    EventLoop loop(ClockKind::test);
    (void)defer_to_thread([&finished] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
  }  // must neither crash nor leave the worker posting into a dead loop
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace merva::util
