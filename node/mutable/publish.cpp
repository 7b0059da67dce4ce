// Publish. See publish.hpp.
#include "node/mutable/publish.hpp"

#include <algorithm>
#include <tuple>

#include "node/core/hashtree.hpp"
#include "node/crypto/aes.hpp"
#include "node/mutable/mdmf_writer.hpp"
#include "node/util/base32.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/mathutil.hpp"

namespace merva::mutable_ {

namespace {

constexpr std::string_view PUBLISH_FACILITY = "merva.mutable.publish";

// The counter has no lock, so it relies on records being made on the loop thread alone. The first
// record gets 0, and the numbering starts again with each process.
std::uint64_t next_publish_status_counter() {
  static std::uint64_t counter = 0;
  return counter++;
}

// A writer's put only queues; it fails at once (LayoutInvalid) or not at all.
void queued(Deferred<void> d) {
  // Turning a failed deferred into an exception lets it leave through the calling coroutine and
  // end the whole publish. Without this check a put that was refused would go unnoticed and the
  // share would be sent with a piece missing.
  if (d.failed()) std::rethrow_exception(d.failure());
}

// What one segment becomes: its salt, and per share number its block and
// the block's leaf hash.
struct EncodedSegment {
  // Drawn anew for each segment. It enters the segment's data key and its leaf hashes, and it is
  // handed to put_block with the block, since a reader needs it to derive the same key.
  Bytes salt;
  std::vector<Bytes> blocks;  // by share number
  std::vector<Bytes> leaves;
  double encrypt_seconds = 0;
  double encode_seconds = 0;
};

// Encrypts, encodes and hashes one segment (on the CPU pool).
EncodedSegment encode_segment(Bytes plaintext, Bytes readkey, bool mdmf, CRSEncoder encoder,
                              unsigned k) {
  // Everything arrives by value because this runs on a pool thread while the loop thread goes on:
  // no member of Publish is touched here, and the encoder is a copy of its own.
  EncodedSegment out;
  double t0 = thread_now();
  out.salt = util::random_key();
  const Bytes key = util::ssk_readkey_data_hash(out.salt, readkey);
  auto encryptor = crypto::aes::create_encryptor(key);
  Bytes crypttext = crypto::aes::encrypt_data(encryptor, plaintext);
  double t1 = thread_now();
  out.encrypt_seconds = t1 - t0;
  const std::uint64_t block_size = encoder.get_block_size();
  // The pieces start as zeros, so whatever the ciphertext does not fill is padding. With k = 3, a
  // block size of 4 and 10 bytes of ciphertext, the pieces take bytes 0-4, 4-8 and 8-10, the last
  // followed by two zero bytes.
  std::vector<Bytes> pieces(k, Bytes(block_size, 0));
  for (unsigned i = 0; i < k; ++i) {
    // Both ends are clamped to the ciphertext's size, so a piece that starts past the end copies
    // an empty range. With 1 byte, k = 3 and a block size of 1, pieces 1 and 2 both get the range
    // 1-1 and stay zero.
    const std::uint64_t from = std::min<std::uint64_t>(i * block_size, crypttext.size());
    const std::uint64_t to = std::min<std::uint64_t>(from + block_size, crypttext.size());
    std::copy(crypttext.begin() + from, crypttext.begin() + to, pieces[i].begin());
  }
  EncodedBlocks encoded = encoder.encode_blocks(std::move(pieces), std::nullopt);
  out.blocks.resize(encoded.blocks.size());
  for (std::size_t i = 0; i < encoded.blocks.size(); ++i) {
    // Blocks are stored by the share number the encoder reports, not by their position in its
    // answer, because push_segment looks up blocks and leaves by share number. An id outside the
    // range throws through at().
    out.blocks.at(encoded.share_ids[i]) = std::move(encoded.blocks[i]);
  }
  // The clock is read before the leaves are hashed, so hashing counts as neither encryption nor
  // encoding time.
  double t2 = thread_now();
  out.encode_seconds = t2 - t1;
  for (const Bytes& block : out.blocks)
    out.leaves.push_back(block_leaf_hash(!mdmf, block, out.salt));
  return out;
}

}  // namespace

// --- PublishStatus ------------------------------------------------------------------

PublishStatus::PublishStatus() : OperationStatus(next_publish_status_counter()) {}

// --- Publish ------------------------------------------------------------------------

Publish::Publish(std::shared_ptr<MutableFileNode> filenode,
                 std::shared_ptr<IStorageBroker> storage_broker,
                 std::shared_ptr<ServerMap> servermap)
    : node_(std::move(filenode)),
      broker_(std::move(storage_broker)),
      servermap_(std::move(servermap)),
      storage_index_(node_->storage_index()),
      status_(std::make_shared<PublishStatus>()) {
  status_->set_storage_index(storage_index_);
  status_->set_helper(false);
  status_->set_progress(0.0);
  status_->set_active(true);
  // The id of this first message is kept as the parent of those that log() writes later, which
  // groups the messages of one publish together.
  log_parent_ = util::msg("Publish(%(si)s): starting",
                          {{"si", to_text(util::b2a(storage_index_)).substr(0, 5)}},
                          {.facility = PUBLISH_FACILITY});
}

util::MessageId Publish::log(std::string_view text, util::LogFields fields, util::LogLevel level,
                             util::Umid umid) {
  return util::msg(
      text, std::move(fields),
      {.level = level, .facility = PUBLISH_FACILITY, .parent = log_parent_, .umid = umid});
}

// Both set-up paths call this before any writer exists. push_everything_else dereferences the
// public key, the private key and the encrypted private key without a test of its own, so a caller
// that skipped this check would read empty values there.
void Publish::require_keys() const {
  if (!node_->get_writekey()) throw std::logic_error("a publish needs the file's write key");
  if (!node_->get_pubkey() || !node_->get_privkey() || !node_->get_encprivkey()) {
    throw std::logic_error("update_servermap must be called before publish");
  }
}

namespace {
// A map whose last update left no mode is refused along with the modes not listed here.
bool map_mode_allows_publish(const ServerMap& map) {
  const auto mode = map.get_last_update().first;
  return mode && (*mode == MODE_WRITE || *mode == MODE_CHECK || *mode == MODE_REPAIR);
}
}  // namespace

// Set-up failures are caught, held and rethrown below, since C++ does not allow co_await inside a
// catch handler. push() delays its own outcome by a turn, so its result is passed straight on.
Deferred<PublishResult> Publish::publish(std::shared_ptr<IMutableUploadable> newdata) {
  // The coroutine holds a reference to its own object, so the publish outlives a caller that drops
  // it while a wait is pending.
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    co_await set_up_publish(std::move(newdata));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await util::fire_eventually();  // failures, too, come on a later turn
    std::rethrow_exception(failure);
  }
  co_return co_await push();
}

// Rewrites the whole file. The order matters: the sizes must be set before a writer is made, since
// each writer is built with them, and goal_ and bad_share_checkstrings_ must be filled before
// make_writer picks the test for each share.
Deferred<void> Publish::set_up_publish(std::shared_ptr<IMutableUploadable> newdata) {
  data_ = std::move(newdata);
  datalen_ = co_await data_->get_size();
  status_->set_size(datalen_);
  status_->set_status("Started");
  started_ = servermap_now();
  require_keys();
  if (servermap_) {
    if (!map_mode_allows_publish(*servermap_)) {
      throw std::logic_error(
          "a publish needs a map updated in MODE_WRITE, MODE_CHECK or MODE_REPAIR");
    }
    // One past the highest number the map has seen, so the new version outranks each version in
    // the map. If the highest is 7, this publish writes 8.
    new_seqnum_ = servermap_->highest_seqnum() + 1;
  } else {
    // With no map the file is taken as new: no known shares enter the goal, so update_goal places
    // all N share numbers, and no share gets a checkstring to test for.
    servermap_ = std::make_shared<ServerMap>();
    new_seqnum_ = 1;
  }
  mdmf_ = node_->get_version() == MDMF_VERSION;
  readkey_ = node_->get_readkey();
  k_ = node_->get_required_shares();
  N_ = node_->get_total_shares();
  status_->set_servermap(servermap_);
  status_->set_encoding(k_, N_);
  full_serverlist_ = broker_->get_servers_for_psi(storage_index_);
  setup_encoding_parameters(0, datalen_);

  // Known shares are overwritten where they lie, whatever version they hold. Numbers from N_ up
  // are left out because the encoder yields blocks for 0 to N_ - 1 only.
  for (const auto& share : servermap_->get_known_shares()) {
    if (share.shnum < N_) goal_.insert({share.server, share.shnum});
  }
  for (const auto& [key, checkstring] : servermap_->get_bad_shares()) {
    if (key.second >= N_) continue;
    goal_.insert(key);
    // The checkstring seen on the damaged share is kept, so its replacement can be conditional on
    // that share being unchanged.
    bad_share_checkstrings_[key] = checkstring;
  }
  update_goal();
  for (const auto& [server, shnum] : goal_) make_writer(server, shnum, mdmf_);
  // The writers can all have failed to be made, in which case there is nothing to ask. The first
  // check_can_go_on in push() then ends the publish.
  if (!writers_.empty()) checkstring_ = writers_.begin()->second.front().proxy->get_checkstring();
  status_->timings.setup = servermap_now() - started_;
  for (std::uint32_t shnum = 0; shnum < N_; ++shnum) {
    // One slot per segment, which push_segment fills by index. An empty file gets empty rows.
    blockhashes_[shnum].assign(num_segments_, Bytes{});
  }
}

// Differs from publish() only in its set-up: afterwards push() runs the same steps over the
// narrower range of segments that set_up_update chose.
Deferred<PublishResult> Publish::update(std::shared_ptr<IMutableUploadable> data,
                                        std::uint64_t offset,
                                        std::map<std::uint32_t, std::vector<Bytes>> blockhashes,
                                        VersionInfo version) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    co_await set_up_update(std::move(data), offset, std::move(blockhashes), std::move(version));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await util::fire_eventually();
    std::rethrow_exception(failure);
  }
  co_return co_await push();
}

// Prepares to rewrite some segments in place and to keep the rest. Each condition that would make
// the kept blocks or hashes unusable raises UpdateNotInPlaceError, and this happens before push()
// sends a write.
Deferred<void> Publish::set_up_update(std::shared_ptr<IMutableUploadable> data,
                                      std::uint64_t offset,
                                      std::map<std::uint32_t, std::vector<Bytes>> blockhashes,
                                      VersionInfo version) {
  data_ = std::move(data);
  // Measured from the start of the file to the end of the new data, not as the length of the
  // change. For a version of 300 bytes changed up to byte 250 this is 250, and datalen_ stays 300;
  // new data ending at 350 makes datalen_ 350.
  const std::uint64_t uploadable_size = co_await data_->get_size();
  // The version's own length: a size the node remembers may be stale.
  datalen_ = std::max(version.datalen, uploadable_size);
  status_->set_size(datalen_);
  status_->set_status("Started");
  started_ = servermap_now();
  require_keys();
  if (!servermap_ || !map_mode_allows_publish(*servermap_)) {
    throw std::logic_error(
        "an update needs a map updated in MODE_WRITE, MODE_CHECK or MODE_REPAIR");
  }
  new_seqnum_ = servermap_->highest_seqnum() + 1;
  mdmf_ = true;
  readkey_ = node_->get_readkey();
  // The kept blocks were encoded with the version's k and N.
  k_ = version.k;
  N_ = version.N;
  status_->set_servermap(servermap_);
  status_->set_encoding(k_, N_);
  full_serverlist_ = broker_->get_servers_for_psi(storage_index_);
  if (version.is_sdmf()) throw UpdateNotInPlaceError("an SDMF version is rewritten whole");
  // k_, N_, mdmf_ and datalen_ must be set by now, because the segment sizes and encoders are
  // derived from them.
  setup_encoding_parameters(offset, uploadable_size);
  // Segments outside the changed range stay on the servers as they are, so the new version must
  // cut the file at the same places as the old one.
  if (segment_size_ != version.segsize) {
    throw UpdateNotInPlaceError("the version's segment size " + std::to_string(version.segsize) +
                                " is not " + std::to_string(segment_size_));
  }
  // Only shares of this version are rewritten: a share of another version
  // would keep its old contents under the new sequence number's rivals.
  for (const auto& share : servermap_->get_known_shares()) {
    if (share.verinfo != version) {
      throw UpdateNotInPlaceError("the map holds shares of another version");
    }
    if (share.shnum < N_) goal_.insert({share.server, share.shnum});
  }
  const std::uint64_t old_segments = util::div_ceil(version.datalen, version.segsize);
  // The hash tree is padded to a power of two. Five old segments give 8 leaves and a tree of 2 * 8
  // - 1 = 15 nodes, and an array of another length is refused below.
  const std::uint64_t old_leaves = roundup_pow2(std::max<std::uint64_t>(old_segments, 1));
  for (std::uint32_t shnum = 0; shnum < N_; ++shnum) {
    auto it = blockhashes.find(shnum);
    if (it == blockhashes.end() || it->second.size() != 2 * old_leaves - 1) {
      throw UpdateNotInPlaceError("no validated block hashes for share " + std::to_string(shnum));
    }
    // Leaves are the last nodes of the array, so for 15 nodes the row takes the final 8. Growth
    // from 5 to 9 segments appends one empty slot, and push_segment then overwrites the slots of
    // the segments it encodes.
    std::vector<Bytes> row(it->second.end() - static_cast<std::ptrdiff_t>(old_leaves),
                           it->second.end());
    if (old_segments == 0) row.clear();  // an empty file has no leaf to keep
    while (row.size() < num_segments_) row.emplace_back();
    blockhashes_[shnum] = std::move(row);
  }
  for (const auto& [server, shnum] : goal_) make_writer(server, shnum, true);
  // In place means on the existing shares. A share placed afresh would lack the blocks of the
  // segments that are not encoded again, so a missing number cannot be filled as update_goal does
  // for a full publish.
  for (std::uint32_t shnum = 0; shnum < N_; ++shnum) {
    if (!writers_.contains(shnum)) {
      throw UpdateNotInPlaceError("no server holds share " + std::to_string(shnum));
    }
  }
  checkstring_ = writers_.begin()->second.front().proxy->get_checkstring();
  status_->timings.setup = servermap_now() - started_;
}

// An SDMF file is one segment, its length rounded up to a multiple of k: 10 bytes with k = 3 give
// a segment size of 12, one segment and a tail of 10. MDMF rounds a fixed size instead. An empty
// SDMF file gets segment size 0, no segments and no encoder, hence the tests against zero before
// each division.
void Publish::setup_encoding_parameters(std::uint64_t offset, std::uint64_t uploadable_size) {
  const std::uint64_t raw = mdmf_ ? DEFAULT_MUTABLE_MAX_SEGMENT_SIZE : datalen_;
  segment_size_ = util::div_ceil(raw, k_) * k_;
  if (segment_size_ != 0) {
    num_segments_ = util::div_ceil(datalen_, segment_size_);
    start_segment_ = offset / segment_size_;
  } else {
    num_segments_ = 0;
    start_segment_ = 0;
  }
  tail_segment_size_ = (segment_size_ != 0 && datalen_ != 0) ? datalen_ % segment_size_ : 0;
  // A remainder of 0 means that the last segment is full, not that it is empty. With segment size
  // 12, 30 bytes leave a tail of 6, but 24 bytes leave 0, which becomes 12.
  if (tail_segment_size_ == 0 && segment_size_ != 0) tail_segment_size_ = segment_size_;
  if (segment_size_ != 0) {
    encoder_.emplace();
    encoder_->set_params(segment_size_, k_, N_);
    if (tail_segment_size_ == segment_size_) {
      tail_encoder_ = encoder_;
    } else {
      tail_encoder_.emplace();
      tail_encoder_->set_params(tail_segment_size_, k_, N_);
    }
  }
  // Segments start_segment_ .. end_segment_ are encoded.
  std::uint64_t end_exclusive = num_segments_;
  if (uploadable_size != datalen_ && segment_size_ != 0) {
    // An update whose new data stops short of the file's end encodes only as far as that data
    // reaches. With segment size 12, offset 14, new data up to 20 and a file of 36, segment 1
    // alone is encoded.
    end_exclusive = util::div_ceil(uploadable_size, segment_size_);
  }
  // The flag is needed beside end_segment_, because 0 there can also mean that segment 0 is the
  // last one to push.
  has_segments_to_push_ = end_exclusive > start_segment_;
  end_segment_ = has_segments_to_push_ ? end_exclusive - 1 : 0;
}

// Gives a home to each share number that goal_ does not cover yet and leaves existing placements
// alone, except those on bad servers. When every number has a home it returns early, even if no
// server could take a new share.
void Publish::update_goal() {
  std::erase_if(goal_, [&](const ShareKey& key) { return bad_servers_.contains(key.first); });
  std::set<std::uint32_t> homeless;
  for (std::uint32_t shnum = 0; shnum < N_; ++shnum) homeless.insert(shnum);
  for (const auto& [server, shnum] : goal_) homeless.erase(shnum);
  if (homeless.empty()) return;
  std::map<ServerPtr, std::size_t> on_server;
  for (const auto& [server, shnum] : goal_) ++on_server[server];
  std::vector<std::tuple<std::size_t, std::size_t, Bytes, ServerPtr>> entries;
  for (std::size_t i = 0; i < full_serverlist_.size(); ++i) {
    const ServerPtr& server = full_serverlist_[i];
    if (bad_servers_.contains(server)) {
      log("mutable:upload:bad-server", {{"server_id", to_text(util::b2a(server->get_serverid()))}});
      continue;
    }
    // The map does not know what a server it could not query holds: a new
    // share written there with the test "no share yet" would meet an old one
    // and end the publish as an uncoordinated write nobody made.
    if (servermap_->get_unreachable_servers().contains(server) &&
        !servermap_->get_reachable_servers().contains(server)) {
      // A server listed as both reachable and unreachable does not come here: one answered query
      // is enough to keep it.
      log("mutable:upload:unreachable-server",
          {{"server_id", to_text(util::b2a(server->get_serverid()))}});
      continue;
    }
    if (!server->upload_permitted()) {
      log("mutable:upload:no-gm-certs",
          {{"server_id", to_text(util::b2a(server->get_serverid()))}});
      continue;
    }
    // The entry leads with the number of shares the server already has in the goal, then its place
    // in the broker's list. Emptier servers therefore come first, and the broker's order breaks
    // ties.
    entries.emplace_back(on_server[server], i, server->get_serverid(), server);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  if (entries.empty()) throw NotEnoughServersError("Ran out of non-bad servers, first_error=None");
  std::size_t next = 0;
  for (std::uint32_t shnum : homeless) {
    // The homeless numbers go round the sorted servers in turn. With A and B holding none and C
    // holding one, numbers 0 to 3 go to A, B, C and A again; the counts are not sorted anew
    // between placements.
    goal_.insert({std::get<3>(entries[next]), shnum});
    next = (next + 1) % entries.size();
  }
  log("we are planning to push new seqnum=#%(seqnum)d", {{"seqnum", new_seqnum_}});
}

// Builds the writer for one share and sets what its write will test for. The share enters writers_
// only at the end, so a failure on the way leaves no empty entry that live_share_numbers would
// count.
void Publish::make_writer(const ServerPtr& server, std::uint32_t shnum, bool mdmf) {
  std::shared_ptr<MutableSlotWriteProxy> proxy;
  try {
    SlotSecrets secrets{node_->get_write_enabler(*server), node_->get_renewal_secret(*server),
                        node_->get_cancel_secret(*server)};
    auto storage = server->get_storage_server();
    if (mdmf) {
      auto writer =
          std::make_shared<MDMFSlotWriteProxy>(shnum, storage, storage_index_, std::move(secrets),
                                               new_seqnum_, k_, N_, segment_size_, datalen_);
      if (spool_filter_) writer->filter_spool(spool_filter_);
      proxy = std::move(writer);
    } else {
      proxy =
          std::make_shared<SDMFSlotWriteProxy>(shnum, storage, storage_index_, std::move(secrets),
                                               new_seqnum_, k_, N_, segment_size_, datalen_);
    }
  } catch (const BadServerSeedError&) {
    // That server cannot take this share; the others go on.
    last_failure_ = std::current_exception();
    log("no writer for sh%(shnum)d on [%(name)s]: %(f_value)s",
        {{"shnum", shnum}, {"name", server->get_name()}, {"f_value", failure_value(last_failure_)}},
        util::LogLevel::WEIRD);
    // The share stays in goal_ without a writer. The stored failure is reported if fewer than k
    // share numbers remain.
    return;
  }
  const ShareKey key(server, shnum);
  // The version in the map takes precedence, then the checkstring of a bad share. With neither, no
  // test is set here and the write is meant for a server without that share.
  if (auto known = servermap_->version_on_server(server, shnum)) {
    proxy->set_checkstring(known->seqnum, known->root_hash, known->salt.value_or(Bytes{}));
  } else if (auto bad = bad_share_checkstrings_.find(key); bad != bad_share_checkstrings_.end()) {
    proxy->set_checkstring(bad->second);
  }
  // One share number can have writers on several servers when the map found duplicates, and each
  // copy is rewritten.
  writers_[shnum].push_back({std::move(proxy), server});
}

// Counts distinct share numbers, not writers. This holds because an entry is erased together with
// its last writer.
std::size_t Publish::live_share_numbers() const { return writers_.size(); }

void Publish::check_can_go_on() const {
  // A surprise ends the publish even while enough shares are left, and it is reported ahead of a
  // shortage, since another writer's work matters more to the caller than lost servers.
  if (live_share_numbers() >= k_ && !surprised_) return;
  if (surprised_) throw UncoordinatedWriteError();
  std::string why = "Publish ran out of good servers";
  if (last_failure_) why += ", last failure was: " + failure_value(last_failure_);
  throw NotEnoughServersError(why, last_failure_);
}

// Runs the steps as a small state machine. Each step ends in continue, so check_can_go_on runs
// before the next one and once more after the writes, which is where a surprise found in the
// answers becomes an error.
Deferred<PublishResult> Publish::push() {
  auto self = shared_from_this();
  std::exception_ptr failure;
  PublishResult result;
  try {
    State state = PUSHING_BLOCKS_STATE;
    std::uint64_t segnum = start_segment_;
    bool salted = false;
    while (true) {
      check_can_go_on();
      if (state == PUSHING_BLOCKS_STATE) {
        // The salt normally reaches the writers with a block. An empty SDMF file has no block, so
        // it is put here, once. The cast holds because make_writer creates SDMF writers whenever
        // mdmf_ is false.
        if (!mdmf_ && num_segments_ == 0 && !salted) {
          const Bytes salt = util::random_key();
          for (auto& [shnum, writers] : writers_) {
            for (Writer& w : writers) {
              queued(static_cast<SDMFSlotWriteProxy&>(*w.proxy).put_salt(salt));
            }
          }
          salted = true;
        }
        if (!has_segments_to_push_ || segnum > end_segment_) {
          state = PUSHING_EVERYTHING_ELSE_STATE;
          continue;
        }
        co_await push_segment(segnum);
        ++segnum;
        continue;
      }
      if (state == PUSHING_EVERYTHING_ELSE_STATE) {
        co_await push_everything_else();
        state = DONE_STATE;
        continue;
      }
      break;
    }
    // Success only with at least k share numbers of the new version written.
    std::set<std::uint32_t> shares;
    ServerSet servers;
    for (const auto& [server, shnum] : placed_) {
      shares.insert(shnum);
      servers.insert(server);
    }
    if (shares.size() < k_) {
      std::string why = "Publish ran out of good servers";
      if (last_failure_) why += ", last failure was: " + failure_value(last_failure_);
      throw NotEnoughServersError(why, last_failure_);
    }
    result = {shares.size(), servers.size()};
    running_ = false;
    const double now = servermap_now();
    status_->timings.total = now - started_;
    status_->timings.push = now - push_started_;
    status_->set_active(false);
    status_->set_status("Finished");
    status_->set_progress(1.0);
    status_->set_results(result);
    node_->set_downloader_hints({{"segsize", segment_size_}, {"k", k_}});
  } catch (...) {
    failure = std::current_exception();
  }
  co_await util::fire_eventually();  // results come on a later turn
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// Segments must be pushed in ascending order, one at a time, because each read takes the next
// bytes of the new contents.
Deferred<void> Publish::push_segment(std::uint64_t segnum) {
  auto self = shared_from_this();
  // Last in the file, not last in the pushed range: an update that ends mid-file still reads a
  // full segment.
  const bool last = segnum + 1 == num_segments_;
  const std::uint64_t length = last ? tail_segment_size_ : segment_size_;
  Bytes plaintext;
  plaintext.reserve(length);
  for (const Bytes& piece : data_->read(length)) {
    plaintext.insert(plaintext.end(), piece.begin(), piece.end());
  }
  // Short data has to stop here, since encode_segment would silently fill the gap with zeros.
  if (plaintext.size() != length) {
    throw std::runtime_error("the new contents gave " + std::to_string(plaintext.size()) +
                             " bytes for segment " + std::to_string(segnum) + ", not " +
                             std::to_string(length));
  }
  status_->set_status("Encrypting");
  EncodedSegment encoded = co_await util::defer_to_thread(
      encode_segment, std::move(plaintext), readkey_, mdmf_, last ? *tail_encoder_ : *encoder_, k_);
  status_->accumulate_encrypt_time(encoded.encrypt_seconds);
  status_->accumulate_encode_time(encoded.encode_seconds);
  status_->set_status("Pushing segment");
  for (std::uint32_t shnum = 0; shnum < N_; ++shnum) {
    // The leaf is recorded even for a share number that has no writer, because the share hash tree
    // needs the block tree root of all N_ shares.
    blockhashes_[shnum].at(segnum) = encoded.leaves.at(shnum);
    auto it = writers_.find(shnum);
    if (it == writers_.end()) continue;
    for (Writer& w : it->second)
      queued(w.proxy->put_block(encoded.blocks[shnum], segnum, encoded.salt));
  }
}

// Fills in the rest of each share and then sends them. The order is forced: the share hash chain
// needs the root of every block hash tree, the signature covers the root hash, and the writers
// accept their fields only in this order.
Deferred<void> Publish::push_everything_else() {
  auto self = shared_from_this();
  status_->set_status("Pushing encrypted private key");
  const Bytes encprivkey = *node_->get_encprivkey();
  for (auto& [shnum, writers] : writers_) {
    for (Writer& w : writers) queued(w.proxy->put_encprivkey(encprivkey));
  }

  status_->set_status("Building and pushing block hash tree");
  std::vector<Bytes> share_leaves(N_);
  for (std::uint32_t shnum = 0; shnum < N_; ++shnum) {
    const HashTree tree(blockhashes_.at(shnum));
    std::vector<Bytes> nodes;
    nodes.reserve(tree.size());
    for (std::uint64_t i = 0; i < tree.size(); ++i) nodes.push_back(tree[i]);
    // Node 0 is the root of this share's block hash tree and serves as its leaf in the share hash
    // tree.
    share_leaves[shnum] = tree[0];
    if (auto it = writers_.find(shnum); it != writers_.end()) {
      for (Writer& w : it->second) queued(w.proxy->put_blockhashes(nodes));
    }
  }

  status_->set_status("Building and pushing share hash chain");
  const HashTree share_tree(share_leaves);
  for (auto& [shnum, writers] : writers_) {
    ShareHashChain chain;
    // A share carries just the nodes needed to get from its own leaf to the root, keyed by their
    // index in the tree.
    for (std::uint64_t i : share_tree.needed_hashes(shnum)) {
      chain[static_cast<std::uint32_t>(i)] = share_tree[i];
    }
    for (Writer& w : writers) queued(w.proxy->put_sharehashes(chain));
  }
  root_hash_ = share_tree[0];

  status_->set_status("Pushing root hashes and signature");
  for (auto& [shnum, writers] : writers_) {
    for (Writer& w : writers) w.proxy->put_root_hash(root_hash_);
  }
  // The writers share sequence number, root hash and encoding, so one of them can give the text to
  // sign for all. The check in push() just before this step ensures that there is one.
  const auto any = writers_.begin()->second.front().proxy;
  // Taken again now that the root hash is set. got_write_answer compares with it to recognise
  // shares that this publish wrote.
  checkstring_ = any->get_checkstring();
  status_->set_status("Signing prefix");
  const double sign_started = servermap_now();
  // Signing is slow, so it runs on the CPU pool with a copy of the key, and the loop stays free
  // meanwhile.
  const Bytes signature = co_await util::defer_to_thread(
      [](crypto::rsa::PrivateKey key, Bytes signable) {
        return crypto::rsa::sign_data(key, signable);
      },
      *node_->get_privkey(), any->get_signable());
  status_->timings.sign = servermap_now() - sign_started;
  for (auto& [shnum, writers] : writers_) {
    for (Writer& w : writers) queued(w.proxy->put_signature(signature));
  }

  status_->set_status("Pushing shares");
  push_started_ = servermap_now();
  const Bytes verification_key = crypto::rsa::der_string_from_verifying_key(*node_->get_pubkey());
  auto queue = std::make_shared<std::deque<Writer>>();
  for (auto& [shnum, writers] : writers_) {
    for (Writer& w : writers) {
      queued(w.proxy->put_verification_key(verification_key));
      // The queue holds copies, because connection_problem removes writers from writers_ while
      // other shares are still waiting to be sent.
      queue->push_back(w);
    }
  }
  // Asked for once the last field is in, since a writer learns its offsets as the fields are put.
  // It must be set before the sends, as each confirmed write records it in the map.
  versioninfo_ = any->get_verinfo();
  status_->timings.pack = servermap_now() - push_started_;
  // As many senders as shares fit the bound, each sending one share after
  // another: the writes of a small file all go out at once.
  const std::uint64_t segments = has_segments_to_push_ ? end_segment_ - start_segment_ + 1 : 0;
  const std::uint64_t share_bytes = segments * (util::div_ceil(segment_size_, k_) + SALT_SIZE);
  // With a bound of 100 bytes, shares of 40 bytes get 2 senders. Shares of 200 bytes give 0, which
  // is raised to 1 so that the work proceeds, and there are never more senders than shares. The
  // inner max avoids a division by zero when no segment is pushed.
  const std::size_t senders = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      share_bytes_in_flight_ / std::max<std::uint64_t>(share_bytes, 1), 1, queue->size()));
  std::vector<Deferred<void>> sends;
  for (std::size_t i = 0; i < senders; ++i) sends.push_back(send_shares(queue));
  for (auto& d : sends) co_await std::move(d);
  // Raised after all senders have finished, and before push() could report the unsent shares as a
  // lack of servers.
  if (unreadable_blocks_) std::rethrow_exception(unreadable_blocks_);
}

Deferred<void> Publish::send_shares(std::shared_ptr<std::deque<Writer>> queue) {
  auto self = shared_from_this();
  // Several senders drain the same queue. Nothing suspends between the test and the pop, so on the
  // one loop thread no two senders take the same share.
  while (!queue->empty() && !unreadable_blocks_) {
    Writer writer = std::move(queue->front());
    queue->pop_front();
    ++outstanding_;
    Deferred<void> sent = send_share(std::move(writer), servermap_now());
    co_await std::move(sent);
  }
}

// Sorts the outcome of one write and does not pass its failure on, so that the sender goes on to
// its next share. The writer is held by value to keep it alive during the call.
Deferred<void> Publish::send_share(Writer writer, double started) {
  auto self = shared_from_this();
  TestAndWriteResult answer;
  std::exception_ptr failure;
  try {
    // A call that runs out of time takes the same path as one that failed on the connection.
    answer = co_await util::timeout_call(util::EventLoop::current(),
                                         writer.proxy->finish_publishing(), node_->timeouts.write);
  } catch (...) {
    failure = std::current_exception();
  }
  --outstanding_;
  bool unreadable = false;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const util::SourceReadError&) {
      unreadable = true;
    } catch (...) {
    }
  }
  if (unreadable) {
    // Our own spool failed, not the server: the call was cut before its
    // data was whole there, and the other shares would fail alike. The
    // publish ends with it once the writes in flight have answered.
    log("the blocks of a share cannot be read: %(f_value)s", {{"f_value", failure_value(failure)}},
        util::LogLevel::WEIRD);
    if (!unreadable_blocks_) unreadable_blocks_ = failure;
  } else if (failure) {
    connection_problem(writer, failure);
  } else {
    got_write_answer(writer, started, answer);
  }
}

void Publish::connection_problem(const Writer& writer, std::exception_ptr failure) {
  log("found problem: %(f_value)s", {{"f_value", failure_value(failure)}}, util::LogLevel::UNUSUAL);
  last_failure_ = failure;
  auto it = writers_.find(writer.proxy->shnum);
  if (it == writers_.end()) return;
  // Matched by proxy, so other copies of the same share number on other servers stay. Erasing the
  // emptied entry lowers the count that check_can_go_on compares with k_.
  std::erase_if(it->second, [&](const Writer& w) { return w.proxy == writer.proxy; });
  if (it->second.empty()) writers_.erase(it);
}

// Looks for signs of another writer in the shares the server reported, then records the write or
// its refusal. A surprise is only noted here, so writes already under way still finish before
// push() raises it.
void Publish::got_write_answer(const Writer& writer, double started,
                               const TestAndWriteResult& answer) {
  const ServerPtr& server = writer.server;
  const std::uint32_t shnum = writer.proxy->shnum;
  status_->add_per_server_time(server, servermap_now() - started);
  std::set<std::uint32_t> ours_here;
  for (const auto& [n, writers] : writers_) {
    for (const Writer& w : writers) {
      if (w.server == server) ours_here.insert(n);
    }
  }
  for (const auto& [n, pieces] : answer.read_data) {
    // Other shares of this publish on the same server are skipped: each has its own test, and its
    // contents depend on whether its write came first.
    if (n == shnum || ours_here.contains(n)) continue;
    const Bytes found = pieces.empty() ? Bytes{} : pieces.front();
    // This can be a share whose writer was dropped after a lost answer, although the write itself
    // arrived.
    if (found == checkstring_) continue;  // already as this publish leaves it
    surprised_ = true;
    log("they had shares %(shares)s that we didn't know about", {{"shares", std::to_string(n)}},
        util::LogLevel::WEIRD, "un9CSQ");
  }
  if (!answer.written) {
    log("our testv failed, so the write did not happen", {}, util::LogLevel::WEIRD, "8sc26g");
    surprised_ = true;
    bad_servers_.insert(server);
    // This loop serves the log alone: it sets the version the map expected beside the one the
    // server reports. A checkstring that cannot be parsed is described by its first byte, or by 0
    // if it is empty.
    for (const auto& [n, pieces] : answer.read_data) {
      auto known = servermap_->version_on_server(server, n);
      if (!known) continue;
      std::string found;
      const Bytes checkstring = pieces.empty() ? Bytes{} : pieces.front();
      try {
        const unsigned format = get_version_from_checkstring(checkstring);
        const Checkstring parsed = format == SDMF_VERSION ? unpack_sdmf_checkstring(checkstring)
                                                          : unpack_mdmf_checkstring(checkstring);
        found = " but testv reported #" + std::to_string(parsed.seqnum) +
                ":R=" + to_text(util::b2a(parsed.root_hash)).substr(0, 4);
      } catch (const std::exception&) {
        found = " but I don't know how to read share format " +
                std::to_string(checkstring.empty() ? 0 : checkstring[0]);
      }
      log("somebody modified the share on us: shnum=" + std::to_string(n) +
          ": I thought they had #" + std::to_string(known->seqnum) +
          ":R=" + to_text(util::b2a(known->root_hash)).substr(0, 4) + "," + found);
    }
    return;
  }
  // The map now lists the new version for this share, so a later publish with the same map counts
  // on from it and tests for it.
  servermap_->add_new_share(server, shnum, versioninfo_, started);
  placed_.insert({server, shnum});
  status_->set_status("Sending Shares: " + std::to_string(placed_.size()) + " placed out of " +
                      std::to_string(goal_.size()) + ", " + std::to_string(outstanding_) +
                      " messages outstanding");
  if (!goal_.empty()) status_->set_progress(double(placed_.size()) / double(goal_.size()));
}

}  // namespace merva::mutable_
