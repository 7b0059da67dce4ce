// The encoder. See encode.hpp.
#include "node/immutable/encode.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "node/core/codec.hpp"
#include "node/core/errors.hpp"
#include "node/core/hashtree.hpp"
#include "node/core/uri.hpp"
#include "node/immutable/layout.hpp"
#include "node/util/assertutil.hpp"
#include "node/util/base32.hpp"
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

// What every segment's pool jobs share: the codec's tables, and the hasher
// of the whole ciphertext, which the segments' hash jobs update one after
// another in segment order.
struct Encoder::Codec {
  unsigned k = 0;
  unsigned n = 0;
  Bytes tables;  // the codec's expanded check rows
  util::SHA256dHasher file_hasher = util::crypttext_hasher();
};

// One segment in flight: owned here, not by a coroutine, so a pool job never
// outlives what it writes to.
struct Encoder::Work {
  std::shared_ptr<Codec> codec;
  std::uint64_t segnum = 0;
  Bytes segment;  // k pieces, zero-filled at the end
  Bytes check;    // the N - k check blocks
  std::uint64_t piece = 0;
  std::uint64_t data_length = 0;  // ciphertext bytes of the segment, before the fill
  Bytes segment_hash;
  std::vector<Bytes> block_hash;  // by share number
  std::size_t puts_pending = 0;   // shareholders that have not yet taken their block
  double started = 0;             // when its read was asked for
  double sending_started = 0;

  const std::uint8_t* block(unsigned shnum) const {
    const unsigned k = codec->k;
    return shnum < k ? segment.data() + shnum * piece : check.data() + (shnum - k) * piece;
  }
};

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
    auto hashed = std::make_shared<util::OneShotObserverList<void>>();
    hashed->fire();
    Deferred<void> dispatched = succeed();
    for (std::uint64_t segnum = 0; segnum < num_segments_; ++segnum) {
      while (in_flight_ >= SEGMENTS_IN_FLIGHT && !failure_) co_await progress();
      if (failure_) std::rethrow_exception(failure_);
      std::shared_ptr<Work> work = co_await read_segment(segnum);
      ++in_flight_;
      auto next_hashed = std::make_shared<util::OneShotObserverList<void>>();
      Deferred<void> coded = code_segment(work, hashed, next_hashed);
      hashed = std::move(next_hashed);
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
    // Back to the free list before the read takes one.
    segment_buffers::give(std::move(work->segment));
    work->segment = Bytes();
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
  if (crypttext.size() == 1) {
    work->segment = std::move(crypttext.front());
  } else {
    work->segment = segment_buffers::take(request);
    for (const Bytes& piece : crypttext) append(work->segment, piece);
  }
  work->data_length = got;
  work->segment.resize(request, 0);  // the zero fill of the last segment
  work->check.resize(work->piece * (num_shares_ - required_shares_));
  work->block_hash.assign(num_shares_, Bytes());
  co_return work;
}

Deferred<void> Encoder::code_segment(std::shared_ptr<Work> work,
                                     std::shared_ptr<util::OneShotObserverList<void>> hashed,
                                     std::shared_ptr<util::OneShotObserverList<void>> now_hashed) {
  // The CPU work of the segment, in parallel: its ciphertext hash, the
  // hashes of the k data blocks, and each check block coded and hashed. The
  // whole-file hash takes the segment once the segment before is in.
  std::vector<std::function<void()>> jobs;
  jobs.push_back([work]() {
    work->segment_hash =
        util::crypttext_segment_hash(BytesView(work->segment.data(), work->data_length));
  });
  const unsigned k = codec_->k;
  const unsigned n = codec_->n;
  for (unsigned shnum = 0; shnum < k; ++shnum) {
    jobs.push_back([work, shnum]() {
      work->block_hash[shnum] = util::block_hash(BytesView(work->block(shnum), work->piece));
    });
  }
  for (unsigned shnum = k; shnum < n; ++shnum) {
    jobs.push_back([work, shnum]() {
      const Codec& c = *work->codec;
      std::vector<const std::uint8_t*> inputs(c.k);
      for (unsigned i = 0; i < c.k; ++i) inputs[i] = work->block(i);
      std::uint8_t* output = work->check.data() + (shnum - c.k) * work->piece;
      const unsigned id = shnum;
      crs::encode(c.k, c.n, c.tables, inputs, work->piece, std::span<const unsigned>(&id, 1),
                  std::span<std::uint8_t* const>(&output, 1));
      work->block_hash[shnum] = util::block_hash(BytesView(output, work->piece));
    });
  }
  std::vector<Deferred<void>> parts;
  parts.push_back(detail::run_in_parallel(std::move(jobs)));
  // The next segment's whole-file hash waits for this one, failed or not: a
  // failure ends the upload before its digest could count.
  parts.push_back(hashed->when_fired()
                      .then([work]() {
                        return util::defer_to_thread([work]() {
                          work->codec->file_hasher.update(
                              BytesView(work->segment.data(), work->data_length));
                        });
                      })
                      .then([now_hashed]() { now_hashed->fire(); },
                            [now_hashed](std::exception_ptr failure) {
                              now_hashed->fire();
                              std::rethrow_exception(failure);
                            }));
  return util::gatherResults(std::move(parts));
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
        return it->second->put_block(work->segnum, BytesView(work->block(shnum), work->piece));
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
  // Every writer has copied its block: the buffers serve a later segment.
  if (spare_.size() < SEGMENTS_IN_FLIGHT) spare_.push_back(work);
  wake();
}

namespace {
// The three kinds of tree, built on the pool once every segment is hashed.
struct Trees {
  std::vector<Bytes> crypttext_nodes;
  std::vector<std::vector<Bytes>> block_nodes;  // by share number
  std::vector<std::vector<std::pair<std::uint32_t, Bytes>>> share_chains;
  Bytes crypttext_root;
  Bytes share_root;
};

std::vector<Bytes> all_nodes(const HashTree& tree) {
  std::vector<Bytes> nodes;
  nodes.reserve(tree.size());
  for (std::uint64_t i = 0; i < tree.size(); ++i) nodes.push_back(tree[i]);
  return nodes;
}

Trees build_trees(std::vector<Bytes> segment_hashes, std::vector<std::vector<Bytes>> block_hashes) {
  Trees trees;
  HashTree crypttext_tree(segment_hashes);
  trees.crypttext_nodes = all_nodes(crypttext_tree);
  trees.crypttext_root = crypttext_tree[0];
  std::vector<Bytes> roots;
  for (const auto& hashes : block_hashes) {
    HashTree tree(hashes);
    roots.push_back(tree[0]);
    trees.block_nodes.push_back(all_nodes(tree));
  }
  HashTree share_tree(roots);
  trees.share_root = share_tree[0];
  for (std::uint64_t shnum = 0; shnum < roots.size(); ++shnum) {
    std::vector<std::pair<std::uint32_t, Bytes>> chain;
    for (std::uint64_t index : share_tree.needed_hashes(shnum, true)) {
      chain.emplace_back(static_cast<std::uint32_t>(index), share_tree[index]);
    }
    trees.share_chains.push_back(std::move(chain));
  }
  return trees;
}
}  // namespace

Deferred<void> Encoder::finish_hashes_and_close() {
  set_status("Finishing hashes");
  set_encode_and_push_progress(std::nullopt, 0.0);
  uri_extension_data_["crypttext_hash"] = codec_->file_hasher.digest();
  for (auto& work : spare_) segment_buffers::give(std::move(work->segment));
  spare_.clear();
  put_tails_.clear();

  Trees trees = co_await util::defer_to_thread(build_trees, segment_hashes_, block_hashes_);
  if (ciphertext_check_) {
    co_await ciphertext_check_(std::get<Bytes>(uri_extension_data_.at("crypttext_hash")),
                               trees.crypttext_root);
  }
  uploadable_->close();

  set_status("Sending Crypttext Hash Tree");
  set_encode_and_push_progress(std::nullopt, 0.3);
  uri_extension_data_["crypttext_root_hash"] = trees.crypttext_root;
  co_await on_every_shareholder("put_crypttext_hashes",
                                [&](ShareNumber, IStorageBucketWriter& writer) {
                                  return writer.put_crypttext_hashes(trees.crypttext_nodes);
                                });

  set_status("Sending Subshare Hash Trees");
  set_encode_and_push_progress(std::nullopt, 0.4);
  co_await on_every_shareholder("put_block_hashes",
                                [&](ShareNumber shnum, IStorageBucketWriter& writer) {
                                  return writer.put_block_hashes(trees.block_nodes[shnum]);
                                });

  set_status("Sending Share Hash Trees");
  set_encode_and_push_progress(std::nullopt, 0.6);
  uri_extension_data_["share_root_hash"] = trees.share_root;
  co_await on_every_shareholder("put_share_hashes",
                                [&](ShareNumber shnum, IStorageBucketWriter& writer) {
                                  return writer.put_share_hashes(trees.share_chains[shnum]);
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
