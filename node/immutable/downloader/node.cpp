/*
 * Serves reads and segment requests by running one fetcher per wanted segment, decoding its blocks
 * on a worker thread and checking the result against the ciphertext hash tree. get_segment()
 * queues a request and start_new_segment() gives it a fetcher; process_blocks() starts the
 * decoding, and blocks_decoded() answers the waiting requests and starts the next fetch.
 * `segment_requests_` and `active_fetchers_` carry this state, and a fetcher keeps its slot until
 * its segment is decoded, fails or is cancelled. Sizes are guesses until validate_and_store_UEB()
 * succeeds, which has to happen before any block is decoded.
 */
#include "node/immutable/downloader/node.hpp"

#include <chrono>

#include "node/core/codec.hpp"
#include "node/core/stats.hpp"
#include "node/core/uri_extension.hpp"
#include "node/immutable/downloader/finder.hpp"
#include "node/immutable/downloader/share.hpp"
#include "node/util/buffer_pool.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/mathutil.hpp"

namespace merva::immutable::downloader {

namespace {

using util::div_ceil;
using util::next_multiple;

// The result refers into `d`, which must outlive it. A missing key and a value of another type are
// both layout errors.
const Bytes& ueb_bytes(const UEBData& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end() || !std::holds_alternative<Bytes>(it->second)) {
    throw LayoutInvalid("URI extension block lacks " + key);
  }
  return std::get<Bytes>(it->second);
}

}  // namespace

// `segment_size` must be non-zero and a multiple of `k`. For 1000 bytes, k=3 and segments of 300:
// the tail holds 100 bytes, padded to 102, there are 4 segments, blocks are 100 bytes and tail
// blocks 34. For 900 bytes the remainder is 0, so the tail is a full segment of 300.
SizeTable calculate_sizes(std::uint64_t file_size, unsigned k, std::uint64_t segment_size) {
  SizeTable t;
  t.tail_segment_size = file_size % segment_size;
  if (t.tail_segment_size == 0) t.tail_segment_size = segment_size;
  t.padded_tail = next_multiple(t.tail_segment_size, k);
  t.num_segments = div_ceil(file_size, segment_size);
  t.block_size = segment_size / k;
  t.tail_block_size = t.padded_tail / k;
  return t;
}

// Built in two steps because the finder needs a shared pointer to the node, which does not exist
// inside the constructor. The node owns the finder and the finder refers back weakly, so they form
// no cycle; the terminator gets a weak pointer as well.
std::shared_ptr<DownloadNode> DownloadNode::create(
    std::shared_ptr<const CHKFileVerifierURI> verifycap,
    std::shared_ptr<IStorageBroker> storage_broker,
    std::shared_ptr<client::SecretHolder> /*secret_holder*/,
    std::shared_ptr<ITerminator> terminator, std::shared_ptr<client::History> history,
    std::shared_ptr<DownloadStatus> download_status) {
  if (!verifycap) throw std::invalid_argument("DownloadNode needs a CHK verify cap");
  std::shared_ptr<DownloadNode> node(new DownloadNode(std::move(verifycap),
                                                      std::move(storage_broker), std::move(history),
                                                      std::move(download_status)));
  node->finder_ = std::make_shared<ShareFinder>(node->storage_broker_, node->verifycap_, node,
                                                node->ds_, node->logparent_);
  if (terminator) terminator->register_stoppable(std::weak_ptr<IStoppable>(node));
  return node;
}

// The guess takes the default maximum segment size, or the file size if smaller, rounded up to a
// multiple of k: a 1000-byte file below that maximum, with k=3, gives 1002 and one segment. The
// ciphertext tree gets its first shape from this guess and is replaced once the real size is
// known. Later members use values of earlier ones, so their declaration order matters.
DownloadNode::DownloadNode(std::shared_ptr<const CHKFileVerifierURI> verifycap,
                           std::shared_ptr<IStorageBroker> storage_broker,
                           std::shared_ptr<client::History> history,
                           std::shared_ptr<DownloadStatus> download_status)
    : verifycap_(std::move(verifycap)),
      storage_broker_(std::move(storage_broker)),
      history_(std::move(history)),
      ds_(std::move(download_status)),
      si_prefix_(downloader::si_prefix(verifycap_->storage_index())),
      k_(verifycap_->needed_shares()),
      n_(verifycap_->total_shares()),
      share_hash_tree_(n_),
      guessed_segment_size_(
          next_multiple(std::min(verifycap_->size(), DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE), k_)),
      guessed_num_segments_(
          downloader::calculate_sizes(verifycap_->size(), k_, guessed_segment_size_).num_segments),
      ciphertext_hash_tree_(guessed_num_segments_),
      ciphertext_hash_tree_leaves_(guessed_num_segments_) {
  if (!ds_) ds_ = std::make_shared<DownloadStatus>(verifycap_->storage_index(), verifycap_->size());
  logparent_ = util::msg("DownloadNode(%(si)s) for a file of %(size)d bytes",
                         {{"si", si_prefix_}, {"size", verifycap_->size()}},
                         {.level = util::LogLevel::NOISY});
  // The matrix depends only on k and n, so it is computed once. It is const and shared because
  // decoding jobs on other threads read it, possibly after the node is gone.
  Bytes matrix(crs::matrix_size(k_, n_));
  crs::generator_matrix(k_, n_, matrix);
  decode_matrix_ = std::make_shared<const Bytes>(std::move(matrix));
}

DownloadNode::~DownloadNode() = default;

SizeTable DownloadNode::calculate_sizes(std::uint64_t segment_size) const {
  return downloader::calculate_sizes(verifycap_->size(), k_, segment_size);
}

std::optional<std::uint64_t> DownloadNode::real_segment_size() const {
  if (have_UEB_) return segment_size_;
  return std::nullopt;
}

std::pair<std::uint64_t, bool> DownloadNode::get_num_segments() const {
  if (have_UEB_) return {num_segments_, true};
  return {guessed_num_segments_, false};
}

// --- Reads and segment requests -------------------------------------------

Deferred<std::shared_ptr<IConsumer>> DownloadNode::read(std::shared_ptr<IConsumer> consumer,
                                                        std::uint64_t offset,
                                                        std::optional<std::uint64_t> size,
                                                        PieceTransform transform) {
  std::uint64_t file_size = verifycap_->size();
  std::uint64_t wanted = size.value_or(file_size);
  // The offset is tested first so that the subtraction cannot wrap. In a file of 100 bytes, a read
  // of 50 at offset 90 becomes 10, and one at offset 100 or beyond becomes 0.
  wanted = offset >= file_size ? 0 : std::min(wanted, file_size - offset);
  auto read_ev = std::make_shared<ReadEvent>(ds_->add_read_event(offset, wanted, now()));
  if (auto* c = dynamic_cast<IDownloadStatusHandlingConsumer*>(consumer.get())) {
    c->set_download_status_read_event(read_ev);
    c->set_download_status(ds_);
  }
  if (history_) {
    // Counted when the read starts, with the clamped length, whatever its outcome.
    if (const auto& stats = history_->stats_provider()) {
      stats->count("downloader.files_downloaded", 1);
      stats->count("downloader.bytes_downloaded", static_cast<std::int64_t>(wanted));
    }
  }
  // An empty read finishes here, without a Segmentation or a segment request.
  if (wanted == 0) {
    read_ev->finished(now());
    return succeed(std::move(consumer));
  }
  auto segmentation = std::make_shared<Segmentation>(shared_from_this(), offset, wanted, consumer,
                                                     read_ev, logparent_, std::move(transform));
  // Both outcomes close the read event; the failure is rethrown so that the caller still receives
  // it.
  return segmentation->start().then(
      [read_ev](std::shared_ptr<IConsumer> c) {
        read_ev->finished(now());
        return c;
      },
      [read_ev](std::exception_ptr failure) -> std::shared_ptr<IConsumer> {
        read_ev->finished(now());
        std::rethrow_exception(failure);
      });
}

std::pair<Deferred<Segment>, std::shared_ptr<Cancel>> DownloadNode::get_segment(
    std::uint64_t segnum, std::optional<util::MessageId> logparent) {
  auto ev = std::make_shared<SegmentEvent>(ds_->add_segment_request(segnum, now()));
  Deferred<Segment> d;
  std::weak_ptr<DownloadNode> weak = shared_from_this();
  // The handler holds the node weakly: a caller that keeps its Cancel does not keep the node
  // alive.
  auto cancel = std::make_shared<Cancel>([weak](Cancel& c) {
    if (auto self = weak.lock()) self->cancel_request(c);
  });
  // Queued before the call below, which looks for work in this list. A second request for a
  // segment already being fetched just waits here and is answered together with the first.
  segment_requests_.push_back(SegmentRequest{segnum, d, cancel, ev, logparent});
  start_new_segment();
  return {d, cancel};
}

// The real size comes from the URI extension block, so segment 0 is requested to make a share
// reader fetch it, and its data is dropped. The observers fire on a later turn than the block is
// stored, hence the wait on them instead of reading the field.
Deferred<std::uint64_t> DownloadNode::get_segsize() {
  if (have_UEB_) return succeed(segment_size_);
  auto [d, cancel] = get_segment(0);
  std::weak_ptr<DownloadNode> weak = shared_from_this();
  return d.then([weak](Segment) -> Deferred<std::uint64_t> {
    auto self = weak.lock();
    if (!self) return fail<std::uint64_t>(std::logic_error("download node went away"));
    return self->segsize_observers_.when_fired();
  });
}

// Called whenever a request is added or a slot becomes free. The loop may hold references into
// `segment_requests_` because a fetcher does its work on later turns and so cannot change the list
// from inside add_shares().
void DownloadNode::start_new_segment() {
  // The oldest requests first, one fetcher per segment.
  for (auto& request : segment_requests_) {
    if (active_fetchers_.size() >= MAX_FETCHERS) return;
    // A segment already being fetched takes no second slot, and the scan goes on to younger
    // requests for other segments.
    if (active_fetchers_.contains(request.segnum)) continue;
    std::weak_ptr<IFetcherNode> weak = std::static_pointer_cast<IFetcherNode>(shared_from_this());
    auto fetcher = std::make_shared<SegmentFetcher>(weak, request.segnum, k_, request.logparent);
    active_fetchers_.emplace(request.segnum, fetcher);
    // Marks just the request that starts the fetch; those that join it are marked in
    // blocks_decoded().
    request.ev->activate(now());
    std::vector<std::shared_ptr<IShare>> live;
    for (const auto& s : shares_) {
      // Dead readers stay in `shares_`, so they are filtered out for each new fetcher.
      if (s->is_alive()) live.push_back(s);
    }
    fetcher->add_shares(live);
  }
}

// A request already answered or failed has left the list, so cancelling it finds nothing. One
// still waiting for a slot is simply removed.
void DownloadNode::cancel_request(Cancel& cancel) {
  std::optional<std::uint64_t> segnum;
  for (auto it = segment_requests_.begin(); it != segment_requests_.end(); ++it) {
    if (it->cancel.get() == &cancel) {
      segnum = it->segnum;
      segment_requests_.erase(it);
      break;
    }
  }
  if (!segnum) return;
  auto fetcher = active_fetchers_.find(*segnum);
  if (fetcher == active_fetchers_.end()) return;
  // The fetch goes on while another request wants the same segment.
  for (const auto& r : segment_requests_) {
    if (r.segnum == *segnum) return;
  }
  // If its blocks are already decoding, the job runs on, but blocks_decoded() no longer finds this
  // fetcher in the table and leaves any successor there alone.
  fetcher->second->stop();
  active_fetchers_.erase(fetcher);
  start_new_segment();
}

void DownloadNode::deliver(SegmentRequest& request, std::optional<Segment> segment,
                           std::exception_ptr failure) {
  // The caller erases the request right after this call, so the closure takes its own copies.
  // Running on a later turn keeps the receiver's code from changing the request list while the
  // caller walks it. Without a failure, `segment` must hold a value.
  util::eventually(
      [cancel = request.cancel, d = request.d, segment = std::move(segment), failure]() mutable {
        // Tested at delivery time, so a cancel made after the call to deliver() still suppresses
        // the result. Deactivating comes before the callback, which may itself try to cancel.
        if (!cancel->active()) return;
        cancel->deactivate();
        if (failure) {
          d.errback(failure);
        } else {
          d.callback(std::move(*segment));
        }
      });
}

void DownloadNode::stop() {
  for (const auto& [segnum, fetcher] : active_fetchers_) fetcher->stop();
  if (finder_) finder_->stop();
}

// --- Shares ------------------------------------------------------------------

void DownloadNode::got_shares(const std::vector<std::shared_ptr<Share>>& shares) {
  // Kept even when no fetch is running, because start_new_segment() supplies new fetchers from
  // this list.
  shares_.insert(shares_.end(), shares.begin(), shares.end());
  // A copy: a fetcher may end (and leave the table) while it takes them.
  auto fetchers = active_fetchers_;
  for (const auto& [segnum, fetcher] : fetchers) {
    if (fetcher->running()) {
      fetcher->add_shares(std::vector<std::shared_ptr<IShare>>(shares.begin(), shares.end()));
    }
  }
}

void DownloadNode::no_more_shares() {
  // The news goes to the current fetchers and is not stored. One started later asks through
  // want_more_shares(), and the finder then announces it again.
  auto fetchers = active_fetchers_;
  for (const auto& [segnum, fetcher] : fetchers) {
    if (fetcher->running()) fetcher->no_more_shares();
  }
}

void DownloadNode::want_more_shares() { finder_->hungry(); }

// Adds up the readers of all segments and share numbers on this server, matched by object
// identity. The load is computed on each call, so there is no counter to keep in step.
std::size_t DownloadNode::blocks_asked_of(const IServer& server) const {
  std::size_t asked = 0;
  for (const auto& share : shares_) {
    if (share->get_server().get() == &server) asked += share->blocks_requested();
  }
  return asked;
}

void DownloadNode::server_failed(const IServer& server, std::exception_ptr failure) {
  // A copy: abandoning reports to fetchers, which may start other readers.
  const auto shares = shares_;
  // Compared by id, so readers that reach the same server through another IServer object are
  // abandoned too.
  const Bytes serverid = server.get_serverid();
  for (const auto& share : shares) {
    const auto& on = share->get_server();
    if (share->is_alive() && on && on->get_serverid() == serverid) {
      share->server_failed(failure);
    }
  }
}

void DownloadNode::fetch_failed(SegmentFetcher& fetcher, std::exception_ptr failure) {
  // Only an active fetcher reports; one stopped and replaced is ignored.
  std::uint64_t segnum = fetcher.segnum();
  auto active = active_fetchers_.find(segnum);
  if (active == active_fetchers_.end() || active->second.get() != &fetcher) return;
  // The table may hold the last owner of the fetcher, so nothing below this line touches it.
  // Removing it first also frees the slot that start_new_segment() fills at the end.
  active_fetchers_.erase(active);
  // All requests for the segment fail together, since they shared the one fetch.
  for (auto it = segment_requests_.begin(); it != segment_requests_.end();) {
    if (it->segnum == segnum) {
      it->ev->error(now());
      deliver(*it, std::nullopt, failure);
      it = segment_requests_.erase(it);
    } else {
      ++it;
    }
  }
  start_new_segment();
}

// --- Decoding ----------------------------------------------------------------

void DownloadNode::process_blocks(std::uint64_t segnum, Blocks blocks) {
  double start = now();
  std::shared_ptr<SegmentFetcher> fetcher;
  // The fetcher stays in the table while decoding runs, so no second fetch of this segment starts.
  // Holding it here lets blocks_decoded() tell whether it is still the current one.
  if (auto it = active_fetchers_.find(segnum); it != active_fetchers_.end()) fetcher = it->second;
  // A throw before the job is started takes the same path as a failed decode, so the waiting
  // requests still get an answer.
  try {
    if (!have_UEB_) throw std::logic_error("process_blocks before the URI extension block");
    // The tail has its own sizes. With 1000 bytes, k=3 and segments of 300, segment 3 has blocks
    // of 34 bytes, decodes to 102 and is cut to 100.
    bool last = segnum + 1 == num_segments_;
    std::uint64_t block_len = last ? tail_block_size_ : block_size_;
    std::uint64_t decoded_len = last ? padded_tail_ : segment_size_;
    std::uint64_t cut = last ? tail_segment_size_ : segment_size_;
    // The blocks come sorted by share number: the first k include every
    // primary share there is, whose blocks decode by copying.
    std::vector<unsigned> ids;
    std::vector<SharedView> chosen;
    for (auto& [shnum, block] : blocks) {
      if (ids.size() == k_) break;
      // The decoder reads `block_len` bytes from each input, so a shorter block would be read past
      // its end.
      if (block.size() != block_len) {
        throw std::logic_error("block of share " + std::to_string(shnum) + " has " +
                               std::to_string(block.size()) + " bytes, not " +
                               std::to_string(block_len));
      }
      ids.push_back(shnum);
      chosen.push_back(block);
    }
    unsigned k = k_;
    unsigned n = n_;
    // The job runs off the loop thread, so it captures values and never `this`; the views in
    // `chosen` go with it. It counts on the fetcher having handed over at least k blocks.
    auto job = [k, n, matrix = decode_matrix_, ids = std::move(ids), chosen = std::move(chosen),
                block_len, decoded_len, cut]() {
      auto t0 = std::chrono::steady_clock::now();
      Decoded out;
      // Every byte of the k outputs is written: a reused buffer needs no fill.
      out.segment = util::download_buffers().take(decoded_len);
      std::vector<const std::uint8_t*> inputs;
      std::vector<std::uint8_t*> outputs;
      for (unsigned i = 0; i < k; ++i) {
        inputs.push_back(chosen[i].data());
        // The k outputs lie end to end in one buffer, so the segment needs no joining afterwards:
        // 3 blocks of 34 bytes start at 0, 34 and 68 and fill the 102 exactly.
        outputs.push_back(out.segment.data() + std::uint64_t{i} * block_len);
      }
      Bytes workspace(crs::decode_workspace_size(k));
      crs::decode(k, n, *matrix, ids, inputs, block_len, outputs, workspace);
      auto t1 = std::chrono::steady_clock::now();
      // The padding goes before hashing, because the hash covers the segment's real bytes. `t1`
      // was taken earlier, so `decode_time` leaves the hashing out.
      out.segment.resize(cut);
      out.hash = util::crypttext_segment_hash(out.segment);
      out.decode_time = std::chrono::duration<double>(t1 - t0).count();
      return out;
    };
    // Weak, so a decode in progress does not keep the node alive; if the node goes, the result is
    // dropped.
    std::weak_ptr<DownloadNode> weak = shared_from_this();
    // Both handlers catch everything, so the chain's own result carries nothing.
    static_cast<void>(util::defer_to_thread(std::move(job))
                          .then(
                              [weak, fetcher, segnum, start](Decoded decoded) {
                                if (auto self = weak.lock()) {
                                  self->blocks_decoded(fetcher, segnum, start, nullptr, &decoded);
                                }
                              },
                              [weak, fetcher, segnum, start](std::exception_ptr failure) {
                                if (auto self = weak.lock()) {
                                  self->blocks_decoded(fetcher, segnum, start, failure, nullptr);
                                }
                              }));
  } catch (...) {
    blocks_decoded(fetcher, segnum, start, std::current_exception(), nullptr);
  }
}

// Takes either a failure or a `decoded` result, the other being null. A failed hash check is
// turned into `failure`, so the code after it has just two outcomes to handle.
void DownloadNode::blocks_decoded(const std::shared_ptr<SegmentFetcher>& fetcher,
                                  std::uint64_t segnum, double start, std::exception_ptr failure,
                                  Decoded* decoded) {
  try {
    std::optional<Segment> segment;
    if (!failure) {
      ds_->add_misc_event("decode", start, now());
      double t0 = now();
      try {
        // Enters the hash as leaf `segnum`, which the tree checks against the hashes it already
        // holds. A mismatch and a gap in the chain are reported as the same error, since in both
        // cases the data is unproven.
        ciphertext_hash_tree_.set_hashes({}, {{segnum, decoded->hash}});
      } catch (const BadHashError&) {
        failure = std::make_exception_ptr(BadCiphertextHashError(
            "hash failure in ciphertext_hash_tree: segnum=" + std::to_string(segnum) +
            ", SI=" + bytes_literal(si_prefix_)));
      } catch (const NotEnoughHashesError&) {
        failure = std::make_exception_ptr(BadCiphertextHashError(
            "hash failure in ciphertext_hash_tree: segnum=" + std::to_string(segnum) +
            ", SI=" + bytes_literal(si_prefix_)));
      }
      if (!failure) {
        ds_->add_misc_event("CThash", t0, now());
        // Segments other than the last are full, so the offset is a plain product: segment 3 of
        // size 300 starts at 900. The buffer becomes shared here because several requests may
        // receive it.
        segment = Segment{segnum * segment_size_,
                          util::download_buffers().share(std::move(decoded->segment)),
                          decoded->decode_time};
      }
    }
    // A fetcher cancelled while its blocks were decoding has been replaced:
    // the new one stays active.
    auto active = active_fetchers_.find(segnum);
    bool current = active != active_fetchers_.end() && active->second == fetcher;
    if (current) active_fetchers_.erase(active);
    for (auto it = segment_requests_.begin(); it != segment_requests_.end();) {
      if (it->segnum != segnum) {
        ++it;
        continue;
      }
      if (segment) {
        // Requests that joined a running fetch have not been activated yet.
        it->ev->activate(now());
        it->ev->deliver(now(), segment->offset, segment->data->size(), segment->decode_time);
      } else {
        it->ev->error(now());
      }
      deliver(*it, segment, failure);
      it = segment_requests_.erase(it);
    }
    ds_->add_misc_event("process_block", start, now());
    // If this fetcher had been replaced or cancelled, its slot was already handed on, so there is
    // none to fill.
    if (current) start_new_segment();
  } catch (...) {
    util::err(std::current_exception(), "unhandled error during process_blocks", {},
              {.parent = logparent_});
  }
}

// --- The URI extension block and the hash trees ---------------------------

void DownloadNode::validate_and_store_UEB(BytesView ueb) {
  // The hash comes from the verify cap, so the block is proven to be the file's own before any
  // field of it is parsed.
  if (!equal(util::uri_extension_hash(ueb), verifycap_->uri_extension_hash()))
    throw BadHashError("");
  UEBData d;
  try {
    d = unpack_extension(ueb);
  } catch (const std::invalid_argument& e) {
    throw LayoutInvalid(e.what());
  }
  auto it = d.find("segment_size");
  if (it == d.end() || !std::holds_alternative<std::uint64_t>(it->second)) {
    throw LayoutInvalid("URI extension block lacks segment_size");
  }
  std::uint64_t segsize = std::get<std::uint64_t>(it->second);
  // Zero would make calculate_sizes() divide by zero, and another remainder would make
  // `segment_size / k` inexact: with k=3, 300 passes and 301 is refused.
  if (segsize == 0 || segsize % k_ != 0) {
    throw LayoutInvalid("segment_size " + std::to_string(segsize) +
                        " is not a multiple of k=" + std::to_string(k_));
  }
  const Bytes& crypttext_root = ueb_bytes(d, "crypttext_root_hash");
  const Bytes& share_root = ueb_bytes(d, "share_root_hash");
  if (crypttext_root.size() != HASH_SIZE || share_root.size() != HASH_SIZE) {
    throw LayoutInvalid("URI extension block root hashes must be 32 bytes");
  }
  SizeTable t = calculate_sizes(segsize);
  // The new tree is built on the side, and the parsing and hash steps that can throw come before
  // the assignments below. A refused block therefore leaves the guessed sizes and the old
  // ciphertext tree in place.
  IncompleteHashTree ciphertext_tree(t.num_segments);
  ciphertext_tree.set_hashes({{0, crypttext_root}});
  share_hash_tree_.set_hashes({{0, share_root}});

  segment_size_ = segsize;
  tail_segment_size_ = t.tail_segment_size;
  padded_tail_ = t.padded_tail;
  num_segments_ = t.num_segments;
  block_size_ = t.block_size;
  tail_block_size_ = t.tail_block_size;
  ciphertext_hash_tree_ = std::move(ciphertext_tree);
  ciphertext_hash_tree_leaves_ = t.num_segments;
  // From here the getters return real values instead of guesses, so the sizes and the tree have to
  // be set before it.
  have_UEB_ = true;
  // Waiters for the size hear of it on a later turn, never inside the share
  // reader's step.
  std::weak_ptr<DownloadNode> weak = shared_from_this();
  util::eventually([weak, segsize] {
    if (auto self = weak.lock()) self->segsize_observers_.fire_if_not_fired(segsize);
  });
  // Has to follow `have_UEB_ = true`: the finder asks get_num_segments() and throws if the count
  // is still a guess.
  finder_->update_num_segments();
}

void DownloadNode::process_share_hashes(const std::map<std::uint64_t, Bytes>& hashes) {
  // The whole batch is checked before any of it is stored, so one number out of range leaves the
  // tree unchanged.
  for (const auto& [hashnum, _] : hashes) {
    if (hashnum >= share_hash_tree_.size()) {
      throw BadHashError("hashnum " + std::to_string(hashnum) + " doesn't fit in hashtree(" +
                         std::to_string(share_hash_tree_.size()) + ")");
    }
  }
  share_hash_tree_.set_hashes(hashes);
}

std::set<std::uint64_t> DownloadNode::get_desired_ciphertext_hashes(std::uint64_t segnum) const {
  // While the leaf count is a guess, a caller may name a segment beyond it. With 4 leaves, segment
  // 5 yields an empty set instead of an index outside the tree.
  if (segnum < ciphertext_hash_tree_leaves_)
    return ciphertext_hash_tree_.needed_hashes(segnum, true);
  return {};
}

// Makes no range check, unlike get_desired_ciphertext_hashes(): `segnum` has to be a leaf of the
// current tree.
std::set<std::uint64_t> DownloadNode::get_needed_ciphertext_hashes(std::uint64_t segnum) const {
  return ciphertext_hash_tree_.needed_hashes(segnum, true);
}

void DownloadNode::process_ciphertext_hashes(const std::map<std::uint64_t, Bytes>& hashes) {
  // Until then the tree has a guessed shape and no root to check against, and storing the block
  // would replace it along with any hashes put in.
  if (!have_UEB_) throw std::logic_error("ciphertext hashes before the URI extension block");
  ciphertext_hash_tree_.set_hashes(hashes);
}

}  // namespace merva::immutable::downloader
