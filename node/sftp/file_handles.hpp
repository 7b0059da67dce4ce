// SFTP file handles. Grid files cannot change in place, so a handle works on
// a local copy: `OverwriteableFileConsumer` downloads the old contents into
// an encrypted temporary file while the client already writes into it (the
// download never replaces bytes the client wrote), and on close a changed
// copy is published back: as a new version of a mutable file, or as a new
// immutable file linked into the parent directory. Small immutable files
// opened only for reading are served from memory (`ShortReadOnlySFTPFile`).
//
// Callers: the user handler creates the handles, the dispatcher calls their
// operations. Everything runs on the event loop; the operations of one
// `GeneralSFTPFile` run one after another in the order they were asked for.
// Only the local copy's own work (encryption and file I/O) runs beside the
// loop, on a strand of MervaCPU of its own, in the order it was asked for.
#pragma once

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "node/core/node_interfaces.hpp"
#include "node/sftp/codec.hpp"
#include "node/util/bytes.hpp"
#include "node/util/consumer.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/deferred.hpp"
#include "node/util/encrypted_temporary_file.hpp"
#include "node/util/value.hpp"

namespace merva::immutable {
class ConvergentKeyPass;
}

namespace merva::sftp {

// The line of MervaCPU work a local copy's file takes: one job at a time,
// in the order asked, without a hop through the loop between jobs.
using CopyStrand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

// Immutable files of at most this many bytes, opened only for reading, are
// held in memory.
inline constexpr std::uint64_t SIZE_THRESHOLD = 1000;

// The largest size a local copy can have: the largest file offset. Below
// it, the limit is the free space of the temporary folder, which keeps one
// request (a write at a huge offset, which zero-fills up to it) from filling
// the disk; either is answered SSH_FX_FAILURE.
inline constexpr std::uint64_t MAX_LOCAL_FILE_SIZE = std::numeric_limits<std::int64_t>::max();

// What the client can do with an open file.
class ISFTPFile {
 public:
  virtual ~ISFTPFile() = default;
  virtual Deferred<Bytes> readChunk(std::uint64_t offset, std::uint32_t length) = 0;
  virtual Deferred<void> writeChunk(std::uint64_t offset, Bytes data) = 0;
  virtual Deferred<Attrs> getAttrs() = 0;
  virtual Deferred<void> setAttrs(Attrs attrs) = 0;
  virtual Deferred<void> close() = 0;
};

// The local copy of one open file, and the consumer of its download.
//
// The bookkeeping (sizes, the download's frontier, the client's writes)
// lives on the loop and changes at once; the bytes are encrypted into and
// read from the file on the copy's strand, each write and read in the order
// it was made, so a read asked for after a write sees it. Writes waiting
// there are bounded: past COPY_BACKLOG bytes the download is paused, and
// `room` holds back the client. A write that fails there fails the copy:
// every later read, write and `flushed` fails with it.
class OverwriteableFileConsumer final
    : public IConsumer,
      public std::enable_shared_from_this<OverwriteableFileConsumer> {
 public:
  using TempfileMaker = std::function<std::unique_ptr<util::EncryptedTemporaryFile>()>;
  // The completion: a text ("reached download size", "size changed",
  // "closed", "download finished", "download not needed") or the download's
  // failure.
  using DoneStatus = std::variant<std::string, std::exception_ptr>;
  // Bytes waiting to be written to the file above which the download is
  // paused and `room` waits.
  static constexpr std::uint64_t COPY_BACKLOG = 8 << 20;

  // `tempdir`: the folder the temporary file lives in, whose free space
  // bounds the copy.
  OverwriteableFileConsumer(std::uint64_t download_size, const TempfileMaker& tempfile_maker,
                            std::string tempdir);

  // The file itself, for a reader on another thread: only once `flushed`
  // has fired and while nothing more is asked of the copy.
  util::EncryptedTemporaryFile& get_file() { return *copy_->file; }
  std::uint64_t get_current_size() const { return current_size_; }
  std::uint64_t get_download_size() const { return download_size_; }
  // Truncates or extends (with zero bytes) to `size`; fires once the file
  // has changed.
  Deferred<void> set_current_size(std::uint64_t size);

  // IConsumer: the download's bytes, in order from the frontier. Bytes that
  // do not fit in the free space fail the download.
  void registerProducer(std::shared_ptr<IProducer> producer, bool streaming) override;
  void unregisterProducer() override {
    producer_.reset();
    paused_ = pull_waiting_ = false;
  }
  void write(BytesView data) override;
  // The same, keeping `owner` until the bytes are in the file rather than
  // copying them.
  void write_shared(BytesView data, std::shared_ptr<const Bytes> owner) override;

  // A client write; fires once it is in the file. SFTPError
  // SSH_FX_BAD_MESSAGE once closed; SSH_FX_FAILURE when the copy would grow
  // past MAX_LOCAL_FILE_SIZE or the free space (both thrown at once).
  Deferred<void> overwrite(std::uint64_t offset, std::shared_ptr<const Bytes> data);
  // At once while no more than COPY_BACKLOG bytes wait to be written, else
  // once no more than half of that is left (or the copy is closed).
  Deferred<void> room();
  // Fires once everything asked of the file so far is done; fails when a
  // write failed.
  Deferred<void> flushed();
  // The bytes [offset, offset + length) cut at the current size, once they
  // are there; EndOfFileError at or past the end.
  Deferred<Bytes> read(std::uint64_t offset, std::uint64_t length);

  // Fires when the bytes below `index` are there; fails when the download
  // failed first.
  Deferred<void> when_reached_or_failed(std::uint64_t index);
  // The completion text in a later turn after completion; fails with the
  // download's failure.
  Deferred<std::string> when_done();
  bool is_done() const { return done_status_.has_value(); }
  // Only the first call counts.
  void download_done(DoneStatus result);
  // Once: closes (and so removes) the temporary file, completes with
  // "closed" and stops the download.
  void close();
  bool is_closed() const { return closed_; }

  // Refuses a growth of the copy to `end` bytes (see MAX_LOCAL_FILE_SIZE).
  void check_growth(std::uint64_t end) const;
  // Refuses `bytes` more than the temporary folder has free.
  void check_space(std::uint64_t bytes) const;

 private:
  struct Waiter {
    std::uint64_t offset;
    std::uint64_t seq;
    Deferred<void> d;
    // Waits longer: the heap of waiters keeps the smallest on top.
    bool operator>(const Waiter& o) const {
      return std::pair(offset, seq) > std::pair(o.offset, o.seq);
    }
  };
  using Interval = std::pair<std::uint64_t, std::uint64_t>;

  // What the strand's jobs share: the file, and the failure of a write,
  // after which every job fails.
  struct Copy {
    std::unique_ptr<util::EncryptedTemporaryFile> file;
    std::exception_ptr failure;
  };
  // Runs job(file) on the strand unless the copy has failed; a job that
  // throws fails the copy.
  template <class R, class Job>
  Deferred<R> on_copy(Job job);
  // `data` (`length` bytes at `start` of it) written at `offset`.
  Deferred<void> write_at(std::uint64_t offset, std::shared_ptr<const Bytes> data,
                          std::size_t start, std::size_t length);
  Deferred<void> fill_zeros(std::uint64_t from, std::uint64_t to);
  // The download's next bytes, `data`, which lie in `owner`.
  void take_download(BytesView data, std::shared_ptr<const Bytes> owner);
  void written(std::uint64_t bytes);
  void move_frontier(std::uint64_t frontier);
  void stop_download();
  void pull(std::shared_ptr<IProducer> producer);
  void push_overwrite(Interval interval);
  Interval pop_overwrite();

  std::uint64_t download_size_;
  std::uint64_t current_size_;
  std::string tempdir_;
  std::shared_ptr<Copy> copy_;
  CopyStrand strand_;
  std::uint64_t backlog_ = 0;  // bytes given to the strand, not yet written
  std::vector<Deferred<void>> room_waiters_;
  bool paused_ = false;       // the push producer, for the backlog
  bool pull_waiting_ = false;  // the pull producer's next pull, for the backlog
  std::uint64_t stored_ = 0;  // the temporary file's length
  std::uint64_t downloaded_ = 0;
  std::vector<Waiter> waiters_;  // min-heap by (offset, seq)
  std::uint64_t next_seq_ = 0;
  std::vector<Interval> overwrites_;  // min-heap by start
  bool closed_ = false;
  std::optional<DoneStatus> done_status_;
  std::vector<Deferred<std::string>> done_waiters_;
  std::shared_ptr<IProducer> producer_;
};

// A small immutable file opened for reading only: its bytes in memory.
class ShortReadOnlySFTPFile final : public ISFTPFile {
 public:
  ShortReadOnlySFTPFile(Bytes userpath, std::shared_ptr<IFileNode> filenode, ValueMap metadata);

  Deferred<Bytes> readChunk(std::uint64_t offset, std::uint32_t length) override;
  Deferred<void> writeChunk(std::uint64_t offset, Bytes data) override;
  Deferred<Attrs> getAttrs() override;
  Deferred<void> setAttrs(Attrs attrs) override;
  Deferred<void> close() override;

 private:
  struct State {
    std::optional<Bytes> data;
    std::exception_ptr failure;
    std::vector<std::function<void()>> waiting;
  };
  Bytes userpath_;
  std::shared_ptr<IFileNode> filenode_;
  ValueMap metadata_;
  std::shared_ptr<State> state_;
  bool closed_ = false;
};

// Makes the convergent key pass that a new or truncated file's handle runs
// over the writes while they arrive in order from byte 0, so that the
// upload at close finds its key without a pass over the local copy. Empty:
// no such pass.
using KeyPassMaker = std::function<std::shared_ptr<immutable::ConvergentKeyPass>()>;

// A handle that may write: a local copy, committed on close if changed.
class GeneralSFTPFile final : public ISFTPFile,
                              public std::enable_shared_from_this<GeneralSFTPFile> {
 public:
  // Called on close with the handle's user path, parent and child name.
  using CloseNotify = std::function<void(
      const Bytes& userpath, const std::shared_ptr<IDirectoryNode>& parent,
      const std::optional<std::string>& childname, const std::shared_ptr<GeneralSFTPFile>& file)>;

  // `tempdir`: where the local copy lives (the node's [node]tempdir).
  GeneralSFTPFile(Bytes userpath, std::uint32_t flags, CloseNotify close_notify,
                  std::optional<Bytes> convergence, std::string tempdir,
                  KeyPassMaker make_key_pass = {});

  // Sets up the local copy and releases the queue (in a later turn). The
  // parent and child name are kept only when the handle has none yet (a
  // rename before the open wins).
  std::shared_ptr<GeneralSFTPFile> open(std::shared_ptr<IDirectoryNode> parent,
                                        std::optional<std::string> childname, NodePtr filenode,
                                        std::optional<ValueMap> metadata);

  const Bytes& get_userpath() const { return userpath_; }
  std::optional<Bytes> get_direntry() const;
  const std::shared_ptr<IDirectoryNode>& parent() const { return parent_; }
  const std::optional<std::string>& childname() const { return childname_; }
  void rename(Bytes new_userpath, std::shared_ptr<IDirectoryNode> new_parent,
              std::optional<std::string> new_childname);
  // Close will commit nothing.
  void abandon() { abandoned_ = true; }
  // Fires (in a later turn) once every operation queued before it has run;
  // fails when the handle has failed.
  Deferred<void> sync();

  Deferred<Bytes> readChunk(std::uint64_t offset, std::uint32_t length) override;
  Deferred<void> writeChunk(std::uint64_t offset, Bytes data) override;
  Deferred<Attrs> getAttrs() override;
  Deferred<void> setAttrs(Attrs attrs) override { return setAttrs(std::move(attrs), std::nullopt); }
  // With `only_if_at`, nothing changes unless it is the handle's direntry.
  Deferred<void> setAttrs(Attrs attrs, std::optional<Bytes> only_if_at);
  Deferred<void> close() override;

 private:
  static Deferred<void> start_download(std::shared_ptr<GeneralSFTPFile> self);
  std::shared_ptr<OverwriteableFileConsumer> make_consumer(std::uint64_t download_size) const;
  // From now on every request answers `failure` (the first one kept).
  void fail_handle(std::exception_ptr failure);
  // Appends `step` to the queue. It runs with the local copy, and answers
  // `d` itself; a failed handle, or a step that throws, answers `d` with the
  // failure instead.
  template <class T, class Step>
  void enqueue(Deferred<T> d, Step step);
  static Deferred<void> commit(std::shared_ptr<GeneralSFTPFile> self);
  // Hands an applied write to the key pass (on MervaCPU, in order), or ends
  // the pass when the write is not the next bytes of the file.
  void feed_key_pass(std::uint64_t offset, std::shared_ptr<const Bytes> data);
  void finish_close(std::exception_ptr failure, std::optional<Deferred<void>> waiting);
  std::string log_prefix() const;

  Bytes userpath_;
  std::uint32_t flags_;
  CloseNotify close_notify_;
  std::optional<Bytes> convergence_;
  std::string tempdir_;
  // The chain of queued operations: held until `open` releases it.
  Deferred<void> held_;
  Deferred<void> queue_;
  bool has_changed_;
  bool closed_ = false;
  bool abandoned_ = false;
  // Set when the download could not be found or started, or an accepted
  // write could not be applied.
  std::exception_ptr failure_;
  std::shared_ptr<IDirectoryNode> parent_;
  std::optional<std::string> childname_;
  NodePtr filenode_;
  std::optional<ValueMap> metadata_;
  std::shared_ptr<OverwriteableFileConsumer> consumer_;
  KeyPassMaker make_key_pass_;
  // The pass over the writes so far (null once they left the order), the
  // bytes handed to it, those it has yet to hash (bounded, or the pass
  // ends), and the chain of its hashing.
  std::shared_ptr<immutable::ConvergentKeyPass> key_pass_;
  std::uint64_t key_pass_seen_ = 0;
  std::uint64_t key_pass_backlog_ = 0;
  Deferred<void> key_pass_hashed_ = succeed();
};

// A loggable form of a user path: a cap after "/uri/" is cut short, since
// a full cap in a log would hand out its authority.
std::string loggable_path(BytesView userpath);

}  // namespace merva::sftp
