// The downloader's shared vocabulary: block request states, its errors, the
// cancel handle of segment requests, the time-outs of its server requests,
// the block-report stream between share readers and segment fetchers, and
// what it needs of the client's terminator and of a server object (its
// cached version record).
//
// Used by every module of the downloader package and by the file nodes.
// Loop-thread only.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "node/core/errors.hpp"
#include "node/core/interfaces.hpp"
#include "node/core/storage_interfaces.hpp"
#include "node/immutable/downloader/status.hpp"
#include "node/util/bytes.hpp"
#include "node/util/observer.hpp"
#include "node/util/shared_view.hpp"

namespace merva::immutable::downloader {

// States of one block request, as a share reader reports them.
inline constexpr std::string_view OVERDUE = "OVERDUE";
inline constexpr std::string_view COMPLETE = "COMPLETE";
inline constexpr std::string_view CORRUPT = "CORRUPT";
inline constexpr std::string_view DEAD = "DEAD";
inline constexpr std::string_view BADSEGNUM = "BADSEGNUM";

// A query or read still unanswered after OVERDUE_TIMEOUT seconds stops
// holding up the download: the finder asks another server, a share reader
// reports its block request "OVERDUE" so the fetcher asks another share.
inline constexpr double OVERDUE_TIMEOUT = 10.0;
// Every request to a server fails after REQUEST_TIMEOUT seconds without an
// answer, so a server that hangs for good ends as a failed server (its
// share query an error, its share reader abandoned) and the finder can tell
// that no more shares will come. The same limit as an HTTPS storage request.
inline constexpr double REQUEST_TIMEOUT = 60.0;

// A segment number at or beyond the number of segments of the file.
class BadSegmentNumberError final : public RaisableError<BadSegmentNumberError, NodeError> {
 public:
  explicit BadSegmentNumberError(std::string message);
};
// A delivered segment does not cover the byte that was wanted.
class WrongSegmentError final : public RaisableError<WrongSegmentError, NodeError> {
 public:
  explicit WrongSegmentError(std::string message);
};
// A decoded segment does not match the ciphertext hash tree.
class BadCiphertextHashError final : public RaisableError<BadCiphertextHashError, NodeError> {
 public:
  explicit BadCiphertextHashError(std::string message);
};

// A cancel handle: `cancel()` runs the action once, with the handle, and
// clears the active flag; a second call does nothing.
class Cancel {
 public:
  explicit Cancel(std::function<void(Cancel&)> action) : action_(std::move(action)) {}
  void cancel();
  bool active() const { return active_; }
  // Clears the flag without running the action (a delivered request).
  void deactivate() { active_ = false; }

 private:
  bool active_ = true;
  std::function<void(Cancel&)> action_;
};

// Writes into `out` (of the piece's size) the bytes a read gives for
// `piece`, which starts at file offset `offset`. Runs on a pool thread: it
// touches only its arguments and what it owns.
using PieceTransform =
    std::function<void(std::uint64_t offset, BytesView piece, std::span<std::uint8_t> out)>;

// One delivered segment: its byte offset in the file (segment number times
// the real segment size), its bytes (shared by every request that waits for
// it) and the seconds its decoding took.
struct Segment {
  std::uint64_t offset = 0;
  std::shared_ptr<const Bytes> data;
  double decode_time = 0;
};

// One report of a block request: "state" (text), and with "COMPLETE" the
// "block" (a view into the server's answer, so the several observers, the
// fetcher and the decoder copy nothing), with "DEAD" the failure "f".
using BlockEventValue = std::variant<std::string, SharedView, std::exception_ptr>;
using BlockObserver = util::EventStreamObserver<BlockEventValue>;
using BlockEvent = BlockObserver::Event;

// One share number of the file on one server, as segment fetchers use it
// (the share reader provides it).
class IShare : public virtual Interface {
 public:
  // An observer that gets one report for the block of `segnum`; its
  // `cancel()` withdraws the request.
  virtual std::shared_ptr<BlockObserver> get_block(std::uint64_t segnum) = 0;
  virtual ShareNumber get_shnum() const = 0;
  virtual std::shared_ptr<IServer> get_server() const = 0;
  // The round trip of the share query that found it, in seconds.
  virtual double get_dyhb_rtt() const = 0;
  virtual bool is_alive() const = 0;
  // "Share(sh%d-on-%s)".
  virtual std::string repr() const = 0;
};

// A consumer that wants the read's download-status records.
class IDownloadStatusHandlingConsumer : public virtual Interface {
 public:
  virtual void set_download_status_read_event(std::shared_ptr<ReadEvent> read_ev) = 0;
  virtual void set_download_status(std::shared_ptr<DownloadStatus> ds) = 0;
};

// --- What the downloader needs of the client node's services ---------------

// An object the terminator stops when the client shuts down.
class IStoppable : public virtual Interface {
 public:
  virtual void stop() = 0;
};

// The client's terminator: holds registered objects weakly and stops those
// still alive when it stops.
class ITerminator : public virtual Interface {
 public:
  virtual void register_stoppable(std::weak_ptr<IStoppable> object) = 0;
};

// The first 12 characters of the base32 form of the first 8 bytes of the
// storage index: the prefix of the downloader's messages.
std::string si_prefix(BytesView storage_index);

// `text` as a byte-string literal, b'…', for messages that quote one.
std::string bytes_literal(std::string_view text);

// The seconds of the current loop's clock.
double now();

}  // namespace merva::immutable::downloader
