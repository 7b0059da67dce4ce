// Large buffers handed back and forth instead of allocated afresh: a
// download decodes every segment and decrypts every piece into one taken
// from a pool, an upload reads, encrypts and codes every segment into them,
// so their pages stay mapped and warm, and a buffer taken for a size it held
// before is not zero-filled again.
//
// A pool keeps a few buffers at most; the rest are freed. Any thread may
// take and give (the last holder of a shared buffer may be a pool thread),
// so a pool is guarded by its own lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "node/util/bytes.hpp"

namespace merva::util {

class BufferPool {
 public:
  explicit BufferPool(std::size_t kept) : kept_(kept) { free_.reserve(kept); }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of `size` bytes, whose bytes are what the buffer last held
  // (zeros only where it grew): for writers that overwrite all of it. A kept
  // buffer too small for `size` grows without copying what it held.
  Bytes take(std::size_t size);
  // Keeps `buffer` for a later take, or frees it when the pool is full.
  void give(Bytes buffer);
  // `buffer`, shared and read-only; it comes back here once the last holder
  // lets go.
  std::shared_ptr<const Bytes> share(Bytes buffer);

 private:
  std::mutex mutex_;
  std::vector<Bytes> free_;
  const std::size_t kept_;
};

// The pool of the download's segments and pieces; it lives as long as the
// process, so a buffer may come back at any time.
BufferPool& download_buffers();
// The pool of the upload's segments, check blocks and key-pass batches,
// likewise.
BufferPool& upload_buffers();

}  // namespace merva::util
