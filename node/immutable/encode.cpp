// The encoder. See encode.hpp.
#include "node/immutable/encode.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>

#include "node/core/codec.hpp"
#include "node/core/errors.hpp"
#include "node/core/hashtree.hpp"
#include "node/core/uri.hpp"
#include "node/immutable/layout.hpp"
#include "node/util/assertutil.hpp"
#include "node/util/base32.hpp"
#include "node/util/buffer_pool.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/eventlogutil.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/mathutil.hpp"

namespace merva::immutable {

namespace {
constexpr const char* ENCODER_FACILITY = "merva.encoder";
const char* const HASH_KEYS[] = {"crypttext_hash", "crypttext_root_hash", "share_root_hash"};

using util::div_ceil;

// The failure of `d` as its value (none when it succeeds).
Deferred<std::exception_ptr> failure_of(Deferred<void> d) {
  return d.then([]() { return std::exception_ptr(); },
                [](std::exception_ptr failure) { return failure; });
}

Bytes codec_params_text(std::uint64_t data_size, unsigned k, unsigned n) {
  return to_bytes(std::to_string(data_size) + "-" + std::to_string(k) + "-" + std::to_string(n));
}
}  // namespace

// What every segment's jobs share: the codec's tables, and the hasher of the
// whole ciphertext, which takes the segments one after another in order.
struct Encoder::Codec {
  unsigned k = 0;
  unsigned n = 0;
  Bytes tables;  // the codec's expanded check rows
  util::SHA256dHasher file_hasher = util::crypttext_hasher();
};

// A coded segment's buffers while any writer holds a view of them: in a
// batch being filled, or in a write the transport has not sent yet (it lets
// go on its own thread). Their return, on the loop, makes room in the
// encoder's window.
struct Encoder::Held {
  std::shared_ptr<const Bytes> segment, check;  // back to the pool when let go of
  std::shared_ptr<util::LoopMailbox> mailbox;
  util::UniqueFunction<void()> returned;
  ~Held() {
    segment.reset();
    check.reset();
    (void)mailbox->post(returned);
  }
};

// One segment in flight: owned here, not by a coroutine, so a pool job never
// outlives what it writes to.
struct Encoder::Work {
  std::shared_ptr<Codec> codec;
  std::uint64_t segnum = 0;
  Bytes segment;  // k pieces, zero-filled at the end
  Bytes check;    // the N - k check blocks
  // Both once coded, shared with the writers that send views of them.
  std::shared_ptr<const Held> held;
  std::uint64_t piece = 0;
  std::uint64_t data_length = 0;  // ciphertext bytes of the segment, before the fill
  Bytes segment_hash;
  std::vector<Bytes> block_hash;  // by share number
  std::size_t puts_pending = 0;   // shareholders that have not yet taken their block
  double started = 0;             // when its read was asked for
  double sending_started = 0;
  // Its jobs on the pool, under the lock of Jobs: those not yet ended, the
  // first failure, and the way back to the loop once all have ended.
  unsigned jobs_left = 0;
  std::exception_ptr failure;
  std::optional<util::ThreadWork> to_loop;
  Deferred<void> coded;

  const std::uint8_t* block(unsigned shnum) const {
    const unsigned k = codec->k;
    return shnum < k ? segment.data() + shnum * piece : check.data() + (shnum - k) * piece;
  }
  std::uint8_t* check_block(unsigned shnum) { return check.data() + (shnum - codec->k) * piece; }
  // A coded block as the writers take it; `held` keeps it.
  BytesView sent_block(unsigned shnum) const {
    const unsigned k = codec->k;
    return shnum < k ? BytesView(held->segment->data() + shnum * piece, piece)
                     : BytesView(held->check->data() + (shnum - k) * piece, piece);
  }
};

// The segments' CPU work on MervaCPU. Their jobs wait here, not in the pool's
// queue: a pool thread that takes part runs one job per turn and then queues
// its next turn behind whatever else was posted meanwhile, so the reads and
// the encryption of the next segments, posted to the pool directly, wait for
// one job per thread instead of every segment queued before them. The
// whole-file hash has the first claim on a thread: it alone cannot be cut
// into parallel jobs, so the thread that fed it one segment goes on with the
// next while one is ready.
class Encoder::Jobs : public std::enable_shared_from_this<Jobs> {
 public:
  // Queues the jobs of `work`, a segment read and not yet coded; the result
  // fires on the loop once every one has ended. Loop thread; segments in
  // order.
  Deferred<void> add(std::shared_ptr<Work> work);

 private:
  enum class Step { segment_hash, block_hash, encode };
  struct Job {
    std::shared_ptr<Work> work;
    Step step;
    unsigned shnum = 0;
  };
  // Runs `job`; the jobs that may run only after it go to `after`.
  static void run(const Job& job, std::vector<Job>& after);
  void turn();
  // With mutex_ held.
  void post_turns();
  void ended(const std::shared_ptr<Work>& work, std::exception_ptr failure, unsigned jobs = 1);

  std::mutex mutex_;
  std::deque<Job> jobs_;
  std::deque<std::shared_ptr<Work>> file_hash_;  // segments to feed it, in order
  bool hashing_file_ = false;
  std::size_t waiting_turns_ = 0;  // posted to the pool, not yet begun
  std::size_t running_turns_ = 0;
};

Deferred<void> Encoder::Jobs::add(std::shared_ptr<Work> work) {
  const unsigned k = work->codec->k;
  const unsigned n = work->codec->n;
  Deferred<void> coded;
  // Under the lock: the thread that ended the segment's last use may not
  // have let go of its way back yet.
  std::lock_guard<std::mutex> lock(mutex_);
  work->coded = coded;
  work->to_loop.emplace(util::EventLoop::current());
  work->failure = nullptr;
  // The segment's hash, each data block's, the coding, each check block's
  // (queued by the coding) and the whole-file hash.
  work->jobs_left = 1 + k + 1 + (n - k) + 1;
  jobs_.push_back(Job{work, Step::segment_hash});
  if (k < n) jobs_.push_back(Job{work, Step::encode});
  for (unsigned shnum = 0; shnum < k; ++shnum) jobs_.push_back(Job{work, Step::block_hash, shnum});
  if (k == n) --work->jobs_left;  // nothing to code
  file_hash_.push_back(std::move(work));
  post_turns();
  return coded;
}

void Encoder::Jobs::run(const Job& job, std::vector<Job>& after) {
  Work& work = *job.work;
  const Codec& codec = *work.codec;
  switch (job.step) {
    case Step::segment_hash:
      work.segment_hash =
          util::crypttext_segment_hash(BytesView(work.segment.data(), work.data_length));
      break;
    case Step::block_hash:
      work.block_hash[job.shnum] = util::block_hash(BytesView(work.block(job.shnum), work.piece));
      break;
    case Step::encode: {
      // Every check block in one pass over the data blocks.
      std::vector<const std::uint8_t*> inputs(codec.k);
      for (unsigned i = 0; i < codec.k; ++i) inputs[i] = work.block(i);
      std::vector<unsigned> ids;
      std::vector<std::uint8_t*> outputs;
      for (unsigned shnum = codec.k; shnum < codec.n; ++shnum) {
        ids.push_back(shnum);
        outputs.push_back(work.check_block(shnum));
      }
      crs::encode(codec.k, codec.n, codec.tables, inputs, work.piece, ids, outputs);
      for (unsigned shnum = codec.k; shnum < codec.n; ++shnum) {
        after.push_back(Job{job.work, Step::block_hash, shnum});
      }
      break;
    }
  }
}

void Encoder::Jobs::turn() {
  std::unique_lock<std::mutex> lock(mutex_);
  --waiting_turns_;
  ++running_turns_;
  if (!hashing_file_ && !file_hash_.empty()) {
    hashing_file_ = true;
    while (!file_hash_.empty()) {
      std::shared_ptr<Work> work = std::move(file_hash_.front());
      file_hash_.pop_front();
      lock.unlock();
      std::exception_ptr failure;
      try {
        work->codec->file_hasher.update(BytesView(work->segment.data(), work->data_length));
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      ended(work, failure);
    }
    hashing_file_ = false;
  } else if (!jobs_.empty()) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    std::vector<Job> after;
    std::exception_ptr failure;
    try {
      run(job, after);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    // A segment's check block hashes go first: it is done before later
    // segments take the threads, and segments leave in the order they came.
    for (auto it = after.rbegin(); it != after.rend(); ++it) jobs_.push_front(std::move(*it));
    const Codec& codec = *job.work->codec;
    // A failed coding leaves its check blocks' hashes undone as well.
    const unsigned undone = failure && job.step == Step::encode ? codec.n - codec.k : 0;
    ended(job.work, failure, 1 + undone);
  }
  --running_turns_;
  post_turns();
}

void Encoder::Jobs::post_turns() {
  const std::size_t ready = jobs_.size() + (!hashing_file_ && !file_hash_.empty() ? 1 : 0);
  // One thread is left to the reads: every later job waits on them, one
  // segment after another, so each starts at once instead of after a job.
  const std::size_t threads = std::max<std::size_t>(1, util::cpu_pool_threads() - 1);
  while (waiting_turns_ < ready && waiting_turns_ + running_turns_ < threads) {
    ++waiting_turns_;
    boost::asio::post(util::MervaCPU(), [self = shared_from_this()]() { self->turn(); });
  }
}

void Encoder::Jobs::ended(const std::shared_ptr<Work>& work, std::exception_ptr failure,
                          unsigned jobs) {
  if (failure && !work->failure) work->failure = failure;
  work->jobs_left -= jobs;
  if (work->jobs_left > 0) return;
  work->to_loop->post_to_loop([coded = std::move(work->coded), failure = work->failure]() mutable {
    if (failure) {
      coded.errback(std::move(failure));
    } else {
      coded.callback();
    }
  });
}

Encoder::Encoder(std::optional<util::MessageId> log_parent,
                 std::shared_ptr<IUploadStatus> upload_status)
    : logger_(std::string(ENCODER_FACILITY), log_parent), status_(writable_status(upload_status)) {
  times_ = {{"cumulative_encoding", 0.0},
            {"cumulative_sending", 0.0},
            {"hashes_and_close", 0.0},
            {"total_encode_and_push", 0.0}};
}

// A segment's pool jobs share its Work, so they may outlive the encoder.
Encoder::~Encoder() = default;

util::MessageId Encoder::log(std::string_view text, util::LogFields fields, util::LogLevel level) {
  return logger_.log(text, std::move(fields), {.level = level});
}

std::string Encoder::repr() const {
  if (!storage_index_) return "<Encoder for unknown storage index>";
  return "<Encoder for b'" + to_text(util::b2a(*storage_index_)).substr(0, 5) + "'>";
}

double Encoder::now() const { return util::EventLoop::current().seconds(); }

void Encoder::set_status(std::string text) {
  if (status_) status_->set_status(std::move(text));
}

void Encoder::set_encode_and_push_progress(std::optional<std::uint64_t> sent, double extra) {
  if (!status_) return;
  const double segments = static_cast<double>(sent.value_or(num_segments_));
  status_->set_progress(2, (segments + extra) / static_cast<double>(num_segments_ + 1));
}

// --- Parameters ----------------------------------------------------------------

Deferred<void> Encoder::set_encrypted_uploadable(std::shared_ptr<IEncryptedUploadable> u) {
  util::Action action = util::start_action("immutable:encode:set-encrypted-uploadable");
  util::AsyncActionContext context(action);
  try {
    co_await context.wait(set_encrypted_uploadable_inner(std::move(u)));
  } catch (...) {
    action.fail(std::current_exception());
    throw;
  }
  action.finish();
}

Deferred<void> Encoder::set_encrypted_uploadable_inner(std::shared_ptr<IEncryptedUploadable> u) {
  uploadable_ = std::move(u);
  file_size_ = co_await uploadable_->get_size();
  log("file size: %(size)d", {{"size", file_size_}});
  set_params(co_await uploadable_->get_all_encoding_parameters());
  storage_index_ = co_await uploadable_->get_storage_index();
}

std::size_t Encoder::held_window(std::uint64_t block_size) {
  // The coding window, and the segments one batch spans: while one write
  // waits for its answer, the next one is on its way and holds its blocks
  // until the transport has sent it, and the puts after it wait (the
  // segments in the coding window). A larger window would let the batch
  // after that fill too, for memory the 1 GiB bound has no room for.
  return SEGMENTS_IN_FLIGHT + div_ceil(DEFAULT_BATCH_SIZE, block_size);
}

void Encoder::set_params(const EncodingParameters& params) {
  log("got encoding parameters: %(k)d/%(happy)d/%(n)d %(segment_size)d",
      {{"k", params.k},
       {"happy", params.happy},
       {"n", params.n},
       {"segment_size", params.segment_size}});
  log("now setting up codec");
  crs::check_params(params.k, params.n);
  if (params.segment_size == 0 || params.segment_size % params.k != 0) {
    throw util::PreconditionError("segment size " + std::to_string(params.segment_size) +
                                  " is not a positive multiple of k=" + std::to_string(params.k));
  }
  if (file_size_ == 0) throw util::PreconditionError("Encoder: an empty file has no segments");
  required_shares_ = params.k;
  min_happiness_ = params.happy;
  num_shares_ = params.n;
  segment_size_ = params.segment_size;
  num_segments_ = div_ceil(file_size_, segment_size_);
  block_size_ = segment_size_ / required_shares_;
  share_size_ = div_ceil(file_size_, required_shares_);
  tail_size_ = file_size_ % segment_size_;
  if (tail_size_ == 0) tail_size_ = segment_size_;
  padded_tail_size_ = div_ceil(tail_size_, required_shares_) * required_shares_;
  tail_block_size_ = padded_tail_size_ / required_shares_;
  held_window_ = held_window(block_size_);
  std::uint64_t check_bytes;
  if (__builtin_mul_overflow(block_size_, std::uint64_t{num_shares_ - required_shares_},
                             &check_bytes)) {
    throw FileTooLargeError("This file is too large to be uploaded (segment_size).");
  }

  // The full codec and the tail codec share one generator matrix: only the
  // block length differs, so one set of tables serves both.
  CRSEncoder codec;
  codec.set_params(segment_size_, required_shares_, num_shares_);
  serialized_params_ = codec.get_serialized_params();
  auto shared = std::make_shared<Codec>();
  shared->k = required_shares_;
  shared->n = num_shares_;
  Bytes matrix(crs::matrix_size(shared->k, shared->n));
  crs::generator_matrix(shared->k, shared->n, matrix);
  shared->tables.resize(crs::tables_size(shared->k, shared->n - shared->k));
  crs::encode_tables(shared->k, shared->n, matrix, shared->tables);
  codec_ = std::move(shared);
  jobs_ = std::make_shared<Jobs>();
  warm_buffers();

  uri_extension_data_["codec_name"] = to_bytes(CRSEncoder::ENCODER_TYPE);
  uri_extension_data_["codec_params"] = serialized_params_;
  uri_extension_data_["size"] = file_size_;
  uri_extension_data_["segment_size"] = segment_size_;
  uri_extension_data_["num_segments"] = num_segments_;
  uri_extension_data_["needed_shares"] = std::uint64_t{required_shares_};
  uri_extension_data_["total_shares"] = std::uint64_t{num_shares_};
  uri_extension_data_["tail_codec_params"] =
      codec_params_text(padded_tail_size_, required_shares_, num_shares_);
  have_params_ = true;
}

void Encoder::warm_buffers() {
  util::BufferPool& pool = util::upload_buffers();
  buffers_in_use_ = std::make_unique<util::BufferPool::Use>(pool);
  // The ciphertext and the check blocks of each segment the window holds.
  const std::uint64_t segments = std::min<std::uint64_t>(held_window_, num_segments_);
  const std::size_t check = block_size_ * (num_shares_ - required_shares_);
  std::vector<std::size_t> sizes;
  for (std::uint64_t i = 0; i < segments; ++i) {
    sizes.push_back(segment_size_);
    if (check > 0) sizes.push_back(check);
  }
  pool.warm(sizes);
}

Value Encoder::get_param(std::string_view name) const {
  if (!have_params_) throw util::PreconditionError("Encoder: parameters are not known yet");
  if (name == "storage_index") return Value(*storage_index_);
  if (name == "share_counts") {
    return Value::tuple({Value(required_shares_), Value(min_happiness_), Value(num_shares_)});
  }
  if (name == "num_segments") return Value(num_segments_);
  if (name == "segment_size") return Value(segment_size_);
  if (name == "block_size") return Value(block_size_);
  if (name == "share_size") return Value(share_size_);
  if (name == "serialized_params") return Value(serialized_params_);
  throw std::out_of_range("unknown parameter name '" + std::string(name) + "'");
}

std::uint64_t Encoder::get_uri_extension_size() const {
  UEBData data = uri_extension_data_;
  for (const char* key : HASH_KEYS) data[key] = Bytes(HASH_SIZE, 0);
  static const std::set<std::string> KEYS = {
      "codec_name",     "codec_params",        "tail_codec_params", "size",
      "segment_size",   "num_segments",        "needed_shares",     "total_shares",
      "crypttext_hash", "crypttext_root_hash", "share_root_hash"};
  std::set<std::string> keys;
  for (const auto& [key, value] : data) keys.insert(key);
  if (keys != KEYS) {
    throw util::PreconditionError("Encoder: URI extension keys are not the eleven expected");
  }
  return pack_extension(data).size();
}

void Encoder::set_shareholders(
    std::map<ShareNumber, std::shared_ptr<IStorageBucketWriter>> shareholders,
    std::map<ShareNumber, std::set<Bytes>> servermap) {
  landlords_ = std::move(shareholders);
  servermap_ = std::move(servermap);
}

void Encoder::abort() {
  log("aborting upload", {}, util::LogLevel::UNUSUAL);
  if (!have_params_) throw util::PreconditionError("Encoder: abort before the parameters");
  aborted_ = true;
}

// --- Shareholders ----------------------------------------------------------------

void Encoder::remove_shareholder(ShareNumber shnum, const std::string& where,
                                 std::exception_ptr why) {
  util::err(why, "error while sending %(method)s to shareholder=%(shnum)d",
            {{"method", where}, {"shnum", shnum}},
            {.level = util::LogLevel::UNUSUAL, .facility = ENCODER_FACILITY});
  if (auto it = landlords_.find(shnum); it != landlords_.end()) {
    std::shared_ptr<IStorageBucketWriter> writer = it->second;
    landlords_.erase(it);
    (void)writer->abort();
    // The write bucket proxy knows its server; any other writer's share keeps
    // its servers in the map.
    Bytes peerid;
    if (auto* proxy = dynamic_cast<WriteBucketProxy*>(writer.get())) peerid = proxy->get_peerid();
    if (auto entry = servermap_.find(shnum); entry != servermap_.end()) {
      entry->second.erase(peerid);
      if (entry->second.empty()) servermap_.erase(entry);
    }
  } else {
    log("they weren't in our list of landlords", {}, util::LogLevel::WEIRD);
  }
  const std::uint64_t happiness = servers_of_happiness(servermap_);
  if (happiness < min_happiness_) {
    const std::uint64_t peers = shares_by_server(servermap_).size();
    throw UploadUnhappinessError(
        failure_message(peers, required_shares_, min_happiness_, happiness) + ": " +
        failure_text(why));
  }
  log("but we can still continue with %(happiness)s shares, we'll be happy with at least "
      "%(threshold)s",
      {{"happiness", happiness}, {"threshold", min_happiness_}});
}

Deferred<void> Encoder::guarded(ShareNumber shnum, std::string where, Deferred<void> d) {
  // A write that fails after the encoder is gone has no one left to tell.
  std::weak_ptr<bool> alive = alive_;
  return d.on_failure([this, alive, shnum, where = std::move(where)](std::exception_ptr why) {
    if (alive.expired()) return;
    remove_shareholder(shnum, where, why);
  });
}

template <class Op>
Deferred<void> Encoder::on_every_shareholder(std::string_view where, Op op) {
  // A copy: the loss handler removes entries while the operations run.
  auto landlords = landlords_;
  std::vector<Deferred<void>> running;
  running.reserve(landlords.size());
  for (auto& landlord : landlords) {
    const ShareNumber shnum = landlord.first;
    IStorageBucketWriter& writer = *landlord.second;
    Deferred<void> d = [&]() {
      try {
        return op(shnum, writer);
      } catch (...) {
        return fail<void>(std::current_exception());
      }
    }();
    running.push_back(guarded(shnum, std::string(where), std::move(d)));
  }
  return util::gatherResults(std::move(running));
}

void Encoder::abort_shareholders() {
  auto landlords = std::move(landlords_);
  landlords_.clear();
  for (auto& [shnum, writer] : landlords) (void)writer->abort();
}

// --- Encoding --------------------------------------------------------------------

Deferred<std::shared_ptr<const IVerifierURI>> Encoder::start() {
  util::Action action = util::start_action("immutable:encode:start");
  util::AsyncActionContext context(action);
  try {
    auto cap = co_await context.wait(encode_and_push());
    action.finish();
    co_return cap;
  } catch (...) {
    action.fail(std::current_exception());
    throw;
  }
}

Deferred<std::shared_ptr<const IVerifierURI>> Encoder::encode_and_push() {
  if (!have_params_) throw util::PreconditionError("Encoder: start before the parameters");
  log("%(encoder)s starting", {{"encoder", repr()}});
  const double start_time = now();
  codec_->file_hasher = util::crypttext_hasher();
  segment_hashes_.clear();
  block_hashes_.assign(num_shares_, {});
  failure_ = nullptr;
  in_flight_ = 0;
  held_ = 0;
  // Ends with the encoding, however it ends.
  const std::unique_ptr<util::BufferPool::Use> buffers_in_use = std::move(buffers_in_use_);
  try {
    co_await util::fire_eventually();
    set_status("Starting shareholders");
    co_await on_every_shareholder(
        "start", [](ShareNumber, IStorageBucketWriter& w) { return w.put_header(); });
    put_tails_.clear();
    for (const auto& [shnum, writer] : landlords_) put_tails_.emplace(shnum, succeed());
    // The segments go through a window: while the blocks of one are on the
    // wire, the next ones are read and coded. Reads stay one after another,
    // and each shareholder gets its puts one at a time in segment order.
    Deferred<void> dispatched = succeed();
    for (std::uint64_t segnum = 0; segnum < num_segments_; ++segnum) {
      while ((in_flight_ >= SEGMENTS_IN_FLIGHT || held_ >= held_window_) && !failure_) {
        co_await progress();
      }
      if (failure_) std::rethrow_exception(failure_);
      ++held_;  // from its read on, until the last writer lets go of its buffers
      std::shared_ptr<Work> work = co_await read_segment(segnum);
      ++in_flight_;
      Deferred<void> coded = jobs_->add(work);
      dispatched = dispatch_segment(work, std::move(coded), std::move(dispatched));
      co_await util::fire_eventually();
    }
    while (in_flight_ > 0 && !failure_) co_await progress();
    if (failure_) std::rethrow_exception(failure_);
    const double segments_done = now();
    co_await finish_hashes_and_close();
    log("upload done");
    set_status("Finished");
    set_encode_and_push_progress(std::nullopt, 1.0);
    times_["hashes_and_close"] = now() - segments_done;
    times_["total_encode_and_push"] = now() - start_time;
    for (const auto& [shnum, writer] : landlords_) shares_placed_.insert(shnum);
    co_return std::make_shared<CHKFileVerifierURI>(*storage_index_, uri_extension_hash_,
                                                   required_shares_, num_shares_, file_size_);
  } catch (...) {
    // Segments still in flight see the failure and put nothing more.
    if (!failure_) failure_ = std::current_exception();
    util::err(std::current_exception(), "upload failed", {},
              {.level = util::LogLevel::UNUSUAL, .facility = ENCODER_FACILITY});
    log("aborting shareholders", {}, util::LogLevel::UNUSUAL);
    set_status("Failed");
    abort_shareholders();
    throw;
  }
}

Deferred<void> Encoder::progress() {
  progress_ = Deferred<void>();
  return *progress_;
}

void Encoder::wake() {
  if (!progress_) return;
  Deferred<void> waiting = std::move(*progress_);
  progress_.reset();
  waiting.callback();
}

void Encoder::fail_segments(std::exception_ptr why) {
  if (!failure_) failure_ = std::move(why);
  wake();
}

Deferred<std::shared_ptr<Encoder::Work>> Encoder::read_segment(std::uint64_t segnum) {
  std::shared_ptr<Work> work;
  if (spare_.empty()) {
    work = std::make_shared<Work>();
  } else {
    work = std::move(spare_.back());
    spare_.pop_back();
  }
  work->codec = codec_;
  work->segnum = segnum;
  work->started = now();
  const bool last = segnum + 1 == num_segments_;
  work->piece = last ? tail_block_size_ : block_size_;
  const std::uint64_t request = work->piece * required_shares_;
  if (aborted_) throw UploadAborted();
  std::vector<Bytes> crypttext = co_await uploadable_->read_encrypted(request, false);
  if (aborted_) throw UploadAborted();

  std::uint64_t got = 0;
  for (const Bytes& piece : crypttext) got += piece.size();
  // Anything but a full segment, or the exact tail at the end, means the
  // source changed under the upload (or lost bytes): the shares would never
  // rebuild what the cap claims.
  const std::uint64_t expected = last ? tail_size_ : request;
  if (got != expected) {
    throw util::AssertionError(
        repr() + ": segment " + std::to_string(segnum) + " of " + std::to_string(num_segments_) +
        " has " + std::to_string(got) + " bytes of ciphertext, expected " +
        std::to_string(expected) +
        (got < expected ? " (short read: did the file shrink?)" : " (did the file grow?)"));
  }
  util::BufferPool& buffers = util::upload_buffers();
  if (crypttext.size() == 1) {
    work->segment = std::move(crypttext.front());
  } else {
    work->segment = buffers.take(request);
    work->segment.clear();
    for (const Bytes& piece : crypttext) append(work->segment, piece);
  }
  work->data_length = got;
  work->segment.resize(request, 0);  // the zero fill of the last segment
  // Every byte of the check blocks is written by the coding: no fill.
  const std::uint64_t check_size = work->piece * (num_shares_ - required_shares_);
  if (check_size > 0 && work->check.capacity() < check_size) {
    buffers.give(std::move(work->check));
    work->check = buffers.take(check_size);
  } else {
    work->check.resize(check_size);
  }
  work->block_hash.assign(num_shares_, Bytes());
  co_return work;
}

Deferred<void> Encoder::dispatch_segment(std::shared_ptr<Work> work, Deferred<void> coded,
                                         Deferred<void> previous) {
  // Never fails: a failure ends the upload through fail_segments.
  std::weak_ptr<bool> alive = alive_;
  return previous.then([this, alive, work, coded = std::move(coded)]() mutable {
    return failure_of(std::move(coded)).then([this, alive, work](std::exception_ptr failure) {
      if (alive.expired() || failure_) return;
      if (failure) {
        fail_segments(failure);
        return;
      }
      dispatch_now(work);
    });
  });
}

void Encoder::dispatch_now(const std::shared_ptr<Work>& work) {
  const std::uint64_t segnum = work->segnum;
  segment_hashes_.push_back(std::move(work->segment_hash));
  for (unsigned shnum = 0; shnum < num_shares_; ++shnum) {
    block_hashes_[shnum].push_back(std::move(work->block_hash[shnum]));
  }
  times_["cumulative_encoding"] += now() - work->started;
  for (const auto& [shnum, writer] : landlords_) {
    if (shnum >= num_shares_) {
      fail_segments(std::make_exception_ptr(
          util::AssertionError(repr() + ": shareholder for share " + std::to_string(shnum) +
                               " of " + std::to_string(num_shares_))));
      return;
    }
  }
  char text[64];
  std::snprintf(text, sizeof text, "Sending segment %llu of %llu",
                static_cast<unsigned long long>(segnum + 1),
                static_cast<unsigned long long>(num_segments_));
  set_status(text);
  set_encode_and_push_progress(segnum, 0.0);
  work->sending_started = now();
  util::BufferPool& buffers = util::upload_buffers();
  auto held = std::make_shared<Held>();
  held->segment = buffers.share(std::move(work->segment));
  held->check = buffers.share(std::move(work->check));
  held->mailbox = util::EventLoop::current().mailbox();
  held->returned = [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    --held_;
    wake();
  };
  work->held = std::move(held);
  work->segment = Bytes();
  work->check = Bytes();
  // Counted before any put starts: a put that settles at once must not see
  // the segment done while others are still to be handed theirs.
  work->puts_pending = landlords_.size() + 1;
  for (const auto& [shnum, writer] : landlords_) {
    auto tail = put_tails_.try_emplace(shnum, succeed()).first;
    tail->second = put_in_order(std::move(tail->second), shnum, work);
  }
  block_put(work);
}

Deferred<void> Encoder::put_in_order(Deferred<void> previous, ShareNumber shnum,
                                     std::shared_ptr<Work> work) {
  // Never fails: a lost shareholder goes to the loss handler, and an
  // unhappy upload ends through fail_segments.
  std::weak_ptr<bool> alive = alive_;
  return previous.then([this, alive, shnum, work]() -> Deferred<void> {
    if (alive.expired()) return succeed();
    auto it = landlords_.find(shnum);
    if (failure_ || it == landlords_.end()) {
      block_put(work);
      return succeed();
    }
    Deferred<void> put = [&]() {
      try {
        return it->second->put_block(work->segnum, work->sent_block(shnum), work->held);
      } catch (...) {
        return fail<void>(std::current_exception());
      }
    }();
    return failure_of(std::move(put)).then([this, alive, shnum, work](std::exception_ptr lost) {
      if (alive.expired()) return;
      // Once the upload has failed every shareholder was aborted already.
      if (lost && !failure_) {
        try {
          remove_shareholder(shnum, "segnum=" + std::to_string(work->segnum), lost);
        } catch (...) {
          fail_segments(std::current_exception());
        }
      }
      block_put(work);
    });
  });
}

void Encoder::block_put(const std::shared_ptr<Work>& work) {
  if (--work->puts_pending > 0) return;
  const std::uint64_t segnum = work->segnum;
  times_["cumulative_sending"] += now() - work->sending_started;
  if (!failure_) {
    const std::uint64_t sent = segment_size_ * (segnum + 1);
    const std::uint64_t total = segment_size_ * num_segments_;
    log("%(encoder)s uploaded %(sent)s / %(total)s bytes (%(percent)d%%) of your file.",
        {{"encoder", repr()},
         {"sent", sent},
         {"total", total},
         {"percent", 100 * (segnum + 1) / num_segments_}});
  }
  --in_flight_;
  // Every writer has queued its block (sent, or held with its batch): the
  // buffers serve a later segment once the last write holding them is sent.
  work->held.reset();
  if (spare_.size() < SEGMENTS_IN_FLIGHT) spare_.push_back(work);
  wake();
}

namespace {
std::vector<Bytes> all_nodes(const std::vector<Bytes>& leaves) {
  HashTree tree(leaves);
  std::vector<Bytes> nodes;
  nodes.reserve(tree.size());
  for (std::uint64_t i = 0; i < tree.size(); ++i) nodes.push_back(tree[i]);
  return nodes;
}

// The share hash tree over the block trees' roots: its root, and each
// share's chain.
struct ShareHashes {
  Bytes root;
  std::vector<std::vector<std::pair<std::uint32_t, Bytes>>> chains;  // by share number
};

ShareHashes share_hashes(const std::vector<Bytes>& roots) {
  HashTree tree(roots);
  ShareHashes out{tree[0], {}};
  for (std::uint64_t shnum = 0; shnum < roots.size(); ++shnum) {
    std::vector<std::pair<std::uint32_t, Bytes>> chain;
    for (std::uint64_t index : tree.needed_hashes(shnum, true)) {
      chain.emplace_back(static_cast<std::uint32_t>(index), tree[index]);
    }
    out.chains.push_back(std::move(chain));
  }
  return out;
}
}  // namespace

Deferred<void> Encoder::finish_hashes_and_close() {
  set_status("Finishing hashes");
  set_encode_and_push_progress(std::nullopt, 0.0);
  uri_extension_data_["crypttext_hash"] = codec_->file_hasher.digest();
  for (auto& work : spare_) util::upload_buffers().give(std::move(work->check));
  spare_.clear();
  put_tails_.clear();

  // The trees on the pool: the ciphertext hash tree and every share's block
  // hash tree at once, then the share hash tree over the block trees' roots.
  std::vector<Deferred<std::vector<Bytes>>> building;
  building.push_back(util::defer_to_thread(all_nodes, segment_hashes_));
  for (const std::vector<Bytes>& hashes : block_hashes_) {
    building.push_back(util::defer_to_thread(all_nodes, hashes));
  }
  std::vector<std::vector<Bytes>> trees = co_await util::gatherResults(std::move(building));
  const std::vector<Bytes> crypttext_nodes = std::move(trees.front());
  trees.erase(trees.begin());
  std::vector<Bytes> roots;
  for (const auto& nodes : trees) roots.push_back(nodes.front());
  const ShareHashes shares = co_await util::defer_to_thread(share_hashes, std::move(roots));
  const Bytes& crypttext_root = crypttext_nodes.front();
  if (ciphertext_check_) {
    co_await ciphertext_check_(std::get<Bytes>(uri_extension_data_.at("crypttext_hash")),
                               crypttext_root);
  }
  uploadable_->close();

  set_status("Sending Crypttext Hash Tree");
  set_encode_and_push_progress(std::nullopt, 0.3);
  uri_extension_data_["crypttext_root_hash"] = crypttext_root;
  co_await on_every_shareholder("put_crypttext_hashes",
                                [&](ShareNumber, IStorageBucketWriter& writer) {
                                  return writer.put_crypttext_hashes(crypttext_nodes);
                                });

  set_status("Sending Subshare Hash Trees");
  set_encode_and_push_progress(std::nullopt, 0.4);
  co_await on_every_shareholder("put_block_hashes",
                                [&](ShareNumber shnum, IStorageBucketWriter& writer) {
                                  return writer.put_block_hashes(trees[shnum]);
                                });

  set_status("Sending Share Hash Trees");
  set_encode_and_push_progress(std::nullopt, 0.6);
  uri_extension_data_["share_root_hash"] = shares.root;
  co_await on_every_shareholder("put_share_hashes",
                                [&](ShareNumber shnum, IStorageBucketWriter& writer) {
                                  return writer.put_share_hashes(shares.chains[shnum]);
                                });

  set_status("Sending URI Extensions");
  set_encode_and_push_progress(std::nullopt, 0.8);
  const Bytes packed = pack_extension(uri_extension_data_);
  util::LogFields fields;
  for (const auto& [key, value] : uri_extension_data_) {
    if (const auto* bytes = std::get_if<Bytes>(&value)) {
      fields.emplace_back(
          key, key.ends_with("hash") ? util::LogValue(util::b2a(*bytes)) : util::LogValue(*bytes));
    } else {
      fields.emplace_back(key, std::get<std::uint64_t>(value));
    }
  }
  log("uri_extension_data is %(uri_extension_data)s",
      {{"uri_extension_data", util::LogValue::map(std::move(fields))}}, util::LogLevel::NOISY);
  uri_extension_hash_ = util::uri_extension_hash(packed);
  co_await on_every_shareholder(
      "put_uri_extension",
      [&](ShareNumber, IStorageBucketWriter& writer) { return writer.put_uri_extension(packed); });

  set_status("Closing Shareholders");
  set_encode_and_push_progress(std::nullopt, 0.9);
  co_await on_every_shareholder(
      "close", [](ShareNumber, IStorageBucketWriter& writer) { return writer.close(); });
}

}  // namespace merva::immutable
