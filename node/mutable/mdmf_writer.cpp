// The MDMF share writer. See mdmf_writer.hpp.
#include "node/mutable/mdmf_writer.hpp"

#include "node/util/assertutil.hpp"

namespace merva::mutable_ {

namespace {

// A writer's spool as its call reads it: failures name the share.
class ShareSpool final : public util::IByteSource {
 public:
  // The wrapped source is shared, so a read that comes after the writer is gone still finds the
  // spooled blocks.
  ShareSpool(std::shared_ptr<const util::IByteSource> spool, std::uint32_t shnum)
      : spool_(std::move(spool)), shnum_(shnum) {}
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // Anything derived from std::exception becomes one SourceReadError carrying the share number,
    // so the transport's failure can be traced to a share.
    try {
      spool_->read_at(offset, out);
    } catch (const std::exception& e) {
      throw util::SourceReadError("share " + std::to_string(shnum_) +
                                  ": its spooled blocks cannot be read: " + e.what());
    }
  }

 private:
  std::shared_ptr<const util::IByteSource> spool_;
  std::uint32_t shnum_;
};

}  // namespace

MDMFSlotWriteProxy::MDMFSlotWriteProxy(std::uint32_t shnum_in,
                                       std::shared_ptr<IStorageServer> storage_server,
                                       Bytes storage_index, SlotSecrets secrets,
                                       std::uint64_t seqnum, unsigned required_shares,
                                       unsigned total_shares, std::uint64_t segment_size,
                                       std::uint64_t data_length)
    : MutableSlotWriteProxy(shnum_in, std::move(storage_server), std::move(storage_index),
                            std::move(secrets), seqnum, required_shares, total_shares, segment_size,
                            data_length) {
  // The base constructor requires k >= 1, so the remainder is defined. A segment must split into k
  // blocks with nothing left over.
  util::precondition(segsize_ % k_ == 0, "MDMF segment size must be a multiple of k", segsize_, k_);
  geometry_ = segment_geometry(false, k_, N_, segsize_, datalen_);
  // These three positions are known before any piece arrives, because the share data starts at the
  // fixed byte 2167. Blocks can thus be queued before the keys and hashes; the other offsets
  // depend on piece lengths and are chained by the put methods.
  offsets_.set("enc_privkey", MDMFHEADERSIZE);
  offsets_.set("share_data", MDMF_SHARE_DATA_OFFSET);
  offsets_.set("block_hash_tree", MDMF_SHARE_DATA_OFFSET + geometry_.share_data_size);
}

std::uint64_t MDMFSlotWriteProxy::segment_start(std::uint64_t segnum) const {
  // Each segment takes its salt plus a full-size block. With 100-byte blocks and 16-byte salts,
  // segment 2 starts at 2167 + 2 * 116 = 2399. Only the last block may differ in size, so it
  // shifts no other segment.
  return MDMF_SHARE_DATA_OFFSET + (geometry_.block_size + SALT_SIZE) * segnum;
}

void MDMFSlotWriteProxy::set_checkstring(std::uint64_t seqnum, BytesView root_hash,
                                         BytesView /*salt*/) {
  util::precondition(!root_hash.empty(), "an MDMF checkstring needs a root hash");
  set_checkstring(pack_mdmf_checkstring(seqnum, root_hash));
}

void MDMFSlotWriteProxy::set_checkstring(BytesView checkstring) {
  // An empty checkstring leaves no tests, so the next write goes out unconditioned by this writer.
  if (checkstring.empty()) {
    tests_->vectors.clear();
  } else {
    tests_->vectors = {
        TestVectorElement{0, checkstring.size(), Bytes(checkstring.begin(), checkstring.end())}};
  }
}

Bytes MDMFSlotWriteProxy::get_checkstring() const {
  // This is the checkstring this writer will store, not the one it tests for. Until put_root_hash
  // is called, the root hash field is 32 zero bytes.
  return pack_mdmf_checkstring(seqnum_, root_hash_ ? BytesView(*root_hash_) : Bytes(HASH_SIZE, 0));
}

Deferred<void> MDMFSlotWriteProxy::put_block(BytesView data, std::uint64_t segnum, BytesView salt) {
  // The block hash tree follows directly after the last segment, so a higher segment number would
  // land in it. With zero segments, every block is refused.
  if (segnum >= geometry_.num_segments) {
    throw LayoutInvalid("I won't overwrite the block hash tree");
  }
  if (salt.size() != SALT_SIZE) {
    throw LayoutInvalid("I was given a salt of size " + std::to_string(salt.size()) +
                        ", but I wanted a salt of size " + std::to_string(SALT_SIZE));
  }
  const bool last = segnum + 1 == geometry_.num_segments;
  if (data.size() != (last ? geometry_.tail_block_size : geometry_.block_size)) {
    throw LayoutInvalid("I was given the wrong size block to write");
  }
  const std::uint64_t length = salt.size() + data.size();
  // The limit counts salts and blocks held in memory. A spilled block does not add to the count,
  // so a smaller later one may still be held: with a limit of 100 and 80 held, 30 bytes spill but
  // a following 20 stay.
  if (held_block_bytes_ + length <= spill_past_) {
    held_block_bytes_ += length;
    queue(segment_start(segnum), concat({salt, data}));
    return succeed();
  }
  if (!spool_) spool_ = std::make_shared<util::EncryptedTemporaryFile>();
  // Seeking to the end yields the position where this salt and block will begin; finish_publishing
  // reads them back from there as one run.
  const std::uint64_t at = spool_->seek(0, 2);
  spool_->write(salt);
  spool_->write(data);
  // The data stays empty while the length is at least the salt's size. That mismatch is how
  // finish_publishing recognizes a spooled entry.
  writevs_.push_back(Queued{segment_start(segnum), {}, at, length});
  return succeed();
}

void MDMFSlotWriteProxy::queue(std::uint64_t offset, Bytes data) {
  const std::uint64_t length = data.size();
  writevs_.push_back(Queued{offset, std::move(data), 0, length});
}

Deferred<void> MDMFSlotWriteProxy::put_encprivkey(BytesView encprivkey) {
  // The signature offset is set by put_sharehashes: past it, a new key
  // could run into the chain.
  if (offsets_.contains("signature")) {
    throw LayoutInvalid(
        "You can't put the encrypted private key after putting the share hash chain");
  }
  // The chain begins where the key ends: a 1220-byte key puts it at 123 + 1220 = 1343.
  offsets_.set("share_hash_chain", offsets_.at("enc_privkey") + encprivkey.size());
  queue(offsets_.at("enc_privkey"), Bytes(encprivkey.begin(), encprivkey.end()));
  return succeed();
}

Deferred<void> MDMFSlotWriteProxy::put_blockhashes(const std::vector<Bytes>& blockhashes) {
  Bytes packed;
  for (const auto& hash : blockhashes) append(packed, hash);
  // The tree is the last piece, so its end is the end of the share. finish_publishing needs this
  // offset for its table.
  offsets_.set("EOF", offsets_.at("block_hash_tree") + packed.size());
  queue(offsets_.at("block_hash_tree"), std::move(packed));
  return succeed();
}

Deferred<void> MDMFSlotWriteProxy::put_sharehashes(const ShareHashChain& sharehashes) {
  // This offset exists once put_encprivkey has fixed where the key ends.
  if (!offsets_.contains("share_hash_chain")) {
    throw LayoutInvalid("You must put the block hash tree before putting the share hash chain");
  }
  if (offsets_.contains("verification_key")) {
    throw LayoutInvalid("You must write the share hash chain before you write the signature");
  }
  Bytes packed = pack_share_hash_chain(sharehashes);
  // Continuing the example, a 272-byte chain at 1343 puts the signature at 1615. Setting this
  // offset also closes put_encprivkey.
  offsets_.set("signature", offsets_.at("share_hash_chain") + packed.size());
  queue(offsets_.at("share_hash_chain"), std::move(packed));
  return succeed();
}

void MDMFSlotWriteProxy::put_root_hash(BytesView root_hash) {
  if (root_hash.size() != HASH_SIZE) {
    throw LayoutInvalid("hashes and salts must be exactly " + std::to_string(HASH_SIZE) + " bytes");
  }
  root_hash_ = Bytes(root_hash.begin(), root_hash.end());
  queue(0, get_checkstring());
}

Bytes MDMFSlotWriteProxy::get_signable() const {
  if (!root_hash_) {
    throw LayoutInvalid("You need to set the root hash before getting something to sign");
  }
  return pack_mdmf_prefix(seqnum_, *root_hash_, k_, N_, segsize_, datalen_);
}

Deferred<void> MDMFSlotWriteProxy::put_signature(BytesView signature) {
  if (!offsets_.contains("signature")) {
    throw LayoutInvalid("You must put the share hash chain before putting the signature");
  }
  if (!root_hash_) {
    throw LayoutInvalid("You must complete the signed prefix before computing a signature");
  }
  // A signature of another length would move the verification key, which is already queued at its
  // old position.
  if (offsets_.contains("verification_key_end")) {
    throw LayoutInvalid("You can't put the signature after the verification key");
  }
  offsets_.set("verification_key", offsets_.at("signature") + signature.size());
  queue(offsets_.at("signature"), Bytes(signature.begin(), signature.end()));
  return succeed();
}

Deferred<void> MDMFSlotWriteProxy::put_verification_key(BytesView verification_key) {
  if (!offsets_.contains("verification_key")) {
    throw LayoutInvalid("You must put the signature before you can put the verification key");
  }
  const std::uint64_t end = offsets_.at("verification_key") + verification_key.size();
  // The one check on the whole reserved area: earlier pieces that are too long show up here in the
  // sum. A 260-byte signature at 1615 and a 292-byte key end at exactly 2167, which passes. It
  // runs before the offset is set, so a refused key does not count as put.
  util::precondition(end <= MDMF_SHARE_DATA_OFFSET,
                     "the key pieces must fit the area before the share data", end);
  offsets_.set("verification_key_end", end);
  queue(offsets_.at("verification_key"), Bytes(verification_key.begin(), verification_key.end()));
  return succeed();
}

VersionInfo MDMFSlotWriteProxy::get_verinfo() const {
  Bytes prefix = get_signable();  // LayoutInvalid before put_root_hash
  return VersionInfo{seqnum_, *root_hash_, std::nullopt,      segsize_, datalen_,
                     k_,      N_,          std::move(prefix), offsets_};
}

Deferred<TestAndWriteResult> MDMFSlotWriteProxy::finish_publishing() {
  if (!offsets_.contains("verification_key_end")) {
    throw LayoutInvalid("You must put the verification key before you can publish the offsets");
  }
  Bytes table;
  // Eight bytes for each name, in table order; a piece never put makes at() throw LayoutInvalid
  // before anything is sent.
  for (const char* name : MDMF_OFFSETS_ORDER) put_be(table, offsets_.at(name), 8);
  Bytes params;
  params.push_back(static_cast<std::uint8_t>(k_));
  params.push_back(static_cast<std::uint8_t>(N_));
  put_be(params, segsize_, 8);
  put_be(params, datalen_, 8);

  // Built anew for each call; spilled blocks stay in the spool, which the
  // call holds until the transport has read them.
  std::shared_ptr<const util::IByteSource> spool;
  if (spool_) {
    spool = spool_;
    // The filter goes inside ShareSpool, so its read failures name the share too.
    if (spool_filter_) spool = spool_filter_(std::move(spool));
    spool = std::make_shared<ShareSpool>(std::move(spool), shnum);
  }
  WriteVector writes;
  writes.reserve(writevs_.size() + 3);
  // Held data is copied, not moved, so the queue stays whole for another call after a refused
  // write.
  for (const Queued& q : writevs_) {
    if (q.data.size() == q.length) {
      writes.emplace_back(q.offset, q.data);
    } else {
      writes.emplace_back(q.offset, util::SourcedBytes{spool, q.spooled_at, q.length});
    }
  }
  // The table fills bytes 59 to 122 and the parameters bytes 41 to 58; with the checkstring at 0
  // to 40 they complete the 123-byte header.
  writes.emplace_back(MDMFHEADERWITHOUTOFFSETSSIZE, std::move(table));
  writes.emplace_back(MDMFCHECKSTRING_LENGTH, std::move(params));
  if (!tests_->written) writes.emplace_back(0, get_checkstring());
  const Bytes checkstring = get_checkstring();
  return send(tests_->vectors, std::move(writes), MDMFCHECKSTRING_LENGTH)
      .then([tests = tests_, checkstring](TestAndWriteResult result) {
        if (result.written) {
          tests->written = true;
          // After a successful write the slot holds this checkstring, so a further call tests for
          // it and not for the version replaced. A refused write leaves the tests as they were.
          tests->vectors = {TestVectorElement{0, MDMFCHECKSTRING_LENGTH, checkstring}};
        }
        return result;
      });
}

}  // namespace merva::mutable_
