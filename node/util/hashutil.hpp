// Tagged hashes: every key, storage index, lease secret and integrity hash of the grid.
//
// A tagged hash is SHA-256 of the SHA-256 digest of netstring(tag) followed by the value (the
// pair form: netstring(first), netstring(second)), optionally cut to its first bytes. Every tag
// text, truncation and argument order below is part of the stored format of shares, caps and
// directories, so all tags live in this one table and nowhere else. Value errors are
// std::invalid_argument. Pure functions, any thread; a hasher belongs to one user at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "node/util/bytes.hpp"

struct evp_md_ctx_st;

namespace merva::util {

inline constexpr std::size_t CRYPTO_VAL_SIZE = 32;  // secrets and untruncated hashes
inline constexpr std::size_t KEYLEN = 16;           // AES keys, read/write keys, storage indexes
inline constexpr std::size_t IVLEN = 16;            // salts derived for directory entries

// The tag table. Comments give (form, truncation): single = tagged_hash(tag, value),
// pair = tagged_pair_hash(tag, first, second).
inline constexpr std::string_view STORAGE_INDEX_TAG =  // single, 16
    "kestrovia_immutable_key_to_storage_index_v1";
inline constexpr std::string_view BLOCK_TAG = "kestrovia_encoded_subshare_v1";  // single, 32
inline constexpr std::string_view UEB_TAG = "kestrovia_uri_extension_v1";       // single, 32
inline constexpr std::string_view PLAINTEXT_TAG = "kestrovia_plaintext_v1";     // single, 32
inline constexpr std::string_view CIPHERTEXT_TAG = "kestrovia_crypttext_v1";    // single, 32
inline constexpr std::string_view CIPHERTEXT_SEGMENT_TAG =                      // single, 32
    "kestrovia_crypttext_segment_v1";
inline constexpr std::string_view PLAINTEXT_SEGMENT_TAG =  // single, 32
    "kestrovia_plaintext_segment_v1";
// The start of a composite tag (see convergence_hasher); 16. Ends in a plus sign.
inline constexpr std::string_view CONVERGENT_ENCRYPTION_TAG =
    "kestrovia_immutable_content_to_key_with_added_secret_v1+";
// These two are the VALUE hashed under the node's lease secret as the tag; 32.
inline constexpr std::string_view CLIENT_RENEWAL_TAG = "kestrovia_client_renewal_secret_v1";
inline constexpr std::string_view CLIENT_CANCEL_TAG = "kestrovia_client_cancel_secret_v1";
inline constexpr std::string_view FILE_RENEWAL_TAG =  // pair (client secret, storage index), 32
    "kestrovia_file_renewal_secret_v1";
inline constexpr std::string_view FILE_CANCEL_TAG = "kestrovia_file_cancel_secret_v1";
inline constexpr std::string_view BUCKET_RENEWAL_TAG =  // pair (file secret, server id), 32
    "kestrovia_bucket_renewal_secret_v1";
inline constexpr std::string_view BUCKET_CANCEL_TAG = "kestrovia_bucket_cancel_secret_v1";
inline constexpr std::string_view MUTABLE_WRITEKEY_TAG =  // single, 16
    "kestrovia_mutable_privkey_to_writekey_v1";
inline constexpr std::string_view MUTABLE_WRITE_ENABLER_MASTER_TAG =  // single, 32
    "kestrovia_mutable_writekey_to_write_enabler_master_v1";
inline constexpr std::string_view MUTABLE_WRITE_ENABLER_TAG =  // pair (master, server id), 32
    "kestrovia_mutable_write_enabler_master_and_nodeid_to_write_enabler_v1";
inline constexpr std::string_view MUTABLE_PUBKEY_TAG =  // single, 32
    "kestrovia_mutable_pubkey_to_fingerprint_v1";
inline constexpr std::string_view MUTABLE_READKEY_TAG =  // single, 16
    "kestrovia_mutable_writekey_to_readkey_v1";
inline constexpr std::string_view MUTABLE_DATAKEY_TAG =  // pair (salt, read key), 16
    "kestrovia_mutable_readkey_to_datakey_v1";
inline constexpr std::string_view MUTABLE_STORAGEINDEX_TAG =  // single, 16
    "kestrovia_mutable_readkey_to_storage_index_v1";
inline constexpr std::string_view DIRNODE_CHILD_WRITECAP_TAG =  // pair (salt, write key), 16
    "kestrovia_mutable_writekey_and_salt_to_dirnode_child_capkey_v1";
inline constexpr std::string_view DIRNODE_CHILD_SALT_TAG =  // single, 16
    "kestrovia_dirnode_child_rwcap_to_salt_v1";
inline constexpr std::string_view BACKUPDB_DIRHASH_TAG = "kestrovia_backupdb_dirhash_v1";  // 32
// Used by the hash trees: single over the leaf position in decimal ASCII, 32.
inline constexpr std::string_view MERKLE_EMPTY_LEAF_TAG = "Merkle tree empty leaf";
// Used by the hash trees: pair (left child, right child), 32.
inline constexpr std::string_view MERKLE_INTERNAL_NODE_TAG = "Merkle tree internal node";
// Single over the 27-byte text that starts a version-2 mutable container's magic, 5: the
// magic's last 5 bytes.
inline constexpr std::string_view MUTABLE_CONTAINER_HEADER_TAG =
    "kestrovia_mutable_container_header";

// Plain digests, for the few users that need them untagged (hmac, server permutation).
Bytes sha256(BytesView data);
Bytes sha1(BytesView data);

// SHA-256d hasher for inputs too large to hold whole (files, segments). Input arrives in any
// number of `update` calls; the first `digest` finishes it, later calls return the same value,
// and `update` after `digest` is a programming error (std::logic_error).
class SHA256dHasher {
 public:
  // `truncate_to` 0 keeps the whole 32-byte digest.
  explicit SHA256dHasher(std::size_t truncate_to = 0);
  SHA256dHasher(SHA256dHasher&&) noexcept;
  SHA256dHasher& operator=(SHA256dHasher&&) noexcept;
  ~SHA256dHasher();

  void update(BytesView data);
  void update(std::string_view data) { update(as_bytes_view(data)); }
  Bytes digest();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
  std::size_t truncate_to_;
  std::optional<Bytes> digest_;
};

// A hasher already fed with netstring(tag).
SHA256dHasher tagged_hasher(BytesView tag, std::size_t truncate_to = 0);
SHA256dHasher tagged_hasher(std::string_view tag, std::size_t truncate_to = 0);

// The digest, 32 bytes or the first `truncate_to` (0 means all 32).
Bytes tagged_hash(BytesView tag, BytesView value, std::size_t truncate_to = 0);
Bytes tagged_hash(std::string_view tag, BytesView value, std::size_t truncate_to = 0);
Bytes tagged_pair_hash(BytesView tag, BytesView first, BytesView second,
                       std::size_t truncate_to = 0);
Bytes tagged_pair_hash(std::string_view tag, BytesView first, BytesView second,
                       std::size_t truncate_to = 0);

// Immutable files.
Bytes storage_index_hash(BytesView key);  // 16 bytes, from the 16-byte AES key
Bytes block_hash(BytesView data);         // for MDMF: the 16-byte salt, then the block
SHA256dHasher block_hasher();
Bytes uri_extension_hash(BytesView data);
SHA256dHasher uri_extension_hasher();
Bytes plaintext_hash(BytesView data);
SHA256dHasher plaintext_hasher();
Bytes crypttext_hash(BytesView data);
SHA256dHasher crypttext_hasher();
Bytes crypttext_segment_hash(BytesView data);
SHA256dHasher crypttext_segment_hasher();
Bytes plaintext_segment_hash(BytesView data);
SHA256dHasher plaintext_segment_hasher();

// The convergent key's hasher (16 bytes); the caller feeds the whole plaintext. `segment_size`
// is the one the upload settles on. Throws std::invalid_argument "k > n not allowed; ...",
// "k, n < 1 not allowed; ..." or "k, n > 256 not allowed; ...", checked in that order.
SHA256dHasher convergence_hasher(int k, int n, std::uint64_t segment_size,
                                 BytesView convergence_secret);
Bytes convergence_hash(int k, int n, std::uint64_t segment_size, BytesView data,
                       BytesView convergence_secret);

// Lease secrets: node lease secret -> client secret -> file secret -> bucket secret. The
// server id must be 20 bytes (std::invalid_argument otherwise).
Bytes my_renewal_secret_hash(BytesView my_secret);
Bytes my_cancel_secret_hash(BytesView my_secret);
Bytes file_renewal_secret_hash(BytesView client_renewal_secret, BytesView storage_index);
Bytes file_cancel_secret_hash(BytesView client_cancel_secret, BytesView storage_index);
Bytes bucket_renewal_secret_hash(BytesView file_renewal_secret, BytesView peerid);
Bytes bucket_cancel_secret_hash(BytesView file_cancel_secret, BytesView peerid);

// Mutable-file keys. `privkey` is DER PKCS#8, `pubkey` DER SubjectPublicKeyInfo; `peerid` is
// the server's 20-byte RPC endpoint id (std::invalid_argument otherwise).
Bytes ssk_writekey_hash(BytesView privkey);                          // 16
Bytes ssk_write_enabler_master_hash(BytesView writekey);             // 32
Bytes ssk_write_enabler_hash(BytesView writekey, BytesView peerid);  // 32
Bytes ssk_pubkey_fingerprint_hash(BytesView pubkey);                 // 32
Bytes ssk_readkey_hash(BytesView writekey);                          // 16
Bytes ssk_readkey_data_hash(BytesView iv, BytesView readkey);        // 16
Bytes ssk_storage_index_hash(BytesView readkey);                     // 16

// Directory entries: the key and salt that hide a child's write cap; callers pass the
// child's write cap to `mutable_rwcap_salt_hash`.
Bytes mutable_rwcap_key_hash(BytesView iv, BytesView writekey);  // 16
Bytes mutable_rwcap_salt_hash(BytesView writekey);               // 16

// Key of a directory listing in the backup database; the caller forms the value.
Bytes backupdb_dirhash(BytesView contents);

// 16 bytes from the operating system's secure random source.
Bytes random_key();

// The directory layer's keyed hash: SHA-256(key ^ 0x5c.. || SHA-256(key ^ 0x36.. || data)),
// with the pads exactly as long as the key. Not RFC 2104 HMAC (no block-size padding or
// hashing of long keys), and must not become it: stored directory entries depend on it.
Bytes hmac(BytesView key, BytesView data);

// Equality of two secrets in constant time, by comparing their tagged hashes under a fresh
// random tag. Inputs of different lengths compare unequal.
bool timing_safe_compare(BytesView a, BytesView b);

// SHA-1 of the peer selection index (a storage index) followed by the server's permutation
// seed: the 20-byte key that orders servers for one file.
Bytes permute_server_hash(BytesView peer_selection_index, BytesView server_permutation_seed);

}  // namespace merva::util
