/*
 * Keeps a queue of segment requests over a byte range and drains it from the front.
 * `maybe_fetch_next` appends entries through `fetch`; `got_segment` cuts each answer and may send
 * it through the transform on a pool thread; `piece_ready` marks it arrived, and `write_ready`
 * pops arrived entries from the front, so answers may come in any order. `offset_` follows what
 * was written, `next_fetch_` what was asked for. `ended_` is set once, by `finish_ok` or
 * `finish_error`, and late callbacks test it first, because the consumer and the node are released
 * by then.
 */
#include "node/immutable/downloader/segmentation.hpp"

#include <chrono>

#include "node/util/buffer_pool.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/spans.hpp"

namespace merva::immutable::downloader {

Segmentation::Segmentation(std::shared_ptr<ISegmentSource> node, std::uint64_t offset,
                           std::uint64_t size, std::shared_ptr<IConsumer> consumer,
                           std::shared_ptr<ReadEvent> read_ev,
                           std::optional<util::MessageId> logparent, PieceTransform transform)
    : node_(std::move(node)),
      consumer_(std::move(consumer)),
      read_ev_(std::move(read_ev)),
      logparent_(logparent),
      transform_(std::move(transform)),
      offset_(offset),
      end_(offset + size),
      next_fetch_(offset) {}

util::MessageId Segmentation::log(std::string_view text, util::LogFields fields,
                                  util::LogLevel level) {
  return util::msg(text, std::move(fields), {.level = level, .parent = logparent_});
}

Deferred<std::shared_ptr<IConsumer>> Segmentation::start() {
  alive_ = true;
  auto result = done_;
  consumer_->registerProducer(shared_from_this(), true);
  maybe_fetch_next();
  return result;
}

void Segmentation::maybe_fetch_next() {
  if (!alive_ || ended_) return;
  // Completion is tested before `hungry_`, so a consumer that pauses during its last write still
  // gets its result. An empty range ends here on the first call, without a request.
  if (offset_ >= end_ && pending_.empty()) {
    alive_ = false;
    hungry_ = false;
    finish_ok();
    return;
  }
  if (!hungry_) return;
  // A guessed segment size may be wrong: one request at a time until the
  // real one is known.
  const std::size_t window = node_->real_segment_size() ? READ_AHEAD : 1;
  // `pending_` holds unanswered requests and pieces waiting to be written alike, so a slow front
  // segment also holds back new requests.
  while (alive_ && !ended_ && hungry_ && next_fetch_ < end_ && pending_.size() < window) {
    fetch(next_fetch_);
  }
}

void Segmentation::fetch(std::uint64_t start) {
  auto real = node_->real_segment_size();
  const bool guessed = !real;
  const std::uint64_t segment_size = real ? *real : node_->guessed_segment_size();
  // With a segment size of 131072, start 300000 lies in segment 2, and the next request begins at
  // 393216 or at the end of the range, if that is nearer.
  const std::uint64_t segnum = start / segment_size;
  log("_fetch_next(offset=%(offset)d) %(guess)swants segnum=%(segnum)d",
      {{"offset", start}, {"guess", guessed ? "probably " : ""}, {"segnum", segnum}});
  auto pending = std::make_shared<Pending>();
  pending->segnum = segnum;
  pending->start = start;
  pending->guessed = guessed;
  // With a guess the next request waits for this answer, which tells where
  // it ends.
  next_fetch_ = guessed ? end_ : std::min(end_, (segnum + 1) * segment_size);
  pending_.push_back(pending);
  auto [d, cancel] = node_->get_segment(segnum, logparent_);
  pending->cancel = cancel;
  // The outstanding request holds the read: neither the node's read (which
  // keeps only the completion) nor the consumer (which need not keep its
  // producer) does. A cancelled request drops its callbacks, and this with them.
  auto self = shared_from_this();
  d.add_callbacks(
      [self, pending](const Segment& segment) {
        pending->answered = true;
        // `got_segment` throws when the segment misses the wanted byte; passing that on to
        // `request_failed` gives a wrong guess its second try.
        try {
          self->got_segment(pending, segment);
        } catch (...) {
          self->request_failed(pending, std::current_exception());
        }
      },
      [self, pending](std::exception_ptr failure) {
        pending->answered = true;
        self->request_failed(pending, failure);
      });
}

void Segmentation::request_failed(const std::shared_ptr<Pending>& pending,
                                  std::exception_ptr failure) {
  if (ended_) return;
  // A retry makes sense only once the real size is known; otherwise the same guess would be
  // repeated. Guessed 131072, real 65536: byte 70000 is first sought in segment 0, which ends at
  // 65536 and fails, then in segment 1.
  if (pending->guessed && node_->real_segment_size()) {
    bool retry = false;
    try {
      std::rethrow_exception(failure);
    } catch (const WrongSegmentError&) {
      retry = true;
    } catch (const BadSegmentNumberError&) {
      retry = true;
    } catch (...) {
    }
    if (retry) {
      // The guess was the only request: ask again with the real size.
      pending_.clear();
      next_fetch_ = offset_;
      maybe_fetch_next();
      return;
    }
  }
  finish_error(failure);
}

void Segmentation::got_segment(const std::shared_ptr<Pending>& pending, const Segment& segment) {
  if (ended_) return;
  const Bytes& data = *segment.data;
  const std::uint64_t segstart = segment.offset;
  const std::uint64_t seglen = data.size();
  log("Segmentation got data: want [%(wantstart)d-%(wantend)d), given "
      "[%(segstart)d-%(segend)d), for segnum=%(segnum)d",
      {{"wantstart", pending->start},
       {"wantend", end_},
       {"segstart", segstart},
       {"segend", segstart + seglen},
       {"segnum", pending->segnum}});
  // The segment must contain the first wanted byte but may end before the range does. Wanting
  // [200000, 300000) from a segment [131072, 262144) gives start 200000 and length 62144, cut at
  // 68928 within the segment.
  auto o = util::overlap(segstart, seglen, pending->start, end_ - pending->start);
  if (!o || o->first != pending->start) {
    log("Segmentation handed wrong data: want [%(wantstart)d-%(wantend)d), given "
        "[%(segstart)d-%(segend)d), for segnum=%(segnum)d, for si=%(si)s",
        {{"wantstart", pending->start},
         {"wantend", end_},
         {"segstart", segstart},
         {"segend", segstart + seglen},
         {"segnum", pending->segnum},
         {"si", bytes_literal(node_->get_si_prefix())}},
        util::LogLevel::UNUSUAL);
    throw WrongSegmentError("I was given the wrong data.");
  }
  auto [start, length] = *o;
  // `fetch` parked this at the end of the range; the true end of the piece now lets the following
  // request go out.
  if (pending->guessed) next_fetch_ = start + length;
  // The view in `piece` does not own its bytes, so the segment is held beside it until the write.
  pending->segment = segment.data;
  pending->piece = BytesView(data).subspan(start - segstart, length);
  if (!transform_) {
    piece_ready(pending);
    return;
  }
  // Into a buffer from the pool, which goes back once the piece is written.
  auto job = [transform = transform_, data = segment.data, at = start - segstart, size = length,
              offset = start]() {
    const auto t0 = std::chrono::steady_clock::now();
    Bytes out = util::download_buffers().take(size);
    transform(offset, BytesView(*data).subspan(at, size), out);
    return std::make_pair(
        util::download_buffers().share(std::move(out)),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  auto self = shared_from_this();
  util::defer_to_thread(std::move(job))
      .add_callbacks(
          [self, pending](std::pair<std::shared_ptr<const Bytes>, double> out) {
            if (self->ended_) return;
            // This may free the ciphertext that `piece` still views, so `piece` is pointed at the
            // new buffer before anything reads it.
            pending->segment = std::move(out.first);
            pending->piece = *pending->segment;
            if (self->read_ev_) self->read_ev_->update(0, out.second, 0);
            self->piece_ready(pending);
          },
          [self](std::exception_ptr failure) { self->finish_error(failure); });
}

// Writing comes first because it takes entries off `pending_`, which opens the window for
// `maybe_fetch_next` and lets it see that the range is done.
void Segmentation::piece_ready(const std::shared_ptr<Pending>& pending) {
  pending->arrived = true;
  write_ready();
  maybe_fetch_next();
}

void Segmentation::write_ready() {
  // A consumer may pause, resume or stop from inside its write.
  if (writing_) return;
  writing_ = true;
  while (!ended_ && hungry_ && !pending_.empty() && pending_.front()->arrived) {
    // The entry leaves the queue and `offset_` moves on before the consumer is called, since a
    // stop from inside the write empties `pending_`. The local pointer keeps the bytes alive for
    // the call.
    std::shared_ptr<Pending> next = std::move(pending_.front());
    pending_.pop_front();
    offset_ += next->piece.size();
    consumer_->write_shared(next->piece, next->segment);
    if (read_ev_) read_ev_->update(next->piece.size(), 0, 0);
  }
  writing_ = false;
}

// The queue is emptied before any handle is called, so code reached from a cancel finds no entry
// to cancel twice. Answered requests have nothing left to withdraw.
void Segmentation::cancel_all() {
  auto pending = std::move(pending_);
  pending_.clear();
  for (const auto& p : pending) {
    if (p->cancel && !p->answered) {
      auto cancel = std::move(p->cancel);
      cancel->cancel();
    }
  }
}

void Segmentation::finish_ok() {
  if (ended_) return;
  // Set before the consumer is called, so a `stopProducing` from inside `unregisterProducer` does
  // nothing.
  ended_ = true;
  auto consumer = release();
  consumer->unregisterProducer();
  done_.callback(consumer);
}

void Segmentation::finish_error(std::exception_ptr failure) {
  if (ended_) return;
  log("Error in Segmentation", {{"failure", failure_text(failure)}});
  alive_ = false;
  hungry_ = false;
  ended_ = true;
  cancel_all();
  auto consumer = release();
  consumer->unregisterProducer();
  done_.errback(failure);
}

std::shared_ptr<IConsumer> Segmentation::release() {
  // The consumer usually keeps its producer: dropping the consumer and the
  // node here breaks that cycle once the read is over.
  auto consumer = std::move(consumer_);
  node_.reset();
  return consumer;
}

void Segmentation::pauseProducing() {
  hungry_ = false;
  paused_at_ = now();
}

void Segmentation::resumeProducing() {
  hungry_ = true;
  // A resume may come from inside a write, so the work waits for a later turn. If the consumer
  // pauses again before then, `hungry_` is false and nothing is written or requested.
  util::eventually([self = shared_from_this()] {
    self->write_ready();
    self->maybe_fetch_next();
  });
  if (paused_at_) {
    double paused = now() - *paused_at_;
    paused_at_.reset();
    if (read_ev_) read_ev_->update(0, 0, paused);
  }
}

void Segmentation::stopProducing() {
  if (ended_) return;
  log("asked to stopProducing");
  finish_error(std::make_exception_ptr(DownloadStopped("our Consumer called stopProducing()")));
}

}  // namespace merva::immutable::downloader
