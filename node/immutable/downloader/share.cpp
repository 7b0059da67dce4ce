/*
 * Reads one share from one server and turns its bytes into checked blocks. On each turn `satisfy`
 * goes as far as the bytes in `received_` allow, `desire` works out which spans are still missing,
 * and `send_requests` asks for those neither held nor pending; `got_data` files the answers and
 * schedules the next turn. Checks run in a fixed order: offsets, UEB, share hashes, block hash
 * root, block and ciphertext hashes, then the block. A bad block costs only its own request, while
 * other failures reach `guarded`, which abandons the reader. CommonShare keeps the block hash tree
 * that blocks are checked against.
 */
#include "node/immutable/downloader/share.hpp"

#include <limits>

#include "node/core/remote_interfaces.hpp"
#include "node/immutable/downloader/node.hpp"
#include "node/util/base32.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/hashutil.hpp"

namespace merva::immutable::downloader {

namespace {

constexpr std::uint64_t SHARE_HASH_ENTRY = SHARE_HASH_ENTRY_SIZE;  // node number, hash
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// The most a server may answer to one read (the read answer schema's bound).
constexpr std::uint64_t MAX_READ = std::uint64_t{1} << 27;
// Hash regions up to this size are read whole, with the first block;
// beyond it, the hashes of HASH_AHEAD segments at a time, in runs that take
// in gaps of up to HASH_RUN_GAP hashes.
constexpr std::uint64_t WHOLE_HASH_REGION = 64 * 1024;
constexpr std::uint64_t HASH_AHEAD = 32;
constexpr std::uint64_t HASH_RUN_GAP = 16;

// Big-endian, so the bytes 01 02 give 258. `width` must not exceed 8, or the high bytes are
// shifted out.
std::uint64_t get_be(const std::uint8_t* in, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | in[i];
  return v;
}

// a + b * c for offsets taken from a share; LayoutInvalid instead of wrapping.
std::uint64_t checked(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) {
  // Dividing the remaining room by c finds an overflow without causing one; c of zero must skip
  // the division.
  if (c != 0 && b > (U64_MAX - a) / c) {
    throw LayoutInvalid("share offset arithmetic overflows: " + std::to_string(a) + " + " +
                        std::to_string(b) + " * " + std::to_string(c));
  }
  return a + b * c;
}

// The largest share-hash region a share of a file of `total_shares` shares
// has: its chain of the share hash tree, one entry per level plus its leaf.
std::uint64_t max_share_hash_region(std::uint64_t total_shares) {
  // For 10 shares the depth is 4, as 16 is the first power of two that reaches 10, so the limit is
  // 5 entries of 34 bytes, 170 in all. A single share has depth 0 and one entry.
  std::uint64_t depth = 0;
  while ((std::uint64_t{1} << depth) < total_shares) ++depth;
  return (depth + 1) * SHARE_HASH_ENTRY;
}

std::string join_nums(const std::set<std::uint64_t>& nums) {
  std::string out;
  for (auto n : nums) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n);
  }
  return out;
}

}  // namespace

// --- CommonShare --------------------------------------------------------------

CommonShare::CommonShare(std::uint64_t best_numsegs, std::string si_prefix, ShareNumber shnum,
                         std::optional<util::MessageId> logparent)
    : si_prefix_(std::move(si_prefix)),
      shnum_(shnum),
      logparent_(logparent),
      num_leaves_(best_numsegs),
      tree_(best_numsegs) {}

// Until the first call the tree has a guessed number of leaves. Replacing it then loses nothing,
// because the methods that store hashes refuse to run before `authoritative_` is set. A right
// guess keeps the tree as it is.
void CommonShare::set_authoritative_num_segments(std::uint64_t numsegs) {
  if (numsegs != num_leaves_) {
    num_leaves_ = numsegs;
    tree_ = IncompleteHashTree(numsegs);
  }
  authoritative_ = true;
}

// Node numbers depend on the number of leaves, so hashes stored under a guessed count could land
// in the wrong places. A call that comes too early throws instead.
void CommonShare::require_authoritative(std::string_view op) const {
  if (!authoritative_) {
    throw std::logic_error(repr() + "." + std::string(op) +
                           " before the number of segments is known");
  }
}

bool CommonShare::need_block_hash_root() const { return !tree_[0].has_value(); }

void CommonShare::set_block_hash_root(const Bytes& roothash) {
  require_authoritative("set_block_hash_root");
  // Node 0 is the root. It comes from this share's leaf in the share hash tree, which ties the
  // block hashes to the cap.
  tree_.set_hashes({{0, roothash}});
}

// Unlike `get_needed_block_hashes`, this may be called while the count is still a guess, so a
// segment beyond the guessed tree gives an empty set instead of an error.
std::set<std::uint64_t> CommonShare::get_desired_block_hashes(std::uint64_t segnum) const {
  if (segnum < num_leaves_) return tree_.needed_hashes(segnum, true);
  return {};
}

std::set<std::uint64_t> CommonShare::get_needed_block_hashes(std::uint64_t segnum) const {
  require_authoritative("get_needed_block_hashes");
  return tree_.needed_hashes(segnum, true);
}

void CommonShare::process_block_hashes(const std::map<std::uint64_t, Bytes>& hashes) {
  require_authoritative("process_block_hashes");
  tree_.set_hashes(hashes);
}

void CommonShare::check_block_hash(std::uint64_t segnum, Bytes hash) {
  require_authoritative("check_block_hash");
  // The first argument takes nodes by tree index, the second takes leaves by segment number. A
  // mismatch throws, and `block_hashed` turns that into a CORRUPT answer.
  tree_.set_hashes({}, {{segnum, std::move(hash)}});
}

std::string CommonShare::repr() const {
  return "CommonShare(" + si_prefix_ + "-sh" + std::to_string(shnum_) + ")";
}

// --- Share --------------------------------------------------------------------

Share::Share(std::shared_ptr<IRemoteReference> rref, std::shared_ptr<IServer> server,
             std::shared_ptr<const CHKFileVerifierURI> verifycap,
             std::shared_ptr<CommonShare> commonshare, const std::shared_ptr<DownloadNode>& node,
             std::shared_ptr<DownloadStatus> download_status, ShareNumber shnum, double dyhb_rtt,
             std::optional<util::MessageId> logparent)
    : rref_(std::move(rref)),
      server_(std::move(server)),
      verifycap_(std::move(verifycap)),
      commonshare_(std::move(commonshare)),
      node_(node),
      ds_(std::move(download_status)),
      shnum_(shnum),
      dyhb_rtt_(dyhb_rtt),
      logparent_(logparent),
      loop_(util::EventLoop::current()),
      si_prefix_(to_text(util::b2a(verifycap_->storage_index())).substr(0, 8)),
      guessed_segment_size_(node->guessed_segment_size()) {
  std::uint64_t k = verifycap_->needed_shares();
  // Rounded up, because the last segment is padded to a multiple of k: 1000 bytes with k = 3 give
  // 334 per share.
  std::uint64_t share_size = (verifycap_->size() + k - 1) / k;
  std::uint64_t num_share_hashes =
      IncompleteHashTree(verifycap_->total_shares()).needed_hashes(0, true).size();
  // Where the regions of a share written with the guessed sizes would lie.
  auto guess = make_write_bucket_proxy(nullptr, nullptr, share_size, guessed_segment_size_ / k,
                                       node->guessed_num_segments(), num_share_hashes, 0);
  // These serve only to choose what to request early. Nothing is parsed through them, so a wrong
  // guess costs a wasted read and cannot yield wrong data.
  guessed_offsets_ = guess->offsets();
  guessed_fieldsize_ = guess->fieldsize();
  overrun_ = server_->tolerates_immutable_read_overrun();
}

std::string Share::repr() const {
  return "Share(sh" + std::to_string(shnum_) + "-on-" + (server_ ? server_->get_name() : "?") + ")";
}

util::MessageId Share::log(std::string_view text, util::LogFields fields, util::LogLevel level) {
  return util::msg(text, std::move(fields), {.level = level, .parent = logparent_});
}

std::shared_ptr<BlockObserver> Share::get_block(std::uint64_t segnum) {
  auto observer = std::make_shared<BlockObserver>();
  observer->set_canceler(shared_from_this(), &Share::cancel_request);
  if (!alive_) {
    // An abandoned reader answers at once, so its asker moves on.
    util::eventually([observer, failure = failure_] {
      observer->notify({{"state", std::string(DEAD)}, {"f", failure}});
    });
    return observer;
  }
  // Each segment has one queue entry; a second asker joins its observers, and the block is read
  // and hashed once for both.
  auto it = std::find_if(requested_blocks_.begin(), requested_blocks_.end(),
                         [&](const Request& r) { return r.segnum == segnum; });
  if (it != requested_blocks_.end()) {
    it->observers.insert(observer);
  } else {
    requested_blocks_.push_back(Request{segnum, {observer}, {}});
    // The timer recognises its request by this address, so the container must keep elements in
    // place while others are added or removed.
    Request* request = &requested_blocks_.back();
    std::weak_ptr<Share> weak = shared_from_this();
    // A block request left unanswered this long stops holding up its
    // fetcher; the answer is still used when it comes.
    request->overdue_timer = loop_.call_later(OVERDUE_TIMEOUT, [weak, request] {
      auto self = weak.lock();
      if (!self || !self->alive_) return;
      // The pointer is only compared with live entries, never followed, so a request that is
      // already gone simply finds no match.
      for (auto& r : self->requested_blocks_) {
        if (&r == request) {
          self->deliver(r, {{"state", std::string(OVERDUE)}});
          return;
        }
      }
    });
  }
  schedule_loop();
  return observer;
}

// Takes one asker off its request. A request with no askers left goes too, along with its timer;
// if its block is being hashed at that moment, `block_hashed` finds another front and drops the
// result.
void Share::cancel_request(BlockObserver& observer) {
  for (auto it = requested_blocks_.begin(); it != requested_blocks_.end();) {
    for (auto o = it->observers.begin(); o != it->observers.end(); ++o) {
      if (o->get() == &observer) {
        it->observers.erase(o);
        break;
      }
    }
    if (it->observers.empty()) {
      if (it->overdue_timer.active()) it->overdue_timer.cancel();
      it = requested_blocks_.erase(it);
    } else {
      ++it;
    }
  }
  // A new front request may already have its bytes in `received_`, and no further answer would
  // come to wake the loop.
  schedule_loop();
}

// Leaves the request in the queue: OVERDUE is only a notice, and the same observers can still
// receive the block later. Final states are followed by `drop_first_request`, or come from
// `abandon`.
void Share::deliver(Request& request, BlockEvent event) {
  for (const auto& observer : request.observers) observer->notify(event);
}

void Share::drop_first_request() {
  auto& first = requested_blocks_.front();
  if (first.overdue_timer.active()) first.overdue_timer.cancel();
  requested_blocks_.pop_front();
}

// Several calls within one turn lead to a single run.
void Share::schedule_loop() {
  if (loop_scheduled_ || !alive_) return;
  loop_scheduled_ = true;
  util::eventually([self = shared_from_this()] {
    // Cleared before the run, so that a call made from inside `loop` can schedule another one.
    self->loop_scheduled_ = false;
    self->loop();
  });
}

void Share::loop() {
  if (!alive_) return;
  auto node = node_.lock();
  if (!node) return;
  guarded([&] { do_loop(*node); });
}

// Whatever a step throws ends this reader; the kinds differ only in what is logged. Since
// `abandon` empties the request queue, callers must hold no reference into it afterwards.
void Share::guarded(const std::function<void()>& step) {
  try {
    step();
  } catch (const BadHashError&) {
    log("corruption detected in %(share)s", {{"share", repr()}}, util::LogLevel::UNUSUAL);
    abandon(std::current_exception());
  } catch (const NotEnoughHashesError&) {
    log("corruption detected in %(share)s", {{"share", repr()}}, util::LogLevel::UNUSUAL);
    abandon(std::current_exception());
  } catch (const LayoutInvalid&) {
    log("corruption detected in %(share)s", {{"share", repr()}}, util::LogLevel::UNUSUAL);
    abandon(std::current_exception());
  } catch (const DataUnavailable&) {
    log("need data that will never be available from %(share)s: pending=%(pending)s, "
        "received=%(received)s, unavailable=%(unavailable)s",
        {{"share", repr()},
         {"pending", pending_.dump()},
         {"received", received_.dump()},
         {"unavailable", unavailable_.dump()}},
        util::LogLevel::UNUSUAL);
    abandon(std::current_exception());
  } catch (...) {
    auto failure = std::current_exception();
    abandon(failure);
    util::err(failure, "unhandled error in share reader loop", {{"share", repr()}},
              {.parent = logparent_});
  }
}

void Share::do_loop(DownloadNode& node) {
  double t0 = now();
  // One call of `satisfy` passes through as many stages as it can. It returns true only after
  // refusing a segment number out of range, so the next request in line gets its turn.
  while (satisfy(node)) {
  }
  double t1 = now();
  ds_->add_misc_event("satisfy", t0, t1);
  auto [wanted, needed] = desire(node);
  double t2 = now();
  ds_->add_misc_event("desire", t1, t2);
  send_requests(wanted + needed);
  // Only needed bytes count here. Wanted spans may reach past the end of the share, and a short
  // answer to those is no failure.
  auto missing = needed & unavailable_;
  if (missing) throw DataUnavailable("need " + missing.dump() + " but will never get it");
  ds_->add_misc_event("checkdis", t2, now());
}

// Serves the front request only. Without a request it still works through the offsets, the UEB and
// the share hashes, so that part is done before a block is asked for.
bool Share::satisfy(DownloadNode& node) {
  if (!offsets_ && !parse_offsets()) return false;
  if (!node.have_UEB() && !take_UEB(node)) return false;
  std::optional<std::uint64_t> segnum;
  if (!requested_blocks_.empty()) segnum = requested_blocks_.front().segnum;
  // The UEB is known from here on, so this compares with the real number of segments and not with
  // the guess.
  if (segnum && *segnum >= node.num_segments()) {
    deliver(requested_blocks_.front(), {{"state", std::string(BADSEGNUM)}});
    drop_first_request();
    return true;
  }
  // This tree belongs to the node, so the hashes may already be there from another share; then
  // this share's own region is not read.
  if (!node.share_hash_tree().needed_hashes(shnum_, true).empty() && !take_share_hashes(node)) {
    return false;
  }
  if (commonshare_->need_block_hash_root()) {
    // The leaf is present: either no hash was needed, or `take_share_hashes` has refused a region
    // without it. CommonShare must have received the real number of segments by now, or this
    // throws.
    commonshare_->set_block_hash_root(*node.share_hash_tree().get_leaf(shnum_));
  }
  // One block is hashed at a time. The front request must stay untouched until its hash is back.
  if (!segnum || hashing_) return false;
  if (!commonshare_->get_needed_block_hashes(*segnum).empty() && !take_block_hashes(*segnum)) {
    return false;
  }
  if (!node.get_needed_ciphertext_hashes(*segnum).empty() &&
      !take_ciphertext_hashes(node, *segnum)) {
    return false;
  }
  return take_block(node, *segnum);
}

bool Share::parse_offsets() {
  // The version is kept once read, because `desire` needs it to locate the offset table on a
  // server that does not tolerate over-reads.
  if (!version_) {
    auto v = received_.get(0, 4);
    if (!v) return false;
    std::uint32_t version = static_cast<std::uint32_t>(get_be(v->data(), 4));
    if (version != 1 && version != 2) {
      throw LayoutInvalid("unknown version " + std::to_string(version) + " (I understand 1 and 2)");
    }
    version_ = version;
  }
  unsigned width = *version_ == 1 ? 4 : 8;
  std::uint64_t table_start = *version_ == 1 ? 12 : 20;
  // Six fields: version 1 has them in bytes 12 to 36, version 2 in bytes 20 to 68. `pop` gives the
  // whole table or nothing, so a partial answer just waits.
  auto table = received_.pop(table_start, 6 * width);
  if (!table) return false;
  const std::uint8_t* p = table->data();
  ShareOffsets o{get_be(p, width),
                 get_be(p + width, width),
                 get_be(p + 2 * width, width),
                 get_be(p + 3 * width, width),
                 get_be(p + 4 * width, width),
                 get_be(p + 5 * width, width)};
  received_.remove(0, 4);
  // The order is tested before the remainder, as the unsigned difference would wrap. Two entries,
  // 68 bytes, pass; 70 bytes do not.
  if (o.uri_extension < o.share_hashes ||
      (o.uri_extension - o.share_hashes) % SHARE_HASH_ENTRY != 0) {
    throw LayoutInvalid(
        "share hashes malformed -- should be a multiple of 34 bytes -- not " +
        std::to_string(static_cast<std::int64_t>(o.uri_extension - o.share_hashes)));
  }
  if (o.share_hashes < o.block_hashes || (o.share_hashes - o.block_hashes) % HASH_SIZE != 0) {
    throw LayoutInvalid("block hashes malformed -- should be a multiple of 32 bytes -- not " +
                        std::to_string(static_cast<std::int64_t>(o.share_hashes - o.block_hashes)));
  }
  // The regions must follow each other, and every position the reader
  // computes from them must fit: refuse what would wrap around.
  if (!(o.data <= o.plaintext_hash_tree && o.plaintext_hash_tree <= o.crypttext_hash_tree &&
        o.crypttext_hash_tree <= o.block_hashes)) {
    throw LayoutInvalid("share regions out of order: data=" + std::to_string(o.data) +
                        " plaintext_hash_tree=" + std::to_string(o.plaintext_hash_tree) +
                        " crypttext_hash_tree=" + std::to_string(o.crypttext_hash_tree) +
                        " block_hashes=" + std::to_string(o.block_hashes));
  }
  // The whole region is read at once: no more than a chain can hold.
  const std::uint64_t region_limit = max_share_hash_region(verifycap_->total_shares());
  if (o.uri_extension - o.share_hashes > region_limit) {
    throw LayoutInvalid("share hash region of " + std::to_string(o.uri_extension - o.share_hashes) +
                        " bytes is larger than a chain of " +
                        std::to_string(verifycap_->total_shares()) + " shares (at most " +
                        std::to_string(region_limit) + ")");
  }
  // Called only for its exception. It proves that the length field and the largest UEB fit behind
  // this offset, so later sums on `uri_extension` need no check.
  checked(o.uri_extension, width + MAX_URI_EXTENSION_SIZE);
  offsets_ = o;
  fieldsize_ = width;
  return true;
}

std::optional<std::uint64_t> Share::ueb_length(const ShareOffsets& o, unsigned fieldsize) {
  // Read without removing it, because both `desire` and `take_UEB` look at this field, possibly
  // over several turns.
  auto field = received_.get(o.uri_extension, fieldsize);
  if (!field) return std::nullopt;
  std::uint64_t length = get_be(field->data(), fieldsize);
  if (length >= MAX_URI_EXTENSION_SIZE) {
    signal_corruption(o.uri_extension, fieldsize, "URI extension block too large");
    throw LayoutInvalid("URI extension block of " + std::to_string(length) +
                        " bytes is ridiculously large (the limit is " +
                        std::to_string(MAX_URI_EXTENSION_SIZE) + ")");
  }
  return length;
}

bool Share::take_UEB(DownloadNode& node) {
  const ShareOffsets& o = *offsets_;
  auto length = ueb_length(o, fieldsize_);
  if (!length) return false;
  auto ueb = received_.pop(o.uri_extension + fieldsize_, *length);
  // A body of length zero is never requested and so never arrives; it goes on to validation as
  // empty bytes instead of being waited for.
  if (!ueb && *length > 0) return false;
  // The length field goes only once the body is here. Until then each turn reads it again to know
  // how much to ask for.
  received_.remove(o.uri_extension, fieldsize_);
  try {
    node.validate_and_store_UEB(ueb ? *ueb : Bytes());
  } catch (const LayoutInvalid& e) {
    // The server is told about the damaged range, then the exception goes on to `guarded`, which
    // gives up the reader.
    signal_corruption(o.uri_extension, fieldsize_ + *length, e.what());
    throw;
  } catch (const BadHashError& e) {
    signal_corruption(o.uri_extension, fieldsize_ + *length, e.what());
    throw;
  }
  return true;
}

bool Share::take_share_hashes(DownloadNode& node) {
  const ShareOffsets& o = *offsets_;
  std::uint64_t size = o.uri_extension - o.share_hashes;
  // An empty region is never requested, so it never arrives.
  auto region = size == 0 ? Bytes() : received_.get(o.share_hashes, size);
  if (!region) return false;
  std::map<std::uint64_t, Bytes> hashes;
  // Each entry is a two-byte node number and a 32-byte hash. A region of 170 bytes gives five
  // entries, at 0, 34, 68, 102 and 136. If a number occurs twice, the later hash wins.
  for (std::uint64_t i = 0; i + SHARE_HASH_ENTRY <= size; i += SHARE_HASH_ENTRY) {
    std::uint64_t num = get_be(region->data() + i, 2);
    const auto* h = region->data() + i + 2;
    hashes[num] = Bytes(h, h + HASH_SIZE);
  }
  try {
    node.process_share_hashes(hashes);
  } catch (const BadHashError& e) {
    signal_corruption(o.share_hashes, size, e.what());
    throw;
  } catch (const NotEnoughHashesError& e) {
    signal_corruption(o.share_hashes, size, e.what());
    throw;
  }
  // Hashes that check out but leave out this share's own leaf (an empty
  // region, another share's chain) cannot vouch for its blocks.
  if (!node.share_hash_tree().get_leaf(shnum_)) {
    const std::string why = "share hash chain lacks the leaf of share " + std::to_string(shnum_);
    signal_corruption(o.share_hashes, size, why);
    throw LayoutInvalid(why);
  }
  if (size > 0) received_.remove(o.share_hashes, size);
  return true;
}

// All or nothing: if one hash has not arrived, the others stay in `received_` for the next try.
// The callers remove the bytes once the tree has accepted them.
std::optional<std::map<std::uint64_t, Bytes>> Share::take_hashes(
    std::uint64_t base, const std::set<std::uint64_t>& nums) {
  std::map<std::uint64_t, Bytes> hashes;
  for (auto n : nums) {
    // Hashes are stored by node number, so node 5 starts 160 bytes after `base`.
    auto h = received_.get(checked(base, n, HASH_SIZE), HASH_SIZE);
    if (!h) return std::nullopt;
    hashes[n] = std::move(*h);
  }
  return hashes;
}

bool Share::take_block_hashes(std::uint64_t segnum) {
  const ShareOffsets& o = *offsets_;
  auto nums = commonshare_->get_needed_block_hashes(segnum);
  auto hashes = take_hashes(o.block_hashes, nums);
  if (!hashes) return false;
  try {
    commonshare_->process_block_hashes(*hashes);
  } catch (const std::exception& e) {
    // Only the two hash errors say something about the share's bytes. Anything else passes through
    // without a corruption report to the server.
    if (!dynamic_cast<const BadHashError*>(&e) && !dynamic_cast<const NotEnoughHashesError*>(&e)) {
      throw;
    }
    log("hash failure in block_hashes=(%(hashnums)s), from %(share)s",
        {{"hashnums", join_nums(nums)}, {"share", repr()}}, util::LogLevel::WEIRD);
    // `nums` must not be empty for `rbegin`; `satisfy` calls this only when hashes are needed.
    signal_corruption(o.block_hashes, checked(0, *nums.rbegin(), HASH_SIZE), e.what());
    throw;
  }
  // These sums cannot wrap, since `take_hashes` has computed the same positions with `checked`.
  for (auto n : nums) received_.remove(o.block_hashes + n * HASH_SIZE, HASH_SIZE);
  return true;
}

// Works like `take_block_hashes`, but the tree is the node's: hashes accepted here also spare the
// node's other readers from needing them.
bool Share::take_ciphertext_hashes(DownloadNode& node, std::uint64_t segnum) {
  const ShareOffsets& o = *offsets_;
  auto nums = node.get_needed_ciphertext_hashes(segnum);
  auto hashes = take_hashes(o.crypttext_hash_tree, nums);
  if (!hashes) return false;
  try {
    node.process_ciphertext_hashes(*hashes);
  } catch (const std::exception& e) {
    if (!dynamic_cast<const BadHashError*>(&e) && !dynamic_cast<const NotEnoughHashesError*>(&e)) {
      throw;
    }
    log("hash failure in ciphertext_hashes=(%(hashnums)s), from %(share)s",
        {{"hashnums", join_nums(nums)}, {"share", repr()}}, util::LogLevel::WEIRD);
    signal_corruption(o.crypttext_hash_tree, checked(0, *nums.rbegin(), HASH_SIZE), e.what());
    throw;
  }
  for (auto n : nums) received_.remove(o.crypttext_hash_tree + n * HASH_SIZE, HASH_SIZE);
  return true;
}

bool Share::take_block(DownloadNode& node, std::uint64_t segnum) {
  const ShareOffsets& o = *offsets_;
  // Each block before the last has the same size, so with blocks of 1000 bytes segment 3 starts at
  // data + 3000. The last block may be shorter and has its own length.
  std::uint64_t start = checked(o.data, segnum, node.block_size());
  std::uint64_t length =
      segnum + 1 == node.num_segments() ? node.tail_block_size() : node.block_size();
  // The block leaves `received_` here, before it is checked. `desire` therefore has to skip the
  // front request while `hashing_` is set, or the same bytes would be asked for again.
  auto popped = received_.pop_view(start, length);
  if (!popped) return false;
  // The hash is the bulk of the work: it runs on the pool, and the request
  // waits at the front until it is back. The block stays a view into the
  // answer it came in, which nobody changes while it is shared.
  SharedView block = std::move(*popped);
  hashing_ = true;
  // A weak pointer, so that a running hash does not keep a discarded reader alive.
  std::weak_ptr<Share> weak = shared_from_this();
  util::defer_to_thread([block] { return util::block_hash(block); })
      .add_callback([weak, segnum, start, block](Bytes hash) {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the loop runs again, because `satisfy` stops early while it is set.
        self->hashing_ = false;
        auto node = self->node_.lock();
        if (!self->alive_ || !node) return;
        // Both steps share one guard: if `block_hashed` throws, the reader is abandoned and
        // `do_loop` is skipped.
        self->guarded([&] {
          self->block_hashed(*node, segnum, start, block, std::move(hash));
          self->do_loop(*node);
        });
      });
  // False in either case: nothing more can be done for the front request until the hash comes
  // back.
  return false;
}

void Share::block_hashed(DownloadNode& node, std::uint64_t segnum, std::uint64_t start,
                         SharedView block, Bytes hash) {
  // A request withdrawn meanwhile takes its block with it.
  if (requested_blocks_.empty() || requested_blocks_.front().segnum != segnum) return;
  const ShareOffsets& o = *offsets_;
  auto& request = requested_blocks_.front();
  try {
    commonshare_->check_block_hash(segnum, std::move(hash));
  } catch (const std::exception& e) {
    if (!dynamic_cast<const BadHashError*>(&e) && !dynamic_cast<const NotEnoughHashesError*>(&e)) {
      throw;
    }
    log("hash failure in block %(segnum)d, from %(share)s", {{"segnum", segnum}, {"share", repr()}},
        util::LogLevel::WEIRD);
    // A bad block fails this request alone and the reader lives on for its other segments. Bad
    // tree hashes, in contrast, throw and end the reader.
    deliver(request, {{"state", std::string(CORRUPT)}});
    signal_corruption(start, block.size(), e.what());
    drop_first_request();
    return;
  }
  deliver(request, {{"state", std::string(COMPLETE)}, {"block", std::move(block)}});
  // `request` refers to the front entry and is invalid from here on.
  drop_first_request();
  // Block bytes that no later request uses go; what arrived for the later
  // requests (they were asked for together) and the hashes stay.
  util::Spans unused;
  unused.add(o.data, o.plaintext_hash_tree - std::min(o.plaintext_hash_tree, o.data));
  // With data at 36, the next region at 10036 and blocks of 1000 bytes, a later request for
  // segment 4 keeps [4036, 5036) and the rest of the block region is dropped.
  for (const Request& later : requested_blocks_) {
    // A number out of range has no bytes to keep; `satisfy` will answer it with BADSEGNUM.
    if (later.segnum >= node.num_segments()) continue;
    const std::uint64_t later_length =
        later.segnum + 1 == node.num_segments() ? node.tail_block_size() : node.block_size();
    util::Spans used;
    used.add(checked(o.data, later.segnum, node.block_size()), later_length);
    unused = unused - used;
  }
  for (auto [unused_start, unused_length] : unused) received_.remove(unused_start, unused_length);
}

// Sorts the missing bytes by how sure they are. `must` has fixed positions, `need` depends on the
// offsets, and `want` may come back short. The second set returned is the one whose absence ends
// the reader, so `need` joins it only when the offsets are real; with guessed ones it may point
// past the end of the share.
std::pair<util::Spans, util::Spans> Share::desire(DownloadNode& node) {
  util::Spans want, need, must;
  auto add = [](util::Spans& s, std::uint64_t start, std::uint64_t length) {
    if (length > 0) s.add(start, length);
  };
  const ShareOffsets& o = offsets_ ? *offsets_ : guessed_offsets_;
  unsigned fieldsize = offsets_ ? fieldsize_ : guessed_fieldsize_;
  std::uint64_t segsize = node.have_UEB() ? node.segment_size() : guessed_segment_size_;
  SizeTable r = node.calculate_sizes(segsize);
  if (!offsets_) {
    // One generous read brings the version and the offset table together. A strict server takes
    // two rounds: four bytes for the version, then exactly the table that version has.
    if (overrun_) {
      add(want, 0, 1024);
    } else {
      add(must, 0, 4);
      if (version_) add(must, *version_ == 1 ? 12 : 20, *version_ == 1 ? 24 : 48);
    }
  }
  if (offsets_ || overrun_) {
    if (!node.have_UEB()) {
      // The body's length is not known yet, so this reads on in the hope of getting field and body
      // in one exchange. Only the field itself is needed at this point.
      if (overrun_) add(want, o.uri_extension, 2048);
      add(need, o.uri_extension, fieldsize);
      if (offsets_) {
        if (auto length = ueb_length(o, fieldsize)) add(need, o.uri_extension + fieldsize, *length);
      }
    }
    if (!node.share_hash_tree().needed_hashes(shnum_, true).empty()) {
      // Guessed offsets have not been checked for order; the `min` makes the length zero where a
      // plain subtraction would wrap.
      add(need, o.share_hashes, o.uri_extension - std::min(o.uri_extension, o.share_hashes));
    }
    // Every requested block at once: the answers for later segments arrive
    // while the first is checked and decoded.
    for (const Request& request : requested_blocks_) {
      std::uint64_t segnum = request.segnum;
      for (auto n : commonshare_->get_desired_block_hashes(segnum)) {
        add(need, checked(o.block_hashes, n, HASH_SIZE), HASH_SIZE);
      }
      for (auto n : node.get_desired_ciphertext_hashes(segnum)) {
        add(need, checked(o.crypttext_hash_tree, n, HASH_SIZE), HASH_SIZE);
      }
      // The block being hashed has arrived already.
      const bool hashed_now = hashing_ && &request == &requested_blocks_.front();
      if (segnum <= r.num_segments && !hashed_now) {
        std::uint64_t length = segnum + 1 == r.num_segments ? r.tail_block_size : r.block_size;
        std::uint64_t start = checked(o.data, segnum, r.block_size);
        // Only for its exception: the end of the block has to fit as well as its start.
        checked(start, length);
        add(need, start, length);
      }
    }
  }
  // With guessed offsets too: a server that tolerates over-reads gives
  // what it has.
  if (offsets_ || overrun_) want_hashes_ahead(node, o, want);
  if (offsets_) return {want, need + must};
  return {want + need, must};
}

void Share::want_hashes_ahead(DownloadNode& node, const ShareOffsets& o, util::Spans& want) {
  // Asked one segment at a time, the few hashes each block needs cost as
  // many requests as the blocks themselves (an exchange, often a new
  // connection, each over HTTPS). So the hash regions of a file of up to a
  // few thousand segments come in one read each; for a larger one, every
  // HASH_AHEAD/2 segments the hashes of up to HASH_AHEAD more go out in a
  // few runs. What arrives waits in `received_` for its segment; what proves
  // computable (or comes from another share) meanwhile was read for nothing
  // and is held no longer than the reader: never more than the regions.
  if (requested_blocks_.empty() || hashes_ahead_ == U64_MAX) return;
  const std::uint64_t ciphertext_region = o.block_hashes - o.crypttext_hash_tree;
  const std::uint64_t block_region = o.share_hashes - o.block_hashes;
  // The two regions are measured separately, and one larger than the limit sends both down the
  // path of partial runs.
  if (ciphertext_region <= WHOLE_HASH_REGION && block_region <= WHOLE_HASH_REGION) {
    // Together with the first block's own hashes, which it covers.
    if (ciphertext_region > 0) want.add(o.crypttext_hash_tree, ciphertext_region);
    if (block_region > 0) want.add(o.block_hashes, block_region);
    // Once only: what the segments take out of `received_` must not be
    // asked again. Regions guessed wrong leave each segment to ask its own.
    hashes_ahead_ = U64_MAX;
    return;
  }
  // The runs are picked by tree node number, which means nothing before the real offsets and the
  // real number of segments are known.
  if (!offsets_ || !node.have_UEB() || !commonshare_->is_authoritative()) return;
  std::uint64_t last = 0;
  for (const Request& request : requested_blocks_) last = std::max(last, request.segnum);
  // With `hashes_ahead_` at 32, nothing is asked until the last requested segment is 16. Then the
  // segments from 32 up to 48 are covered, or up to the end of the file, and the mark moves to
  // that end.
  if (last + HASH_AHEAD / 2 < hashes_ahead_) return;
  const std::uint64_t first = std::max(hashes_ahead_, requested_blocks_.front().segnum);
  const std::uint64_t end = std::min(node.num_segments(), last + HASH_AHEAD);
  if (first >= end) return;
  std::set<std::uint64_t> block_nums, ciphertext_nums;
  for (std::uint64_t segnum = first; segnum < end; ++segnum) {
    // Neighbouring segments share inner nodes of the tree; the sets keep each number once.
    block_nums.merge(commonshare_->get_desired_block_hashes(segnum));
    ciphertext_nums.merge(node.get_desired_ciphertext_hashes(segnum));
  }
  hashes_ahead_ = end;
  // Nodes 3, 10 and 40 give two runs: 10 is 7 away from 3 and joins it, making one read of 8
  // hashes or 256 bytes, while 40 is 30 away from 10 and is read alone.
  auto add_runs = [&want](std::uint64_t base, const std::set<std::uint64_t>& nums) {
    auto it = nums.begin();
    while (it != nums.end()) {
      const std::uint64_t run_start = *it;
      std::uint64_t run_end = *it;
      while (++it != nums.end() && *it - run_end <= HASH_RUN_GAP) run_end = *it;
      want.add(checked(base, run_start, HASH_SIZE), checked(0, run_end - run_start + 1, HASH_SIZE));
    }
  };
  add_runs(o.block_hashes, block_nums);
  add_runs(o.crypttext_hash_tree, ciphertext_nums);
}

void Share::send_requests(const util::Spans& ask) {
  // A server answers at most MAX_READ bytes to one read.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> todo;
  // `desire` lists all that is missing on every turn, so what is on its way or already held is
  // taken out here to avoid reading it twice.
  for (auto [start, length] : ask - pending_ - received_.get_spans()) {
    // A span of 300 MiB becomes reads of 128, 128 and 44 MiB.
    for (std::uint64_t at = 0; at < length; at += MAX_READ) {
      todo.emplace_back(start + at, std::min(MAX_READ, length - at));
    }
  }
  // Named copies, not a structured binding: the callbacks capture them.
  for (const auto& range : todo) {
    const std::uint64_t start = range.first;
    const std::uint64_t length = range.second;
    // Marked before the call goes out, so that the next turn does not ask for the range again.
    // `got_data` takes off exactly the same range.
    pending_.add(start, length);
    auto ev = std::make_shared<BlockRequestEvent>(
        ds_->add_block_request(server_, shnum_, start, length, now()));
    auto d = util::timeout_call(loop_, rref_->call_remote("read", {Value(start), Value(length)}),
                                REQUEST_TIMEOUT);
    std::weak_ptr<Share> weak = shared_from_this();
    // The answer is taken, not looked at: its bytes are kept as they came.
    static_cast<void>(d.then(
        [weak, ev, start, length](Value answer) {
          auto self = weak.lock();
          const bool bytes = answer.is_bytes();
          Bytes data = bytes ? std::move(answer.as_bytes()) : Bytes();
          // The event is closed even when the reader is gone, so the download status does not show
          // the read as still running.
          ev->finished(data.size(), now());
          if (!self) return;
          try {
            if (!bytes) throw std::runtime_error("read answered with no bytes");
            self->got_data(start, length, std::move(data));
          } catch (...) {
            util::err(std::current_exception(), "unhandled error during send_request");
          }
        },
        [weak, ev, start, length](std::exception_ptr failure) {
          ev->error(now());
          auto self = weak.lock();
          if (!self) return;
          self->log("error requesting %(start)d+%(length)d from %(server)s for si %(si)s",
                    {{"start", start},
                     {"length", length},
                     {"server", self->server_ ? self->server_->get_name() : ""},
                     {"si", self->si_prefix_},
                     {"failure", failure_text(failure)}},
                    util::LogLevel::UNUSUAL);
          // A lost connection or failed read is the server's, not the
          // share's: every reader on it goes now, not one overdue wait each.
          self->abandon(failure);
          if (auto node = self->node_.lock(); node && self->server_) {
            node->server_failed(*self->server_, failure);
          }
        }));
  }
}

void Share::got_data(std::uint64_t start, std::uint64_t length, Bytes data) {
  if (!alive_) return;
  pending_.remove(start, length);
  // A server that answers more than was asked is cut to the asked range.
  SharedView got = SharedView::of(std::move(data));
  got = got.sub(0, std::min<std::uint64_t>(got.size(), length));
  if (!got.empty()) received_.add(start, got);
  // A short answer means the rest does not exist. Asked for 1024 bytes at 0 and given 700, [700,
  // 1024) is unavailable, and `do_loop` fails if a needed byte lies there. An empty answer marks
  // the whole range.
  if (got.size() < length) unavailable_.add(start + got.size(), length - got.size());
  schedule_loop();
}

void Share::server_failed(std::exception_ptr failure) {
  if (alive_) abandon(failure);
}

void Share::abandon(std::exception_ptr failure) {
  log("abandoning %(share)s", {{"share", repr()}}, util::LogLevel::UNUSUAL);
  // The state changes and the queue is emptied before the observers hear of it, so an asker that
  // returns at once through `get_block` gets DEAD instead of joining a lost request. Answers still
  // on their way are dropped by `got_data`.
  alive_ = false;
  failure_ = failure;
  auto requests = std::move(requested_blocks_);
  requested_blocks_.clear();
  for (auto& r : requests) {
    if (r.overdue_timer.active()) r.overdue_timer.cancel();
    deliver(r, {{"state", std::string(DEAD)}, {"f", failure}});
  }
}

// Advice to the server only: the result is not awaited, and a failed call is logged without
// touching the download. The caller decides what becomes of the reader.
void Share::signal_corruption(std::uint64_t start, std::uint64_t length, std::string_view why) {
  std::string reason = "corruption in share[" + std::to_string(start) + "-" +
                       std::to_string(start + length) + "): " + std::string(why);
  rref_->call_remote("advise_corrupt_share", {Value(to_bytes(reason))})
      .add_errback([](std::exception_ptr failure) {
        util::err(failure, "Error from remote call to advise_corrupt_share");
      });
}

}  // namespace merva::immutable::downloader
