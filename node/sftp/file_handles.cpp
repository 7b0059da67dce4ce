/*
 * Serves the files behind SFTP handles: one kind read-only from memory, the other through an
 * encrypted local copy that is uploaded on close. Requests on the second kind pass through
 * `queue_` in order and reach the consumer, which merges a running download with the client's
 * writes. The consumer's sizes, heaps and waiters change as soon as a request is applied, ahead of
 * the disk, while the file operations follow on a strand in the same order. A close that commits
 * waits for the queue, the download and the disk, uploads the copy, and closes it last.
 */
#include "node/sftp/file_handles.hpp"

#include <algorithm>
#include <cstdlib>
#include <istream>

#include "node/dirnode/dirnode_format.hpp"
#include "node/immutable/upload.hpp"
#include "node/mutable/uploadable.hpp"
#include "node/sftp/attributes.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/log.hpp"
#include "node/util/positioned_stream.hpp"

namespace merva::sftp {

using util::eventually_callback;
using util::eventually_errback;

namespace {

constexpr std::string_view FILE_HANDLES_FACILITY = "merva.sftp";
constexpr std::size_t ZERO_CHUNK = 65536;

void log_weird(std::string_view text) {
  util::msg(text, {}, {.level = util::LogLevel::WEIRD, .facility = FILE_HANDLES_FACILITY});
}

SFTPError bad_message(std::string_view text) {
  return SFTPError(SSH_FX_BAD_MESSAGE, std::string(text));
}
SFTPError permission_denied(std::string_view text) {
  return SFTPError(SSH_FX_PERMISSION_DENIED, std::string(text));
}

// The plaintext of a local copy, for the uploaders (which read it on
// MervaCPU while the handle waits for the commit).
class CopyReadBuf final : public util::PositionedReadBuf {
 public:
  CopyReadBuf(std::shared_ptr<OverwriteableFileConsumer> consumer, std::uint64_t size)
      : PositionedReadBuf(size, ZERO_CHUNK), consumer_(std::move(consumer)) {}

 protected:
  // Reads the file directly, not through the strand. That works because `commit` waits for
  // `flushed` first and a closed handle takes no new writes, so no other job moves the file
  // position meanwhile. Each call seeks, so reads may come in any order.
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t max) override {
    util::EncryptedTemporaryFile& f = consumer_->get_file();
    f.seek(static_cast<std::int64_t>(offset));
    const Bytes got = f.read(max);
    std::copy(got.begin(), got.end(), out);
    return got.size();
  }

 private:
  // Keeps the local copy alive for as long as an uploader holds the stream.
  std::shared_ptr<OverwriteableFileConsumer> consumer_;
};

using CopyStream = util::PositionedStream<CopyReadBuf>;

// Runs job() after the jobs posted to `strand` before it; the Deferred (of
// the current loop) gives its outcome.
template <class R, class Job>
Deferred<R> run_on(const CopyStrand& strand, Job job) {
  // Made and fired on the loop. The job runs on a pool thread, which must not touch the Deferred,
  // so its outcome travels back through `post_to_loop`.
  Deferred<R> d;
  boost::asio::post(strand, [d, work = util::ThreadWork(util::EventLoop::current()),
                             job = std::move(job)]() mutable {
    std::exception_ptr failure;
    // There is no optional of void, so a bool takes its place for jobs without a result.
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> outcome;
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        outcome.emplace(true);
      } else {
        outcome.emplace(job());
      }
    } catch (...) {
      // Caught here because the exception has to reach the Deferred rather than escape into the
      // pool thread.
      failure = std::current_exception();
    }
    work.post_to_loop([d, failure, outcome = std::move(outcome)]() mutable {
      if (failure) {
        d.errback(failure);
      } else if constexpr (std::is_void_v<R>) {
        d.callback();
      } else {
        d.callback(std::move(*outcome));
      }
    });
  });
  return d;
}

template <class T>
void fire_later(Deferred<T> d, std::exception_ptr failure) {
  (void)eventually_errback(d)(failure);
}

}  // namespace

// Shortens the cap in a path below /uri/ and keeps the rest. The cap is kept up to its second
// colon and four characters more: "/uri/URI:CHK:abcdefgh/x" becomes "/uri/URI:CHK:abcd.../x".
// Without a second colon its first 8 characters stay. Other paths come back unchanged.
std::string loggable_path(BytesView userpath) {
  std::string path = to_text(userpath);
  constexpr std::string_view PREFIX = "/uri/";
  if (path.rfind(PREFIX, 0) != 0) return path;
  std::size_t end = path.find('/', PREFIX.size());
  std::string cap = path.substr(PREFIX.size(),
                                end == std::string::npos ? std::string::npos : end - PREFIX.size());
  // Enough to tell caps apart in a log; too little to use one.
  std::size_t keep = std::min<std::size_t>(
      cap.size(), cap.find(':', 4) == std::string::npos ? 8 : cap.find(':', 4) + 5);
  std::string out = std::string(PREFIX) + cap.substr(0, keep) + "...";
  if (end != std::string::npos) out += path.substr(end);
  return out;
}

// --- OverwriteableFileConsumer ------------------------------------------------

OverwriteableFileConsumer::OverwriteableFileConsumer(std::uint64_t download_size,
                                                     const TempfileMaker& tempfile_maker,
                                                     std::string tempdir)
    : download_size_(download_size),
      current_size_(download_size),
      tempdir_(std::move(tempdir)),
      copy_(std::make_shared<Copy>(Copy{tempfile_maker(), nullptr})),
      strand_(boost::asio::make_strand(util::MervaCPU().get_executor())) {}

template <class R, class Job>
Deferred<R> OverwriteableFileConsumer::on_copy(Job job) {
  // The first failure sticks to the copy: later jobs rethrow it without touching the file, so a
  // hole left by a failed write cannot go unnoticed. `failure` is read and set inside strand jobs
  // only, so it needs no lock. The job holds `copy_` itself and can outlive the consumer.
  return run_on<R>(strand_, [copy = copy_, job = std::move(job)]() mutable -> R {
    if (copy->failure) std::rethrow_exception(copy->failure);
    try {
      return job(*copy->file);
    } catch (...) {
      copy->failure = std::current_exception();
      throw;
    }
  });
}

void OverwriteableFileConsumer::check_growth(std::uint64_t end) const {
  if (end > MAX_LOCAL_FILE_SIZE) {
    throw SFTPError(SSH_FX_FAILURE,
                    "the file would grow past " + std::to_string(MAX_LOCAL_FILE_SIZE) + " bytes");
  }
  // Only what lies past `stored_` needs new disk space: with 1000 bytes stored, a write ending at
  // 1500 asks for 500, and one ending at 800 asks for none.
  if (end > stored_) check_space(end - stored_);
}

void OverwriteableFileConsumer::check_space(std::uint64_t bytes) const {
  if (bytes > util::get_available_space(tempdir_)) {
    util::msg("not enough space in %(dir)s for a local copy", {{"dir", tempdir_}},
              {.level = util::LogLevel::UNUSUAL, .facility = FILE_HANDLES_FACILITY});
    throw SFTPError(SSH_FX_FAILURE, "not enough space for the local copy of the file");
  }
}

Deferred<void> OverwriteableFileConsumer::write_at(std::uint64_t offset,
                                                   std::shared_ptr<const Bytes> data,
                                                   std::size_t start, std::size_t length) {
  if (length == 0) return succeed();
  // Raised before the bytes reach the disk, so the space check of the next request already counts
  // them as stored.
  stored_ = std::max(stored_, offset + length);
  // Bytes handed to the strand but not yet written; `written` takes them off again.
  backlog_ += length;
  Deferred<void> done =
      on_copy<void>([offset, data = std::move(data), start, length](util::EncryptedTemporaryFile& f) {
        f.seek(static_cast<std::int64_t>(offset));
        f.write(BytesView(*data).subspan(start, length));
      });
  std::weak_ptr<OverwriteableFileConsumer> weak = weak_from_this();
  // Runs after a failed write as well. Otherwise its bytes would stay in the backlog and could
  // hold up the download and the client for good.
  done.add_finally([weak, length] {
    if (auto self = weak.lock()) self->written(length);
  });
  return done;
}

Deferred<void> OverwriteableFileConsumer::fill_zeros(std::uint64_t from, std::uint64_t to) {
  if (from >= to) return succeed();
  stored_ = std::max(stored_, to);
  return on_copy<void>([from, to](util::EncryptedTemporaryFile& f) {
    static const Bytes ZEROS(ZERO_CHUNK, 0);
    f.seek(static_cast<std::int64_t>(from));
    // Goes in pieces of ZERO_CHUNK: from 100 to 70000 it writes 65536 bytes, then 4364.
    for (std::uint64_t at = from; at < to;) {
      std::uint64_t n = std::min<std::uint64_t>(ZERO_CHUNK, to - at);
      f.write(BytesView(ZEROS).first(n));
      at += n;
    }
  });
}

void OverwriteableFileConsumer::written(std::uint64_t bytes) {
  backlog_ -= bytes;
  // Work stops above COPY_BACKLOG but starts again only at half of it, so a producer is not paused
  // and resumed around every single write.
  if (backlog_ > COPY_BACKLOG / 2) return;
  std::vector<Deferred<void>> waiters = std::move(room_waiters_);
  room_waiters_.clear();
  for (auto& d : waiters) eventually_callback(d)();
  if (paused_) {
    paused_ = false;
    if (auto push = std::dynamic_pointer_cast<IPushProducer>(producer_)) push->resumeProducing();
  }
  // A pull producer has no pause: `pull` just stopped asking it, and the asking starts again here.
  if (pull_waiting_) {
    pull_waiting_ = false;
    if (producer_) pull(producer_);
  }
}

Deferred<void> OverwriteableFileConsumer::room() {
  // A closed consumer makes nobody wait; `close` also releases those already waiting.
  if (backlog_ <= COPY_BACKLOG || closed_) return succeed();
  Deferred<void> d;
  room_waiters_.push_back(d);
  return d;
}

Deferred<void> OverwriteableFileConsumer::flushed() {
  // An empty job is enough: the strand runs it after the jobs posted before it, and `on_copy`
  // fails it if one of them failed.
  return on_copy<void>([](util::EncryptedTemporaryFile&) {});
}

// `overwrites_` is a heap with the smallest start in front. It holds the ranges the client has
// written that the download has not fully passed, and the download must leave them alone.
void OverwriteableFileConsumer::push_overwrite(Interval interval) {
  overwrites_.push_back(interval);
  std::push_heap(overwrites_.begin(), overwrites_.end(), std::greater<>());
}

OverwriteableFileConsumer::Interval OverwriteableFileConsumer::pop_overwrite() {
  std::pop_heap(overwrites_.begin(), overwrites_.end(), std::greater<>());
  Interval top = overwrites_.back();
  overwrites_.pop_back();
  return top;
}

Deferred<void> OverwriteableFileConsumer::set_current_size(std::uint64_t size) {
  check_growth(size);
  // The jobs run in order, and a failed one fails those after it: the last
  // one's result is the change's.
  Deferred<void> changed = succeed();
  // The second test matters after an earlier cut: with 100 bytes downloaded, cut to 10 and now
  // grown to 50, the size grows but still lies below the frontier. The file is then cut at 50 and
  // the bytes from 10 to 50 are zeroed.
  if (size < current_size_ || size < downloaded_) {
    changed = on_copy<void>([size](util::EncryptedTemporaryFile& f) { f.truncate(size); });
    stored_ = size;
  }
  if (size > current_size_) {
    std::uint64_t start = current_size_;
    // Nothing is lost by ignoring a failed truncation here: the copy remembers it, and the zero
    // fill that follows fails with it.
    changed.add_errback([](std::exception_ptr) {});
    changed = fill_zeros(start, size);
    // The new zeros count as a client write, or the download would later put the old bytes back
    // over them.
    if (size > downloaded_) push_overwrite({start, size});
  }
  current_size_ = size;
  // Bytes cut off must not come back, even if the file grows again, so the download now ends at
  // the cut.
  if (size < download_size_) download_size_ = size;
  if (downloaded_ >= download_size_) download_done(std::string("size changed"));
  return changed;
}

void OverwriteableFileConsumer::registerProducer(std::shared_ptr<IProducer> producer,
                                                 bool streaming) {
  if (producer_) throw std::logic_error("producer is already registered");
  if (closed_) {
    // Closed before the download got going: it ends here, in a later turn
    // (not inside the producer's own start).
    util::eventually([producer] { producer->stopProducing(); });
    return;
  }
  producer_ = producer;
  // A push producer is started once and then sends by itself; a pull producer has to be asked for
  // each piece.
  if (streaming) {
    if (auto push = std::dynamic_pointer_cast<IPushProducer>(producer)) push->resumeProducing();
  } else {
    pull(producer);
  }
}

void OverwriteableFileConsumer::pull(std::shared_ptr<IProducer> producer) {
  auto p = std::dynamic_pointer_cast<IPullProducer>(producer);
  if (!p) return;
  p->resumeProducing();
  // Resumed until it lets go, also past the download's end: a producer
  // finishes (and drops its hold on this consumer) only when resumed again.
  if (producer_ != producer) return;
  if (backlog_ > COPY_BACKLOG) {
    pull_waiting_ = true;  // pulled again once the file has caught up
    return;
  }
  std::weak_ptr<OverwriteableFileConsumer> weak = weak_from_this();
  // The next pull waits for a later turn, so a producer that delivers inside `resumeProducing`
  // does not nest calls. The producer is compared again there because the download may have
  // stopped in between.
  util::eventually([weak, producer] {
    if (auto self = weak.lock(); self && self->producer_ == producer) {
      self->pull(producer);
    }
  });
}

void OverwriteableFileConsumer::write(BytesView data) {
  if (closed_ || downloaded_ >= download_size_) return;
  // The producer's bytes are its own only during this call.
  auto owner = std::make_shared<const Bytes>(data.begin(), data.end());
  take_download(*owner, owner);
}

void OverwriteableFileConsumer::write_shared(BytesView data, std::shared_ptr<const Bytes> owner) {
  // No copy is made: `owner` keeps the bytes alive until they are written. `data` must lie inside
  // `owner`, since its place there is worked out from the two pointers.
  if (closed_ || downloaded_ >= download_size_) return;
  take_download(data, std::move(owner));
}

// Stores the parts of `data` that no client write covers. With the frontier at 0, 100 bytes
// arriving and the client range 40 to 60, it stores 0 to 40, moves the frontier to 60, then stores
// 60 to 100. With the range 80 to 150 it stores 0 to 80, keeps 100 to 150 in the heap and moves
// the frontier to 100.
void OverwriteableFileConsumer::take_download(BytesView data, std::shared_ptr<const Bytes> owner) {
  // The download may have been shortened since it started; bytes past its new end are dropped.
  if (data.size() > download_size_ - downloaded_) data = data.first(download_size_ - downloaded_);
  if (downloaded_ + data.size() > stored_) {
    try {
      check_space(downloaded_ + data.size() - stored_);
    } catch (...) {
      // The failure is recorded before the producer is stopped, so the waiting reads and the
      // commit learn the real cause.
      download_done(std::current_exception());
      stop_download();
      return;
    }
  }
  const std::uint64_t first = downloaded_;  // where data[0] belongs
  const auto skip = static_cast<std::size_t>(data.data() - owner->data());
  std::weak_ptr<OverwriteableFileConsumer> weak = weak_from_this();
  // `from` and `to` are offsets in the file. They are turned into places in `owner` relative to
  // `first`, since the frontier moves on between two calls.
  auto store = [&](std::uint64_t from, std::uint64_t to) {
    (void)write_at(from, owner, skip + (from - first), to - from)
        .on_failure([weak](std::exception_ptr e) {
          if (auto self = weak.lock()) {
            self->download_done(e);
            self->stop_download();
          }
        });
  };
  std::uint64_t next = downloaded_ + data.size();
  while (!overwrites_.empty() && overwrites_.front().first < next) {
    auto [start, end] = overwrites_.front();
    if (start > downloaded_) store(downloaded_, start);
    pop_overwrite();
    // Ranges that overlap or touch are joined: 40 to 60 and 60 to 70 are skipped as 40 to 70.
    while (!overwrites_.empty() && overwrites_.front().first <= end) {
      end = std::max(end, pop_overwrite().second);
    }
    if (end >= next) {
      // The rest of this data lies under client writes.
      push_overwrite({next, end});
      move_frontier(next);
      return;
    }
    // A range that ends before the frontier has already been passed and is simply dropped.
    if (end >= downloaded_) {
      move_frontier(end);
      if (closed_) return;
    }
  }
  // What is left after the last client range, or the whole of `data` when there was none.
  store(downloaded_, next);
  move_frontier(next);
  // A download faster than the disk waits for it rather than fill memory.
  if (backlog_ > COPY_BACKLOG && !paused_ && !closed_) {
    if (auto push = std::dynamic_pointer_cast<IPushProducer>(producer_)) {
      paused_ = true;
      push->pauseProducing();
    }
  }
}

void OverwriteableFileConsumer::move_frontier(std::uint64_t frontier) {
  downloaded_ = frontier;
  std::uint64_t available = downloaded_;
  // Bytes just past the frontier that the client wrote can be read already: with the frontier at
  // 100 and a range from 100 to 150, reads that need up to 150 are released.
  if (!overwrites_.empty() && overwrites_.front().first <= downloaded_ &&
      overwrites_.front().second > downloaded_) {
    available = overwrites_.front().second;
  }
  while (!waiters_.empty() && waiters_.front().offset <= available) {
    std::pop_heap(waiters_.begin(), waiters_.end(), std::greater<>());
    Deferred<void> d = std::move(waiters_.back().d);
    waiters_.pop_back();
    eventually_callback(d)();
  }
  // Also true when client writes cover the rest: a download of 150 bytes is done at frontier 100
  // if 100 to 150 was overwritten.
  if (available >= download_size_) download_done(std::string("reached download size"));
}

Deferred<void> OverwriteableFileConsumer::overwrite(std::uint64_t offset,
                                                    std::shared_ptr<const Bytes> data) {
  if (closed_) {
    log_weird("overwrite called on a closed OverwriteableFileConsumer");
    throw bad_message("cannot write to a closed file handle");
  }
  const std::size_t length = data->size();
  std::uint64_t end = offset + length;
  // The sum of two unsigned numbers wraps round, so an end below the offset means that it
  // overflowed.
  if (end < offset) throw SFTPError(SSH_FX_FAILURE, "write past the largest offset");
  check_growth(std::max(end, current_size_));
  std::uint64_t start = offset;
  if (offset > current_size_) {
    // A failed zero fill fails the copy, and with it the write after it.
    fill_zeros(current_size_, offset).add_errback([](std::exception_ptr) {});
    // The gap belongs to the write as well. With size 10, five bytes at offset 20 zero 10 to 20,
    // store 20 to 25 and protect 10 to 25 from the download.
    start = current_size_;
  }
  Deferred<void> done = write_at(offset, std::move(data), 0, length);
  // Takes effect now, not when the disk is done, so a request applied next sees the new size. Its
  // file job still runs after this write.
  current_size_ = std::max(current_size_, end);
  // A write that ends at or before the frontier needs no range: the download does not come back
  // there.
  if (end > downloaded_) push_overwrite({start, end});
  return done;
}

Deferred<Bytes> OverwriteableFileConsumer::read(std::uint64_t offset, std::uint64_t length) {
  if (closed_) {
    log_weird("read called on a closed OverwriteableFileConsumer");
    return fail<Bytes>(bad_message("cannot read from a closed file handle"));
  }
  if (offset >= current_size_) return fail<Bytes>(EndOfFileError("read past end of file"));
  // A read over the end is shortened: at offset 90 of a file of 100 bytes, a request for 32 gives
  // 10.
  length = std::min(length, current_size_ - offset);
  // Bytes past the download's end come from client writes or zero fills, so the read need not wait
  // for more than `download_size_`.
  std::uint64_t needed = std::min(offset + length, download_size_);
  auto self = shared_from_this();
  return when_reached_or_failed(needed).then([self, offset, length]() -> Deferred<Bytes> {
    // The wait may end because of a close, which counts as reached, so the state has to be checked
    // again here.
    if (self->closed_) throw bad_message("cannot read from a closed file handle");
    return self->on_copy<Bytes>([offset, length](util::EncryptedTemporaryFile& f) {
      f.seek(static_cast<std::int64_t>(offset));
      return f.read(length);
    });
  });
}

Deferred<void> OverwriteableFileConsumer::when_reached_or_failed(std::uint64_t index) {
  if (index <= downloaded_) return succeed();
  // Once the download is over nothing more will arrive: a failure is passed on, any other end lets
  // the caller go ahead.
  if (done_status_) {
    if (auto* failure = std::get_if<std::exception_ptr>(&*done_status_)) return fail(*failure);
    return succeed();
  }
  Deferred<void> d;
  waiters_.push_back({index, next_seq_++, d});
  std::push_heap(waiters_.begin(), waiters_.end(), std::greater<>());
  return d;
}

Deferred<std::string> OverwriteableFileConsumer::when_done() {
  Deferred<std::string> d;
  if (!done_status_) {
    done_waiters_.push_back(d);
    return d;
  }
  if (auto* failure = std::get_if<std::exception_ptr>(&*done_status_)) {
    fire_later(d, *failure);
  } else {
    (void)eventually_callback(d)(std::get<std::string>(*done_status_));
  }
  return d;
}

void OverwriteableFileConsumer::download_done(DoneStatus result) {
  // The first result stands. A close after a failed download leaves the failure in place, so the
  // commit still sees it.
  if (done_status_) {
    util::msg("IGNORING extra call to download_done", {},
              {.level = util::LogLevel::NOISY, .facility = FILE_HANDLES_FACILITY});
    // The failure of a download stopped by the close is expected.
    if (auto* failure = std::get_if<std::exception_ptr>(&result); failure && !closed_)
      util::log_failure("late download failure", *failure);
    return;
  }
  done_status_ = result;
  util::msg("DONE with result %(result)s",
            {{"result", std::holds_alternative<std::string>(result)
                            ? std::get<std::string>(result)
                            : failure_text(std::get<std::exception_ptr>(result))}},
            {.level = util::LogLevel::NOISY, .facility = FILE_HANDLES_FACILITY});
  auto* failure = std::get_if<std::exception_ptr>(&result);
  // The lists are moved out before they are answered, so each waiter is fired once. The results
  // arrive in a later turn and find `done_status_` already set.
  std::vector<Deferred<std::string>> done_waiters = std::move(done_waiters_);
  for (auto& d : done_waiters) {
    if (failure) {
      fire_later(d, *failure);
    } else {
      (void)eventually_callback(d)(std::get<std::string>(result));
    }
  }
  std::vector<Waiter> waiters = std::move(waiters_);
  std::sort_heap(waiters.begin(), waiters.end(), std::greater<>());  // largest offset first
  // Smallest offset first. (Iterators rather than a reversed view: clang's
  // fuzz build cannot take libstdc++'s ranges.)
  for (auto w = waiters.rbegin(); w != waiters.rend(); ++w) {
    if (failure) {
      fire_later(w->d, *failure);
    } else {
      eventually_callback(w->d)();
    }
  }
}

void OverwriteableFileConsumer::close() {
  if (closed_) return;
  // Set before `download_done` below, because the reads released there tell a close from arrived
  // data by this flag.
  closed_ = true;
  // After everything asked of the file before, whether or not it failed.
  (void)run_on<void>(strand_, [copy = copy_] { copy->file->close(); })
      .on_failure([](std::exception_ptr e) {
        log_weird("suppressed " + failure_text(e) + " from close of temporary file");
      });
  download_done(std::string("closed"));
  stop_download();
  std::vector<Deferred<void>> waiters = std::move(room_waiters_);
  room_waiters_.clear();
  for (auto& d : waiters) eventually_callback(d)();
}

void OverwriteableFileConsumer::stop_download() {
  // Dropping `producer_` also ends the chain of pulls, which compares it before going on.
  paused_ = pull_waiting_ = false;
  // In a later turn: this may run inside one of the producer's own writes.
  if (std::shared_ptr<IProducer> producer = std::move(producer_))
    util::eventually([producer] { producer->stopProducing(); });
}

// --- ShortReadOnlySFTPFile ----------------------------------------------------

ShortReadOnlySFTPFile::ShortReadOnlySFTPFile(Bytes userpath, std::shared_ptr<IFileNode> filenode,
                                             ValueMap metadata)
    : userpath_(std::move(userpath)),
      filenode_(std::move(filenode)),
      metadata_(std::move(metadata)),
      state_(std::make_shared<State>()) {
  // The download holds the state weakly, so a handle dropped without waiting reads lets its data
  // go.
  std::weak_ptr<State> weak = state_;
  auto release = [weak] {
    if (auto s = weak.lock()) {
      // Each waiting read holds the state, and the state holds the reads. Moving the list out
      // breaks that circle once they have run.
      auto waiting = std::move(s->waiting);
      for (auto& w : waiting) w();
    }
  };
  (void)filenode_->download_best_version().then(
      [weak, release](Bytes data) {
        if (auto s = weak.lock()) s->data = std::move(data);
        release();
      },
      [weak, release](std::exception_ptr e) {
        if (auto s = weak.lock()) s->failure = e;
        release();
      });
}

Deferred<Bytes> ShortReadOnlySFTPFile::readChunk(std::uint64_t offset, std::uint32_t length) {
  if (closed_) return fail<Bytes>(bad_message("cannot read from a closed file handle"));
  Deferred<Bytes> d;
  // Runs once the data or the failure is there. It holds the state itself, so a read accepted
  // before the close is still answered after it.
  auto answer = [s = state_, d, offset, length]() mutable {
    if (s->failure) return fire_later(d, s->failure);
    const Bytes& data = *s->data;
    // An offset equal to the size is already the end, so a read of an empty file gives end of file
    // too.
    if (offset >= data.size()) {
      return fire_later(
          d, std::make_exception_ptr(SFTPError(SSH_FX_EOF, "read at or past end of file")));
    }
    // A read at offset 90 of 100 bytes gives 10, however many were asked for.
    std::uint64_t n = std::min<std::uint64_t>(length, data.size() - offset);
    auto begin = data.begin() + static_cast<std::ptrdiff_t>(offset);
    (void)eventually_callback(d)(Bytes(begin, begin + static_cast<std::ptrdiff_t>(n)));
  };
  if (state_->data || state_->failure) {
    answer();
  } else {
    state_->waiting.push_back(std::move(answer));
  }
  return d;
}

Deferred<void> ShortReadOnlySFTPFile::writeChunk(std::uint64_t, Bytes) {
  return fail(permission_denied("file handle was not opened for writing"));
}

Deferred<Attrs> ShortReadOnlySFTPFile::getAttrs() {
  if (closed_) return fail<Attrs>(bad_message("cannot get attributes for a closed file handle"));
  // Answered from the node and the metadata alone, without waiting for the download.
  return succeed(_populate_attrs(filenode_, metadata_));
}

Deferred<void> ShortReadOnlySFTPFile::setAttrs(Attrs) {
  return fail(permission_denied("file handle was not opened for writing"));
}

Deferred<void> ShortReadOnlySFTPFile::close() {
  closed_ = true;
  return succeed();
}

// --- GeneralSFTPFile ----------------------------------------------------------

GeneralSFTPFile::GeneralSFTPFile(Bytes userpath, std::uint32_t flags, CloseNotify close_notify,
                                 std::optional<Bytes> convergence, std::string tempdir,
                                 KeyPassMaker make_key_pass)
    : userpath_(std::move(userpath)),
      flags_(flags),
      close_notify_(std::move(close_notify)),
      convergence_(std::move(convergence)),
      tempdir_(std::move(tempdir)),
      has_changed_((flags & (SSH_FXF_CREAT | SSH_FXF_TRUNC)) && !(flags & SSH_FXF_EXCL)),
      make_key_pass_(std::move(make_key_pass)) {
  // The queue starts out blocked. Requests added before `open` wait until it fires `held_`.
  queue_ = held_.then([] {});
}

std::string GeneralSFTPFile::log_prefix() const {
  return "<GeneralSFTPFile>(" + loggable_path(userpath_) + "): ";
}

std::shared_ptr<GeneralSFTPFile> GeneralSFTPFile::open(std::shared_ptr<IDirectoryNode> parent,
                                                       std::optional<std::string> childname,
                                                       NodePtr filenode,
                                                       std::optional<ValueMap> metadata) {
  // A name set earlier, for instance by `rename`, is kept; the arguments fill it in only while
  // both parts are missing.
  if (!parent_ && !childname_) {
    parent_ = std::move(parent);
    childname_ = std::move(childname);
  }
  filenode_ = std::move(filenode);
  metadata_ = std::move(metadata);
  auto self = shared_from_this();
  // With nothing to download, the copy starts empty and its download counts as done, so reads and
  // the commit do not wait for one.
  if ((flags_ & SSH_FXF_TRUNC) || !filenode_) {
    try {
      consumer_ = make_consumer(0);
      consumer_->download_done(std::string("download not needed"));
      // The pass has to see the file from its first byte. That is possible only for a copy that
      // starts empty, as downloaded bytes do not go through `writeChunk`.
      if (make_key_pass_ && convergence_) key_pass_ = make_key_pass_();
    } catch (...) {
      fail_handle(std::current_exception());
    }
  } else {
    // A failure to find or start the download fails the handle: every
    // request queued after it is answered with that failure.
    queue_ = queue_.then([self] { return start_download(self); })
                 .then([] {}, [self](std::exception_ptr e) { self->fail_handle(e); });
  }
  // Fired last, when either `consumer_` or `failure_` is set or the download start stands in the
  // queue.
  eventually_callback(held_)();
  return self;
}

std::shared_ptr<OverwriteableFileConsumer> GeneralSFTPFile::make_consumer(
    std::uint64_t download_size) const {
  return std::make_shared<OverwriteableFileConsumer>(
      download_size,
      [dir = tempdir_] { return std::make_unique<util::EncryptedTemporaryFile>(dir); }, tempdir_);
}

void GeneralSFTPFile::fail_handle(std::exception_ptr failure) {
  // The first failure is the one that later requests and the close report.
  if (failure_) return;
  failure_ = failure;
  util::msg(log_prefix() + "failed: %(failure)s", {{"failure", failure_text(failure)}},
            {.level = util::LogLevel::UNUSUAL, .facility = FILE_HANDLES_FACILITY});
}

template <class T, class Step>
void GeneralSFTPFile::enqueue(Deferred<T> d, Step step) {
  auto self = shared_from_this();
  // The queue waits for the step to return, not for `d`, so a read that waits for the download
  // does not hold up the requests after it. The failure is checked when the step's turn comes,
  // since one before it may have failed the handle.
  queue_ = queue_.then([self, d, step = std::move(step)]() mutable {
    if (self->failure_) return fire_later(d, self->failure_);
    if (!self->consumer_) {
      return fire_later(
          d, std::make_exception_ptr(SFTPError(SSH_FX_FAILURE, "the file was never opened")));
    }
    try {
      step(*self->consumer_, d);
    } catch (...) {
      fire_later(d, std::current_exception());
    }
  });
}

// `self` is passed by value so that the coroutine keeps the file alive across its waits.
Deferred<void> GeneralSFTPFile::start_download(std::shared_ptr<GeneralSFTPFile> self) {
  auto file = std::dynamic_pointer_cast<IFileNode>(self->filenode_);
  if (!file)
    throw SFTPError(SSH_FX_PERMISSION_DENIED, "cannot open a directory as if it were a file");
  std::shared_ptr<IReadable> version = co_await file->get_best_readable_version();
  std::uint64_t size = version->get_size().value_or(0);
  auto consumer = self->make_consumer(size);
  // Checked before `consumer_` is set: when there is no room the handle fails without having
  // started a download.
  consumer->check_space(size);
  self->consumer_ = consumer;
  // The download runs beside the queue: the queue moves on once it started.
  (void)version->read(consumer, 0, std::nullopt)
      .then(
          [consumer](std::shared_ptr<IConsumer>) {
            // Has no effect when the consumer already reported its end; it releases the waiting
            // reads when the source ends early.
            consumer->download_done(std::string("download finished"));
          },
          [consumer](std::exception_ptr e) { consumer->download_done(e); });
}

std::optional<Bytes> GeneralSFTPFile::get_direntry() const {
  return _direntry_for(parent_, childname_, filenode_);
}

// Takes effect at once, outside the queue. A commit whose turn comes later therefore goes to the
// new parent and name.
void GeneralSFTPFile::rename(Bytes new_userpath, std::shared_ptr<IDirectoryNode> new_parent,
                             std::optional<std::string> new_childname) {
  userpath_ = std::move(new_userpath);
  parent_ = std::move(new_parent);
  childname_ = std::move(new_childname);
}

Deferred<void> GeneralSFTPFile::sync() {
  Deferred<void> d;
  auto self = shared_from_this();
  // Answered when the requests queued before it have been applied, which does not mean that their
  // bytes are on disk.
  queue_ = queue_.then([self, d] {
    if (self->failure_) return fire_later(d, self->failure_);
    eventually_callback(d)();
  });
  return d;
}

Deferred<Bytes> GeneralSFTPFile::readChunk(std::uint64_t offset, std::uint32_t length) {
  if (!(flags_ & SSH_FXF_READ)) {
    return fail<Bytes>(permission_denied("file handle was not opened for reading"));
  }
  if (closed_) return fail<Bytes>(bad_message("cannot read from a closed file handle"));
  if (failure_) return fail<Bytes>(failure_);
  Deferred<Bytes> d;
  enqueue(d, [offset, length](OverwriteableFileConsumer& c, Deferred<Bytes> d) {
    util::eventual_chain(c.read(offset, length), d);
  });
  return d;
}

Deferred<void> GeneralSFTPFile::writeChunk(std::uint64_t offset, Bytes data) {
  if (!(flags_ & SSH_FXF_WRITE)) {
    return fail(permission_denied("file handle was not opened for writing"));
  }
  if (closed_) return fail(bad_message("cannot write to a closed file handle"));
  if (failure_) return fail(failure_);
  // Refused at once when it cannot fit, so the client hears of it; checked
  // again when the write is applied.
  try {
    // For an appending handle this is the end as it stands now; writes still in the queue may move
    // it, so the real offset is taken when this one runs.
    std::uint64_t start =
        (flags_ & SSH_FXF_APPEND) && consumer_ ? consumer_->get_current_size() : offset;
    if (start + data.size() < start)
      throw SFTPError(SSH_FX_FAILURE, "write past the largest offset");
    // Before the download has started there is no copy to measure against, so only the fixed limit
    // can be checked.
    if (consumer_) {
      consumer_->check_growth(std::max(start + data.size(), consumer_->get_current_size()));
    } else if (start + data.size() > MAX_LOCAL_FILE_SIZE) {
      throw SFTPError(SSH_FX_FAILURE,
                      "the file would grow past " + std::to_string(MAX_LOCAL_FILE_SIZE) + " bytes");
    }
  } catch (...) {
    return fail(std::current_exception());
  }
  has_changed_ = true;
  // Until the download has started, the handle may still fail: the write is
  // answered once it has been applied. After that it is answered at once,
  // and a write that cannot be applied fails the handle, so that the close
  // commits nothing rather than a copy without it.
  bool answer_now = consumer_ != nullptr;
  Deferred<void> d;
  auto self = shared_from_this();
  enqueue(d, [self, offset, data = std::make_shared<const Bytes>(std::move(data))](
                 OverwriteableFileConsumer& c, Deferred<void> d) {
    // Appending ignores the client's offset. Taken in queue order, each append starts where the
    // one before it ended.
    std::uint64_t at = (self->flags_ & SSH_FXF_APPEND) ? c.get_current_size() : offset;
    Deferred<void> written = c.overwrite(at, data);
    self->feed_key_pass(at, data);
    util::eventual_chain(written, d);
  });
  if (!answer_now) return d;
  (void)d.on_failure([self](std::exception_ptr e) { self->fail_handle(e); });
  // A client that writes faster than the disk takes it waits for it.
  return consumer_->room();
}

Deferred<Attrs> GeneralSFTPFile::getAttrs() {
  if (closed_) return fail<Attrs>(bad_message("cannot get attributes for a closed file handle"));
  // Such a file cannot change through this handle, so the answer needs neither the queue nor the
  // download. Otherwise the size comes from the local copy, after the writes queued before.
  if (!(flags_ & (SSH_FXF_WRITE | SSH_FXF_CREAT)) && filenode_ && !filenode_->is_mutable() &&
      metadata_) {
    return succeed(_populate_attrs(filenode_, *metadata_));
  }
  Deferred<Attrs> d;
  auto self = shared_from_this();
  enqueue(d, [self](OverwriteableFileConsumer& c, Deferred<Attrs> d) {
    (void)eventually_callback(d)(_populate_attrs(
        self->filenode_, self->metadata_.value_or(ValueMap{}), c.get_current_size()));
  });
  return d;
}

Deferred<void> GeneralSFTPFile::setAttrs(Attrs attrs, std::optional<Bytes> only_if_at) {
  if (!(flags_ & SSH_FXF_WRITE)) {
    return fail(permission_denied("file handle was not opened for writing"));
  }
  if (closed_) return fail(bad_message("cannot set attributes for a closed file handle"));
  if (attrs.size && *attrs.size > MAX_LOCAL_FILE_SIZE) {
    return fail(SFTPError(SSH_FX_FAILURE, "the file would grow past " +
                                              std::to_string(MAX_LOCAL_FILE_SIZE) + " bytes"));
  }
  Deferred<void> d;
  auto self = shared_from_this();
  enqueue(d, [self, attrs = std::move(attrs), only_if_at = std::move(only_if_at)](
                 OverwriteableFileConsumer& c, Deferred<void> d) {
    // Compared when the step runs, because a rename may have moved the handle since the request
    // was queued. If it has moved, nothing is changed and the call succeeds.
    if (only_if_at && *only_if_at != self->get_direntry()) {
      eventually_callback(d)();
      return;
    }
    self->metadata_ =
        dirnode::update_metadata(self->metadata_, _attrs_to_metadata(attrs), wall_now());
    Deferred<void> changed = succeed();
    if (attrs.size) {
      changed = c.set_current_size(*attrs.size);
      // The pass stays valid only if the file ends exactly where its hashing does: after 100
      // hashed bytes, a size of 100 keeps it, while 80 or 120 ends it.
      if (*attrs.size != self->key_pass_seen_) self->key_pass_.reset();
    }
    util::eventual_chain(changed, d);
  });
  return d;
}

Deferred<void> GeneralSFTPFile::close() {
  if (closed_) return succeed();
  // Set at once, so new reads and writes are refused while the ones already queued still run ahead
  // of the commit.
  closed_ = true;
  auto self = shared_from_this();
  // A handle opened with CREAT or TRUNC but without EXCL counts as changed from the start, so it
  // commits even if nothing was written. With EXCL it takes a write.
  bool commits = (flags_ & (SSH_FXF_WRITE | SSH_FXF_CREAT)) && !abandoned_ && has_changed_;
  if (!commits) {
    // The client is answered right away; the copy is closed when the requests before it have had
    // their turn.
    queue_ = queue_.then([self] { self->finish_close(nullptr, std::nullopt); });
    return succeed();
  }
  Deferred<void> d;
  queue_ = queue_.then([self] { return commit(self); })
               .then([self, d] { self->finish_close(nullptr, d); },
                     [self, d](std::exception_ptr e) { self->finish_close(e, d); });
  return d;
}

Deferred<void> GeneralSFTPFile::commit(std::shared_ptr<GeneralSFTPFile> self) {
  // A failed handle commits nothing: its copy lacks what the client sent.
  if (self->failure_) std::rethrow_exception(self->failure_);
  std::shared_ptr<OverwriteableFileConsumer> consumer = self->consumer_;
  if (!consumer) throw SFTPError(SSH_FX_FAILURE, "the file was never opened");
  // A failed download fails the close before anything is committed, and so
  // does a write that could not be applied.
  co_await consumer->when_done();
  co_await consumer->flushed();
  // The file may have been abandoned during the waits above. Nothing is uploaded then, and the
  // close still succeeds.
  if (self->abandoned_) co_return;
  std::uint64_t size = consumer->get_current_size();
  if (auto mutable_node = std::dynamic_pointer_cast<IMutableFileNode>(self->filenode_)) {
    if (self->metadata_ && metadata_no_write(*self->metadata_) && !mutable_node->is_readonly() &&
        self->parent_ && self->childname_) {
      co_await self->parent_->set_metadata_for(*self->childname_, *self->metadata_);
    }
    // A mutable file gets new contents in place, so it needs no parent directory; an immutable one
    // is uploaded anew and linked under its name below.
    co_await mutable_node->overwrite(std::make_shared<mutable_::MutableFileHandle>(
        std::make_shared<CopyStream>(consumer, size)));
    co_return;
  }
  if (!self->parent_ || !self->childname_) {
    throw SFTPError(SSH_FX_PERMISSION_DENIED,
                    "cannot write to a non-writeable filecap without a parent directory");
  }
  auto uploadable = std::make_shared<immutable::FileHandle>(
      std::make_shared<CopyStream>(consumer, size), self->convergence_);
  if (self->key_pass_) {
    // Taken only when it saw exactly the file's bytes (FileHandle checks).
    Deferred<void> hashed = self->key_pass_hashed_;
    // The pass may still be hashing the last writes on another thread, and its result is complete
    // only after that.
    co_await std::move(hashed);
    uploadable->use_key_pass(self->key_pass_);
  }
  // Replaces an entry that already has this name.
  co_await self->parent_->add_file(*self->childname_, uploadable, self->metadata_,
                                   Overwrite::yes);
}

void GeneralSFTPFile::feed_key_pass(std::uint64_t offset, std::shared_ptr<const Bytes> data) {
  // Hashing that falls this far behind ends the pass rather than hold the
  // writes in memory.
  constexpr std::uint64_t KEY_PASS_BACKLOG = 16 << 20;
  if (!key_pass_) return;
  // Only writes that follow one another can be hashed as they come: after 100 bytes from offset 0
  // the next must start at 100. One at 0 or at 200 ends the pass for good, and the upload goes on
  // without it.
  if (offset != key_pass_seen_ || key_pass_backlog_ > KEY_PASS_BACKLOG) {
    key_pass_.reset();
    return;
  }
  std::uint64_t size = data->size();
  key_pass_seen_ += size;
  key_pass_backlog_ += size;
  auto self = shared_from_this();
  // Each piece is chained after the one before it, so the pass gets them in file order although
  // the hashing runs on other threads. The chain holds the pass and the data itself, so dropping
  // `key_pass_` does not disturb a piece under way.
  key_pass_hashed_ =
      key_pass_hashed_
          .then([pass = key_pass_, data] {
            return util::defer_to_thread(
                [](std::shared_ptr<immutable::ConvergentKeyPass> p,
                   std::shared_ptr<const Bytes> piece) { p->update(*piece); },
                pass, data);
          })
          .then([self, size] { self->key_pass_backlog_ -= size; });
}

void GeneralSFTPFile::finish_close(std::exception_ptr failure,
                                   std::optional<Deferred<void>> waiting) {
  // Comes after the commit because the upload reads from this copy, and it runs on failure too, so
  // the temporary file is released either way.
  if (consumer_) consumer_->close();
  // Told before the close is answered, with the path and parent that the latest rename left.
  if (close_notify_) close_notify_(userpath_, parent_, childname_, shared_from_this());
  if (waiting) {
    if (failure) {
      fire_later(*waiting, failure);
    } else {
      eventually_callback (*waiting)();
    }
  } else if (failure) {
    util::msg(log_prefix() + "suppressing %(failure)s", {{"failure", failure_text(failure)}},
              {.facility = FILE_HANDLES_FACILITY});
  }
}

}  // namespace merva::sftp
