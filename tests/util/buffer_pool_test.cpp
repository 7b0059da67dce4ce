#include "node/util/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace merva::util {
namespace {

TEST(BufferPool, GivesBackWhatItWasGivenWithoutAFill) {
  BufferPool pool(2);
  Bytes first = pool.take(1000);
  ASSERT_EQ(first.size(), 1000u);
  first[999] = 42;
  const std::uint8_t* where = first.data();
  pool.give(std::move(first));
  // The same buffer, with what it held: a writer overwrites it all anyway.
  Bytes again = pool.take(1000);
  EXPECT_EQ(again.data(), where);
  EXPECT_EQ(again[999], 42);
  // Smaller needs take the smallest buffer that holds them.
  Bytes big = pool.take(5000);
  pool.give(std::move(again));
  pool.give(std::move(big));
  EXPECT_EQ(pool.take(10).capacity(), 1000u);
}

TEST(BufferPool, KeepsTheLargestFewAndTakesSharedBuffersBack) {
  BufferPool pool(2);
  for (std::size_t size : {100, 300, 200}) {
    Bytes b;
    b.reserve(size);
    pool.give(std::move(b));
  }
  EXPECT_EQ(pool.take(250).capacity(), 300u);
  EXPECT_EQ(pool.take(150).capacity(), 200u);
  EXPECT_EQ(pool.take(1).capacity(), 1u);  // none left: a new one

  Bytes buffer = pool.take(64);
  const std::uint8_t* where = buffer.data();
  auto shared = pool.share(std::move(buffer));
  // The last holder may be another thread.
  std::thread([held = std::move(shared)] {}).join();
  EXPECT_EQ(pool.take(64).data(), where);
}

// The upload's pool keeps buffers only while some upload uses it: once the
// last use ends it keeps none, and a buffer that comes back after that (a
// write the transport let go of late) is freed, not kept.
TEST(BufferPool, KeepsBuffersOnlyWhileInUse) {
  BufferPool pool(4, BufferPool::Keeping::while_in_use);
  pool.give(pool.take(1000));
  EXPECT_EQ(pool.kept_count(), 0u);
  std::shared_ptr<const Bytes> late;
  {
    BufferPool::Use first(pool);
    {
      BufferPool::Use second(pool);
      late = pool.share(pool.take(2000));
      pool.give(pool.take(1000));
    }
    EXPECT_EQ(pool.kept_count(), 1u);  // the first use goes on
  }
  EXPECT_EQ(pool.kept_count(), 0u);
  late.reset();
  EXPECT_EQ(pool.kept_count(), 0u);
}

// Warming makes, off the caller's thread, the buffers the pool lacks for the
// sizes asked: a kept buffer stands for one size it holds, the pool never
// goes past its bound, and a pool kept only while in use warms nothing idle.
TEST(BufferPool, WarmsOnlyTheBuffersItLacks) {
  auto kept_capacities = [](BufferPool& pool, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.kept_count() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::size_t> capacities;
    while (pool.kept_count() > 0) capacities.push_back(pool.take(1).capacity());
    std::sort(capacities.begin(), capacities.end());
    return capacities;
  };
  {
    BufferPool pool(4);
    Bytes kept;
    kept.reserve(3000);
    pool.give(std::move(kept));
    // The 3000-byte buffer serves the 2000: only 1000 and 500 are made.
    const std::size_t sizes[] = {1000, 2000, 500};
    pool.warm(sizes);
    EXPECT_EQ(kept_capacities(pool, 3), (std::vector<std::size_t>{500, 1000, 3000}));
  }
  {
    BufferPool pool(2);
    const std::size_t sizes[] = {100, 200, 300, 400};
    pool.warm(sizes);
    EXPECT_EQ(kept_capacities(pool, 2), (std::vector<std::size_t>{300, 400}));
  }
  {
    BufferPool pool(4, BufferPool::Keeping::while_in_use);
    const std::size_t sizes[] = {100};
    pool.warm(sizes);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pool.kept_count(), 0u);
    BufferPool::Use use(pool);
    pool.warm(sizes);
    EXPECT_EQ(kept_capacities(pool, 1), (std::vector<std::size_t>{100}));
  }
}

}  // namespace
}  // namespace merva::util
