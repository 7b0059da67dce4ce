// Uploadables and the encrypting uploadable. See upload.hpp.
#include "node/immutable/upload.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <streambuf>
#include <typeinfo>

#include "node/core/errors.hpp"
#include "node/crypto/aes.hpp"
#include "node/util/assertutil.hpp"
#include "node/util/buffer_pool.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/hashutil.hpp"

namespace merva::immutable {

std::uint64_t segment_size_for(std::uint64_t max_segment_size, std::uint64_t file_size,
                               std::uint32_t k) {
  if (k == 0) throw util::PreconditionError("segment_size_for: k must be at least 1");
  const std::uint64_t size = std::min(max_segment_size, file_size);
  const std::uint64_t pieces = size / k + (size % k != 0);
  std::uint64_t segment_size;
  if (__builtin_mul_overflow(pieces, std::uint64_t{k}, &segment_size)) {
    throw FileTooLargeError("This file is too large to be uploaded (segment_size).");
  }
  return segment_size;
}

// --- UploadStatus --------------------------------------------------------------

namespace {
std::uint64_t next_status_counter() {
  static std::uint64_t counter = 0;
  return counter++;
}
double now() {
  if (util::EventLoop::has_current()) return util::EventLoop::current().seconds();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

UploadStatus::UploadStatus() : counter_(next_status_counter()), started_(now()) {}

void UploadStatus::set_progress(unsigned which, double value) {
  if (which > 2) throw util::PreconditionError("UploadStatus: progress element must be 0, 1 or 2");
  progress_[which] = value;
}

std::shared_ptr<UploadStatus> writable_status(const std::shared_ptr<IUploadStatus>& status) {
  return std::dynamic_pointer_cast<UploadStatus>(status);
}

// --- BaseUploadable ------------------------------------------------------------

void BaseUploadable::set_upload_status(std::shared_ptr<IUploadStatus> upload_status) {
  status_ = std::move(upload_status);
}

void BaseUploadable::set_default_encoding_parameters(const DefaultEncodingParameters& params) {
  defaults_ = params;
  default_params_set_ = true;
}

Deferred<EncodingParameters> BaseUploadable::get_all_encoding_parameters() {
  if (params_) co_return *params_;
  if (!default_params_set_) {
    throw util::AssertionError("set_default_encoding_parameters not called on " + repr());
  }
  auto pick = [](auto override_value, auto default_value) {
    return override_value && *override_value != 0 ? *override_value : default_value;
  };
  const std::uint64_t size = co_await get_size();
  EncodingParameters p;
  p.k = pick(encoding_param_k, defaults_.k);
  p.happy = pick(encoding_param_happy, defaults_.happy);
  p.n = pick(encoding_param_n, defaults_.n);
  p.segment_size = segment_size_for(pick(max_segment_size, defaults_.max_segment_size), size, p.k);
  params_ = p;
  co_return p;
}

// --- FileHandle, FileName, Data ------------------------------------------------

FileHandle::FileHandle(std::shared_ptr<std::istream> stream, std::optional<Bytes> convergence)
    : stream_(std::move(stream)), convergence_(std::move(convergence)) {}

std::string FileHandle::repr() const { return "<FileHandle>"; }

namespace {
void seek_to(std::istream& stream, std::streamoff offset, std::ios::seekdir dir) {
  stream.clear();
  stream.seekg(offset, dir);
  if (!stream) throw std::runtime_error("uploadable: cannot seek in the source stream");
}
}  // namespace

Deferred<std::uint64_t> FileHandle::get_size() {
  if (!size_) {
    seek_to(*stream_, 0, std::ios::end);
    const std::streamoff end = stream_->tellg();
    if (end < 0) throw std::runtime_error("uploadable: cannot tell the source stream's size");
    seek_to(*stream_, 0, std::ios::beg);
    size_ = static_cast<std::uint64_t>(end);
  }
  return succeed(*size_);
}

Deferred<std::vector<Bytes>> FileHandle::read(std::uint64_t length) {
  // Never more than the stream can still hold, so a huge request allocates
  // nothing huge. One byte more than the size allows: a stream that grew after
  // its size was taken then shows it, and the encoder refuses the upload.
  std::uint64_t limit = length;
  const std::streamoff position = stream_->tellg();
  if (size_ && position >= 0 && static_cast<std::uint64_t>(position) <= *size_) {
    limit = std::min<std::uint64_t>(length, *size_ - static_cast<std::uint64_t>(position) + 1);
  }
  limit = std::min<std::uint64_t>(limit, std::numeric_limits<std::streamsize>::max());
  Bytes data(limit);
  if (limit > 0) {
    stream_->read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(limit));
    if (stream_->bad()) throw std::runtime_error("uploadable: the source stream failed");
    data.resize(static_cast<std::uint64_t>(stream_->gcount()));
  }
  std::vector<Bytes> result;
  result.push_back(std::move(data));
  return succeed(std::move(result));
}

namespace {
// The bytes FileHandle::read calls of at most `piece` bytes each give for
// `length` bytes, written over `out` from its start: every read is cut to
// one byte past the size, and a short one ends nothing but itself. Each
// read's bytes go through `each` while they are still in the cache.
Bytes read_pieces(std::shared_ptr<std::istream> stream, Bytes out, std::uint64_t length,
                  std::uint64_t piece, std::optional<std::uint64_t> size,
                  FileHandle::PieceFn each) {
  std::uint64_t filled = 0;
  for (std::uint64_t remaining = length; remaining > 0;) {
    const std::uint64_t want = std::min(remaining, piece);
    std::uint64_t limit = want;
    const std::streamoff position = stream->tellg();
    if (size && position >= 0 && static_cast<std::uint64_t>(position) <= *size) {
      limit = std::min<std::uint64_t>(want, *size - static_cast<std::uint64_t>(position) + 1);
    }
    limit = std::min<std::uint64_t>(limit, std::numeric_limits<std::streamsize>::max());
    if (limit > 0) {
      // Bytes already in `out` past `filled` are overwritten, not zeroed first.
      if (out.size() < filled + limit) out.resize(filled + limit);
      stream->read(reinterpret_cast<char*>(out.data() + filled),
                   static_cast<std::streamsize>(limit));
      if (stream->bad()) throw std::runtime_error("uploadable: the source stream failed");
      const auto got = static_cast<std::uint64_t>(stream->gcount());
      if (each && got > 0) each(std::span<std::uint8_t>(out.data() + filled, got));
      filled += got;
    }
    remaining -= want;
  }
  out.resize(filled);
  return out;
}
}  // namespace

Deferred<Bytes> FileHandle::read_into(Bytes out, std::uint64_t length, std::uint64_t piece,
                                      PieceFn each) {
  if (piece == 0) throw util::PreconditionError("FileHandle::read_into: pieces of 0 bytes");
  return util::defer_to_thread(read_pieces, stream_, std::move(out), length, piece, size_,
                               std::move(each));
}

Deferred<Bytes> FileHandle::get_encryption_key() {
  if (key_) co_return *key_;
  if (convergence_) {
    key_ = co_await convergent_key();
  } else {
    key_ = util::random_key();
  }
  co_return *key_;
}

namespace {
constexpr std::uint64_t KEY_PASS_BATCH = 16 * FileHandle::KEY_HASH_BLOCK;

// The next batch of the convergent key pass, on a pool thread: the stream
// read over `batch` in blocks of KEY_HASH_BLOCK bytes until it holds `size`
// or a read gives nothing, cut to what was read (empty at the end).
Bytes read_key_pass_batch(std::shared_ptr<std::istream> stream, Bytes batch, std::uint64_t size) {
  batch.resize(size);
  std::uint64_t filled = 0;
  while (filled < batch.size()) {
    const std::uint64_t want = std::min(FileHandle::KEY_HASH_BLOCK, batch.size() - filled);
    stream->read(reinterpret_cast<char*>(batch.data() + filled),
                 static_cast<std::streamsize>(want));
    if (stream->bad()) throw std::runtime_error("uploadable: the source stream failed");
    const auto got = static_cast<std::uint64_t>(stream->gcount());
    if (got == 0) break;
    filled += got;
  }
  batch.resize(filled);
  return batch;
}

// The convergent key pass on MervaCPU. A reader fills batches ahead of the
// hash, and the hash takes them in order on one thread for as long as some
// are ready: the hash, the bound of the pass, waits neither for a read nor
// for a turn of the pool between batches. Progress and the result go to the
// loop.
class KeyPassRun : public std::enable_shared_from_this<KeyPassRun> {
 public:
  // One batch hashed, one read and one ready between them.
  static constexpr unsigned BATCHES = 3;

  KeyPassRun(std::shared_ptr<std::istream> stream, util::SHA256dHasher hasher,
             std::uint64_t batch_size, std::shared_ptr<UploadStatus> status, std::uint64_t size)
      : stream_(std::move(stream)),
        hasher_(std::move(hasher)),
        batch_size_(batch_size),
        status_(std::move(status)),
        size_(size) {}

  // Loop thread; once.
  Deferred<Bytes> start() {
    loop_ = &util::EventLoop::current();
    to_loop_.emplace(*loop_);
    util::BufferPool& buffers = util::upload_buffers();
    for (unsigned i = 0; i < BATCHES; ++i) free_.push_back(buffers.take(batch_size_));
    // Taken before the first read is posted: a short pass may end, and hand
    // done_ to the loop, before this thread gets past the post.
    Deferred<Bytes> done = done_;
    std::unique_lock<std::mutex> lock(mutex_);
    go_on(lock);
    return done;
  }

 private:
  // With the lock held: starts the read or the hash if it is idle and has
  // work, or ends the pass once neither runs and nothing is left to do. The
  // stream is never left to a read still running.
  void go_on(std::unique_lock<std::mutex>& lock) {
    if (!reading_ && !at_end_ && !failure_ && !free_.empty()) {
      reading_ = true;
      Bytes batch = std::move(free_.back());
      free_.pop_back();
      boost::asio::post(util::MervaCPU(),
                        [self = shared_from_this(), batch = std::move(batch)]() mutable {
                          self->read(std::move(batch));
                        });
    }
    if (!hashing_ && !failure_ && !ready_.empty()) {
      hashing_ = true;
      boost::asio::post(util::MervaCPU(), [self = shared_from_this()]() { self->hash(); });
    }
    const bool done = (at_end_ && ready_.empty()) || failure_;
    if (done && !reading_ && !hashing_ && !finished_) {
      finished_ = true;
      lock.unlock();
      finish();
    }
  }

  void read(Bytes batch) {
    std::exception_ptr failure;
    try {
      batch = read_key_pass_batch(stream_, std::move(batch), batch_size_);
    } catch (...) {
      failure = std::current_exception();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    reading_ = false;
    if (failure && !failure_) failure_ = failure;
    if (!failure && batch.empty()) at_end_ = true;
    if (batch.empty()) {
      free_.push_back(std::move(batch));
    } else {
      ready_.push_back(std::move(batch));
    }
    go_on(lock);
  }

  void hash() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ready_.empty() && !failure_) {
      Bytes batch = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      std::exception_ptr failure;
      try {
        hasher_.update(batch);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure && !failure_) failure_ = failure;
      hashed_ += batch.size();
      free_.push_back(std::move(batch));
      if (status_ && size_ > 0) {
        util::ThreadWork progress(*loop_);  // the loop lives while to_loop_ does
        progress.post_to_loop(
            [status = status_, fraction = static_cast<double>(hashed_) / size_]() {
              status->set_progress(0, std::min(fraction, 1.0));
            });
      }
      // The reader may have been waiting for this batch's buffer.
      go_on(lock);
    }
    hashing_ = false;
    go_on(lock);
  }

  // Once, with neither a read nor a hash running.
  void finish() {
    util::BufferPool& buffers = util::upload_buffers();
    for (Bytes& batch : free_) buffers.give(std::move(batch));
    for (Bytes& batch : ready_) buffers.give(std::move(batch));
    std::optional<Bytes> key;
    if (!failure_) key = hasher_.digest();
    to_loop_->post_to_loop(
        [done = std::move(done_), key = std::move(key), failure = failure_]() mutable {
          if (failure) {
            done.errback(failure);
          } else {
            done.callback(std::move(*key));
          }
        });
  }

  std::shared_ptr<std::istream> stream_;
  util::SHA256dHasher hasher_;
  const std::uint64_t batch_size_;
  std::shared_ptr<UploadStatus> status_;  // touched on the loop only
  const std::uint64_t size_;
  util::EventLoop* loop_ = nullptr;
  std::optional<util::ThreadWork> to_loop_;
  Deferred<Bytes> done_;
  // Past start, the fields below are guarded by the lock; the hasher and
  // the stream belong to the one hash and the one read running.
  std::mutex mutex_;
  std::vector<Bytes> free_;
  std::deque<Bytes> ready_;  // read, in the order of the stream
  bool reading_ = false;
  bool hashing_ = false;
  bool at_end_ = false;
  bool finished_ = false;
  std::exception_ptr failure_;
  std::uint64_t hashed_ = 0;
};
}  // namespace

Deferred<Bytes> FileHandle::convergent_key() {
  const std::uint64_t size = co_await get_size();
  const EncodingParameters params = co_await get_all_encoding_parameters();
  std::shared_ptr<UploadStatus> status = writable_status(status_);
  if (key_pass_) {
    std::optional<Bytes> key = key_pass_->key_for(params, size, *convergence_);
    key_pass_.reset();
    if (key) {
      if (status) status->set_progress(0, 1.0);
      co_return *key;
    }
  }
  util::SHA256dHasher hasher = util::convergence_hasher(
      static_cast<int>(params.k), static_cast<int>(params.n), params.segment_size, *convergence_);
  seek_to(*stream_, 0, std::ios::beg);
  // A small file needs no whole batch: all of it and one byte more, which
  // a file that grew would bring.
  const std::uint64_t batch_size = size < KEY_PASS_BATCH ? size + 1 : KEY_PASS_BATCH;
  // Started outside the co_await: GCC 12 mishandles temporaries that live
  // across a suspension.
  Deferred<Bytes> pass =
      std::make_shared<KeyPassRun>(stream_, std::move(hasher), batch_size, status, size)->start();
  Bytes key = co_await pass;
  seek_to(*stream_, 0, std::ios::beg);
  if (status) status->set_progress(0, 1.0);
  co_return key;
}

ConvergentKeyPass::ConvergentKeyPass(const DefaultEncodingParameters& defaults,
                                     std::optional<std::uint64_t> size, Bytes convergence)
    : k_(defaults.k),
      n_(defaults.n),
      segment_size_(segment_size_for(defaults.max_segment_size,
                                     size.value_or(std::numeric_limits<std::uint64_t>::max()),
                                     defaults.k)),
      convergence_(std::move(convergence)),
      hasher_(util::convergence_hasher(static_cast<int>(k_), static_cast<int>(n_), segment_size_,
                                       convergence_)) {}

void ConvergentKeyPass::update(BytesView data) {
  hasher_.update(data);
  seen_ += data.size();
}

std::optional<Bytes> ConvergentKeyPass::key_for(const EncodingParameters& params,
                                                std::uint64_t size, BytesView convergence) {
  if (params.k != k_ || params.n != n_ || params.segment_size != segment_size_ || size != seen_ ||
      !util::timing_safe_compare(convergence, convergence_)) {
    return std::nullopt;
  }
  return hasher_.digest();
}

FileName::FileName(const std::string& path, std::optional<Bytes> convergence)
    : FileHandle(std::make_shared<std::ifstream>(path, std::ios::binary), std::move(convergence)),
      path_(path) {
  if (!*stream_) throw std::runtime_error("cannot open '" + path + "' for upload");
}

void FileName::close() {
  if (auto* file = dynamic_cast<std::ifstream*>(stream_.get()); file && file->is_open()) {
    file->close();
  }
}

std::string FileName::repr() const { return "<FileName '" + path_ + "'>"; }

namespace {
// An input stream buffer over bytes it owns, seekable both ways.
class BytesStreamBuf : public std::streambuf {
 public:
  explicit BytesStreamBuf(Bytes data) : data_(std::move(data)) {
    char* base = reinterpret_cast<char*>(data_.data());
    setg(base, base, base + data_.size());
  }

 protected:
  pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode which) override {
    if (!(which & std::ios::in)) return pos_type(off_type(-1));
    off_type base = dir == std::ios::beg   ? 0
                    : dir == std::ios::cur ? gptr() - eback()
                                           : egptr() - eback();
    off_type target = base + off;
    if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }
  pos_type seekpos(pos_type pos, std::ios::openmode which) override {
    return seekoff(off_type(pos), std::ios::beg, which);
  }

 private:
  Bytes data_;
};

class BytesStream : public std::istream {
 public:
  explicit BytesStream(Bytes data) : std::istream(nullptr), buffer_(std::move(data)) {
    rdbuf(&buffer_);
  }

 private:
  BytesStreamBuf buffer_;
};
}  // namespace

Data::Data(Bytes data, std::optional<Bytes> convergence)
    : FileHandle(std::make_shared<BytesStream>(std::move(data)), std::move(convergence)) {}

std::string Data::repr() const { return "<Data>"; }

// --- read_this_many_bytes ------------------------------------------------------

Deferred<std::vector<Bytes>> read_this_many_bytes(std::shared_ptr<IUploadable> uploadable,
                                                  std::uint64_t size,
                                                  std::vector<Bytes> prepend_data) {
  std::vector<Bytes> gathered = std::move(prepend_data);
  std::uint64_t missing = size;
  while (missing > 0) {
    std::vector<Bytes> data = co_await uploadable->read(missing);
    std::uint64_t got = 0;
    for (const Bytes& piece : data) got += piece.size();
    if (got == 0 || got > missing) {
      throw util::AssertionError("read_this_many_bytes: asked for " + std::to_string(missing) +
                                 " bytes, got " + std::to_string(got));
    }
    missing -= got;
    for (Bytes& piece : data) gathered.push_back(std::move(piece));
  }
  co_return gathered;
}

// --- EncryptAnUploadable -------------------------------------------------------

EncryptAnUploadable::EncryptAnUploadable(std::shared_ptr<IUploadable> original,
                                         std::optional<util::MessageId> log_parent,
                                         std::optional<std::uint64_t> chunk_size)
    : original_(std::move(original)),
      log_parent_(log_parent),
      chunk_size_(chunk_size && *chunk_size > 0 ? *chunk_size : DEFAULT_CHUNKSIZE) {
  if (auto* base = dynamic_cast<BaseUploadable*>(original_.get());
      base && !base->default_params_set()) {
    throw util::AssertionError("set_default_encoding_parameters not called on " + base->repr() +
                               " before wrapping with EncryptAnUploadable");
  }
}

void EncryptAnUploadable::log(std::string_view text, util::LogFields fields, util::LogLevel level) {
  util::msg(text, std::move(fields),
            {.level = level, .facility = "upload.encryption", .parent = log_parent_});
}

void EncryptAnUploadable::set_upload_status(std::shared_ptr<IUploadStatus> upload_status) {
  status_ = writable_status(upload_status);
  original_->set_upload_status(std::move(upload_status));
}

Deferred<std::uint64_t> EncryptAnUploadable::get_size() {
  if (!size_) {
    size_ = co_await original_->get_size();
    if (status_) status_->set_size(*size_);
  }
  co_return *size_;
}

Deferred<EncodingParameters> EncryptAnUploadable::get_all_encoding_parameters() {
  if (!params_) {
    params_ = co_await original_->get_all_encoding_parameters();
    log("my encoding parameters: (%(k)d, %(happy)d, %(n)d, %(segment_size)d)",
        {{"k", params_->k},
         {"happy", params_->happy},
         {"n", params_->n},
         {"segment_size", params_->segment_size}},
        util::LogLevel::NOISY);
  }
  co_return *params_;
}

Deferred<void> EncryptAnUploadable::ensure_key() {
  if (key_) co_return;
  Bytes key = co_await original_->get_encryption_key();
  if (key.size() != util::KEYLEN) {
    throw util::AssertionError("encryption key must be 16 bytes, got " +
                               std::to_string(key.size()));
  }
  storage_index_ = util::storage_index_hash(key);
  key_ = std::move(key);
  if (status_) status_->set_storage_index(*storage_index_);
}

Deferred<Bytes> EncryptAnUploadable::get_storage_index() {
  co_await ensure_key();
  co_return *storage_index_;
}

namespace {
// The source as a FileHandle whose reads are FileHandle's own (a class
// that reads otherwise is read through its `read`), or null.
FileHandle* plain_file_handle(IUploadable& source) {
  const std::type_info& type = typeid(source);
  if (type != typeid(FileHandle) && type != typeid(FileName) && type != typeid(Data)) {
    return nullptr;
  }
  return dynamic_cast<FileHandle*>(&source);
}
}  // namespace

Deferred<std::vector<Bytes>> EncryptAnUploadable::read_encrypted(std::uint64_t length,
                                                                 bool hash_only) {
  co_await get_all_encoding_parameters();
  const std::uint64_t size = co_await get_size();
  co_await ensure_key();

  const std::uint64_t start = plaintext_consumed_;
  const std::uint64_t left = size > start ? size - start : 0;
  Bytes out;
  // The read writes over the buffer: a reused one costs no zero fill.
  if (!hash_only) out = util::upload_buffers().take(std::min(length, left + 256));
  if (FileHandle* file = plain_file_handle(*original_); file && !hash_only) {
    // Each piece is encrypted on the reading thread as it comes in, while
    // it is in the cache: one job per segment, with no turn of the loop
    // between its read and its encryption.
    // Named, not a temporary of the co_await: GCC 12 loses track of such
    // temporaries across the suspension.
    FileHandle::PieceFn encrypt = [encryptor = crypto::aes::create_encryptor_at(*key_, start)](
                                      std::span<std::uint8_t> piece) mutable {
      encryptor.process(piece, piece);
    };
    Deferred<Bytes> reading =
        file->read_into(std::move(out), length, chunk_size_, std::move(encrypt));
    out = co_await reading;
    plaintext_consumed_ += out.size();
    if (status_ && size > 0) {
      status_->set_progress(1, static_cast<double>(plaintext_consumed_) / size);
    }
    std::vector<Bytes> result;
    if (!out.empty()) result.push_back(std::move(out));
    co_return result;
  }
  out.clear();
  std::uint64_t remaining = length;
  while (remaining > 0) {
    const std::uint64_t want = std::min(remaining, chunk_size_);
    std::vector<Bytes> pieces = co_await original_->read(want);
    for (const Bytes& piece : pieces) {
      if (!hash_only) append(out, piece);
      plaintext_consumed_ += piece.size();
    }
    if (status_ && size > 0) {
      status_->set_progress(1, static_cast<double>(plaintext_consumed_) / size);
    }
    remaining -= want;
  }
  // With hash_only nothing needs encrypting: the key stream is addressed by
  // position, so the next read starts at the right place all the same.
  std::vector<Bytes> result;
  if (hash_only || out.empty()) co_return result;

  // AES-CTR by position: the pieces are encrypted at once on the pool, and the
  // bytes are those of one running stream over the whole file.
  auto buffer = std::make_shared<Bytes>(std::move(out));
  const std::uint64_t total = buffer->size();
  const std::uint64_t pieces = detail::piece_count(total, 128 * 1024);
  // Pieces start on 16-byte boundaries, so every piece but the first begins a
  // counter block.
  std::uint64_t piece_size = (total / pieces + 15) / 16 * 16;
  std::vector<std::function<void()>> jobs;
  for (std::uint64_t at = 0; at < total; at += piece_size) {
    const std::uint64_t n = std::min(piece_size, total - at);
    jobs.push_back([buffer, key = *key_, offset = start + at, at, n]() {
      crypto::aes::Encryptor encryptor = crypto::aes::create_encryptor_at(key, offset);
      std::span<std::uint8_t> piece(buffer->data() + at, n);
      encryptor.process(piece, piece);
    });
  }
  co_await detail::run_in_parallel(std::move(jobs));
  result.push_back(std::move(*buffer));
  co_return result;
}

void EncryptAnUploadable::close() { original_->close(); }

// --- Shared helpers ------------------------------------------------------------

namespace detail {

Deferred<void> run_in_parallel(std::vector<std::function<void()>> jobs) {
  std::vector<Deferred<void>> running;
  running.reserve(jobs.size());
  for (auto& job : jobs) running.push_back(util::defer_to_thread(std::move(job)));
  return util::gatherResults(std::move(running));
}

std::uint64_t piece_count(std::uint64_t bytes, std::uint64_t min_piece) {
  const std::uint64_t threads = util::cpu_pool_threads();
  return std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads, bytes / min_piece));
}

}  // namespace detail

}  // namespace merva::immutable
