// Segmentation: one ranged ciphertext read of an immutable file. It works out
// which segments cover the range, asks the download node for them one at a
// time in order, cuts each delivered segment down to the part inside the
// range and writes that part to the read's consumer.
//
// Towards the consumer it is a streaming (push) producer: the consumer may
// pause, resume and stop it. It never has more than one segment request
// outstanding. Made and started by the download node's `read`; several run
// side by side over one node. Its outstanding segment request keeps it
// alive, so the read goes on whether or not the consumer keeps its producer.
// Loop-thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "node/immutable/downloader/common.hpp"
#include "node/util/consumer.hpp"
#include "node/util/deferred.hpp"
#include "node/util/log.hpp"

namespace merva::immutable::downloader {

// What a segmentation asks of the download node.
class ISegmentSource : public virtual Interface {
 public:
  // The segment, and a handle that withdraws the request (the result then
  // never fires).
  virtual std::pair<Deferred<Segment>, std::shared_ptr<Cancel>> get_segment(
      std::uint64_t segnum, std::optional<util::MessageId> logparent = std::nullopt) = 0;
  // None until the URI extension block is known.
  virtual std::optional<std::uint64_t> real_segment_size() const = 0;
  virtual std::uint64_t guessed_segment_size() const = 0;
  virtual const std::string& get_si_prefix() const = 0;
};

class Segmentation : public IPushProducer, public std::enable_shared_from_this<Segmentation> {
 public:
  // [offset, offset + size) must lie within the file (the node clamps it).
  Segmentation(std::shared_ptr<ISegmentSource> node, std::uint64_t offset, std::uint64_t size,
               std::shared_ptr<IConsumer> consumer, std::shared_ptr<ReadEvent> read_ev,
               std::optional<util::MessageId> logparent = std::nullopt);

  // Registers with the consumer and begins; the result is the consumer once
  // the range has been written. The producer is unregistered before the
  // result fires, whichever way.
  Deferred<std::shared_ptr<IConsumer>> start();

  void pauseProducing() override;
  void resumeProducing() override;
  // Ends the read with DownloadStopped "our Consumer called stopProducing()";
  // after the end (a second call included) it does nothing.
  void stopProducing() override;

 private:
  void maybe_fetch_next();
  void fetch_next();
  void got_segment(std::uint64_t segnum, bool guessed, const Segment& segment);
  void request_failed(bool guessed, std::exception_ptr failure);
  void finish_ok();
  void finish_error(std::exception_ptr failure);
  // Ends the read's hold on the consumer and the node; gives the consumer.
  std::shared_ptr<IConsumer> release();
  util::MessageId log(std::string_view text, util::LogFields fields = {},
                      util::LogLevel level = util::LogLevel::NOISY);

  std::shared_ptr<ISegmentSource> node_;
  std::shared_ptr<IConsumer> consumer_;
  std::shared_ptr<ReadEvent> read_ev_;
  std::optional<util::MessageId> logparent_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  bool hungry_ = true;
  bool alive_ = false;
  bool ended_ = false;
  std::optional<std::uint64_t> active_segnum_;
  std::shared_ptr<Cancel> cancel_;
  std::optional<double> paused_at_;
  Deferred<std::shared_ptr<IConsumer>> done_;
};

}  // namespace merva::immutable::downloader
