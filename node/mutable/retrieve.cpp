// Retrieve. See retrieve.hpp.
#include "node/mutable/retrieve.hpp"

#include <algorithm>

#include "node/core/errors.hpp"
#include "node/crypto/aes.hpp"
#include "node/rpc/remote.hpp"
#include "node/rpc/schema.hpp"
#include "node/storage/http_client.hpp"
#include "node/util/base32.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/mathutil.hpp"

namespace merva::mutable_ {

namespace {

// Reads one version of a mutable file segment by segment and hands the plaintext to a consumer, or
// checks its shares without decoding them. download() sets the geometry and the readers, then
// run() loops: activate_readers() tops up the active shares, and process_segment() fetches one
// block from each, decodes, decrypts and writes. A share that fails is taken out by mark_bad(),
// and the same segment is tried again on the next pass with a replacement. The hash trees, the
// active list and the current segment are shared between these coroutines without locks, so they
// must stay on the loop thread; only pure computation goes to the pool.
constexpr std::string_view RETRIEVE_FACILITY = "merva.mutable.retrieve";

// Numbers the status objects from 0 in order of creation. The counter has no lock, so it relies on
// being called from the loop thread alone.
std::uint64_t next_retrieve_status_counter() {
  static std::uint64_t counter = 0;
  return counter++;
}

// A failure of one share, which another share can make up for: a lost
// connection, a failure the server reported, a time-out, a bad share. Other
// failures are local faults that end the retrieve.
bool is_share_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const BadShareError&) {
    return true;
  } catch (const rpc::DeadReferenceError&) {
    return true;
  } catch (const rpc::RemoteException&) {
    return true;
  } catch (const rpc::Violation&) {
    return true;
  } catch (const storage::ClientException&) {
    return true;
  } catch (const util::TimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Narrower than is_share_failure(): true only when the share itself was bad, not when its server
// was lost or slow. mark_bad() uses it to decide whether the server is told of corruption.
bool is_bad_share(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const BadShareError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The first k blocks decoded and joined, cut to `keep` bytes.
Bytes decode_segment(CRSDecoder decoder, std::vector<Bytes> blocks, std::vector<unsigned> ids,
                     std::uint64_t keep) {
  std::vector<Bytes> pieces = decoder.decode_blocks(std::move(blocks), ids);
  Bytes segment;
  for (const Bytes& piece : pieces) segment.insert(segment.end(), piece.begin(), piece.end());
  // The decoder returns whole blocks, so the padding added before encoding comes back too. With k
  // = 3, a tail of 10 bytes was padded to 12 and returns as three pieces of 4, of which the last 2
  // bytes are dropped here.
  if (segment.size() > keep) segment.resize(keep);
  return segment;
}

// The key is derived from the segment's salt as well as the read key, and each call makes its own
// decryptor. No cipher state passes from one segment to the next, which is what lets a read start
// in the middle of a file.
Bytes decrypt_segment(Bytes crypttext, Bytes salt, Bytes readkey) {
  const Bytes key = util::ssk_readkey_data_hash(salt, readkey);
  auto decryptor = crypto::aes::create_decryptor(key);
  return crypto::aes::decrypt_data(decryptor, crypttext);
}

}  // namespace

// --- RetrieveStatus -----------------------------------------------------------------

RetrieveStatus::RetrieveStatus() : OperationStatus(next_retrieve_status_counter()) {}

// --- Retrieve -----------------------------------------------------------------------

Retrieve::Retrieve(std::shared_ptr<MutableFileNode> filenode,
                   std::shared_ptr<IStorageBroker> storage_broker,
                   std::shared_ptr<ServerMap> servermap, VersionInfo verinfo, bool fetch_privkey,
                   bool verify)
    : node_(std::move(filenode)),
      broker_(std::move(storage_broker)),
      servermap_(std::move(servermap)),
      verinfo_(std::move(verinfo)),
      verify_(verify),
      privkey_wanted_(verify || (fetch_privkey && !node_->get_privkey())),
      storage_index_(node_->storage_index()),
      status_(std::make_shared<RetrieveStatus>()) {
  status_->set_storage_index(storage_index_);
  status_->set_helper(false);
  status_->set_progress(0.0);
  status_->set_active(true);
  status_->set_size(verinfo_.datalen);
  status_->set_encoding(verinfo_.k, verinfo_.N);
  log_parent_ = util::msg("Retrieve(%(si)r): starting",
                          {{"si", to_text(util::b2a(storage_index_)).substr(0, 5)}},
                          {.facility = RETRIEVE_FACILITY});
}

util::MessageId Retrieve::log(std::string_view text, util::LogFields fields, util::LogLevel level,
                              util::Umid umid) {
  return util::msg(
      text, std::move(fields),
      {.level = level, .facility = RETRIEVE_FACILITY, .parent = log_parent_, .umid = umid});
}

// Writes `size` bytes from `offset` to the consumer, or everything up to the end when `size` is
// not given. Only a verify may pass a null consumer. The range is checked before the consumer is
// registered, so a bad range leaves the consumer untouched.
Deferred<std::shared_ptr<IConsumer>> Retrieve::download(std::shared_ptr<IConsumer> consumer,
                                                        std::uint64_t offset,
                                                        std::optional<std::uint64_t> size) {
  auto self = shared_from_this();
  if (!verify_ && !consumer) throw std::invalid_argument("a read needs a consumer");
  const std::uint64_t datalen = verinfo_.datalen;
  if (offset > datalen) throw std::out_of_range("read offset past the end of the file");
  const std::uint64_t length = size.value_or(datalen - offset);
  // Compared by subtraction because offset + length could wrap. With 100 bytes of data, offset 90
  // and a length of 2^64 - 1, the sum would wrap to 89 and pass, while 100 - 90 = 10 rejects it.
  // The test of `offset` above must come first, or this subtraction would itself wrap.
  if (length > datalen - offset) throw std::out_of_range("read range past the end of the file");
  consumer_ = consumer;
  // From here the consumer may call pauseProducing(), resumeProducing() and stopProducing() on
  // this object, also from inside write().
  if (consumer_) consumer_->registerProducer(self, true);
  started_ = fetch_started_ = servermap_now();
  offset_ = offset;
  read_length_ = length;
  if (length > 0) {
    setup_encoding_parameters(offset, length);
    setup_readers();  // too few shares: fails here, before any pass
    co_await run();
  } else {
    end_status("Finished");
    status_->set_progress(1.0);
    // A read of no bytes needs no shares and contacts no server, but still gives the loop a turn
    // before it completes, as a read with data does.
    co_await util::fire_eventually();
  }
  if (consumer_) consumer_->unregisterProducer();
  consumer_.reset();  // the consumer holds us, not the other way round, once done
  co_return consumer;
}

Deferred<std::vector<BadShare>> Retrieve::verify() {
  auto self = shared_from_this();
  if (!verify_) throw std::logic_error("verify() of a retrieve made for reading");
  // Runs the same loop as a read over the whole file, with no consumer. Bad shares do not make it
  // fail; they gather in bad_shares_, while a local fault still leaves as an exception.
  co_await download(nullptr, 0, verinfo_.datalen);
  co_return bad_shares_;
}

// Works out the segments and decoders for a range. Take 100 bytes of data, segments of 30 and k =
// 3: there are 4 segments, the last holding 10 bytes, which are padded to 12 so that they split
// into 3 equal blocks. setup_readers() sizes its hash trees by num_segments_, so this has to run
// before it.
void Retrieve::setup_encoding_parameters(std::uint64_t offset, std::uint64_t size) {
  const unsigned k = verinfo_.k;
  segment_size_ = verinfo_.segsize;
  num_segments_ = (verinfo_.datalen != 0 && segment_size_ != 0)
                      ? util::div_ceil(verinfo_.datalen, segment_size_)
                      : 0;
  if (segment_size_ == 0) throw LayoutInvalid("a version with data has a segment size of 0");
  tail_data_size_ = verinfo_.datalen % segment_size_;
  // A remainder of 0 means that the last segment is full, not empty.
  if (tail_data_size_ == 0) tail_data_size_ = segment_size_;
  const std::uint64_t tail_segment_size = util::div_ceil(tail_data_size_, k) * k;
  decoder_.emplace();
  decoder_->set_params(segment_size_, k, verinfo_.N);
  // The tail needs its own decoder when its padded size differs, since the block size follows from
  // the segment size. Otherwise it shares the settings of the main one, so tail_decoder_ is set
  // either way.
  if (tail_segment_size != segment_size_) {
    tail_decoder_.emplace();
    tail_decoder_->set_params(tail_segment_size, k, verinfo_.N);
  } else {
    tail_decoder_ = decoder_;
  }
  start_segment_ = offset / segment_size_;
  // The last segment is the one holding the last byte asked for: offset 25 and size 40 with
  // segments of 30 end at byte 64, in segment 2. A size of 0 is handled apart because offset +
  // size - 1 would wrap at offset 0.
  last_segment_ = size == 0 ? start_segment_ : (offset + size - 1) / segment_size_;
  current_segment_ = start_segment_;
}

void Retrieve::setup_readers() {
  status_->set_status("Retrieving Shares");
  const auto versionmap = servermap_->make_versionmap();
  if (auto it = versionmap.find(verinfo_); it != versionmap.end()) {
    for (const auto& [shnum, server, timestamp] : it->second) {
      // The share tree has N leaves and block_trees_ has entries for 0 to N - 1 only, so a higher
      // share number has no place in either.
      if (shnum >= verinfo_.N) continue;
      auto cached =
          servermap_->proxies.find({verinfo_, server->get_serverid(), storage_index_, shnum});
      std::shared_ptr<MDMFSlotReadProxy> reader;
      // A proxy left in the map for this version, server and share is used again in place of a new
      // one.
      if (cached != servermap_->proxies.end()) {
        reader = cached->second;
      } else if (auto storage = server->get_storage_server()) {
        reader = std::make_shared<MDMFSlotReadProxy>(storage, storage_index_, shnum);
      } else {
        continue;  // not connected: nothing to read from
      }
      remaining_[shnum].insert(server);
      // remaining_ keeps every connected server holding the share number, while readers_ keeps one
      // reader for each number, that of the server listed last. The other servers are fallbacks
      // that activate_readers() turns to when this reader goes bad.
      readers_.insert_or_assign(shnum, Active{shnum, std::move(reader), server});
    }
  }
  // Counts distinct share numbers, not copies: with k = 3, five servers that all hold share 0
  // count as one.
  if (remaining_.size() < verinfo_.k) throw not_enough_shares();
  for (std::uint32_t shnum = 0; shnum < verinfo_.N; ++shnum) {
    block_trees_.emplace(shnum, IncompleteHashTree(num_segments_));
  }
  share_tree_.emplace(verinfo_.N);
  // The root hash of the chosen version is the fixed point of all validation: a fetched block is
  // accepted only if its hashes lead up to it.
  share_tree_->set_hashes({{0, verinfo_.root_hash}});
}

NotEnoughSharesError Retrieve::not_enough_shares() const {
  return NotEnoughSharesError(
      "ran out of servers: have " + std::to_string(current_segment_) + " of " +
      std::to_string(num_segments_) + " segments; found " + std::to_string(bad_shares_.size()) +
      " bad shares; have " + std::to_string(remaining_.size()) +
      " remaining shares of the right version; encoding " + std::to_string(verinfo_.k) + "-of-" +
      std::to_string(verinfo_.N) +
      ", last failure: " + (last_failure_ ? failure_value(last_failure_) : std::string("None")));
}

std::string Retrieve::segment_status(std::string_view step) const {
  return "segment " + std::to_string(current_segment_) + "/" + std::to_string(last_segment_) +
         " (" + std::string(step) + ")";
}

void Retrieve::end_status(const std::string& text) {
  const double now = servermap_now();
  status_->set_active(false);
  status_->timings.total = now - started_;
  status_->timings.fetch = now - fetch_started_;
  status_->set_status(text);
}

Deferred<void> Retrieve::run() {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    while (true) {
      co_await util::fire_eventually();  // each pass on a later turn
      activate_readers();
      // Tested after activate_readers(), so that a verify stops only when no replacement could be
      // activated either. A read that runs out of shares does not get here, as activate_readers()
      // throws.
      if (current_segment_ > last_segment_ || (verify_ && active_.empty())) break;
      co_await process_segment(current_segment_);
    }
    // The key checks run beside the segments and may outlast them. They are awaited before the
    // status ends, so a verify has their bad shares in its list; they catch their own errors, so
    // none can fail the retrieve here.
    for (auto& check : privkey_checks_) co_await std::move(check);
    privkey_checks_.clear();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    end_status("Failed");
    privkey_checks_.clear();
    consumer_.reset();
    co_await util::fire_eventually();
    std::rethrow_exception(failure);
  }
  end_status("Finished");
  status_->set_progress(1.0);
  node_->_populate_required_shares(verinfo_.k);
  node_->_populate_total_shares(verinfo_.N);
  co_await util::fire_eventually();
}

// Brings the active shares up to k for a read, or to every share number still to be had for a
// verify. Readers already active stay, so a failure costs one replacement and not a new set.
void Retrieve::activate_readers() {
  std::vector<std::uint32_t> idle;
  for (auto it = remaining_.begin(); it != remaining_.end();) {
    const std::uint32_t shnum = it->first;
    const bool busy = std::any_of(active_.begin(), active_.end(),
                                  [&](const Active& a) { return a.shnum == shnum; });
    if (!busy && !readers_.contains(shnum)) {
      // Its reader went bad: read another connected server's copy.
      for (const ServerPtr& server : it->second) {
        if (auto storage = server->get_storage_server()) {
          readers_.emplace(
              shnum,
              Active{shnum, std::make_shared<MDMFSlotReadProxy>(storage, storage_index_, shnum),
                     server});
          break;
        }
      }
      // No server with a copy is connected, so the share number is given up for the rest of this
      // retrieve. Whatever ends up in `idle` therefore has an entry in readers_, which the lookup
      // below depends on.
      if (!readers_.contains(shnum)) {
        it = remaining_.erase(it);
        continue;
      }
    }
    if (!busy) idle.push_back(shnum);
    ++it;
  }
  std::size_t wanted = idle.size();
  if (!verify_) {
    // With k = 3 and two shares still active, one more is wanted. When nothing is missing the test
    // below cannot throw, even if no idle share is left.
    const std::size_t missing = active_.size() < verinfo_.k ? verinfo_.k - active_.size() : 0;
    if (idle.size() < missing) throw not_enough_shares();
    wanted = missing;
  }
  for (std::size_t i = 0; i < wanted; ++i) {
    const auto it = readers_.find(idle[i]);
    active_.push_back(it->second);
    // privkey_wanted_ is set for every verify, but for a read only when the key was asked for and
    // the node lacks it. Each reader activated while it is set starts its own check, so several
    // may run at once.
    if (privkey_wanted_ && !node_->is_readonly()) {
      privkey_checks_.push_back(check_privkey(it->second));
    }
  }
}

Deferred<void> Retrieve::check_privkey(Active active) {
  auto self = shared_from_this();
  try {
    Bytes encprivkey = co_await util::timeout_call(
        util::EventLoop::current(), active.reader->get_encprivkey(), node_->timeouts.key);
    const std::optional<Bytes> writekey = node_->get_writekey();
    if (!writekey) co_return;  // a read-only node has no use for the key
    // Named, not temporaries: GCC 12 mishandles those inside co_await.
    Deferred<std::optional<crypto::rsa::PrivateKey>> checking = util::defer_to_thread(
        [](Bytes key, Bytes enc) { return checked_privkey(key, enc); }, *writekey, encprivkey);
    std::optional<crypto::rsa::PrivateKey> privkey = co_await std::move(checking);
    if (!privkey) {
      log("invalid privkey from %(name)s shnum %(shnum)d",
          {{"name", active.server->get_name()}, {"shnum", active.shnum}}, util::LogLevel::WEIRD,
          "YIw4tA");
      // The share is recorded as bad but stays active, so its blocks are still checked. In a plain
      // read a bad key copy is only logged, since the data does not depend on it.
      if (verify_) {
        servermap_->mark_bad_share(active.server, active.shnum, verinfo_.prefix);
        bad_shares_.push_back({active.server, active.shnum,
                               std::make_exception_ptr(CorruptShareError(
                                   active.server, active.shnum, "invalid privkey"))});
      }
      co_return;
    }
    // Another share's check may have filled in the key while this one waited; a read then has no
    // use for a second copy.
    if (!privkey_wanted_ && !verify_) co_return;
    node_->_populate_encprivkey(std::move(encprivkey));
    node_->_populate_privkey(std::move(*privkey));
    privkey_wanted_ = false;
  } catch (...) {
    // Beside the segment work: a failed key fetch fails nothing.
    log("error fetching the signing key: %(f_value)s",
        {{"f_value", failure_value(std::current_exception())}}, util::LogLevel::UNUSUAL);
  }
}

Deferred<void> Retrieve::process_segment(std::uint64_t segnum) {
  auto self = shared_from_this();
  // A copy, because fetch_block() calls mark_bad(), which removes entries from active_ while the
  // other fetches are pending. The copy keeps readers[i] matched to fetches[i].
  const std::vector<Active> readers = active_;
  std::vector<Deferred<std::optional<std::pair<Bytes, Bytes>>>> fetches;
  // All fetches are started before the first is awaited, so a segment takes about as long as its
  // slowest share and not the sum of them.
  for (const Active& a : readers) fetches.push_back(fetch_block(a, segnum));
  Blocks blocks;
  bool missing = false;
  std::exception_ptr local_fault;  // ends the retrieve once every fetch is in
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    std::optional<std::pair<Bytes, Bytes>> got;
    try {
      got = co_await std::move(fetches[i]);
    } catch (...) {
      if (!local_fault) local_fault = std::current_exception();
      continue;
    }
    if (got) {
      blocks.emplace_back(readers[i].shnum, std::move(*got));
    } else {
      missing = true;
    }
  }
  if (local_fault) std::rethrow_exception(local_fault);
  // A verify moves on even when a share failed: mark_bad() has recorded it, and there is nothing
  // to decode.
  if (verify_) {
    ++current_segment_;
    co_return;
  }
  // current_segment_ is left alone, so the next pass fetches this segment again from all active
  // readers. The blocks that did arrive are dropped.
  if (missing) co_return;  // the next pass brings in replacements for this segment
  // Merged in the order of the active readers, as they still stand.
  Blocks ordered;
  for (const Active& a : active_) {
    auto it = std::find_if(blocks.begin(), blocks.end(),
                           [&](const auto& b) { return b.first == a.shnum; });
    if (it != blocks.end()) ordered.push_back(std::move(*it));
  }
  Bytes segment = co_await decode_and_decrypt(std::move(ordered), segnum);
  if (paused_) {
    // Copies the handle before waiting, since resumeProducing() empties paused_ before it fires
    // the deferred.
    Deferred<void> paused = *paused_;
    co_await paused;
  }
  // Looked at after the pause, because stopProducing() wakes a paused retrieve by resuming it. A
  // stop during a fetch or decode also takes effect here, before anything more is written.
  if (stopped_) throw DownloadStopped("our Consumer called stopProducing()");
  if (read_length_ == 0) segment.clear();
  if (segnum == last_segment_) {
    // Trims the end before the start, because `keep` counts from the beginning of the segment.
    // With segments of 30, offset 5 and length 10, keep is 15 and drop is 5, leaving 10 bytes;
    // dropping first would leave 15. A keep of 0 means that the read ends on a segment boundary
    // and nothing is cut.
    const std::uint64_t keep = (offset_ + read_length_) % segment_size_;
    if (keep != 0 && segment.size() > keep) segment.resize(keep);
  }
  if (segnum == start_segment_) {
    const std::uint64_t drop = std::min<std::uint64_t>(offset_ % segment_size_, segment.size());
    segment.erase(segment.begin(), segment.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  // Segments reach the consumer strictly in order, as the next one is not started until this
  // returns. If the consumer pauses here, the next segment is still fetched and decoded but held
  // back.
  if (consumer_) consumer_->write(segment);
  ++current_segment_;
}

// Fetches one block and proves it against the root hash. Returns nothing when the share failed,
// after mark_bad() has removed it; throws only for a local fault, which no other share could make
// up for.
Deferred<std::optional<std::pair<Bytes, Bytes>>> Retrieve::fetch_block(Active active,
                                                                       std::uint64_t segnum) {
  auto self = shared_from_this();
  const std::uint32_t shnum = active.shnum;
  const double started = servermap_now();
  std::exception_ptr failure;
  std::pair<Bytes, Bytes> block_and_salt;
  try {
    IncompleteHashTree& block_tree = block_trees_.at(shnum);
    // The trees keep the hashes that earlier segments brought in, so later ones ask for less. When
    // nothing is needed, a deferred that has already succeeded stands in for the request.
    const std::set<std::uint64_t> needed_blocks = block_tree.needed_hashes(segnum, true);
    const bool need_chain = !share_tree_->needed_hashes(shnum).empty();
    util::EventLoop& loop = util::EventLoop::current();
    const double t = node_->timeouts.fetch;
    Deferred<std::pair<Bytes, Bytes>> block =
        util::timeout_call(loop, active.reader->get_block_and_salt(segnum), t);
    Deferred<std::vector<Bytes>> blockhashes =
        needed_blocks.empty()
            ? succeed(std::vector<Bytes>{})
            : util::timeout_call(loop, active.reader->get_blockhashes(needed_blocks), t);
    Deferred<ShareHashChain> sharehashes =
        need_chain ? util::timeout_call(loop, active.reader->get_sharehashes(), t)
                   : succeed(ShareHashChain{});
    // All three are waited for, so none is left failing unseen.
    std::exception_ptr first_failure;
    std::vector<Bytes> hashes;
    ShareHashChain chain;
    try {
      block_and_salt = co_await std::move(block);
    } catch (...) {
      first_failure = std::current_exception();
    }
    try {
      hashes = co_await std::move(blockhashes);
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
    try {
      chain = co_await std::move(sharehashes);
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
    if (first_failure) std::rethrow_exception(first_failure);

    status_->add_fetch_timing(active.server, servermap_now() - started);
    status_->set_status(segment_status("validating blocks"));
    // An SDMF leaf is thus hashed with the IV from the version info, whatever the share returned,
    // and decode_and_decrypt() uses that same IV.
    if (verinfo_.is_sdmf()) block_and_salt.second = *verinfo_.salt;  // the signed IV
    const Bytes leaf = co_await util::defer_to_thread(block_leaf_hash, verinfo_.is_sdmf(),
                                                      block_and_salt.first, block_and_salt.second);
    try {
      if (!needed_blocks.empty()) {
        std::map<std::uint64_t, Bytes> numbered;
        for (std::uint64_t i = 0; i < hashes.size(); ++i) numbered[i] = hashes[i];
        // The fetched hashes go in before the leaf, since the leaf can only be checked once the
        // hashes beside its path to the root are present.
        block_tree.set_hashes(numbered);
      }
      block_tree.set_hashes({}, {{segnum, leaf}});
    } catch (const std::exception& e) {
      // Only the failures that bad hashes or bad numbering can cause are blamed on the share.
      // Anything else, such as running out of memory, passes through and ends the retrieve.
      if (!dynamic_cast<const BadHashError*>(&e) &&
          !dynamic_cast<const NotEnoughHashesError*>(&e) &&
          !dynamic_cast<const std::out_of_range*>(&e)) {
        throw;
      }
      throw CorruptShareError(active.server, shnum,
                              std::string("block hash tree failure: ") + e.what());
    }
    try {
      std::map<std::uint64_t, Bytes> numbered(chain.begin(), chain.end());
      // The root of the block tree is the share's leaf in the share tree. This step ties the block
      // to the version: the block tree starts without a known root, so a share whose blocks and
      // hashes merely agree with each other would pass the tree above and be caught here.
      share_tree_->set_hashes(numbered, {{shnum, *block_tree[0]}});
    } catch (const std::exception& e) {
      if (!dynamic_cast<const BadHashError*>(&e) &&
          !dynamic_cast<const NotEnoughHashesError*>(&e) &&
          !dynamic_cast<const std::out_of_range*>(&e)) {
        throw;
      }
      throw CorruptShareError(active.server, shnum, std::string("corrupt hashes: ") + e.what());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!is_share_failure(failure)) std::rethrow_exception(failure);
    mark_bad(active, failure);
    co_return std::nullopt;
  }
  co_return block_and_salt;
}

Deferred<Bytes> Retrieve::decode_and_decrypt(Blocks blocks, std::uint64_t segnum) {
  auto self = shared_from_this();
  if (blocks.size() < verinfo_.k) throw not_enough_shares();
  // SDMF has one IV, the one the signature covers; MDMF salts are each
  // covered by their block's leaf hash.
  const Bytes salt = verinfo_.is_sdmf() ? *verinfo_.salt : blocks.front().second.second;
  std::vector<Bytes> pieces;
  std::vector<unsigned> ids;
  // Exactly k blocks go to the decoder, with each id at the same position as its piece; any
  // further blocks are unused.
  for (std::size_t i = 0; i < verinfo_.k; ++i) {
    ids.push_back(blocks[i].first);
    pieces.push_back(std::move(blocks[i].second.first));
  }
  // Compared with num_segments_ and not last_segment_: a partial read may end at a full-sized
  // segment, and only the file's final one uses the tail decoder and length.
  const bool last = segnum + 1 == num_segments_;
  status_->set_status(segment_status("decoding"));
  double t0 = thread_now();
  Bytes crypttext = co_await util::defer_to_thread(
      decode_segment, last ? *tail_decoder_ : *decoder_, std::move(pieces), std::move(ids),
      last ? tail_data_size_ : segment_size_);
  double t1 = thread_now();
  status_->accumulate_decode_time(t1 - t0);
  status_->set_status(segment_status("decrypting"));
  Bytes plaintext = co_await util::defer_to_thread(decrypt_segment, std::move(crypttext), salt,
                                                   node_->get_readkey());
  status_->accumulate_decrypt_time(thread_now() - t1);
  co_return plaintext;
}

// Decodes blocks the caller already has, without readers or a consumer. Nothing is checked against
// the hash trees here, so the caller answers for the blocks. The map is walked in order, so the k
// lowest share numbers are used; fewer than k fail with NotEnoughSharesError.
Deferred<Bytes> Retrieve::decode(std::map<std::uint32_t, std::pair<Bytes, Bytes>> blocks_and_salts,
                                 std::uint64_t segnum) {
  auto self = shared_from_this();
  setup_encoding_parameters(0, verinfo_.datalen);
  Blocks blocks(blocks_and_salts.begin(), blocks_and_salts.end());
  co_return co_await decode_and_decrypt(std::move(blocks), segnum);
}

void Retrieve::mark_bad(const Active& active, std::exception_ptr failure) {
  log("bad share %(shnum)d from [%(name)s]: %(f_value)s",
      {{"shnum", active.shnum},
       {"name", active.server->get_name()},
       {"f_value", failure_value(failure)}},
      util::LogLevel::WEIRD);
  servermap_->mark_bad_share(active.server, active.shnum, verinfo_.prefix);
  bad_shares_.push_back({active.server, active.shnum, failure});
  status_->add_problem(active.server, failure);
  last_failure_ = failure;
  // Matched by reader and not by share number, so that another server's copy of the same share is
  // never removed by mistake.
  std::erase_if(active_, [&](const Active& a) { return a.reader == active.reader; });
  // The server is dropped as a source for every share number, not just the failed one, and a
  // number left without servers goes too. Its shares that are already active carry on until they
  // fail themselves.
  for (auto it = remaining_.begin(); it != remaining_.end();) {
    it->second.erase(active.server);
    it = it->second.empty() ? remaining_.erase(it) : std::next(it);
  }
  if (auto it = readers_.find(active.shnum);
      it != readers_.end() && it->second.reader == active.reader) {
    readers_.erase(it);  // never activated again
  }
  // A lost connection or a time-out says nothing about the stored bytes, so only a bad share is
  // reported to its server.
  if (is_bad_share(failure))
    notify_server_corruption(active.server, active.shnum, failure_value(failure));
}

void Retrieve::notify_server_corruption(const ServerPtr& server, std::uint32_t shnum,
                                        const std::string& reason) {
  advise_corrupt_mutable_share(server, storage_index_, shnum, reason);
}

void Retrieve::pauseProducing() {
  // A second pause must not run the lines below, or the saved status would be overwritten with the
  // "paused" text and a new deferred would replace the one being waited on.
  if (paused_) return;
  status_before_pause_ = status_->get_status();
  status_->set_status(segment_status("paused"));
  paused_.emplace();
}

void Retrieve::resumeProducing() {
  if (!paused_) return;
  status_->set_status(status_before_pause_);
  Deferred<void> paused = std::move(*paused_);
  paused_.reset();
  // Fired on a later turn, so the waiting process_segment() does not run on inside the consumer's
  // own call.
  util::eventually([paused]() mutable { paused.callback(); });
}

void Retrieve::stopProducing() {
  // Set before resuming, so that a paused process_segment() finds it on waking and throws instead
  // of writing. When nothing is paused, the resume does nothing.
  stopped_ = true;
  resumeProducing();
}

}  // namespace merva::mutable_
