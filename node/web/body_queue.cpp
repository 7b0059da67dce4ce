// The streamed body's queue; see body_queue.hpp.
#include "node/web/body_queue.hpp"

#include "node/util/waiters.hpp"

namespace merva::web {

void BodyQueue::write(Bytes data) {
  if (failure_ || data.empty()) return;
  auto owner = std::make_shared<const Bytes>(std::move(data));
  // The view points into the heap object that owner holds, so it stays valid when the pointer is
  // moved into the queue.
  BytesView bytes(*owner);
  write_shared(bytes, std::move(owner));
}

void BodyQueue::write_shared(BytesView data, std::shared_ptr<const Bytes> owner) {
  if (failure_ || data.empty()) return;
  queued_ += data.size();
  queue_.push_back({data, std::move(owner)});
  pump();
}

Deferred<void> BodyQueue::room() {
  if (failure_) return fail<void>(failure_);
  // queued_ includes bytes being written, not just waiting ones. With a limit of 100, callers wait
  // until 50 or fewer remain.
  if (queued_ <= limit_ / 2) return succeed();
  Deferred<void> d;
  room_waiters_.push_back(d);
  return d;
}

Deferred<void> BodyQueue::drained() {
  if (failure_) return fail<void>(failure_);
  if (queue_.empty() && !writing_) return succeed();
  Deferred<void> d;
  drain_waiters_.push_back(d);
  return d;
}

void BodyQueue::pump() {
  if (writing_ || queue_.empty() || failure_) return;
  // Set before the write starts, so a write arriving meanwhile only queues; its pieces go out
  // together in the next batch.
  writing_ = true;
  std::vector<BodyPiece> pieces = std::move(queue_);
  queue_.clear();
  std::uint64_t size = 0;
  for (const BodyPiece& piece : pieces) size += piece.bytes.size();
  auto self = shared_from_this();
  writer_.write_pieces(std::move(pieces))
      .add_callbacks(
          [self, size] {
            self->writing_ = false;
            self->queued_ -= size;
            // Runs before notify, so that when more pieces wait, writing_ is true again and
            // drained() callers keep waiting.
            self->pump();
            self->notify();
          },
          [self](std::exception_ptr failure) {
            self->writing_ = false;
            // Stored before the hook and the waiters run, so any write they make is dropped.
            self->failure_ = failure;
            self->queue_.clear();
            self->queued_ = 0;
            if (auto hook = std::move(self->on_failure_)) hook();
            self->notify();
          });
}

void BodyQueue::notify() {
  // A failure releases both lists whatever the counts, since no later write would.
  if (failure_ || queued_ <= limit_ / 2) util::fire_waiters(room_waiters_, failure_);
  if (failure_ || (queue_.empty() && !writing_)) util::fire_waiters(drain_waiters_, failure_);
}

}  // namespace merva::web
