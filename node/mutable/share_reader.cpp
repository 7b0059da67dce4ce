// The mutable share reader. See share_reader.hpp.
#include "node/mutable/share_reader.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "node/core/hashtree.hpp"
#include "node/util/mathutil.hpp"

namespace merva::mutable_ {

namespace {

// The offsets in the order their regions lie in the share, after the header.
const char* const SDMF_LAYOUT[] = {"signature",  "share_hash_chain", "block_hash_tree",
                                   "share_data", "enc_privkey",      "EOF"};

// The most a block hash tree over `segments` leaves can take: 32 (2P - 1).
std::uint64_t max_tree_size(std::uint64_t segments) {
  // Stands for "no limit": a tree length can never exceed it, so check_layout's size test passes
  // for such segment counts.
  constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
  if (segments > (std::uint64_t{1} << 57)) return unbounded;  // 32 * 2P would overflow
  // P is the segment count rounded up to a power of two. Five segments give P = 8 and 15 nodes, so
  // 480 bytes. Zero segments count as one, which keeps the result at 32 rather than letting the
  // subtraction work on zero.
  return HASH_SIZE * (2 * roundup_pow2(std::max<std::uint64_t>(segments, 1)) - 1);
}

// Rejects a header whose regions overlap, run backwards or have impossible sizes, before any
// getter computes a read length from two offsets. The order loop has to come first: the sizes
// below are unsigned differences, and offsets out of order would wrap to huge values.
void check_layout(const ParsedHeader& h) {
  const bool sdmf = h.version == SDMF_VERSION;
  // The floor for the first region, so that no region can start inside the header. For SDMF it
  // also guarantees that the verification key, read from HEADER_LENGTH up to the signature, has no
  // negative length.
  std::uint64_t previous = sdmf ? HEADER_LENGTH : MDMFHEADERSIZE;
  for (const char* name : sdmf ? std::span<const char* const>(SDMF_LAYOUT)
                               : std::span<const char* const>(MDMF_OFFSETS_ORDER)) {
    const std::uint64_t at = h.offsets.at(name);
    // Equal offsets pass, so a region may be empty.
    if (at < previous) throw LayoutInvalid(std::string("offset ") + name + " out of layout order");
    previous = at;
  }
  const Offsets& o = h.offsets;
  if (o.at("EOF") > MAX_MUTABLE_SHARE_SIZE) {
    throw LayoutInvalid("share claims to end at " + std::to_string(o.at("EOF")) +
                        ", past the largest mutable share");
  }
  const std::uint64_t chain =
      (sdmf ? o.at("block_hash_tree") : o.at("signature")) - o.at("share_hash_chain");
  // A chain needs at most one entry per level of the share hash tree. For N=10, log_ceil gives 4,
  // so five entries are the limit.
  const std::uint64_t max_chain = SHARE_HASH_ENTRY_SIZE * (util::log_ceil(h.N, 2) + 1);
  if (chain > max_chain) {
    throw LayoutInvalid("share hash chain of " + std::to_string(chain) + " bytes for N=" +
                        std::to_string(h.N) + " (at most " + std::to_string(max_chain) + ")");
  }
  const std::uint64_t tree = (sdmf ? o.at("share_data") : o.at("EOF")) - o.at("block_hash_tree");
  const std::uint64_t max_tree = max_tree_size(h.geometry.num_segments);
  if (tree > max_tree) {
    throw LayoutInvalid("block hash tree of " + std::to_string(tree) + " bytes for " +
                        std::to_string(h.geometry.num_segments) + " segments (at most " +
                        std::to_string(max_tree) + ")");
  }
  const std::uint64_t data =
      (sdmf ? o.at("enc_privkey") : o.at("block_hash_tree")) - o.at("share_data");
  // A lower bound, unlike the two limits above: the area may be larger than the blocks need, but
  // get_block_and_salt must find every block inside it.
  if (data < h.geometry.share_data_size) {
    throw LayoutInvalid("share data area of " + std::to_string(data) + " bytes cannot hold " +
                        std::to_string(h.geometry.share_data_size) + " bytes of blocks");
  }
}

}  // namespace

// Byte 0 selects the format, and both branches fill the same ParsedHeader, so the reader's getters
// need the version only where the layouts differ. The result is returned only after check_layout
// has accepted it; any failure is thrown.
ParsedHeader parse_mutable_header(BytesView data) {
  if (data.empty()) throw BadShareError("share is empty");
  ParsedHeader h;
  h.version = data[0];
  if (h.version == MDMF_VERSION) {
    // One length check covers all the fixed positions and the offset table read below.
    if (data.size() < MDMFHEADERSIZE) {
      throw BadShareError("MDMF header needs " + std::to_string(MDMFHEADERSIZE) + " bytes, got " +
                          std::to_string(data.size()));
    }
    h.seqnum = get_be(data, 1, 8);
    h.root_hash.assign(data.begin() + 9, data.begin() + 41);
    h.k = data[41];
    h.N = data[42];
    h.segsize = get_be(data, 43, 8);
    h.datalen = get_be(data, 51, 8);
    // Offset i of the table that follows the fixed fields, 8 bytes each. The numbers passed in are
    // places on the wire, not places in the list: block_hash_tree is listed second but is field 6.
    auto field = [&](unsigned i) { return get_be(data, MDMFHEADERWITHOUTOFFSETSSIZE + 8 * i, 8); };
    h.offsets = Offsets{{"enc_privkey", field(0)},
                        {"block_hash_tree", field(6)},
                        {"share_hash_chain", field(1)},
                        {"signature", field(2)},
                        {"verification_key", field(3)},
                        {"verification_key_end", field(4)},
                        {"EOF", field(7)},
                        {"share_data", field(5)}};
  } else if (h.version == SDMF_VERSION) {
    const SDMFHeader sdmf = unpack_header(data);
    h.seqnum = sdmf.seqnum;
    h.root_hash = sdmf.root_hash;
    // Set only for SDMF. rebuilt_prefix and get_checkstring later use the presence of a salt to
    // pick the format, so the MDMF branch must leave it unset.
    h.salt = sdmf.IV;
    h.k = sdmf.k;
    h.N = sdmf.N;
    h.segsize = sdmf.segsize;
    h.datalen = sdmf.datalen;
    for (const char* name :
         {"signature", "share_data", "block_hash_tree", "share_hash_chain", "enc_privkey", "EOF"}) {
      h.offsets.set(name, sdmf.offsets.at(name));
    }
  } else {
    throw UnknownVersionError("You asked me to read mutable file version " +
                              std::to_string(h.version) + ", but I only understand " +
                              std::to_string(SDMF_VERSION) + " and " +
                              std::to_string(MDMF_VERSION));
  }
  // The geometry comes first because check_layout compares the tree and data regions with its
  // segment count and share data size.
  h.geometry = segment_geometry(h.version == SDMF_VERSION, h.k, h.N, h.segsize, h.datalen);
  check_layout(h);
  return h;
}

MDMFSlotReadProxy::MDMFSlotReadProxy(std::shared_ptr<IStorageServer> storage_server,
                                     Bytes storage_index, std::uint32_t shnum_in, Bytes data,
                                     bool data_is_everything)
    : shnum(shnum_in),
      server_(std::move(storage_server)),
      storage_index_(std::move(storage_index)),
      data_(std::move(data)),
      data_is_everything_(data_is_everything) {}

// Answers from the bytes in hand when they cover every range, otherwise sends the whole vector to
// the server, including ranges that were covered. With 1000 bytes in hand, (900, 100) is served
// locally and (900, 101) is not.
Deferred<ReadData> MDMFSlotReadProxy::read(ReadVector readv) {
  const bool cached = data_is_everything_ || std::all_of(readv.begin(), readv.end(), [&](auto r) {
                        // Written as a subtraction because offset + length could overflow; the
                        // first test keeps the subtraction from wrapping.
                        return r.first <= data_.size() && r.second <= data_.size() - r.first;
                      });
  if (cached) {
    std::vector<Bytes> pieces;
    pieces.reserve(readv.size());
    for (const auto& [offset, length] : readv) {
      // Clipping matters when data_is_everything_ is set, since ranges are then not tested against
      // the size. With 1000 bytes, (900, 200) yields 100 bytes and (2000, 10) yields none, as a
      // read past the end.
      const std::uint64_t from = std::min<std::uint64_t>(offset, data_.size());
      const std::uint64_t to = from + std::min<std::uint64_t>(length, data_.size() - from);
      pieces.emplace_back(data_.begin() + static_cast<std::ptrdiff_t>(from),
                          data_.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return succeed(ReadData{{shnum, std::move(pieces)}});
  }
  if (!server_) {
    // Reported through the Deferred rather than thrown, so callers see it the same way as a failed
    // remote read.
    return fail<ReadData>(std::runtime_error("share " + std::to_string(shnum) +
                                             ": no server to read the share from"));
  }
  return server_->slot_readv(storage_index_, {shnum}, readv);
}

// A missing share is an error, but a share with no vectors becomes empty bytes. For a header read,
// parse_mutable_header then turns those into "share is empty".
Bytes MDMFSlotReadProxy::only_answer(const ReadData& answer) const {
  auto it = answer.find(shnum);
  if (it == answer.end()) throw BadShareError("no data for shnum " + std::to_string(shnum));
  return it->second.empty() ? Bytes{} : it->second.front();
}

// Each getter that needs the header awaits this first. header_ is assigned only once parsing has
// succeeded, so after a failure it stays unset and the next call reads again.
Deferred<void> MDMFSlotReadProxy::ensure_header() {
  if (header_) co_return;
  // lock() gives null instead of throwing when no shared_ptr owns the reader; in that case the
  // caller has to keep it alive.
  const auto keep = weak_from_this().lock();  // alive until the answer
  // GCC 12 miscompiles braced arguments inside co_await: name them.
  ReadVector readv{{0, MDMFHEADERSIZE}};
  // The same length is asked for in both formats, because the version is itself in the bytes being
  // read.
  const ReadData answer = co_await read(std::move(readv));
  header_ = parse_mutable_header(only_answer(answer));
}

// Reads the half-open range from `from` to `to`. It needs from <= to, or the unsigned length
// wraps; callers pass bounds taken from a header that check_layout has accepted. The length of the
// answer is not compared with the request.
Deferred<Bytes> MDMFSlotReadProxy::read_range(std::uint64_t from, std::uint64_t to) {
  const auto keep = weak_from_this().lock();  // alive until the answer
  ReadVector readv{{from, to - from}};
  const ReadData answer = co_await read(std::move(readv));
  co_return only_answer(answer);
}

// Packs the prefix again from the parsed fields instead of keeping the raw bytes. header_ must
// already be set.
Bytes MDMFSlotReadProxy::rebuilt_prefix() const {
  const ParsedHeader& h = *header_;
  if (h.salt) return pack_prefix(h.seqnum, h.root_hash, *h.salt, h.k, h.N, h.segsize, h.datalen);
  return pack_mdmf_prefix(h.seqnum, h.root_hash, h.k, h.N, h.segsize, h.datalen);
}

Deferred<std::pair<Bytes, Bytes>> MDMFSlotReadProxy::get_block_and_salt(std::uint64_t segnum) {
  const auto keep = weak_from_this().lock();  // alive until the answer
  co_await ensure_header();
  const ParsedHeader& h = *header_;
  const SegmentGeometry& g = h.geometry;
  // Has to precede the arithmetic below; with no segments, every number is refused.
  if (segnum >= g.num_segments) throw LayoutInvalid("Not a valid segment number");
  const bool sdmf = h.version == SDMF_VERSION;
  // MDMF stores a salt in front of each block, so its stride is longer; SDMF blocks lie back to
  // back.
  const std::uint64_t stride = g.block_size + (sdmf ? 0 : SALT_SIZE);
  const std::uint64_t block = segnum + 1 == g.num_segments ? g.tail_block_size : g.block_size;
  // With three segments, a block size of 100 and a tail block of 40, segment 2 of an MDMF share
  // starts 200 + 2 * SALT_SIZE bytes into the share data, and 40 + SALT_SIZE bytes are read.
  const std::uint64_t at = h.offsets.at("share_data") + stride * segnum;
  ReadVector readv{{at, block + (sdmf ? 0 : SALT_SIZE)}};
  const ReadData answer = co_await read(std::move(readv));
  auto it = answer.find(shnum);
  if (it == answer.end()) throw BadShareError("no data for shnum " + std::to_string(shnum));
  const std::vector<Bytes>& pieces = it->second;
  if (sdmf) {
    if (pieces.size() > 1) {
      throw BadShareError("got " + std::to_string(pieces.size()) + " vectors, not 1");
    }
    // The SDMF salt comes from the header, where the parser always sets it, so it is the same for
    // every segment.
    co_return std::pair(pieces.empty() ? Bytes{} : pieces.front(), *h.salt);
  }
  if (pieces.empty()) co_return std::pair(Bytes{}, Bytes{});
  const Bytes& both = pieces.front();
  // The salt comes first on the wire but second in the returned pair. The min keeps the split
  // inside a short answer, which then becomes a truncated salt and an empty block.
  const auto split = both.begin() + static_cast<std::ptrdiff_t>(std::min(both.size(), SALT_SIZE));
  co_return std::pair(Bytes(split, both.end()), Bytes(both.begin(), split));
}

Deferred<std::vector<Bytes>> MDMFSlotReadProxy::get_blockhashes(
    std::optional<std::set<std::uint64_t>> needed, bool /*force_remote*/) {
  // `needed` matters only when it is an empty set, which returns without reading even the header.
  // Any other value fetches the whole tree.
  if (needed && needed->empty()) co_return std::vector<Bytes>{};
  const auto keep = weak_from_this().lock();  // alive until the answer
  co_await ensure_header();
  const Offsets& o = header_->offsets;
  const bool sdmf = header_->version == SDMF_VERSION;
  const Bytes packed =
      co_await read_range(o.at("block_hash_tree"), sdmf ? o.at("share_data") : o.at("EOF"));
  std::vector<Bytes> hashes;
  hashes.reserve(packed.size() / HASH_SIZE + 1);
  for (std::size_t at = 0; at < packed.size(); at += HASH_SIZE) {
    // A trailing partial hash is kept as a shorter last element: 100 bytes give three hashes of 32
    // bytes and one piece of 4.
    const std::size_t end = std::min<std::size_t>(at + HASH_SIZE, packed.size());
    hashes.emplace_back(packed.begin() + static_cast<std::ptrdiff_t>(at),
                        packed.begin() + static_cast<std::ptrdiff_t>(end));
  }
  co_return hashes;
}

Deferred<ShareHashChain> MDMFSlotReadProxy::get_sharehashes(
    std::optional<std::set<std::uint64_t>> needed, bool /*force_remote*/) {
  // As in get_blockhashes, an empty set costs no read, and any other value returns the full chain.
  if (needed && needed->empty()) co_return ShareHashChain{};
  const auto keep = weak_from_this().lock();  // alive until the answer
  co_await ensure_header();
  const Offsets& o = header_->offsets;
  const bool sdmf = header_->version == SDMF_VERSION;
  const Bytes packed = co_await read_range(o.at("share_hash_chain"),
                                           sdmf ? o.at("block_hash_tree") : o.at("signature"));
  co_return unpack_share_hash_chain(packed);
}

Deferred<Bytes> MDMFSlotReadProxy::get_encprivkey() {
  const auto keep = weak_from_this().lock();  // alive until the answer
  co_await ensure_header();
  const Offsets& o = header_->offsets;
  const bool sdmf = header_->version == SDMF_VERSION;
  // The encrypted key is the last region of an SDMF share, but in MDMF it ends where the share
  // hash chain begins.
  co_return co_await read_range(o.at("enc_privkey"), sdmf ? o.at("EOF") : o.at("share_hash_chain"));
}

Deferred<Bytes> MDMFSlotReadProxy::get_signature() {
  const auto keep = weak_from_this().lock();  // alive until the answer
  co_await ensure_header();
  const Offsets& o = header_->offsets;
  const bool sdmf = header_->version == SDMF_VERSION;
  co_return co_await read_range(o.at("signature"),
                                sdmf ? o.at("share_hash_chain") : o.at("verification_key"));
}

Deferred<Bytes> MDMFSlotReadProxy::get_verification_key() {
  const auto keep = weak_from_this().lock();  // alive until the answer
  co_await ensure_header();
  const Offsets& o = header_->offsets;
  if (header_->version == SDMF_VERSION) {
    // SDMF has no offset for this key: it fills the gap between the fixed header and the
    // signature.
    co_return co_await read_range(HEADER_LENGTH, o.at("signature"));
  }
  co_return co_await read_range(o.at("verification_key"), o.at("verification_key_end"));
}

Deferred<EncodingParameters> MDMFSlotReadProxy::get_encoding_parameters() {
  const auto keep = weak_from_this().lock();  // alive until the answer
  co_await ensure_header();
  co_return EncodingParameters{header_->k, header_->N, header_->segsize, header_->datalen};
}

Deferred<std::uint64_t> MDMFSlotReadProxy::get_seqnum() {
  const auto keep = weak_from_this().lock();  // alive until the answer
  co_await ensure_header();
  co_return header_->seqnum;
}

Deferred<Bytes> MDMFSlotReadProxy::get_root_hash() {
  const auto keep = weak_from_this().lock();  // alive until the answer
  co_await ensure_header();
  co_return header_->root_hash;
}

Deferred<Bytes> MDMFSlotReadProxy::get_checkstring() {
  const auto keep = weak_from_this().lock();  // alive until the answer
  co_await ensure_header();
  const ParsedHeader& h = *header_;
  // The SDMF checkstring includes the salt, the MDMF one only the sequence number and root hash.
  if (h.salt) co_return pack_checkstring(h.seqnum, h.root_hash, *h.salt);
  co_return pack_mdmf_checkstring(h.seqnum, h.root_hash);
}

Deferred<Bytes> MDMFSlotReadProxy::get_prefix(bool /*force_remote*/) {
  const auto keep = weak_from_this().lock();  // alive until the answer
  co_await ensure_header();
  co_return rebuilt_prefix();
}

// Combines header fields with the rebuilt prefix, so it costs no read beyond the header. The salt
// is empty for MDMF.
Deferred<VersionInfo> MDMFSlotReadProxy::get_verinfo() {
  const auto keep = weak_from_this().lock();  // alive until the answer
  co_await ensure_header();
  const ParsedHeader& h = *header_;
  co_return VersionInfo{h.seqnum, h.root_hash, h.salt,           h.segsize, h.datalen,
                        h.k,      h.N,         rebuilt_prefix(), h.offsets};
}

Deferred<bool> MDMFSlotReadProxy::is_sdmf() {
  const auto keep = weak_from_this().lock();  // alive until the answer
  co_await ensure_header();
  // False means MDMF: an unknown version has already failed in ensure_header.
  co_return header_->version == SDMF_VERSION;
}

}  // namespace merva::mutable_
