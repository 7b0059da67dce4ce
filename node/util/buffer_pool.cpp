// The buffer pool: see buffer_pool.hpp.
#include "node/util/buffer_pool.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <functional>
#include <new>

#include "node/util/cputhreadpool.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace merva::util {

Bytes BufferPool::take(std::size_t size) {
  Bytes buffer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The smallest buffer that holds `size` without growing.
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->capacity() >= size && (best == free_.end() || it->capacity() < best->capacity())) {
        best = it;
      }
    }
    if (best == free_.end() && !free_.empty()) best = free_.begin();
    if (best != free_.end()) {
      buffer = std::move(*best);
      free_.erase(best);
    }
  }
  // Growing would copy the old bytes into the new allocation for nothing.
  if (buffer.capacity() < size) buffer.clear();
  buffer.resize(size);
  return buffer;
}

void BufferPool::give(Bytes buffer) {
  if (buffer.capacity() == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (keeping_ == Keeping::while_in_use && uses_ == 0) {
    lock.unlock();
    return;  // freed here, outside the lock
  }
  if (free_.size() < kept_) {
    free_.push_back(std::move(buffer));
    return;
  }
  // Keep the largest: the next download may use bigger segments.
  auto smallest = std::min_element(free_.begin(), free_.end(), [](const Bytes& a, const Bytes& b) {
    return a.capacity() < b.capacity();
  });
  if (smallest->capacity() < buffer.capacity()) std::swap(*smallest, buffer);
}

void BufferPool::warm(std::span<const std::size_t> sizes) {
  std::vector<std::size_t> missing(sizes.begin(), sizes.end());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keeping_ == Keeping::while_in_use && uses_ == 0) return;
    // Each kept buffer stands for the largest size it holds, largest first.
    std::sort(missing.begin(), missing.end(), std::greater<>());
    std::vector<std::size_t> kept;
    for (const Bytes& buffer : free_) kept.push_back(buffer.capacity());
    std::sort(kept.begin(), kept.end(), std::greater<>());
    auto unmatched = missing.begin();
    for (std::size_t capacity : kept) {
      unmatched = std::find_if(unmatched, missing.end(),
                               [&](std::size_t size) { return size <= capacity; });
      if (unmatched == missing.end()) break;
      unmatched = missing.erase(unmatched);
    }
    const std::size_t room = kept_ > free_.size() ? kept_ - free_.size() : 0;
    if (missing.size() > room) missing.resize(room);
  }
  for (std::size_t size : missing) {
    boost::asio::post(MervaCPU(), [this, size] {
      // Warming is only a head start: a buffer that cannot be had now is
      // made, or refused, when it is taken.
      try {
        give(Bytes(size));
      } catch (const std::bad_alloc&) {
      }
    });
  }
}

std::shared_ptr<const Bytes> BufferPool::share(Bytes buffer) {
  return std::shared_ptr<const Bytes>(new Bytes(std::move(buffer)), [this](const Bytes* held) {
    std::unique_ptr<Bytes> owned(const_cast<Bytes*>(held));
    give(std::move(*owned));
  });
}

std::size_t BufferPool::kept_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_.size();
}

BufferPool::Use::Use(BufferPool& pool) : pool_(pool) {
  std::lock_guard<std::mutex> lock(pool_.mutex_);
  ++pool_.uses_;
}

BufferPool::Use::~Use() {
  std::vector<Bytes> freed;
  {
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    if (--pool_.uses_ > 0 || pool_.keeping_ != Keeping::while_in_use) return;
    freed.swap(pool_.free_);
    pool_.free_.reserve(pool_.kept_);
  }
#if defined(__GLIBC__)
  std::size_t bytes = 0;
  for (const Bytes& buffer : freed) bytes += buffer.capacity();
  freed.clear();
  // The freed buffers lie amid the heap, below its trim threshold: without
  // this their pages would stay with the process. A small upload's few
  // pages are not worth the walk over the heap.
  constexpr std::size_t TRIM_AT = 1 << 20;
  if (bytes >= TRIM_AT) malloc_trim(0);
#endif
}

BufferPool& download_buffers() {
  // Never destroyed: a segment may be let go of during the process's exit.
  // Each segment of a read's read-ahead (twelve) holds two, its decoded
  // segment and its decrypted piece, and a few more wait for the consumer.
  static BufferPool* const pool = new BufferPool(28);
  return *pool;
}

BufferPool& upload_buffers() {
  // Each segment the encoder holds (seven at 1 MiB segments and 3-of-10)
  // has two (its ciphertext and its check blocks), and the reads ahead a few
  // more. Keeping fewer than that made every segment allocate and zero-fill
  // fresh buffers on the loop, and grew the heap past what it held.
  static BufferPool* const pool = new BufferPool(20, BufferPool::Keeping::while_in_use);
  return *pool;
}

}  // namespace merva::util
