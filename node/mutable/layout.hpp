// The share layouts of mutable files and the version tuple that names one
// version of a file.
//
// A mutable share is the byte string a storage server keeps, opaque, in a
// mutable slot. Two formats exist (integers unsigned big-endian; offsets
// from the first byte of the share):
//
// SDMF (version 0, one segment), header of 107 bytes:
//   0 version (1) | 1 seqnum (8) | 9 root hash (32) | 41 IV (16) | 57 k (1) |
//   58 N (1) | 59 segment size (8) | 67 data length (8) | 75 offsets of
//   signature, share hash chain, block hash tree, share data (4 each), of
//   the encrypted private key and EOF (8 each)
//   then: verification key | signature | share hash chain | block hash tree |
//   the one block | encrypted private key.
//
// MDMF (version 1, many segments), header of 123 bytes:
//   0 version (1) | 1 seqnum (8) | 9 root hash (32) | 41 k (1) | 42 N (1) |
//   43 segment size (8) | 51 data length (8) | 59 offsets of the encrypted
//   private key, share hash chain, signature, verification key, its end,
//   share data, block hash tree and EOF (8 each)
//   then from 123: encrypted private key | share hash chain | signature |
//   verification key, inside a reserved area that ends at 2167; from 2167
//   each segment's 16-byte salt and block; then the block hash tree.
//
// A share hash chain is entries of a 2-byte node index and a 32-byte hash in
// increasing index order; a block hash tree is every node of the share's
// tree in array order (root first). The signature covers the signed prefix:
// bytes 0..74 (SDMF) or 0..58 (MDMF). The checkstring, which test-and-set
// writes test, is bytes 0..56 (SDMF) or 0..40 (MDMF).
//
// Callers: the writers (SDMF here, MDMF in mdmf_writer.hpp), the share
// reader (share_reader.hpp), the server map, publish, retrieve and the debug
// commands. Pure functions and loop-thread writers.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "node/core/interfaces.hpp"
#include "node/core/storage_interfaces.hpp"
#include "node/mutable/common.hpp"
#include "node/storage/storage_format.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"

namespace merva::mutable_ {

// The largest share data a storage server keeps in one slot.
inline constexpr std::uint64_t MAX_MUTABLE_SHARE_SIZE = storage::format::MAX_MUTABLE_SHARE_SIZE;

// SDMF.
inline constexpr std::uint64_t SDMF_CHECKSTRING_LENGTH = 57;  // version, seqnum, root hash, IV
inline constexpr std::uint64_t SIGNED_PREFIX_LENGTH = 75;     // and k, N, segment size, length
inline constexpr std::uint64_t OFFSETS_LENGTH = 32;
inline constexpr std::uint64_t HEADER_LENGTH = 107;

// MDMF.
inline constexpr std::uint64_t MDMFCHECKSTRING_LENGTH = 41;  // version, seqnum, root hash
inline constexpr std::uint64_t MDMFHEADERWITHOUTOFFSETSSIZE = 59;
inline constexpr std::uint64_t MDMFOFFSETS_LENGTH = 64;
inline constexpr std::uint64_t MDMFHEADERSIZE = 123;
// The reserved area between the header and the share data: room for the
// encrypted signing key, the signature, the verification key and a share hash
// chain over up to 256 shares (8 levels of 34 bytes). Only the sum binds.
inline constexpr std::uint64_t PRIVATE_KEY_SIZE = 1220;
inline constexpr std::uint64_t SIGNATURE_SIZE = 260;
inline constexpr std::uint64_t VERIFICATION_KEY_SIZE = 292;
inline constexpr std::uint64_t SHARE_HASH_CHAIN_SIZE = 272;
inline constexpr std::uint64_t MDMF_SHARE_DATA_OFFSET = MDMFHEADERSIZE + PRIVATE_KEY_SIZE +
                                                        SIGNATURE_SIZE + VERIFICATION_KEY_SIZE +
                                                        SHARE_HASH_CHAIN_SIZE;  // 2167

inline constexpr std::uint64_t SHARE_HASH_ENTRY_SIZE = 2 + HASH_SIZE;  // 34

// Big-endian fields of `width` bytes. REQUIRES for get_be: at + width <= in.size().
void put_be(Bytes& out, std::uint64_t value, unsigned width);
std::uint64_t get_be(BytesView in, std::uint64_t at, unsigned width);

// Node index to hash.
using ShareHashChain = std::map<std::uint32_t, Bytes>;

// The named offsets of one share, in the order their producer learned them.
// The order is kept for display; comparisons use the canonical form (sorted
// by name), so a version recorded by a writer and by a reader is one version.
class Offsets {
 public:
  using Entry = std::pair<std::string, std::uint64_t>;
  Offsets() = default;
  Offsets(std::initializer_list<Entry> entries);

  // Replaces the value of `name` in place, or appends it.
  void set(std::string_view name, std::uint64_t value);
  std::optional<std::uint64_t> find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name).has_value(); }
  // LayoutInvalid naming the offset when it is absent.
  std::uint64_t at(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry> canonical() const;

  friend bool operator==(const Offsets& a, const Offsets& b) {
    return a.canonical() == b.canonical();
  }
  friend std::strong_ordering operator<=>(const Offsets& a, const Offsets& b) {
    return a.canonical() <=> b.canonical();
  }

 private:
  std::vector<Entry> entries_;
};

// One version of a mutable file: what its signature covers. Versions order
// by sequence number, then root hash, then the other fields in turn. The
// offsets are those of the share the version was first seen in; they are no
// part of its identity, since the signature does not cover them: shares of
// one signed version laid out differently are one version, each share judged
// by its own hashes.
struct VersionInfo {
  std::uint64_t seqnum = 0;
  Bytes root_hash;            // 32 bytes
  std::optional<Bytes> salt;  // the SDMF IV (16 bytes); none for MDMF
  std::uint64_t segsize = 0;
  std::uint64_t datalen = 0;
  unsigned k = 0;
  unsigned N = 0;
  Bytes prefix;  // the signed prefix: 75 bytes (SDMF) or 59 (MDMF)
  Offsets offsets;

  bool is_sdmf() const { return salt.has_value(); }
  auto signed_fields() const {
    return std::tie(seqnum, root_hash, salt, segsize, datalen, k, N, prefix);
  }
};

inline bool operator==(const VersionInfo& a, const VersionInfo& b) {
  return a.signed_fields() == b.signed_fields();
}
inline std::strong_ordering operator<=>(const VersionInfo& a, const VersionInfo& b) {
  return a.signed_fields() <=> b.signed_fields();
}

// The SDMF header.
struct SDMFHeader {
  unsigned version = 0;
  std::uint64_t seqnum = 0;
  Bytes root_hash;
  Bytes IV;
  unsigned k = 0;
  unsigned N = 0;
  std::uint64_t segsize = 0;
  std::uint64_t datalen = 0;
  // signature, share_hash_chain, block_hash_tree, share_data, enc_privkey, EOF.
  Offsets offsets;
};

// A whole SDMF share.
struct SDMFShare {
  std::uint64_t seqnum = 0;
  Bytes root_hash;
  Bytes IV;
  unsigned k = 0;
  unsigned N = 0;
  std::uint64_t segsize = 0;
  std::uint64_t datalen = 0;
  Bytes pubkey;
  Bytes signature;
  ShareHashChain share_hash_chain;
  std::vector<Bytes> block_hash_tree;
  Bytes share_data;
  Bytes enc_privkey;
};

// The first 107 bytes; the version byte is not looked at. BadShareError when
// fewer bytes are given.
SDMFHeader unpack_header(BytesView data);
// A whole SDMF share: UnknownVersionError for a version other than 0,
// LayoutInvalid for offsets out of layout order, NeedMoreDataError when the
// data ends before EOF, BadShareError for a chain or tree of a length that is
// not a multiple of its entry. Never reads past `data`.
SDMFShare unpack_share(BytesView data);

// The first byte; BadShareError for an empty checkstring.
unsigned get_version_from_checkstring(BytesView checkstring);
// (seqnum, root hash, IV) of a 57-byte SDMF checkstring; (seqnum, root hash)
// of a 41-byte MDMF one. BadShareError for a short one or the wrong version.
struct Checkstring {
  std::uint64_t seqnum = 0;
  Bytes root_hash;
  std::optional<Bytes> IV;
};
Checkstring unpack_sdmf_checkstring(BytesView checkstring);
Checkstring unpack_mdmf_checkstring(BytesView checkstring);

// The 57-byte SDMF and 41-byte MDMF checkstrings.
Bytes pack_checkstring(std::uint64_t seqnum, BytesView root_hash, BytesView IV);
Bytes pack_mdmf_checkstring(std::uint64_t seqnum, BytesView root_hash);
// The 75-byte SDMF signed prefix (version 0).
Bytes pack_prefix(std::uint64_t seqnum, BytesView root_hash, BytesView IV, unsigned required_shares,
                  unsigned total_shares, std::uint64_t segment_size, std::uint64_t data_length);
// The 59-byte MDMF signed prefix (version 1).
Bytes pack_mdmf_prefix(std::uint64_t seqnum, BytesView root_hash, unsigned required_shares,
                       unsigned total_shares, std::uint64_t segment_size,
                       std::uint64_t data_length);
// The SDMF offsets for pieces of these lengths laid out from byte 107 on.
Offsets sdmf_offsets(std::uint64_t verification_key_length, std::uint64_t signature_length,
                     std::uint64_t share_hash_chain_length, std::uint64_t block_hash_tree_length,
                     std::uint64_t share_data_length, std::uint64_t encprivkey_length);
// Their 32-byte table.
Bytes pack_offsets(std::uint64_t verification_key_length, std::uint64_t signature_length,
                   std::uint64_t share_hash_chain_length, std::uint64_t block_hash_tree_length,
                   std::uint64_t share_data_length, std::uint64_t encprivkey_length);
Bytes pack_share(BytesView prefix, BytesView verification_key, BytesView signature,
                 const ShareHashChain& share_hash_chain, const std::vector<Bytes>& block_hash_tree,
                 BytesView share_data, BytesView encprivkey);

// 34-byte entries in increasing index order; an index must fit 2 bytes.
Bytes pack_share_hash_chain(const ShareHashChain& chain);
// BadShareError "hash chain is %d bytes, not multiple of 34" for a partial entry.
ShareHashChain unpack_share_hash_chain(BytesView packed);

// Segment arithmetic of one version.
struct SegmentGeometry {
  std::uint64_t num_segments = 0;
  std::uint64_t block_size = 0;
  std::uint64_t tail_block_size = 0;
  // The bytes all segments take in the share: blocks, and for MDMF a 16-byte
  // salt before each.
  std::uint64_t share_data_size = 0;
};
// LayoutInvalid for parameters no writer produces: k = 0, N = 0, k > N, a
// segment size of 0 with data, an SDMF file longer than its one segment,
// sizes that overflow.
SegmentGeometry segment_geometry(bool sdmf, unsigned k, unsigned N, std::uint64_t segsize,
                                 std::uint64_t datalen);

// The mutable share writers as the publisher drives them, whichever format:
// one share of one version on one server.
class MutableSlotWriteProxy : public IMutableSlotWriter {
 public:
  const std::uint32_t shnum;
  virtual void put_root_hash(BytesView root_hash) = 0;
  virtual VersionInfo get_verinfo() const = 0;

 protected:
  // REQUIRES: 1 <= k <= N <= 255, shnum < N.
  MutableSlotWriteProxy(std::uint32_t shnum, std::shared_ptr<IStorageServer> storage_server,
                        Bytes storage_index, SlotSecrets secrets, std::uint64_t seqnum,
                        unsigned required_shares, unsigned total_shares, std::uint64_t segment_size,
                        std::uint64_t data_length);
  // One test-and-set call on this share; a failure without a server.
  Deferred<TestAndWriteResult> send(TestVector tests, WriteVector writes,
                                    std::uint64_t checkstring_length) const;

  std::shared_ptr<IStorageServer> server_;
  Bytes storage_index_;
  SlotSecrets secrets_;
  std::uint64_t seqnum_;
  unsigned k_;
  unsigned N_;
  std::uint64_t segsize_;
  std::uint64_t datalen_;
};

// Builds one SDMF share in memory and writes it with one test-and-set call
// in finish_publishing. Argument faults (segment number, block or salt size,
// missing pieces) are util::PreconditionError and nothing is sent.
class SDMFSlotWriteProxy final : public MutableSlotWriteProxy {
 public:
  SDMFSlotWriteProxy(std::uint32_t shnum, std::shared_ptr<IStorageServer> storage_server,
                     Bytes storage_index, SlotSecrets secrets, std::uint64_t seqnum,
                     unsigned required_shares, unsigned total_shares, std::uint64_t segment_size,
                     std::uint64_t data_length);

  // With a root hash and a salt: the 57-byte checkstring; the test vectors
  // become that one test.
  void set_checkstring(std::uint64_t seqnum, BytesView root_hash, BytesView salt) override;
  void set_checkstring(BytesView checkstring) override;
  // The specimen of the test vector, or empty.
  Bytes get_checkstring() const override;
  Deferred<void> put_block(BytesView data, std::uint64_t segnum, BytesView salt) override;
  // The salt of an empty file, which has no block.
  Deferred<void> put_salt(BytesView salt);
  Deferred<void> put_encprivkey(BytesView encprivkey) override;
  Deferred<void> put_blockhashes(const std::vector<Bytes>& blockhashes) override;
  Deferred<void> put_sharehashes(const ShareHashChain& sharehashes) override;
  void put_root_hash(BytesView root_hash) override;
  Bytes get_signable() const override;
  Deferred<void> put_signature(BytesView signature) override;
  Deferred<void> put_verification_key(BytesView verification_key) override;
  VersionInfo get_verinfo() const override;
  // The server's answer: (every test passed, the 57 bytes at 0 of each share
  // before the write).
  Deferred<TestAndWriteResult> finish_publishing() override;

 private:
  std::uint64_t block_size_;
  std::optional<Bytes> sharedata_, salt_, encprivkey_, block_hash_tree_, share_hash_chain_,
      root_hash_, signature_, verification_key_;
  TestVector testvs_;
};

}  // namespace merva::mutable_
