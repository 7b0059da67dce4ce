// Segmentation: one ranged ciphertext read of an immutable file. It works out
// which segments cover the range, asks the download node for them in order,
// cuts each delivered segment down to the part inside the range and writes
// that part to the read's consumer, strictly in file order.
//
// Until the real segment size is known it asks for one segment at a time
// (a wrong guess is repaired with the real size). After that it reads ahead:
// up to READ_AHEAD segments are requested at once, and a segment that comes
// early waits for those before it. A `transform` (the decryption of a
// plaintext read) runs on MervaCPU for each piece before it is written.
//
// Towards the consumer it is a streaming (push) producer: the consumer may
// pause, resume and stop it. While paused it writes nothing and asks for no
// new segment, so the read-ahead stops with the consumer: at most
// READ_AHEAD segments (their pieces) are held meanwhile. Made and started by
// the download node's `read`; several run side by side over one node. Its
// outstanding segment requests keep it alive, so the read goes on whether or
// not the consumer keeps its producer. Loop-thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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
  // Segments requested at once, at most. Deep enough that while one
  // segment is decoded and decrypted the blocks of the next several are on
  // the wire and being hashed: a block read takes a few milliseconds on
  // loopback, and at six segments the download waited on them with every
  // core half idle. Each costs about three segment sizes while held (its
  // blocks, the decoded segment, the decrypted piece): at twelve the
  // gateway's 1 GiB GET peaks below 48 MiB, inside its 64 MiB bound, and
  // sixteen were no faster.
  static constexpr std::size_t READ_AHEAD = 12;

  // [offset, offset + size) must lie within the file (the node clamps it).
  Segmentation(std::shared_ptr<ISegmentSource> node, std::uint64_t offset, std::uint64_t size,
               std::shared_ptr<IConsumer> consumer, std::shared_ptr<ReadEvent> read_ev,
               std::optional<util::MessageId> logparent = std::nullopt,
               PieceTransform transform = nullptr);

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
  // One requested segment, from the byte `start` of the range on.
  struct Pending {
    std::uint64_t segnum = 0;
    std::uint64_t start = 0;
    bool guessed = false;
    std::shared_ptr<Cancel> cancel;
    bool answered = false;
    bool arrived = false;  // cut (and transformed) and ready to write
    std::shared_ptr<const Bytes> segment;  // or the transformed piece, from the pool
    BytesView piece;                       // into `segment`
  };

  void maybe_fetch_next();
  void fetch(std::uint64_t start);
  void got_segment(const std::shared_ptr<Pending>& pending, const Segment& segment);
  void piece_ready(const std::shared_ptr<Pending>& pending);
  void write_ready();
  void request_failed(const std::shared_ptr<Pending>& pending, std::exception_ptr failure);
  void cancel_all();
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
  PieceTransform transform_;
  std::uint64_t offset_;     // the next byte to write
  std::uint64_t end_;        // the end of the range
  std::uint64_t next_fetch_;  // the first byte not yet asked for
  bool hungry_ = true;
  bool alive_ = false;
  bool ended_ = false;
  bool writing_ = false;
  std::deque<std::shared_ptr<Pending>> pending_;  // in file order
  std::optional<double> paused_at_;
  Deferred<std::shared_ptr<IConsumer>> done_;
};

}  // namespace merva::immutable::downloader
