// The queue between what produces a streamed response body (a file read, a
// walk writing JSON lines) and the connection: pieces are handed to the
// `BodyWriter` in order, all those waiting in one gathered write once the
// write before has completed, and the producer learns when more than
// `limit` bytes wait, so a slow client slows the producer instead of
// filling the gateway's memory. A piece may stay in its owner's buffer
// until it is written (`write_shared`). A failed write (the client went
// away) drops what waits and runs the failure hook once. Loop-thread only.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"
#include "node/web/resource.hpp"

namespace merva::web {

class BodyQueue final : public std::enable_shared_from_this<BodyQueue> {
 public:
  // REQUIRES: `writer` outlives the queue's writes (the response's stream
  // waits for `drained` before it returns).
  BodyQueue(BodyWriter& writer, std::uint64_t limit) : writer_(writer), limit_(limit) {}

  // Ignored once a write failed.
  void write(Bytes data);
  // `data`, left in `owner` until written.
  void write_shared(BytesView data, std::shared_ptr<const Bytes> owner);
  bool over_limit() const { return queued_ > limit_; }
  // Fires once no more than half the limit waits (at once when so already);
  // fails with the write's failure.
  Deferred<void> room();
  // Fires once every byte written so far went to the connection.
  Deferred<void> drained();
  bool failed() const { return failure_ != nullptr; }
  // Runs once, when a write fails.
  void on_failure(std::function<void()> hook) { on_failure_ = std::move(hook); }

 private:
  void pump();
  void notify();

  BodyWriter& writer_;
  std::uint64_t limit_;
  std::vector<BodyPiece> queue_;
  std::uint64_t queued_ = 0;
  bool writing_ = false;
  std::exception_ptr failure_;
  std::function<void()> on_failure_;
  std::vector<Deferred<void>> room_waiters_, drain_waiters_;
};

}  // namespace merva::web
