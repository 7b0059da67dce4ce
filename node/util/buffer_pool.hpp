// Large buffers handed back and forth instead of allocated afresh: a
// download decodes every segment and decrypts every piece into one taken
// from a pool, an upload reads, encrypts and codes every segment into them,
// so their pages stay mapped and warm, and a buffer taken for a size it held
// before is not zero-filled again.
//
// A pool keeps a few buffers at most; the rest are freed. A pool made to
// keep buffers only while in use (the upload's) keeps none while no `Use`
// of it lives: once the last one ends it frees what it kept and hands the
// freed heap back to the system, so one upload's buffers do not stay
// resident under the work that follows (the node's heap is trimmed only
// above 32 MiB of free space). Any thread may take and give (the last
// holder of a shared buffer may be a pool thread), so a pool is guarded by
// its own lock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "node/util/bytes.hpp"

namespace merva::util {

class BufferPool {
 public:
  enum class Keeping { always, while_in_use };
  explicit BufferPool(std::size_t kept, Keeping keeping = Keeping::always)
      : kept_(kept), keeping_(keeping) {
    free_.reserve(kept);
  }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A stretch of work that takes and gives buffers (an upload), for a pool
  // that keeps them only while in use.
  class Use {
   public:
    explicit Use(BufferPool& pool);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    BufferPool& pool_;
  };

  // A buffer of `size` bytes, whose bytes are what the buffer last held
  // (zeros only where it grew): for writers that overwrite all of it. A kept
  // buffer too small for `size` grows without copying what it held.
  Bytes take(std::size_t size);
  // Keeps `buffer` for a later take, or frees it when the pool is full.
  void give(Bytes buffer);
  // Makes, on MervaCPU, the buffers of `sizes` the pool does not hold yet:
  // work about to take them finds their pages mapped instead of faulting and
  // zero-filling them itself, one after another. Nothing for a pool that
  // keeps buffers only while in use and has no use. The pool must outlive
  // the jobs (the process's pools are never destroyed).
  void warm(std::span<const std::size_t> sizes);
  // `buffer`, shared and read-only; it comes back here once the last holder
  // lets go.
  std::shared_ptr<const Bytes> share(Bytes buffer);
  // The buffers kept for a later take.
  std::size_t kept_count();

 private:
  std::mutex mutex_;
  std::vector<Bytes> free_;
  const std::size_t kept_;
  const Keeping keeping_;
  std::size_t uses_ = 0;
};

// The pool of the download's segments and pieces; it lives as long as the
// process, so a buffer may come back at any time.
BufferPool& download_buffers();
// The pool of the upload's segments, check blocks and key-pass batches,
// likewise; it keeps buffers only while an encoding uses it.
BufferPool& upload_buffers();

}  // namespace merva::util
