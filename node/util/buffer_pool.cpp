// The buffer pool: see buffer_pool.hpp.
#include "node/util/buffer_pool.hpp"

#include <algorithm>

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
  std::lock_guard<std::mutex> lock(mutex_);
  if (free_.size() < kept_) {
    free_.push_back(std::move(buffer));
    return;
  }
  // Keep the largest: the next download may use bigger segments.
  auto smallest =
      std::min_element(free_.begin(), free_.end(),
                       [](const Bytes& a, const Bytes& b) { return a.capacity() < b.capacity(); });
  if (smallest->capacity() < buffer.capacity()) std::swap(*smallest, buffer);
}

std::shared_ptr<const Bytes> BufferPool::share(Bytes buffer) {
  return std::shared_ptr<const Bytes>(new Bytes(std::move(buffer)), [this](const Bytes* held) {
    std::unique_ptr<Bytes> owned(const_cast<Bytes*>(held));
    give(std::move(*owned));
  });
}

BufferPool& download_buffers() {
  // Never destroyed: a segment may be let go of during the process's exit.
  // Each segment of a read's read-ahead (six) holds two, its decoded
  // segment and its decrypted piece, and a few more wait for the consumer.
  static BufferPool* const pool = new BufferPool(20);
  return *pool;
}

BufferPool& upload_buffers() {
  // Each segment in the encoder's window holds two (its ciphertext and its
  // check blocks); one more is being read.
  static BufferPool* const pool = new BufferPool(10);
  return *pool;
}

}  // namespace merva::util
