// The upload helper: see helper.hpp.
#include "node/immutable/helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "node/client/storage_adapters.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/core/uri.hpp"
#include "node/core/uri_extension.hpp"
#include "node/immutable/chk_uploader.hpp"
#include "node/immutable/layout.hpp"
#include "node/rpc/lost_connection.hpp"
#include "node/util/base32.hpp"
#include "node/util/buffer_pool.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/version.hpp"

namespace merva::immutable {
namespace {

constexpr const char* HELPER_FACILITY = "merva.helper";
constexpr const char* CHK_FACILITY = "merva.helper.chk";
constexpr const char* FETCH_FACILITY = "merva.helper.chkupload.fetch";
constexpr const char* CHECK_FACILITY = "merva.helper.chk.checkandUEBfetch";
// Compared with the length of the whole file name in is_storage_index_name, so a name of 25 or 27
// characters is left out of the directory statistics.
constexpr std::size_t STORAGE_INDEX_B32_LENGTH = 26;

// Rethrows the stored exception to reach its message; anything not derived from std::exception
// becomes "unknown error". `failure` must not be null, since rethrowing a null exception_ptr is
// undefined.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Call this directly after the failed system call: the text is made from errno as it stands here,
// and another call in between could overwrite it.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A directory of the helper, owner-only.
void make_private_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // create_directories accepts a directory that already exists, so the mode is set separately and
  // also narrows one left with wider permissions. Only `dir` itself is changed, not parents
  // created on the way.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
}

bool is_storage_index_name(const std::string& name) {
  return name.size() == STORAGE_INDEX_B32_LENGTH && util::could_be_base32_encoded(to_bytes(name));
}


// Totals of one directory, sizes in bytes. `size_old` is a part of `size`, not an addition to it:
// files of 10 and 30 bytes, the second one old, give count 2, size 40 and size_old 30.
struct DirectoryStats {
  std::int64_t count = 0;
  std::int64_t size = 0;
  std::int64_t size_old = 0;
};

// Files named like storage indexes only: anything else in the directory is
// not the helper's.
DirectoryStats directory_stats(const std::filesystem::path& dir) {
  DirectoryStats stats;
  std::error_code ec;
  // Read once, so that all files of one scan are judged against the same moment.
  const std::time_t now = std::time(nullptr);
  // The error_code forms keep statistics from throwing: a directory that cannot be opened gives
  // all zeros, and an error partway ends the scan with the totals reached so far.
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!is_storage_index_name(it->path().filename().string())) continue;
    struct stat st {};
    // lstat does not follow symbolic links, so a link with a fitting name is skipped like any
    // non-regular file. A file renamed or removed since it was listed fails here and is skipped
    // too.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ++stats.count;
    stats.size += st.st_size;
    if (static_cast<double>(now - st.st_mtime) > Helper::OLD_FILE_AGE) stats.size_old += st.st_size;
  }
  return stats;
}

// Zero stands for both an empty file and one whose size cannot be read, so callers that must tell
// these apart test for existence first.
std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Adds up the pieces of a read_encrypted answer: pieces of 3 and 5 bytes give 8, an empty list
// gives 0. The check passed to the call in fetch() has made sure that each piece is bytes before
// this runs.
std::uint64_t answer_size(const Value& answer) {
  std::uint64_t n = 0;
  for (const Value& piece : answer.items()) n += piece.as_bytes().size();
  return n;
}

}  // namespace

// --- Parameters -----------------------------------------------------------------

std::uint64_t helper_max_segment_size(std::uint32_t k) {
  // The first two arguments are constants, so the limit varies with k alone and not with the size
  // of the file being uploaded.
  return segment_size_for(DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE, UINT64_MAX, k);
}

// Throws std::invalid_argument unless the numbers sent by the client can be used for encoding.
// k=3, happy=7, N=10 passes the count test if N is within the maximum; k=3, happy=2, N=10 fails
// because happy is below k.
void check_client_parameters(const EncodingParameters& p) {
  const bool counts_fit =
      1 <= p.k && p.k <= p.happy && p.happy <= p.n && p.n <= MAX_SHARE_COUNT;
  if (!counts_fit) {
    throw std::invalid_argument("the client's encoding parameters k=" + std::to_string(p.k) +
                                ", happy=" + std::to_string(p.happy) + ", N=" +
                                std::to_string(p.n) + " do not satisfy 1 <= k <= happy <= N <= " +
                                std::to_string(MAX_SHARE_COUNT));
  }
  // Comes after the count test, so k is at least 1 by the time it is used to work out the largest
  // segment size.
  if (p.segment_size == 0 || p.segment_size > helper_max_segment_size(p.k)) {
    throw std::invalid_argument("the client's segment size " + std::to_string(p.segment_size) +
                                " is not between 1 and " +
                                std::to_string(helper_max_segment_size(p.k)));
  }
}

// --- ClientReaders ----------------------------------------------------------------

void ClientReaders::drop(const std::shared_ptr<IRemoteReference>& reader,
                         std::exception_ptr failure) {
  // Kept beyond the log line: when the last reader is gone, call() and call_each() put this text
  // in the error they throw.
  last_failure_ = failure_text(failure);
  // Removal is lasting, so later calls do not go back to a client that failed once. It changes
  // readers_, which is why call_each() walks a copy.
  std::erase(readers_, reader);
  util::msg("call to assisted uploader %(reader)s failed",
            {{"reader", last_failure_}},
            {.level = util::LogLevel::UNUSUAL, .facility = facility_});
}

// Asks the first reader and falls back to the next when the call fails or `accept` throws, so a
// malformed answer costs a client its place just as a lost connection does. With readers A, B and
// C, a failure of A makes B answer, and the next call starts at B. Throws NotEnoughWritersError
// once none is left.
Deferred<Value> ClientReaders::call(std::string operation, std::vector<Value> args,
                                    std::function<void(const Value&)> accept) {
  while (true) {
    if (readers_.empty()) {
      throw NotEnoughWritersError("ran out of assisted uploaders, last failure was " +
                                  last_failure_);
    }
    // A copy of the pointer, because readers_ may change while the call is awaited and the reader
    // is still needed for drop().
    std::shared_ptr<IRemoteReference> reader = readers_.front();
    std::exception_ptr failure;
    try {
      // `args` is passed without being moved from, since the same arguments go to the next reader
      // if this one fails.
      Value answer = co_await reader->call_remote(operation, args);
      if (accept) accept(answer);
      co_return answer;
    } catch (...) {
      failure = std::current_exception();
    }
    drop(reader, failure);
  }
}

// Asks the readers one after another and gathers the answers that pass `accept`. Those that fail
// are dropped and leave no gap or placeholder, so the answers cannot be matched to readers by
// position.
Deferred<std::vector<Value>> ClientReaders::call_each(std::string operation,
                                                      std::function<void(const Value&)> accept) {
  std::vector<Value> answers;
  // A snapshot: drop() erases from readers_ and a client may join during an await, either of which
  // would upset a loop over readers_ itself. A reader that joins meanwhile is not asked.
  const std::vector<std::shared_ptr<IRemoteReference>> asked(readers_.begin(), readers_.end());
  for (const auto& reader : asked) {
    std::exception_ptr failure;
    try {
      Value answer = co_await reader->call_remote(operation, {});
      if (accept) accept(answer);
      answers.push_back(std::move(answer));
      continue;
    } catch (...) {
      failure = std::current_exception();
    }
    drop(reader, failure);
  }
  // Reached with no readers at all as well as when all of them failed. The result is therefore
  // never empty, and a caller that compares the answers cannot pass for want of anything to
  // compare.
  if (answers.empty()) {
    throw NotEnoughWritersError("ran out of assisted uploaders, last failure was " +
                                last_failure_);
  }
  co_return answers;
}

// Sends "close" to each remaining reader without waiting for replies. The readers stay in the
// list, so a second call would send it again; LocalCiphertextReader::close() guards against that.
void ClientReaders::close_all() {
  for (const auto& reader : readers_) {
    // The client may already be gone, which is no failure here.
    static_cast<void>(
        reader->call_remote("close", {}).then([](Value) {}, [](std::exception_ptr) {}));
  }
}

// --- CHKCiphertextFetcher ------------------------------------------------------------

CHKCiphertextFetcher::CHKCiphertextFetcher(std::shared_ptr<UploadStatus> status,
                                           std::string upload_id, HelperCounter count,
                                           std::filesystem::path incoming,
                                           std::filesystem::path encoding)
    : status_(std::move(status)),
      upload_id_(std::move(upload_id)),
      count_(std::move(count)),
      incoming_(std::move(incoming)),
      encoding_(std::move(encoding)) {}

CHKCiphertextFetcher::~CHKCiphertextFetcher() { close_file(); }

void CHKCiphertextFetcher::log(std::string_view text, util::LogFields fields,
                               util::LogLevel level) {
  util::msg(text, std::move(fields), {.level = level, .facility = FETCH_FACILITY});
}

// The first reader starts the transfer; later ones just join the list and serve as fallbacks in
// ClientReaders::call().
void CHKCiphertextFetcher::add_reader(std::shared_ptr<IRemoteReference> reader) {
  readers_.add(std::move(reader));
  if (started_) return;
  // Set before run() is scheduled, so that a second reader arriving in the same turn cannot start
  // a second transfer into the same file.
  started_ = true;
  // Put off to a later turn, so the caller can finish first: CHKUploadHelper::upload() still has
  // to give the client to its other reader. The captured pointer keeps the fetcher alive until
  // then.
  util::eventually([self = shared_from_this()] { static_cast<void>(self->run()); });
}

// May be called repeatedly: resetting fd_ to -1 makes the later call from the destructor do
// nothing, where closing the old number again could hit a descriptor since reused.
void CHKCiphertextFetcher::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Makes sure that a complete ciphertext file stands at encoding_, then fires done_. Exceptions do
// not leave the coroutine, whose result add_reader() discards; they reach the waiting upload
// through done_ instead.
Deferred<void> CHKCiphertextFetcher::run() {
  // Holds the object across the awaits, since its owner may let go of it while a client is slow to
  // answer.
  auto self = shared_from_this();
  const double started = util::EventLoop::current().seconds();
  try {
    bool bypass = false;
    if (std::filesystem::exists(encoding_)) {
      // The size tells a complete file of this upload from any other.
      const Value size = co_await readers_.call("get_size");
      // Equal size is the sole test made here. Whether the bytes are the client's is settled
      // during the upload, by LocalCiphertextReader::check_crypttext().
      if (size.as_uint64() == file_size_or_zero(encoding_)) {
        log("ciphertext already present, bypassing fetch", {}, util::LogLevel::UNUSUAL);
        bypass = true;
      } else {
        log("discarding an encoding file of %(have)d bytes for a file of %(size)d",
            {{"have", file_size_or_zero(encoding_)}, {"size", size.as_uint64()}},
            util::LogLevel::WEIRD);
        // After this, control goes on to the ordinary fetch, which may still resume from an
        // incoming file if there is one.
        std::filesystem::remove(encoding_);
      }
    }
    if (!bypass) {
      const Value answer = co_await readers_.call("get_size");
      const std::uint64_t expected = answer.as_uint64();
      log("total size is %(size)d bytes", {{"size", expected}});
      status_->set_size(expected);
      co_await fetch(expected);
    }
    log("done2");
    // Must be stored before done_ fires, because CHKUploadHelper::results_from() looks "total" up
    // with at(), which throws when the key is absent.
    times_["total"] = util::EventLoop::current().seconds() - started;
    // Lets go of the client references before the result is announced; the push that follows uses
    // the list held by LocalCiphertextReader.
    readers_.clear();
    // The tolerant form, because done_ may have fired already by the time the transfer ends.
    done_.fire_if_not_fired();
  } catch (...) {
    // The descriptor is closed but the incoming file is left in place, so a later fetch can go on
    // from the bytes already written.
    close_file();
    readers_.clear();
    done_.fire_if_not_fired(std::current_exception());
  }
}

// Appends ciphertext to incoming_ until it holds `expected` bytes, then moves it to encoding_. The
// offset have_ is taken from the size of the file on disk, so a transfer cut off after 300 of 1000
// bytes goes on at byte 300.
Deferred<void> CHKCiphertextFetcher::fetch(std::uint64_t expected) {
  if (std::filesystem::exists(incoming_)) {
    have_ = file_size_or_zero(incoming_);
    // An incoming file of exactly the expected size is kept: the loop then has nothing to ask for
    // and goes straight to the sync and rename.
    if (have_ > expected) {
      log("discarding an incoming file of %(have)d bytes, longer than the file's %(size)d",
          {{"have", have_}, {"size", expected}}, util::LogLevel::WEIRD);
      std::filesystem::remove(incoming_);
      have_ = 0;
    } else {
      count_("chk_upload_helper.resumes", 1);
      log("we already have %(have)d bytes", {{"have", have_}});
    }
  } else {
    have_ = 0;
    log("we do not have any ciphertext yet");
  }
  log("starting ciphertext fetch");
  // O_APPEND puts each write at the end of the file, which is where have_ says the next byte
  // belongs. Mode 0600 keeps a newly created file private to the owner.
  fd_ = ::open(incoming_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) throw_errno("cannot open " + incoming_.string());

  unsigned empty_reads = 0;
  while (true) {
    // have_ does not exceed `expected`: a longer file was discarded above and an answer longer
    // than the request is rejected below. The unsigned subtraction therefore cannot wrap.
    const std::uint64_t fetch_size = std::min(expected - have_, CHUNK_SIZE);
    // Also the way out for an empty file: with `expected` at 0 the loop ends here on its first
    // pass, before the division by `expected` further down.
    if (fetch_size == 0) {
      status_->set_progress(1, 1.0);
      log("finished reading ciphertext");
      break;
    }
    // A fraction from 0 to 1, multiplied by 100 just for the log. It counts the requested range as
    // received: at byte 25 of 100 with a request for 25 more, it is 0.5.
    const double percent = static_cast<double>(have_ + fetch_size) / static_cast<double>(expected);
    log("fetching [%(si)s] %(start)d-%(end)d of %(total)d (%(percent)d%%)",
        {{"si", upload_id_},
         {"start", have_},
         {"end", have_ + fetch_size},
         {"total", expected},
         {"percent", static_cast<std::uint64_t>(100 * percent)}},
        util::LogLevel::NOISY);
    const double asked = util::EventLoop::current().seconds();
    Value answer;
    std::vector<Value> range;
    // The arguments are offset, then length. The list is built anew on each pass because it is
    // moved into the call.
    range.emplace_back(have_);
    range.emplace_back(fetch_size);
    try {
      // The checks run inside call(), so a bad answer drops that client and the same range is
      // asked of the next one. Thrown after the call, they would end the whole transfer. Fewer
      // bytes than requested are accepted, and the next pass asks for the rest.
      answer = co_await readers_.call(
          "read_encrypted", std::move(range), [fetch_size](const Value& a) {
            if (!a.is_sequence()) throw std::invalid_argument("read_encrypted gave no list");
            for (const Value& piece : a.items()) {
              if (!piece.is_bytes()) throw std::invalid_argument("read_encrypted gave no bytes");
            }
            if (answer_size(a) > fetch_size) {
              throw std::invalid_argument("read_encrypted gave " + std::to_string(answer_size(a)) +
                                          " bytes for a read of " + std::to_string(fetch_size));
            }
          });
    } catch (...) {
      // Reached when no reader is left to ask, since call() deals with the failure of a single
      // client itself.
      log("[%(si)s] ciphertext read failed", {{"si", upload_id_}}, util::LogLevel::UNUSUAL);
      throw;
    }
    // Sums the waiting time of the reads alone, without disk writes; time lost on clients dropped
    // during a read is included.
    times_["cumulative_fetch"] += util::EventLoop::current().seconds() - asked;
    const std::uint64_t got = answer_size(answer);
    if (got == 0) {
      // Empty answers move nothing forward, so without a limit a client that keeps sending them
      // would hold the loop for ever. The count is of reads in a row: with a limit of 3, two empty
      // reads, one with data and two more empty ones do not fail.
      if (++empty_reads >= MAX_EMPTY_READS) {
        throw std::runtime_error("the client sent no ciphertext in " +
                                 std::to_string(empty_reads) + " reads in a row at byte " +
                                 std::to_string(have_) + " of " + std::to_string(expected));
      }
      continue;
    }
    empty_reads = 0;
    for (const Value& piece : answer.items()) {
      const Bytes& data = piece.as_bytes();
      std::size_t written = 0;
      while (written < data.size()) {
        // write may take fewer bytes than offered, so the loop goes on from what was accepted. A
        // call interrupted by a signal is simply repeated.
        const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno("cannot write " + incoming_.string());
        written += static_cast<std::size_t>(n);
      }
    }
    // Advanced after all pieces are written. If a write fails midway the file may be longer than
    // have_ says, which does no harm to resuming, since the next fetch reads the size from the
    // file.
    have_ += got;
    ciphertext_fetched_ += got;
    count_("chk_upload_helper.fetched_bytes", static_cast<std::int64_t>(got));
    status_->set_progress(1, percent);
  }
  // The data must reach the disk before the rename: run() takes a file at encoding_ with the right
  // size as complete, so that name should not appear ahead of its contents.
  if (::fsync(fd_) != 0) throw_errno("cannot write " + incoming_.string());
  close_file();
  log("done fetching ciphertext, size=%(size)d", {{"size", have_}});
  // Until this step the ciphertext exists just under the incoming name, so a partial transfer does
  // not show up at encoding_. Both paths must be on one file system for rename to work; Helper
  // puts them in sibling directories.
  std::filesystem::rename(incoming_, encoding_);
}

// --- LocalCiphertextReader -------------------------------------------------------------

LocalCiphertextReader::LocalCiphertextReader(std::shared_ptr<UploadStatus> status,
                                             Bytes storage_index, std::filesystem::path encoding)
    : status_(std::move(status)),
      storage_index_(std::move(storage_index)),
      encoding_(std::move(encoding)) {}

// Releases the descriptor without a word to the clients; close() is what tells them that the
// upload is over.
LocalCiphertextReader::~LocalCiphertextReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens the finished ciphertext, so it has to follow the fetcher's completion, which puts the file
// at encoding_. read_encrypted() refuses to work before this.
void LocalCiphertextReader::start() {
  status_->set_status("pushing");
  fd_ = ::open(encoding_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_errno("cannot open " + encoding_.string());
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw_errno("cannot read " + encoding_.string());
  // Fixed at opening; read_encrypted() uses it to cut the last read short.
  size_ = static_cast<std::uint64_t>(st.st_size);
  position_ = 0;
}

Deferred<EncodingParameters> LocalCiphertextReader::get_all_encoding_parameters() {
  // The shape is checked within the call, so a client that sends something else is dropped and the
  // next one is asked. Each number must lie between 0 and UINT64_MAX, which makes the later
  // as_uint64() conversions fit.
  const Value answer = co_await readers_.call("get_all_encoding_parameters", {}, [](const Value& a) {
    if (!a.is_sequence() || a.size() != 4) {
      throw std::invalid_argument("get_all_encoding_parameters gave no four numbers");
    }
    for (const Value& v : a.items()) {
      if (!v.is_integer() || v.as_int128() < 0 || v.as_int128() > Int128(UINT64_MAX)) {
        throw std::invalid_argument("get_all_encoding_parameters gave no four numbers");
      }
    }
  });
  const Value::List& a = answer.items();
  auto count = [](const Value& v) {
    // Clamped instead of cut to 32 bits: 4294967299 would wrap round to 3 and look like an
    // ordinary count, but here becomes 4294967295 and is judged as the huge number it is.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v.as_uint64(), UINT32_MAX));
  };
  // The order of the answer is k, happy, N, segment size.
  EncodingParameters params{count(a[0]), count(a[1]), count(a[2]), a[3].as_uint64()};
  // Outside the call, unlike the shape check: well-formed but unacceptable parameters fail the
  // upload and do not lead to another client being asked.
  check_client_parameters(params);
  co_return params;
}

// Returns the next bytes of the file as one buffer and moves position_ on, so successive calls
// walk the file from start to end. At the end of the file the buffer is empty. The disk read is
// done before returning, and the Deferred already holds its result.
Deferred<std::vector<Bytes>> LocalCiphertextReader::read_encrypted(std::uint64_t length,
                                                                   bool hash_only) {
  if (hash_only) throw std::logic_error("LocalCiphertextReader: hash_only reads are not supported");
  if (fd_ < 0) throw std::logic_error("LocalCiphertextReader: read before start or after close");
  // position_ grows by no more than this n, so it stays within size_ and the subtraction cannot
  // wrap. With 100 bytes in the file, 90 already read and 64 asked for, n is 10.
  const std::uint64_t n = std::min(length, size_ - position_);
  Bytes data = util::upload_buffers().take(n);
  std::uint64_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_, data.data() + done, n - done,
                                static_cast<off_t>(position_ + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw_errno("cannot read " + encoding_.string());
    // The file ended before the size seen at opening. The loop stops, and the resize below trims
    // the buffer to the bytes really read.
    if (got == 0) break;
    done += static_cast<std::uint64_t>(got);
  }
  data.resize(done);
  position_ += done;
  std::vector<Bytes> out;
  out.push_back(std::move(data));
  return succeed(std::move(out));
}

// Can be called more than once, and CHKUploadHelper::run() may do so: if removing the file throws
// after the first close, its failure path closes again. closed_ keeps the clients from being told
// twice.
void LocalCiphertextReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (closed_) return;
  closed_ = true;
  readers_.close_all();
}

// Compares the hashes of the ciphertext held here with those each client computed. One differing
// pair fails the upload with CiphertextMismatchError, on which CHKUploadHelper::run() deletes the
// files. Clients that fail to answer are dropped, not counted as a mismatch; if none answers, the
// error is NotEnoughWritersError and the files stay.
Deferred<void> LocalCiphertextReader::check_crypttext(Bytes crypttext_hash,
                                                      Bytes crypttext_root_hash) {
  const std::vector<Value> answers =
      co_await readers_.call_each("get_crypttext_hashes", [](const Value& a) {
        // The size is tested before the items are indexed, so a short list is rejected without
        // reading past its end.
        if (!a.is_sequence() || a.size() != 2 || !a.items()[0].is_bytes() ||
            !a.items()[1].is_bytes()) {
          throw std::invalid_argument("get_crypttext_hashes gave no pair of hashes");
        }
      });
  for (const Value& answer : answers) {
    if (answer.items()[0].as_bytes() != crypttext_hash ||
        answer.items()[1].as_bytes() != crypttext_root_hash) {
      throw CiphertextMismatchError(
          "the ciphertext the helper holds for storage index " + util::b2a_text(storage_index_) +
          " is not the client's (left by an earlier transfer?); the helper discarded it, so "
          "uploading the file again sends it afresh");
    }
  }
}

// --- CHKCheckerAndUEBFetcher --------------------------------------------------------------

CHKCheckerAndUEBFetcher::CHKCheckerAndUEBFetcher(PeerGetter peer_getter, Bytes storage_index,
                                                 std::shared_ptr<client::SecretHolder> secret_holder,
                                                 util::EventLoop& clock, double timeout)
    : peer_getter_(std::move(peer_getter)),
      storage_index_(std::move(storage_index)),
      secret_holder_(std::move(secret_holder)),
      clock_(clock),
      timeout_(timeout) {}

void CHKCheckerAndUEBFetcher::log(std::string_view text, util::LogFields fields,
                                  util::LogLevel level) {
  util::msg(text, std::move(fields), {.level = level, .facility = CHECK_FACILITY});
}

// Asks one server which shares it has. A missing connection, a timeout or an error gives an answer
// with no buckets rather than a failure, so one bad server does not spoil the gathering of all
// answers in check().
Deferred<CHKCheckerAndUEBFetcher::Answer> CHKCheckerAndUEBFetcher::ask(
    std::shared_ptr<IServer> server) {
  auto self = shared_from_this();
  Answer answer{server, {}};
  std::shared_ptr<IStorageServer> storage = server->get_storage_server();
  if (!storage) co_return answer;
  std::exception_ptr failure;
  try {
    answer.buckets =
        co_await util::timeout_call(clock_, storage->get_buckets(storage_index_), timeout_);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A lost connection is ordinary in a grid and passes without a log entry; other errors are
    // logged.
    if (!rpc::is_lost_connection(failure)) {
      util::err(failure, "error in get_buckets", {{"server", server->get_name()}},
                {.level = util::LogLevel::UNUSUAL, .facility = CHECK_FACILITY});
    }
    answer.buckets.clear();
    co_return answer;
  }
  std::string shares;
  for (const auto& [shnum, bucket] : answer.buckets) {
    if (!shares.empty()) shares += ",";
    shares += std::to_string(shnum);
  }
  log("got_response: [%(name)s] has %(num_shares)d shares (%(shnums)s)",
      {{"name", server->get_name()},
       {"num_shares", static_cast<std::uint64_t>(answer.buckets.size())},
       {"shnums", shares}});
  co_return answer;
}

// Returns true when the server has accepted a lease with the helper's own secrets. Any error or
// timeout becomes false, and check() then leaves that server out.
Deferred<bool> CHKCheckerAndUEBFetcher::add_lease(std::shared_ptr<IServer> server) {
  auto self = shared_from_this();
  std::shared_ptr<IStorageServer> storage = server->get_storage_server();
  // Without a secret holder no lease can be made, so every holder is refused here and its shares
  // do not count as present.
  if (!storage || !secret_holder_) co_return false;
  const Bytes seed = server->get_lease_seed();
  // Two derivations in a row: the helper's secret is bound first to this storage index, then to
  // this server's seed. The cancel secret below is made the same way from its own root, and the
  // order must match the one used wherever these leases are renewed.
  const Bytes renew = util::bucket_renewal_secret_hash(
      util::file_renewal_secret_hash(secret_holder_->get_renewal_secret(), storage_index_), seed);
  const Bytes cancel = util::bucket_cancel_secret_hash(
      util::file_cancel_secret_hash(secret_holder_->get_cancel_secret(), storage_index_), seed);
  std::exception_ptr failure;
  try {
    co_await util::timeout_call(clock_, storage->add_lease(storage_index_, renew, cancel),
                                timeout_);
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  util::err(failure, "add_lease failed; its shares do not count", {{"server", server->get_name()}},
            {.level = util::LogLevel::UNUSUAL, .facility = CHECK_FACILITY});
  co_return false;
}

// Decides whether the file is already fully in the grid: ask all candidate servers at once, read
// the extension block through one bucket, require each share number it calls for, then lease the
// holders. Doubt at any stage gives nullopt, which makes Helper::upload_chk() go on to an upload.
Deferred<std::optional<CHKCheckerAndUEBFetcher::Found>> CHKCheckerAndUEBFetcher::check() {
  auto self = shared_from_this();
  std::vector<Deferred<Answer>> asking;
  for (auto& server : peer_getter_(storage_index_)) asking.push_back(ask(std::move(server)));
  std::vector<Answer> answers = co_await util::gatherResults(std::move(asking));

  ShareMap sharemap;
  std::map<Bytes, std::shared_ptr<IServer>> servers;
  std::optional<std::pair<std::shared_ptr<IRemoteReference>, std::shared_ptr<IServer>>> reader;
  for (const Answer& answer : answers) {
    for (const auto& [shnum, bucket] : answer.buckets) {
      sharemap[shnum].insert(answer.server->get_serverid());
      // Filled together with the share map, so each id found there later has its server here and
      // the at() lookup for the leases cannot fail.
      servers[answer.server->get_serverid()] = answer.server;
      // The first bucket met is the one source for the extension block; if reading from it fails,
      // the check ends as not found without trying another.
      if (!reader) reader.emplace(bucket, answer.server);
    }
  }
  if (!reader) {
    log("no readers, so no UEB");
    log("unable to find UEB data, file not found in grid");
    co_return std::nullopt;
  }

  Found found;
  try {
    ReadBucketProxy proxy(reader->first, reader->second, storage_index_);
    const Bytes raw = co_await util::timeout_call(clock_, proxy.get_uri_extension(), timeout_);
    // Hashed over the bytes as received, before unpacking, because this hash goes to the client as
    // the identity of the block.
    found.ueb_hash = util::uri_extension_hash(raw);
    found.ueb = ueb_value_map(unpack_extension(raw));
  } catch (...) {
    util::err(std::current_exception(), "UEB fetch failed", {},
              {.level = util::LogLevel::WEIRD, .facility = CHECK_FACILITY});
    log("unable to find UEB data, file not found in grid");
    co_return std::nullopt;
  }
  const Value* total_value = found.ueb.find(Value("total_shares"));
  if (total_value == nullptr || !total_value->is_integer()) {
    log("unable to find UEB data, file not found in grid");
    co_return std::nullopt;
  }
  const std::uint64_t total = total_value->as_uint64();
  // Share numbers a file of `total` shares cannot have prove nothing.
  std::erase_if(sharemap, [&](const auto& entry) {
    // Valid numbers run from 0 to total - 1, so share 10 of a file of 10 shares is dropped. This
    // has to come before the count below, where a stray number could otherwise stand in for a
    // missing one.
    if (entry.first < total) return false;
    log("ignoring share %(shnum)d of a file of %(total)d shares",
        {{"shnum", entry.first}, {"total", total}}, util::LogLevel::WEIRD);
    return true;
  });
  log("got %(found)d shares of %(total)d",
      {{"found", static_cast<std::uint64_t>(sharemap.size())}, {"total", total}});
  // The keys are distinct and all below `total`, so having `total` of them means that each share
  // number is present. Enough shares to decode the file is not sufficient here.
  if (sharemap.size() < total) {
    log("not enough to qualify, file not found in grid");
    co_return std::nullopt;
  }

  // The shares reported must stay where they are: each holder gets a lease
  // of the helper, and a holder that refuses one counts for nothing.
  std::set<Bytes> holders;
  // Gathered in a set, so a server that holds several shares is asked for one lease, not one per
  // share.
  for (const auto& [shnum, ids] : sharemap) holders.insert(ids.begin(), ids.end());
  std::vector<Bytes> ids(holders.begin(), holders.end());
  std::vector<Deferred<bool>> leases;
  for (const Bytes& id : ids) leases.push_back(add_lease(servers.at(id)));
  std::vector<bool> leased = co_await util::gatherResults(std::move(leases));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // leased[i] belongs to ids[i]; both follow the order in which the requests were started.
    if (leased[i]) continue;
    for (auto& [shnum, holding] : sharemap) holding.erase(ids[i]);
  }
  // Shares left without a holder must go before the second count. If `total` is 3 and share 2 was
  // held just by a server that refused the lease, 2 entries remain and the file counts as not
  // found.
  std::erase_if(sharemap, [](const auto& entry) { return entry.second.empty(); });
  if (sharemap.size() < total) {
    log("not enough to qualify, file not found in grid");
    co_return std::nullopt;
  }
  log("all shares present, file is found in grid");
  found.sharemap = std::move(sharemap);
  co_return found;
}

// --- CHKUploadHelper -------------------------------------------------------------------------

CHKUploadHelper::CHKUploadHelper(Bytes storage_index, std::weak_ptr<Helper> helper,
                                 std::shared_ptr<IStorageBroker> storage_broker,
                                 std::shared_ptr<client::SecretHolder> secret_holder,
                                 std::filesystem::path incoming, std::filesystem::path encoding,
                                 util::EventLoop& clock, double query_timeout)
    : Referenceable(&RICHKUploadHelper()),
      storage_index_(std::move(storage_index)),
      upload_id_(util::b2a_text(storage_index_).substr(0, 5)),
      helper_(std::move(helper)),
      storage_broker_(std::move(storage_broker)),
      secret_holder_(std::move(secret_holder)),
      incoming_(std::move(incoming)),
      encoding_(std::move(encoding)),
      clock_(clock),
      query_timeout_(query_timeout),
      started_(clock.seconds()) {
  log("CHKUploadHelper starting for SI %(si)s", {{"si", upload_id_}});
  status_->set_helper(false);
  status_->set_storage_index(storage_index_);
  status_->set_status("fetching ciphertext");
  status_->set_progress(0, 1.0);
  // Holds the helper weakly: it keeps this object in active_uploads_, and a strong pointer back
  // would make a cycle. Counts arriving after the helper is gone are discarded.
  HelperCounter count = [helper = helper_](std::string_view name, std::int64_t delta) {
    if (auto h = helper.lock()) h->count(name, delta);
  };
  fetcher_ = std::make_shared<CHKCiphertextFetcher>(status_, upload_id_, std::move(count),
                                                    incoming_, encoding_);
  // Shares the status and the encoding path with the fetcher: one writes the file there, the other
  // reads it once the fetch is done.
  reader_ = std::make_shared<LocalCiphertextReader>(status_, storage_index_, encoding_);

  serve("get_version", [](rpc::Payload&) {
    return succeed(rpc::Payload(Value(ValueMap{
        {Value(chk_upload_helper_protocol_v1()), Value(ValueMap{})},
        {Value(to_bytes("application-version")), Value(to_bytes(std::string(full_app_version)))}})));
  });
  serve("upload", [this](rpc::Payload& args) -> Deferred<rpc::Payload> {
    // The handler captures a bare `this`, so this pointer is what keeps the object alive while the
    // upload is awaited, even after Helper has removed it from its active uploads.
    auto self = shared_from_this();
    auto reader = std::make_shared<client::RpcRemoteReference>(args.remote(args.value.items()[0]));
    HelperUploadResults results = co_await upload(std::move(reader));
    co_return rpc::Payload(results.to_value());
  });
}

void CHKUploadHelper::log(std::string_view text, util::LogFields fields, util::LogLevel level) {
  util::msg(text, std::move(fields), {.level = level, .facility = CHK_FACILITY});
}

// Separate from the constructor because run() calls shared_from_this(), which works only once a
// shared_ptr owns the object.
void CHKUploadHelper::start() { static_cast<void>(run()); }

// Ends an upload that still waits for its ciphertext by handing the fetcher an error; run() then
// takes its failure path and its clients get that error.
void CHKUploadHelper::stop() {
  fetcher_->stop(std::make_exception_ptr(std::runtime_error("the upload helper stopped")));
}

// Joins a client to this upload and waits for the common outcome. Several clients may call it for
// the same file: all wait on finished_, and each adds one more source of ciphertext. The file
// tests at the top affect the log alone.
Deferred<HelperUploadResults> CHKUploadHelper::upload(std::shared_ptr<IRemoteReference> reader) {
  log("deciding whether to upload the file or not", {}, util::LogLevel::NOISY);
  if (std::filesystem::exists(encoding_)) {
    log("ciphertext already in place", {}, util::LogLevel::NOISY);
  } else if (std::filesystem::exists(incoming_)) {
    log("partial ciphertext already present", {}, util::LogLevel::NOISY);
  } else {
    log("no ciphertext yet", {}, util::LogLevel::NOISY);
  }
  fetcher_->add_reader(reader);
  reader_->add_reader(std::move(reader));
  return finished_.when_fired();
}

// Carries the upload from waiting for the ciphertext to reporting the outcome. Both paths close
// the reader, fire finished_ and then tell the helper, so waiting clients are answered and the
// storage index becomes free for a new upload.
Deferred<void> CHKUploadHelper::run() {
  auto self = std::static_pointer_cast<CHKUploadHelper>(shared_from_this());
  std::exception_ptr failure;
  try {
    co_await fetcher_->when_done();
    reader_->start();
    CHKUploader uploader(storage_broker_, secret_holder_, &clock_, query_timeout_, status_);
    // Weak, so that the check stored in the uploader does not by itself keep the reader and its
    // open file alive.
    std::weak_ptr<LocalCiphertextReader> weak_reader = reader_;
    uploader.set_ciphertext_check([weak_reader](const Bytes& hash, const Bytes& root) {
      auto reader = weak_reader.lock();
      if (!reader) return fail<void>(std::runtime_error("the upload helper is gone"));
      return reader->check_crypttext(hash, root);
    });
    std::shared_ptr<UploadResults> r = co_await uploader.start(reader_);
    HelperUploadResults results = results_from(*r);
    reader_->close();
    // Removed after the push has succeeded. Should this throw, the failure path runs, and
    // finished_ has not yet been fired.
    std::filesystem::remove(encoding_);
    finished_.fire(results);
    // file_size is set in results_from() on every path that returns, so it can be dereferenced.
    // `self` keeps this object alive when the helper erases its own reference here.
    if (auto helper = helper_.lock()) helper->upload_finished(storage_index_, *results.file_size);
    reader_.reset();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  util::err(failure, "CHKUploadHelper(%(si)s) failed", {{"si", upload_id_}},
            {.level = util::LogLevel::UNUSUAL, .facility = CHK_FACILITY});
  try {
    // Thrown again to sort failures by type: after a hash mismatch the files are useless and go,
    // while after other errors they are worth keeping.
    std::rethrow_exception(failure);
  } catch (const CiphertextMismatchError&) {
    // Nobody's ciphertext: the next upload of the file fetches it afresh.
    std::error_code ec;
    std::filesystem::remove(encoding_, ec);
    std::filesystem::remove(incoming_, ec);
  } catch (...) {
    // The files stay for the next upload of this file to resume from.
  }
  if (reader_) reader_->close();
  finished_.fire(failure);
  // Size 0 adds nothing to the encoded bytes but still removes the entry, so the next request for
  // this file makes a new upload helper.
  if (auto helper = helper_.lock()) helper->upload_finished(storage_index_, 0);
  reader_.reset();
}

// Turns the uploader's results into the form sent to a client: the hash and size are read back
// from the verify cap, and server objects are replaced by their ids. Call it after a successful
// fetch, since the fetcher's timings are looked up with at().
HelperUploadResults CHKUploadHelper::results_from(const UploadResults& r) {
  const Bytes capstr = r.get_verifycapstr();
  auto verifycap = CHKFileVerifierURI::init_from_string(capstr);
  HelperUploadResults out;
  out.timings["cumulative_fetch"] = fetcher_->get_times().at("cumulative_fetch");
  out.timings["total_fetch"] = fetcher_->get_times().at("total");
  for (const auto& [name, seconds] : r.get_timings()) out.timings[name] = seconds;
  // From the creation of the upload helper: waiting and fetching included.
  out.timings["total"] = clock_.seconds() - started_;
  out.uri_extension_hash = verifycap->uri_extension_hash();
  out.ciphertext_fetched = fetcher_->get_ciphertext_fetched();
  out.preexisting_shares = r.get_preexisting_shares();
  out.pushed_shares = r.get_pushed_shares();
  out.file_size = verifycap->size();
  out.uri_extension_data = r.get_uri_extension_data();
  for (const auto& [shnum, servers] : r.get_sharemap()) {
    for (const auto& server : servers) out.sharemap[shnum].insert(server->get_serverid());
  }
  for (const auto& [server, shares] : r.get_servermap()) {
    out.servermap[server->get_serverid()].insert(shares.begin(), shares.end());
  }
  out.verifycapstr = capstr;
  return out;
}

// --- Helper -----------------------------------------------------------------------------------

Helper::Helper(std::filesystem::path basedir, std::shared_ptr<IStorageBroker> storage_broker,
               std::shared_ptr<client::SecretHolder> secret_holder,
               std::shared_ptr<StatsProvider> stats_provider,
               std::shared_ptr<client::History> history, double query_timeout)
    : Referenceable(&RIHelper()),
      basedir_(std::move(basedir)),
      incoming_dir_(basedir_ / "CHK_incoming"),
      encoding_dir_(basedir_ / "CHK_encoding"),
      storage_broker_(std::move(storage_broker)),
      secret_holder_(std::move(secret_holder)),
      stats_provider_(std::move(stats_provider)),
      history_(std::move(history)),
      query_timeout_(query_timeout),
      loop_(util::EventLoop::current()) {
  HelperUploadResults::register_helper_protocol();
  make_private_dir(basedir_);
  make_private_dir(incoming_dir_);
  make_private_dir(encoding_dir_);
  // Entered with zero so that get_stats() lists them before the first event; operator[] in count()
  // would create them only on first use.
  for (const char* key :
       {"chk_upload_helper.upload_requests", "chk_upload_helper.upload_already_present",
        "chk_upload_helper.upload_need_upload", "chk_upload_helper.resumes",
        "chk_upload_helper.fetched_bytes", "chk_upload_helper.encoded_bytes"}) {
    counters_[key] = 0;
  }
  // The provider gets a reference to this object, so the destructor has to withdraw it.
  if (stats_provider_) stats_provider_->register_producer(*this);

  serve("get_version", [this](rpc::Payload&) { return succeed(rpc::Payload(get_version())); });
  serve("upload_chk", [this](rpc::Payload& args) -> Deferred<rpc::Payload> {
    auto self = shared_from_this();
    UploadChkAnswer answer = co_await upload_chk(args.value.items()[0].as_bytes());
    rpc::Payload result;
    Value results = answer.results ? answer.results->to_value() : Value();
    // add() places the upload helper in the payload's references and gives the value that stands
    // for it. Of the two tuple members exactly one is filled: results for a file already in the
    // grid, otherwise an upload helper to send the ciphertext to.
    Value upload_helper = answer.upload_helper ? result.add(answer.upload_helper) : Value();
    result.value = Value::tuple({std::move(results), std::move(upload_helper)});
    co_return result;
  });
}

Helper::~Helper() {
  if (stats_provider_) stats_provider_->unregister_producer(*this);
  // An upload waiting for a client would wait for ever.
  const auto active = std::move(active_uploads_);
  for (const auto& [si, upload_helper] : active) upload_helper->stop();
}

void Helper::log(std::string_view text, util::LogFields fields, util::LogLevel level) {
  util::msg(text, std::move(fields), {.level = level, .facility = HELPER_FACILITY});
}

// Counts in two places: the node-wide provider if there is one, and the helper's own counters that
// get_stats() reports.
void Helper::count(std::string_view key, std::int64_t value) {
  if (stats_provider_) stats_provider_->count(key, value);
  counters_[std::string(key)] += value;
}

ValueMap Helper::get_stats() const {
  ValueMap stats;
  for (const auto& [key, value] : counters_) stats.insert(Value(key), Value(value));
  stats.insert(Value("chk_upload_helper.active_uploads"),
               Value(static_cast<std::int64_t>(active_uploads_.size())));
  // Both directories are scanned anew on each call, so the cost grows with the number of files in
  // them.
  const DirectoryStats incoming = directory_stats(incoming_dir_);
  const DirectoryStats encoding = directory_stats(encoding_dir_);
  stats.insert(Value("chk_upload_helper.incoming_count"), Value(incoming.count));
  stats.insert(Value("chk_upload_helper.incoming_size"), Value(incoming.size));
  stats.insert(Value("chk_upload_helper.incoming_size_old"), Value(incoming.size_old));
  stats.insert(Value("chk_upload_helper.encoding_count"), Value(encoding.count));
  stats.insert(Value("chk_upload_helper.encoding_size"), Value(encoding.size));
  stats.insert(Value("chk_upload_helper.encoding_size_old"), Value(encoding.size_old));
  return stats;
}

Value Helper::get_version() const {
  return Value(ValueMap{
      {Value(helper_protocol_v1()), Value(ValueMap{})},
      {Value(to_bytes("application-version")), Value(to_bytes(std::string(full_app_version)))}});
}

std::shared_ptr<CHKUploadHelper> Helper::active_or_new(const Bytes& storage_index) {
  // Looked up again although upload_chk() has done so: that one awaited the grid check in between,
  // and another client may have started the same upload meanwhile. Two helpers for one index would
  // write to the same files.
  if (auto it = active_uploads_.find(storage_index); it != active_uploads_.end()) {
    log("upload is currently active");
    return it->second;
  }
  log("creating new upload helper");
  const std::string name = util::b2a_text(storage_index);
  auto upload_helper = std::make_shared<CHKUploadHelper>(
      storage_index, std::static_pointer_cast<Helper>(shared_from_this()), storage_broker_,
      secret_holder_, incoming_dir_ / name, encoding_dir_ / name, loop_, query_timeout_);
  // Entered before start(), so that upload_finished() finds the entry however soon the run ends.
  active_uploads_[storage_index] = upload_helper;
  upload_helper->start();
  if (history_) history_->notify_helper_upload(upload_helper->get_upload_status());
  return upload_helper;
}

// Answers a client in one of three ways: join an upload already active, report a file whose shares
// are all in the grid, or start a new upload helper. The active uploads come first because that
// lookup is cheap and the grid check is not.
Deferred<Helper::UploadChkAnswer> Helper::upload_chk(Bytes storage_index) {
  auto self = shared_from_this();
  count("chk_upload_helper.upload_requests");
  log("helper: upload_chk query for SI %(si)s", {{"si", util::b2a_text(storage_index)}});
  if (auto it = active_uploads_.find(storage_index); it != active_uploads_.end()) {
    log("upload is currently active");
    co_return UploadChkAnswer{std::nullopt, it->second};
  }
  log("doing a quick check+UEBfetch");
  std::weak_ptr<IStorageBroker> broker = storage_broker_;
  auto checker = std::make_shared<CHKCheckerAndUEBFetcher>(
      [broker](BytesView si) {
        auto b = broker.lock();
        // With the broker gone no servers are asked, so the check ends as not found instead of
        // failing.
        return b ? b->get_servers_for_psi(si) : std::vector<std::shared_ptr<IServer>>{};
      },
      storage_index, secret_holder_, loop_, query_timeout_);
  std::optional<CHKCheckerAndUEBFetcher::Found> found;
  try {
    found = co_await checker->check();
  } catch (...) {
    util::err(std::current_exception(), "error while checking for chk-already-in-grid", {},
              {.level = util::LogLevel::WEIRD, .facility = HELPER_FACILITY});
    // An unexpected error fails the client's request. It is not taken as "not found", so no upload
    // is started on the strength of it.
    throw;
  }
  if (found) {
    log("found file in grid");
    HelperUploadResults results;
    results.uri_extension_hash = found->ueb_hash;
    results.sharemap = found->sharemap;
    results.uri_extension_data = found->ueb;
    // Counts distinct share numbers, not copies: share 0 on two servers and share 1 on one give 2.
    results.preexisting_shares = found->sharemap.size();
    results.pushed_shares = 0;
    count("chk_upload_helper.upload_already_present");
    log("file already found in grid");
    co_return UploadChkAnswer{std::move(results), nullptr};
  }
  count("chk_upload_helper.upload_need_upload");
  log("unable to find file in the grid");
  co_return UploadChkAnswer{std::nullopt, active_or_new(storage_index)};
}

void Helper::upload_finished(const Bytes& storage_index, std::uint64_t size) {
  // Counted before the lookup, so the bytes are recorded even if the entry is already gone.
  count("chk_upload_helper.encoded_bytes", static_cast<std::int64_t>(size));
  auto it = active_uploads_.find(storage_index);
  if (it == active_uploads_.end()) return;
  // The status may outlive the entry, since the history was given it too; it has to be marked
  // inactive while the entry can still be reached.
  it->second->get_upload_status()->set_active(false);
  active_uploads_.erase(it);
}

// --- Creation by the client node -----------------------------------------------------------------

HelperService make_helper_service(rpc::Tub& tub, std::shared_ptr<IStorageBroker> storage_broker,
                                  std::shared_ptr<client::SecretHolder> secret_holder,
                                  std::shared_ptr<StatsProvider> stats_provider,
                                  std::shared_ptr<client::History> history,
                                  const std::filesystem::path& node_dir) {
  // Tested before the helper is made, so a bad configuration creates no directories and registers
  // nothing.
  if (!tub.is_listening()) {
    throw std::invalid_argument(
        "config error: helper is enabled, but tub is not listening ('tub.port=' is empty)");
  }
  auto helper = std::make_shared<Helper>(node_dir / "helper", std::move(storage_broker),
                                         std::move(secret_holder), std::move(stats_provider),
                                         std::move(history));
  // Registered before `helper` is moved into the result below; after that move the local pointer
  // would be empty.
  std::string furl = tub.register_reference(helper, (node_dir / "private" / "helper.furl").string());
  return HelperService{std::move(helper), std::move(furl)};
}

}  // namespace merva::immutable
