#include "node/immutable/downloader/segmentation.hpp"

#include "node/util/eventloop.hpp"
#include "node/util/spans.hpp"

namespace merva::immutable::downloader {

Segmentation::Segmentation(std::shared_ptr<ISegmentSource> node, std::uint64_t offset,
                           std::uint64_t size, std::shared_ptr<IConsumer> consumer,
                           std::shared_ptr<ReadEvent> read_ev,
                           std::optional<util::MessageId> logparent)
    : node_(std::move(node)),
      consumer_(std::move(consumer)),
      read_ev_(std::move(read_ev)),
      logparent_(logparent),
      offset_(offset),
      remaining_(size) {}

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
  if (!alive_ || !hungry_ || active_segnum_) return;
  fetch_next();
}

void Segmentation::fetch_next() {
  if (remaining_ == 0) {
    alive_ = false;
    hungry_ = false;
    finish_ok();
    return;
  }
  auto real = node_->real_segment_size();
  bool guessed = !real;
  std::uint64_t segment_size = real ? *real : node_->guessed_segment_size();
  std::uint64_t segnum = offset_ == 0 ? 0 : offset_ / segment_size;
  log("_fetch_next(offset=%(offset)d) %(guess)swants segnum=%(segnum)d",
      {{"offset", offset_}, {"guess", guessed ? "probably " : ""}, {"segnum", segnum}});
  auto [d, cancel] = node_->get_segment(segnum, logparent_);
  active_segnum_ = segnum;
  cancel_ = cancel;
  // The outstanding request holds the read: neither the node's read (which
  // keeps only the completion) nor the consumer (which need not keep its
  // producer) does. A cancelled request drops its callbacks, and this with them.
  auto self = shared_from_this();
  d.add_callbacks(
      [self, segnum, guessed](const Segment& segment) {
        self->active_segnum_.reset();
        self->cancel_.reset();
        try {
          self->got_segment(segnum, guessed, segment);
        } catch (...) {
          self->request_failed(guessed, std::current_exception());
        }
      },
      [self, guessed](std::exception_ptr failure) {
        self->active_segnum_.reset();
        self->cancel_.reset();
        self->request_failed(guessed, failure);
      });
}

void Segmentation::request_failed(bool guessed, std::exception_ptr failure) {
  if (ended_) return;
  if (guessed && node_->real_segment_size()) {
    try {
      std::rethrow_exception(failure);
    } catch (const WrongSegmentError&) {
      maybe_fetch_next();
      return;
    } catch (const BadSegmentNumberError&) {
      maybe_fetch_next();
      return;
    } catch (...) {
    }
  }
  finish_error(failure);
}

void Segmentation::got_segment(std::uint64_t segnum, bool /*guessed*/, const Segment& segment) {
  if (ended_) return;
  const Bytes& data = *segment.data;
  std::uint64_t segstart = segment.offset;
  std::uint64_t seglen = data.size();
  log("Segmentation got data: want [%(wantstart)d-%(wantend)d), given "
      "[%(segstart)d-%(segend)d), for segnum=%(segnum)d",
      {{"wantstart", offset_},
       {"wantend", offset_ + remaining_},
       {"segstart", segstart},
       {"segend", segstart + seglen},
       {"segnum", segnum}});
  auto o = util::overlap(segstart, seglen, offset_, remaining_);
  if (!o || o->first != offset_) {
    log("Segmentation handed wrong data: want [%(wantstart)d-%(wantend)d), given "
        "[%(segstart)d-%(segend)d), for segnum=%(segnum)d, for si=%(si)s",
        {{"wantstart", offset_},
         {"wantend", offset_ + remaining_},
         {"segstart", segstart},
         {"segend", segstart + seglen},
         {"segnum", segnum},
         {"si", bytes_literal(node_->get_si_prefix())}},
        util::LogLevel::UNUSUAL);
    throw WrongSegmentError("I was given the wrong data.");
  }
  auto [start, length] = *o;
  BytesView piece = BytesView(data).subspan(start - segstart, length);
  offset_ += length;
  remaining_ -= length;
  consumer_->write(piece);
  if (read_ev_) read_ev_->update(length, 0, 0);
  maybe_fetch_next();
}

void Segmentation::finish_ok() {
  if (ended_) return;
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
  util::eventually([self = shared_from_this()] { self->maybe_fetch_next(); });
  if (paused_at_) {
    double paused = now() - *paused_at_;
    paused_at_.reset();
    if (read_ev_) read_ev_->update(0, 0, paused);
  }
}

void Segmentation::stopProducing() {
  if (ended_) return;
  log("asked to stopProducing");
  hungry_ = false;
  alive_ = false;
  if (cancel_) {
    auto c = std::move(cancel_);
    active_segnum_.reset();
    c->cancel();
  }
  finish_error(std::make_exception_ptr(DownloadStopped("our Consumer called stopProducing()")));
}

}  // namespace merva::immutable::downloader
