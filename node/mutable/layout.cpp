// Mutable share layouts and the SDMF writer. See layout.hpp.
#include "node/mutable/layout.hpp"

#include <algorithm>
#include <limits>

#include "node/core/hashtree.hpp"
#include "node/util/assertutil.hpp"
#include "node/util/mathutil.hpp"

namespace merva::mutable_ {

namespace {

// Keeps just the low 8 bits, so 300 would be written as 44. Callers that pass share counts check
// them against 255 first.
void put_u8(Bytes& out, std::uint64_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
// Copies the half-open range from..to into bytes of its own. It does no bounds check, so each
// caller must have compared the length of the input with `to` beforehand.
Bytes slice(BytesView in, std::uint64_t from, std::uint64_t to) {
  return Bytes(in.begin() + static_cast<std::ptrdiff_t>(from),
               in.begin() + static_cast<std::ptrdiff_t>(to));
}

// The order matters twice: it is the order of the fields in the offset table, and the order in
// which the pieces lie in the share. The first four entries are 4 bytes wide and the last two 8,
// which the loops below express as i < 4.
const char* const SDMF_OFFSET_NAMES[] = {"signature",  "share_hash_chain", "block_hash_tree",
                                         "share_data", "enc_privkey",      "EOF"};

}  // namespace

// Writes the most significant byte first: 0x1234 with width 2 gives 0x12, 0x34. Bits above the
// width are dropped silently, so callers with narrow fields check the range themselves.
void put_be(Bytes& out, std::uint64_t v, unsigned width) {
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reverse of put_be. The caller must make sure that at + width lies within the input, and a width
// above 8 would shift the leading bytes out of the result.
std::uint64_t get_be(BytesView in, std::uint64_t at, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | in[at + i];
  return v;
}

// --- Offsets -------------------------------------------------------------------

Offsets::Offsets(std::initializer_list<Entry> entries) {
  // Going through set keeps names unique even if the list repeats one; the last value given then
  // wins.
  for (const auto& [name, value] : entries) set(name, value);
}

// Replaces the value in place when the name is known, so an entry keeps its original position; a
// new name goes to the end. The other methods rely on there being one entry per name.
void Offsets::set(std::string_view name, std::uint64_t value) {
  for (auto& entry : entries_) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  entries_.emplace_back(std::string(name), value);
}

std::optional<std::uint64_t> Offsets::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.first == name) return entry.second;
  }
  return std::nullopt;
}

// For offsets the caller can't do without: a missing name becomes a LayoutInvalid error, where
// find would return an empty optional.
std::uint64_t Offsets::at(std::string_view name) const {
  if (auto v = find(name)) return *v;
  throw LayoutInvalid("share has no offset " + std::string(name));
}

// Sorts a copy by name, so two sets of equal offsets compare equal whatever order they were filled
// in. The stored order is left alone.
std::vector<Offsets::Entry> Offsets::canonical() const {
  auto sorted = entries_;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// --- SDMF packing and parsing ------------------------------------------------------

SDMFHeader unpack_header(BytesView data) {
  // This single length check covers all the fixed-position reads below, including the offset
  // table, since none of them checks bounds itself.
  if (data.size() < HEADER_LENGTH) {
    throw BadShareError("SDMF header needs " + std::to_string(HEADER_LENGTH) + " bytes, got " +
                        std::to_string(data.size()));
  }
  // Neither the version nor the offsets are judged here. A caller that goes on to use the offsets
  // as positions has to validate them first, as unpack_share does.
  SDMFHeader h;
  h.version = static_cast<unsigned>(data[0]);
  h.seqnum = get_be(data, 1, 8);
  h.root_hash = slice(data, 9, 41);
  h.IV = slice(data, 41, 57);
  h.k = static_cast<unsigned>(data[57]);
  h.N = static_cast<unsigned>(data[58]);
  h.segsize = get_be(data, 59, 8);
  h.datalen = get_be(data, 67, 8);
  // The offset table follows directly after the signed part, so the signature doesn't cover it.
  // The fields above fill bytes 0 to 74, which puts the first offset at 75 and, after four 4-byte
  // and two 8-byte entries, the end of the header at 107.
  std::uint64_t at = SIGNED_PREFIX_LENGTH;
  for (int i = 0; i < 6; ++i) {
    const unsigned width = i < 4 ? 4 : 8;
    h.offsets.set(SDMF_OFFSET_NAMES[i], get_be(data, at, width));
    at += width;
  }
  return h;
}

SDMFShare unpack_share(BytesView data) {
  const SDMFHeader h = unpack_header(data);
  // The version is tested before the offsets are used, because another format's bytes at these
  // positions would not mean the same thing.
  if (h.version != 0) {
    throw UnknownVersionError("got mutable share version " + std::to_string(h.version) +
                              ", but I only understand version 0");
  }
  // Layout order: header, key, signature, chain, tree, block, private key.
  std::uint64_t previous = HEADER_LENGTH;
  for (const char* name : SDMF_OFFSET_NAMES) {
    const std::uint64_t at = h.offsets.at(name);
    // Equal offsets are allowed and mean an empty piece, such as the share data of an empty file.
    // Requiring them never to decrease keeps the length subtractions below from wrapping around.
    if (at < previous) throw LayoutInvalid(std::string("SDMF offset ") + name + " out of order");
    previous = at;
  }
  const std::uint64_t eof = h.offsets.at("EOF");
  const std::uint64_t privkey = h.offsets.at("enc_privkey");
  // Tells the caller how many bytes the whole share needs and where the private key lies, so that
  // it can read more and try again. Once this passes, every slice below is in range, as no offset
  // exceeds eof.
  if (data.size() < eof) throw NeedMoreDataError(eof, privkey, eof - privkey);

  SDMFShare s;
  s.seqnum = h.seqnum;
  s.root_hash = h.root_hash;
  s.IV = h.IV;
  s.k = h.k;
  s.N = h.N;
  s.segsize = h.segsize;
  s.datalen = h.datalen;
  const std::uint64_t signature = h.offsets.at("signature");
  const std::uint64_t chain = h.offsets.at("share_hash_chain");
  const std::uint64_t tree = h.offsets.at("block_hash_tree");
  const std::uint64_t share_data = h.offsets.at("share_data");
  s.pubkey = slice(data, HEADER_LENGTH, signature);
  s.signature = slice(data, signature, chain);
  // The chain parser checks that this piece divides evenly into entries and throws BadShareError
  // otherwise.
  s.share_hash_chain = unpack_share_hash_chain(data.subspan(chain, tree - chain));
  const std::uint64_t tree_length = share_data - tree;
  // A remainder would make the last step of the loop below read past the tree into the share data.
  if (tree_length % HASH_SIZE != 0) {
    throw BadShareError("block_hash_tree is " + std::to_string(tree_length) +
                        " bytes, not multiple of " + std::to_string(HASH_SIZE));
  }
  for (std::uint64_t at = tree; at < share_data; at += HASH_SIZE) {
    s.block_hash_tree.push_back(slice(data, at, at + HASH_SIZE));
  }
  s.share_data = slice(data, share_data, privkey);
  s.enc_privkey = slice(data, privkey, eof);
  return s;
}

// Looks at the first byte only, so a caller can choose between the SDMF and MDMF parsers before
// the rest has been checked.
unsigned get_version_from_checkstring(BytesView checkstring) {
  if (checkstring.empty()) throw BadShareError("empty checkstring");
  return checkstring[0];
}

// Accepts input longer than a checkstring and ignores the excess, so the start of a whole share
// can be passed in as well.
Checkstring unpack_sdmf_checkstring(BytesView checkstring) {
  if (checkstring.size() < SDMF_CHECKSTRING_LENGTH || checkstring[0] != SDMF_VERSION) {
    throw BadShareError("not an SDMF checkstring");
  }
  return {get_be(checkstring, 1, 8), slice(checkstring, 9, 41), slice(checkstring, 41, 57)};
}

// An MDMF checkstring stops after the root hash; its result therefore carries no salt, where the
// SDMF one has the 16 bytes that follow.
Checkstring unpack_mdmf_checkstring(BytesView checkstring) {
  if (checkstring.size() < MDMFCHECKSTRING_LENGTH || checkstring[0] != MDMF_VERSION) {
    throw BadShareError("not an MDMF checkstring");
  }
  return {get_be(checkstring, 1, 8), slice(checkstring, 9, 41), std::nullopt};
}

// Builds the opening bytes of an SDMF share: version, sequence number, root hash and salt. Since a
// share begins with exactly these bytes, a test at offset 0 can tell which version a server holds.
Bytes pack_checkstring(std::uint64_t seqnum, BytesView root_hash, BytesView IV) {
  util::precondition(root_hash.size() == HASH_SIZE && IV.size() == SALT_SIZE, "checkstring fields",
                     root_hash.size(), IV.size());
  Bytes out;
  out.reserve(SDMF_CHECKSTRING_LENGTH);
  put_u8(out, SDMF_VERSION);
  put_be(out, seqnum, 8);
  append(out, root_hash);
  append(out, IV);
  return out;
}

Bytes pack_mdmf_checkstring(std::uint64_t seqnum, BytesView root_hash) {
  util::precondition(root_hash.size() == HASH_SIZE, "root hash size", root_hash.size());
  Bytes out;
  out.reserve(MDMFCHECKSTRING_LENGTH);
  put_u8(out, MDMF_VERSION);
  put_be(out, seqnum, 8);
  append(out, root_hash);
  return out;
}

// This is the part of the share that gets signed. It extends the checkstring, so the bytes
// compared on the server are themselves covered by the signature.
Bytes pack_prefix(std::uint64_t seqnum, BytesView root_hash, BytesView IV, unsigned required_shares,
                  unsigned total_shares, std::uint64_t segment_size, std::uint64_t data_length) {
  // Each count has a single byte in the prefix; without this check a larger one would be cut down
  // and then signed as a wrong number.
  util::precondition(required_shares <= 255 && total_shares <= 255, "share counts", required_shares,
                     total_shares);
  Bytes out = pack_checkstring(seqnum, root_hash, IV);
  put_u8(out, required_shares);
  put_u8(out, total_shares);
  put_be(out, segment_size, 8);
  put_be(out, data_length, 8);
  return out;
}

// The MDMF counterpart of pack_prefix. It has no salt field, so k, N and the sizes come 16 bytes
// earlier than in SDMF.
Bytes pack_mdmf_prefix(std::uint64_t seqnum, BytesView root_hash, unsigned required_shares,
                       unsigned total_shares, std::uint64_t segment_size,
                       std::uint64_t data_length) {
  util::precondition(required_shares <= 255 && total_shares <= 255, "share counts", required_shares,
                     total_shares);
  Bytes out = pack_mdmf_checkstring(seqnum, root_hash);
  put_u8(out, required_shares);
  put_u8(out, total_shares);
  put_be(out, segment_size, 8);
  put_be(out, data_length, 8);
  return out;
}

// Each offset is the previous one plus the length of the piece between them. With lengths 294,
// 256, 68, 32, 4 and 1000, the signature starts at 107 + 294 = 401, the chain at 657, the tree at
// 725, the share data at 757, the private key at 761, and EOF is 1761.
Offsets sdmf_offsets(std::uint64_t verification_key_length, std::uint64_t signature_length,
                     std::uint64_t share_hash_chain_length, std::uint64_t block_hash_tree_length,
                     std::uint64_t share_data_length, std::uint64_t encprivkey_length) {
  const std::uint64_t signature = HEADER_LENGTH + verification_key_length;
  const std::uint64_t chain = signature + signature_length;
  const std::uint64_t tree = chain + share_hash_chain_length;
  const std::uint64_t share_data = tree + block_hash_tree_length;
  const std::uint64_t privkey = share_data + share_data_length;
  const std::uint64_t eof = privkey + encprivkey_length;
  // share_data is the last offset stored in 4 bytes and lies behind the other three, so it is the
  // one to hold against the 32-bit limit. The private key and EOF offsets have 8 bytes and may go
  // beyond it.
  util::precondition(share_data <= std::numeric_limits<std::uint32_t>::max() && eof >= privkey,
                     "SDMF pieces too large for their offsets", share_data);
  return {{"signature", signature},   {"share_hash_chain", chain}, {"block_hash_tree", tree},
          {"share_data", share_data}, {"enc_privkey", privkey},    {"EOF", eof}};
}

// Serialises the result of sdmf_offsets with the same widths that unpack_header reads, giving 4 *
// 4 + 2 * 8 = 32 bytes. The two loops must change together.
Bytes pack_offsets(std::uint64_t verification_key_length, std::uint64_t signature_length,
                   std::uint64_t share_hash_chain_length, std::uint64_t block_hash_tree_length,
                   std::uint64_t share_data_length, std::uint64_t encprivkey_length) {
  const Offsets o = sdmf_offsets(verification_key_length, signature_length, share_hash_chain_length,
                                 block_hash_tree_length, share_data_length, encprivkey_length);
  Bytes out;
  out.reserve(OFFSETS_LENGTH);
  for (int i = 0; i < 6; ++i) put_be(out, o.at(SDMF_OFFSET_NAMES[i]), i < 4 ? 4 : 8);
  return out;
}

Bytes pack_share_hash_chain(const ShareHashChain& chain) {
  Bytes out;
  out.reserve(chain.size() * SHARE_HASH_ENTRY_SIZE);
  for (const auto& [index, hash] : chain) {
    // The index is stored in 2 bytes, and a hash of another length would shift every entry after
    // it, which the parser could not detect entry by entry.
    util::precondition(index <= 0xffff && hash.size() == HASH_SIZE, "share hash chain entry", index,
                       hash.size());
    put_be(out, index, 2);
    append(out, hash);
  }
  return out;
}

// Each entry is a 2-byte index followed by a 32-byte hash, so 68 bytes hold two entries. Empty
// input gives an empty chain, and if an index occurs twice the later hash replaces the earlier
// one.
ShareHashChain unpack_share_hash_chain(BytesView packed) {
  if (packed.size() % SHARE_HASH_ENTRY_SIZE != 0) {
    throw BadShareError("hash chain is " + std::to_string(packed.size()) +
                        " bytes, not multiple of " + std::to_string(SHARE_HASH_ENTRY_SIZE));
  }
  ShareHashChain chain;
  for (std::uint64_t at = 0; at < packed.size(); at += SHARE_HASH_ENTRY_SIZE) {
    chain[static_cast<std::uint32_t>(get_be(packed, at, 2))] =
        slice(packed, at + 2, at + SHARE_HASH_ENTRY_SIZE);
  }
  return chain;
}

// Assembles a complete share from finished pieces, in the same layout as
// SDMFSlotWriteProxy::finish_publishing. The prefix is taken as it is and only its length is
// checked, so it must be the one the signature was made over.
Bytes pack_share(BytesView prefix, BytesView verification_key, BytesView signature,
                 const ShareHashChain& share_hash_chain, const std::vector<Bytes>& block_hash_tree,
                 BytesView share_data, BytesView encprivkey) {
  util::precondition(prefix.size() == SIGNED_PREFIX_LENGTH, "SDMF prefix size", prefix.size());
  // The chain and the tree are packed first because the offset table, which precedes them in the
  // share, needs their packed lengths.
  const Bytes chain = pack_share_hash_chain(share_hash_chain);
  Bytes tree;
  for (const auto& hash : block_hash_tree) append(tree, hash);
  Bytes out;
  append(out, prefix);
  append(out, pack_offsets(verification_key.size(), signature.size(), chain.size(), tree.size(),
                           share_data.size(), encprivkey.size()));
  for (BytesView piece :
       {verification_key, signature, BytesView(chain), BytesView(tree), share_data, encprivkey}) {
    append(out, piece);
  }
  return out;
}

// Works out how the data splits into segments and blocks. For MDMF with k = 3, segsize 12 and
// datalen 30 there are 3 segments, blocks of 4 bytes and a last segment of 6 bytes with blocks of
// 2. With a 16-byte salt beside each block, the share data takes 2 * 20 + 18 = 58 bytes.
SegmentGeometry segment_geometry(bool sdmf, unsigned k, unsigned N, std::uint64_t segsize,
                                 std::uint64_t datalen) {
  // Besides rejecting impossible encodings, this keeps k = 0 away from the divisions below.
  if (k == 0 || N == 0 || k > N) {
    throw LayoutInvalid("share counts " + std::to_string(k) + "-of-" + std::to_string(N) +
                        " are not valid");
  }
  // A zero segment size is acceptable only when there is no data; otherwise the early return below
  // would report an empty file.
  if (segsize == 0 && datalen > 0) throw LayoutInvalid("segment size 0 for a non-empty file");
  if (sdmf && datalen > segsize) throw LayoutInvalid("SDMF data longer than its one segment");
  SegmentGeometry g;
  if (segsize == 0) return g;  // an empty file: no segment, empty blocks
  g.num_segments = sdmf ? 1 : util::div_ceil(datalen, segsize);
  g.block_size = segsize / k;
  const std::uint64_t tail = datalen > 0 ? datalen % segsize : 0;
  // No remainder means the last segment is a full one: datalen 24 with segsize 12 ends in an
  // ordinary block, not in one of size 0.
  g.tail_block_size = tail == 0 ? g.block_size : util::div_ceil(tail, k);
  // An MDMF file without data but with a non-zero segment size ends up here. Going on would
  // compute num_segments - 1 from 0 and wrap around.
  if (g.num_segments == 0) return g;
  // MDMF stores a salt with every block, whereas SDMF keeps its single salt in the header, so
  // there it adds nothing to the share data.
  const std::uint64_t per_segment = g.block_size + (sdmf ? 0 : SALT_SIZE);
  const std::uint64_t last = g.tail_block_size + (sdmf ? 0 : SALT_SIZE);
  std::uint64_t body;
  // The segment size and data length may come from a share's header, so the product and the sum
  // are computed with overflow detection and a wrapped total is refused.
  if (__builtin_mul_overflow(per_segment, g.num_segments - 1, &body) ||
      __builtin_add_overflow(body, last, &g.share_data_size)) {
    throw LayoutInvalid("share data size overflows");
  }
  return g;
}

// --- SDMFSlotWriteProxy ---------------------------------------------------------------

MutableSlotWriteProxy::MutableSlotWriteProxy(std::uint32_t shnum_in,
                                             std::shared_ptr<IStorageServer> storage_server,
                                             Bytes storage_index, SlotSecrets secrets,
                                             std::uint64_t seqnum, unsigned required_shares,
                                             unsigned total_shares, std::uint64_t segment_size,
                                             std::uint64_t data_length)
    : shnum(shnum_in),
      server_(std::move(storage_server)),
      storage_index_(std::move(storage_index)),
      secrets_(std::move(secrets)),
      seqnum_(seqnum),
      k_(required_shares),
      N_(total_shares),
      segsize_(segment_size),
      datalen_(data_length) {
  // Runs before the body of a derived constructor, which can therefore divide by k_ without a
  // check of its own.
  util::precondition(k_ >= 1 && k_ <= N_ && N_ <= 255 && shnum < N_, "share counts", k_, N_, shnum);
}

// Sends one share's tests and writes as a single request, so the server applies the writes on
// condition that the tests hold. Both vectors are taken by value, which leaves the caller's stored
// tests intact.
Deferred<TestAndWriteResult> MutableSlotWriteProxy::send(TestVector tests, WriteVector writes,
                                                         std::uint64_t checkstring_length) const {
  // Without a test the share must not exist yet: (0, 1, "") holds only for a
  // share with no data, so a new share never overwrites an existing one.
  if (tests.empty()) tests.push_back(TestVectorElement{0, 1, {}});
  TestAndWriteVectorsForShares tw;
  tw[shnum] = TestAndWriteVectors{std::move(tests), std::move(writes), std::nullopt};
  // A missing server is reported through the returned result, so callers handle it in the same way
  // as a failed network call.
  if (!server_) {
    return fail<TestAndWriteResult>(std::runtime_error("no storage server to write to"));
  }
  // The read vector also asks for the start of the share, where its checkstring lies, so the
  // answer can show the caller which version the server has.
  return server_->slot_testv_and_readv_and_writev(storage_index_, secrets_, tw,
                                                  {{0, checkstring_length}});
}

SDMFSlotWriteProxy::SDMFSlotWriteProxy(std::uint32_t shnum_in,
                                       std::shared_ptr<IStorageServer> storage_server,
                                       Bytes storage_index, SlotSecrets secrets,
                                       std::uint64_t seqnum, unsigned required_shares,
                                       unsigned total_shares, std::uint64_t segment_size,
                                       std::uint64_t data_length)
    : MutableSlotWriteProxy(shnum_in, std::move(storage_server), std::move(storage_index),
                            std::move(secrets), seqnum, required_shares, total_shares, segment_size,
                            data_length) {
  // The one segment is padded to a multiple of k so that it splits into k equal blocks: 10 bytes
  // with k = 3 give segsize 12 and blocks of 4. An empty file has segsize 0 and therefore blocks
  // of 0 bytes.
  util::precondition(segsize_ == util::next_multiple(datalen_, k_),
                     "SDMF segment size must be the data length rounded up to k", segsize_,
                     datalen_);
  block_size_ = segsize_ / k_;
}

// These values describe the share expected to be on the server now, not the one being written,
// whose sequence number was given to the constructor.
void SDMFSlotWriteProxy::set_checkstring(std::uint64_t seqnum, BytesView root_hash,
                                         BytesView salt) {
  set_checkstring(pack_checkstring(seqnum, root_hash, salt));
}

// Replaces any earlier test, so the write goes through only if the share still starts with these
// bytes. If this is never called, send falls back to requiring that no share exists.
void SDMFSlotWriteProxy::set_checkstring(BytesView checkstring) {
  testvs_ = {
      TestVectorElement{0, checkstring.size(), Bytes(checkstring.begin(), checkstring.end())}};
}

// Returns the expected old checkstring that the write will test for, or empty bytes when none was
// set. It is not the checkstring of the new share.
Bytes SDMFSlotWriteProxy::get_checkstring() const {
  return testvs_.empty() ? Bytes{} : testvs_.front().specimen;
}

// Like the other put methods, this only stores a copy and returns a finished result; nothing goes
// to the server until finish_publishing. The salt is kept apart from the block because it belongs
// in the signed prefix.
Deferred<void> SDMFSlotWriteProxy::put_block(BytesView data, std::uint64_t segnum, BytesView salt) {
  util::precondition(segnum == 0, "SDMF has one segment", segnum);
  util::precondition(data.size() == block_size_, "SDMF block size", data.size(), block_size_);
  util::precondition(salt.size() == SALT_SIZE, "salt size", salt.size());
  sharedata_ = Bytes(data.begin(), data.end());
  salt_ = Bytes(salt.begin(), salt.end());
  return succeed();
}

Deferred<void> SDMFSlotWriteProxy::put_salt(BytesView salt) {
  util::precondition(salt.size() == SALT_SIZE, "salt size", salt.size());
  // Only a file of length 0 has a block size of 0. The share data is then set to present but
  // empty, which satisfies the completeness check in finish_publishing without a put_block call.
  util::precondition(block_size_ == 0, "put_salt is for empty files", block_size_);
  sharedata_ = Bytes{};
  salt_ = Bytes(salt.begin(), salt.end());
  return succeed();
}

Deferred<void> SDMFSlotWriteProxy::put_encprivkey(BytesView encprivkey) {
  encprivkey_ = Bytes(encprivkey.begin(), encprivkey.end());
  return succeed();
}

// Packs the hashes in the order given with nothing between them; unpack_share later recovers them
// purely by cutting the piece into 32-byte parts, hence the size check.
Deferred<void> SDMFSlotWriteProxy::put_blockhashes(const std::vector<Bytes>& blockhashes) {
  Bytes packed;
  for (const auto& hash : blockhashes) {
    util::precondition(hash.size() == HASH_SIZE, "block hash size", hash.size());
    append(packed, hash);
  }
  block_hash_tree_ = std::move(packed);
  return succeed();
}

Deferred<void> SDMFSlotWriteProxy::put_sharehashes(const ShareHashChain& sharehashes) {
  share_hash_chain_ = pack_share_hash_chain(sharehashes);
  return succeed();
}

void SDMFSlotWriteProxy::put_root_hash(BytesView root_hash) {
  util::precondition(root_hash.size() == HASH_SIZE, "root hash size", root_hash.size());
  root_hash_ = Bytes(root_hash.begin(), root_hash.end());
}

// Needs put_root_hash and either put_block or put_salt beforehand. The caller signs these bytes
// and hands the result to put_signature; changing the root hash or salt afterwards would leave a
// signature that no longer matches.
Bytes SDMFSlotWriteProxy::get_signable() const {
  util::precondition(root_hash_.has_value() && salt_.has_value(),
                     "the signed prefix needs the root hash and the salt");
  return pack_prefix(seqnum_, *root_hash_, *salt_, k_, N_, segsize_, datalen_);
}

Deferred<void> SDMFSlotWriteProxy::put_signature(BytesView signature) {
  signature_ = Bytes(signature.begin(), signature.end());
  return succeed();
}

Deferred<void> SDMFSlotWriteProxy::put_verification_key(BytesView verification_key) {
  verification_key_ = Bytes(verification_key.begin(), verification_key.end());
  return succeed();
}

// Pieces not yet put count as length 0 in the offsets, so the result matches the published share
// only once all of them are there. The root hash and salt must already be set, because
// get_signable insists on both.
VersionInfo SDMFSlotWriteProxy::get_verinfo() const {
  auto size = [](const std::optional<Bytes>& piece) { return piece ? piece->size() : 0; };
  return VersionInfo{
      seqnum_,
      root_hash_.value_or(Bytes{}),
      salt_.value_or(Bytes{}),
      segsize_,
      datalen_,
      k_,
      N_,
      get_signable(),
      sdmf_offsets(size(verification_key_), size(signature_), size(share_hash_chain_),
                   size(block_hash_tree_), size(sharedata_), size(encprivkey_))};
}

Deferred<TestAndWriteResult> SDMFSlotWriteProxy::finish_publishing() {
  // The root hash is not in this list, but get_signable below checks for it, along with the salt.
  util::precondition(sharedata_ && encprivkey_ && signature_ && verification_key_ &&
                         share_hash_chain_ && block_hash_tree_,
                     "every piece of the SDMF share must be put before publishing");
  Bytes share;
  append(share, get_signable());
  append(share,
         pack_offsets(verification_key_->size(), signature_->size(), share_hash_chain_->size(),
                      block_hash_tree_->size(), sharedata_->size(), encprivkey_->size()));
  // The pieces must follow in the order of the lengths passed to pack_offsets, or the table would
  // point into the wrong ones.
  for (const auto* piece : {&*verification_key_, &*signature_, &*share_hash_chain_,
                            &*block_hash_tree_, &*sharedata_, &*encprivkey_}) {
    append(share, *piece);
  }
  // The whole share goes out as one write at offset 0, so header, hashes and data of a version
  // arrive together under the same test.
  return send(testvs_, {{0, std::move(share)}}, SDMF_CHECKSTRING_LENGTH);
}

}  // namespace merva::mutable_
