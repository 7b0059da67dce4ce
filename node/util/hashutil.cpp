// Tagged hashes and the derivations built on them; see hashutil.hpp.
#include "node/util/hashutil.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "node/util/netstring.hpp"

namespace merva::util {
namespace {

// Fetched once: an implicit fetch on every digest costs a provider lookup.
const EVP_MD* fetch_md(const char* name) {
  // The fetched reference is never released. Both callers keep it in a function static, so it
  // lives as long as the process.
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw std::runtime_error(std::string("OpenSSL has no digest ") + name);
  return md;
}
const EVP_MD* sha256_md() {
  // Initialised on the first call, under the language's guard for local statics, so concurrent
  // first callers fetch once. If fetch_md throws, the static stays uninitialised and the next call
  // tries again.
  static const EVP_MD* md = fetch_md("SHA256");
  return md;
}
const EVP_MD* sha1_md() {
  static const EVP_MD* md = fetch_md("SHA1");
  return md;
}

Bytes one_shot(const EVP_MD* md, BytesView data) {
  // The buffer is sized from the digest itself, 32 bytes for SHA-256 and 20 for SHA-1, because
  // EVP_Digest writes that many without being told the capacity.
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr) != 1) {
    throw std::runtime_error(std::string("EVP_Digest failed for ") + EVP_MD_get0_name(md));
  }
  return out;
}

// The pair hash takes a value of whatever length, so an id in the wrong form would quietly give a
// well-formed secret that matches nothing. This check turns that mistake into an exception naming
// the calling function in `what`.
void require_server_id(BytesView peerid, const char* what) {
  if (peerid.size() != 20) {
    throw std::invalid_argument(std::string(what) + ": server id must be 20 bytes, not " +
                                std::to_string(peerid.size()));
  }
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  std::size_t filled = 0;
  while (filled < count) {
    // getrandom may deliver fewer bytes than asked, so each pass requests only the remainder and
    // writes after what is already filled. With flags 0 it waits until the kernel's generator has
    // been seeded.
    ssize_t got = getrandom(out.data() + filled, count - filled, 0);
    if (got < 0) {
      // A signal arrived before anything was delivered; `filled` is unchanged, so the same request
      // is repeated.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace

Bytes sha256(BytesView data) { return one_shot(sha256_md(), data); }
Bytes sha1(BytesView data) { return one_shot(sha1_md(), data); }

void SHA256dHasher::CtxFree::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

SHA256dHasher::SHA256dHasher(std::size_t truncate_to)
    : ctx_(EVP_MD_CTX_new()), truncate_to_(truncate_to) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr) != 1) {
    throw std::runtime_error("SHA256dHasher: cannot start SHA-256");
  }
}
SHA256dHasher::SHA256dHasher(SHA256dHasher&&) noexcept = default;
SHA256dHasher& SHA256dHasher::operator=(SHA256dHasher&&) noexcept = default;
SHA256dHasher::~SHA256dHasher() = default;

void SHA256dHasher::update(BytesView data) {
  // Once digest_ is set the context has been finalised and the cached result is fixed, so later
  // input could not be reflected in it.
  if (digest_) throw std::logic_error("SHA256dHasher: update after digest");
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    throw std::runtime_error("SHA256dHasher: SHA-256 update failed");
  }
}

// Computes SHA-256 of the SHA-256 of the input, which stops a known digest from being extended
// with more input. Finalising consumes the context, so the result is cached and repeated calls
// return the same bytes. Only the outer hash is cut: truncate_to_ of 16 gives 16 bytes, while 0 or
// 40 gives all 32.
Bytes SHA256dHasher::digest() {
  if (!digest_) {
    Bytes inner(CRYPTO_VAL_SIZE);
    if (EVP_DigestFinal_ex(ctx_.get(), inner.data(), nullptr) != 1) {
      throw std::runtime_error("SHA256dHasher: SHA-256 final failed");
    }
    Bytes outer = sha256(inner);
    // Python-slice semantics: a truncation beyond the digest keeps all of it.
    if (truncate_to_ != 0 && truncate_to_ < outer.size()) outer.resize(truncate_to_);
    digest_ = std::move(outer);
  }
  return *digest_;
}

SHA256dHasher tagged_hasher(BytesView tag, std::size_t truncate_to) {
  SHA256dHasher hasher(truncate_to);
  // The length prefix fixes where the tag ends and the value begins. Tag "ab" with value "c"
  // hashes "2:ab,c", while tag "a" with value "bc" hashes "1:a,bc".
  hasher.update(netstring(tag));
  return hasher;
}
SHA256dHasher tagged_hasher(std::string_view tag, std::size_t truncate_to) {
  return tagged_hasher(as_bytes_view(tag), truncate_to);
}

Bytes tagged_hash(BytesView tag, BytesView value, std::size_t truncate_to) {
  SHA256dHasher hasher = tagged_hasher(tag, truncate_to);
  // The value goes in without framing because nothing follows it, so feeding it to tagged_hasher
  // in pieces gives the same digest.
  hasher.update(value);
  return hasher.digest();
}
Bytes tagged_hash(std::string_view tag, BytesView value, std::size_t truncate_to) {
  return tagged_hash(as_bytes_view(tag), value, truncate_to);
}

// Both values are framed, so ("ab", "c") hashes as "2:ab,1:c," and ("a", "bc") as "1:a,2:bc,". A
// single value that happened to hold those framed bytes would hash the same under the same tag, so
// a tag should serve either tagged_hash or this function, not both.
Bytes tagged_pair_hash(BytesView tag, BytesView first, BytesView second, std::size_t truncate_to) {
  SHA256dHasher hasher = tagged_hasher(tag, truncate_to);
  hasher.update(netstring(first));
  hasher.update(netstring(second));
  return hasher.digest();
}
Bytes tagged_pair_hash(std::string_view tag, BytesView first, BytesView second,
                       std::size_t truncate_to) {
  return tagged_pair_hash(as_bytes_view(tag), first, second, truncate_to);
}

// The derivations of the tag table, in its order. Truncations are KEYLEN (16) or whole (0).

Bytes storage_index_hash(BytesView key) { return tagged_hash(STORAGE_INDEX_TAG, key, KEYLEN); }

Bytes block_hash(BytesView data) { return tagged_hash(BLOCK_TAG, data); }
// For content that arrives in pieces: the update calls may split it anywhere, and digest() then
// equals the one-shot function under the same tag. The pairs below work alike.
SHA256dHasher block_hasher() { return tagged_hasher(BLOCK_TAG); }
Bytes uri_extension_hash(BytesView data) { return tagged_hash(UEB_TAG, data); }
SHA256dHasher uri_extension_hasher() { return tagged_hasher(UEB_TAG); }
Bytes plaintext_hash(BytesView data) { return tagged_hash(PLAINTEXT_TAG, data); }
SHA256dHasher plaintext_hasher() { return tagged_hasher(PLAINTEXT_TAG); }
Bytes crypttext_hash(BytesView data) { return tagged_hash(CIPHERTEXT_TAG, data); }
SHA256dHasher crypttext_hasher() { return tagged_hasher(CIPHERTEXT_TAG); }
Bytes crypttext_segment_hash(BytesView data) { return tagged_hash(CIPHERTEXT_SEGMENT_TAG, data); }
SHA256dHasher crypttext_segment_hasher() { return tagged_hasher(CIPHERTEXT_SEGMENT_TAG); }
Bytes plaintext_segment_hash(BytesView data) { return tagged_hash(PLAINTEXT_SEGMENT_TAG, data); }
SHA256dHasher plaintext_segment_hasher() { return tagged_hasher(PLAINTEXT_SEGMENT_TAG); }

// Folds the encoding parameters and the secret into the tag, so a change in one of them changes
// the result for the same data. Accepts 1 <= k <= n <= 256; k equal to n is allowed.
SHA256dHasher convergence_hasher(int k, int n, std::uint64_t segment_size,
                                 BytesView convergence_secret) {
  const std::string kn = "k = " + std::to_string(k) + ", n = " + std::to_string(n);
  if (k > n) throw std::invalid_argument("k > n not allowed; " + kn);
  if (k < 1 || n < 1) throw std::invalid_argument("k, n < 1 not allowed; " + kn);
  if (k > 256 || n > 256) throw std::invalid_argument("k, n > 256 not allowed; " + kn);
  // For k = 3, n = 10 and segments of 131072 bytes this is "3,10,131072", which enters the tag as
  // "11:3,10,131072,". The text is part of the hash input, so changing its format would change
  // every derived value.
  const std::string params =
      std::to_string(k) + "," + std::to_string(n) + "," + std::to_string(segment_size);
  Bytes tag = to_bytes(CONVERGENT_ENCRYPTION_TAG);
  put_netstring(tag, convergence_secret);
  put_netstring(tag, as_bytes_view(params));
  return tagged_hasher(tag, KEYLEN);
}

Bytes convergence_hash(int k, int n, std::uint64_t segment_size, BytesView data,
                       BytesView convergence_secret) {
  SHA256dHasher hasher = convergence_hasher(k, n, segment_size, convergence_secret);
  hasher.update(data);
  return hasher.digest();
}

// Tag and value swapped on purpose: the node's secret is the tag.
Bytes my_renewal_secret_hash(BytesView my_secret) {
  return tagged_hash(my_secret, as_bytes_view(CLIENT_RENEWAL_TAG));
}
Bytes my_cancel_secret_hash(BytesView my_secret) {
  return tagged_hash(my_secret, as_bytes_view(CLIENT_CANCEL_TAG));
}

// Middle step of a chain: the client-wide secret is bound to a storage index here, and
// bucket_renewal_secret_hash then binds the result to one server. Each step is one-way, so a
// bucket secret does not reveal the file or client secret above it. The cancel functions run in
// parallel under their own tags.
Bytes file_renewal_secret_hash(BytesView client_renewal_secret, BytesView storage_index) {
  return tagged_pair_hash(FILE_RENEWAL_TAG, client_renewal_secret, storage_index);
}
Bytes file_cancel_secret_hash(BytesView client_cancel_secret, BytesView storage_index) {
  return tagged_pair_hash(FILE_CANCEL_TAG, client_cancel_secret, storage_index);
}

Bytes bucket_renewal_secret_hash(BytesView file_renewal_secret, BytesView peerid) {
  require_server_id(peerid, "bucket_renewal_secret_hash");
  return tagged_pair_hash(BUCKET_RENEWAL_TAG, file_renewal_secret, peerid);
}
Bytes bucket_cancel_secret_hash(BytesView file_cancel_secret, BytesView peerid) {
  require_server_id(peerid, "bucket_cancel_secret_hash");
  return tagged_pair_hash(BUCKET_CANCEL_TAG, file_cancel_secret, peerid);
}

Bytes ssk_writekey_hash(BytesView privkey) {
  return tagged_hash(MUTABLE_WRITEKEY_TAG, privkey, KEYLEN);
}
Bytes ssk_write_enabler_master_hash(BytesView writekey) {
  return tagged_hash(MUTABLE_WRITE_ENABLER_MASTER_TAG, writekey);
}
Bytes ssk_write_enabler_hash(BytesView writekey, BytesView peerid) {
  require_server_id(peerid, "ssk_write_enabler_hash");
  // Goes through the master hash first, then mixes in the server id, so each server gets a
  // different value and none of them reveals the writekey.
  return tagged_pair_hash(MUTABLE_WRITE_ENABLER_TAG, ssk_write_enabler_master_hash(writekey),
                          peerid);
}
Bytes ssk_pubkey_fingerprint_hash(BytesView pubkey) {
  return tagged_hash(MUTABLE_PUBKEY_TAG, pubkey);
}
// The derivation runs downwards only: private key, writekey, readkey, storage index. A holder of
// the readkey can compute the storage index but cannot get back to the writekey.
Bytes ssk_readkey_hash(BytesView writekey) {
  return tagged_hash(MUTABLE_READKEY_TAG, writekey, KEYLEN);
}
Bytes ssk_readkey_data_hash(BytesView iv, BytesView readkey) {
  return tagged_pair_hash(MUTABLE_DATAKEY_TAG, iv, readkey, KEYLEN);
}
Bytes ssk_storage_index_hash(BytesView readkey) {
  return tagged_hash(MUTABLE_STORAGEINDEX_TAG, readkey, KEYLEN);
}

Bytes mutable_rwcap_key_hash(BytesView iv, BytesView writekey) {
  return tagged_pair_hash(DIRNODE_CHILD_WRITECAP_TAG, iv, writekey, KEYLEN);
}
// Depends on the writekey alone, so the same writekey gives the same salt every time.
Bytes mutable_rwcap_salt_hash(BytesView writekey) {
  return tagged_hash(DIRNODE_CHILD_SALT_TAG, writekey, IVLEN);
}

Bytes backupdb_dirhash(BytesView contents) { return tagged_hash(BACKUPDB_DIRHASH_TAG, contents); }

Bytes random_key() { return random_bytes(KEYLEN); }

Bytes hmac(BytesView key, BytesView data) {
  Bytes inner(key.begin(), key.end());
  Bytes outer(key.begin(), key.end());
  for (auto& b : inner) b ^= 0x36;
  for (auto& b : outer) b ^= 0x5c;
  append(inner, data);
  append(outer, sha256(inner));
  Bytes result = sha256(outer);
  // Both buffers still begin with the key XORed with a constant, which is trivially undone, so
  // they are wiped before their memory is released.
  OPENSSL_cleanse(inner.data(), inner.size());
  OPENSSL_cleanse(outer.data(), outer.size());
  return result;
}

bool timing_safe_compare(BytesView a, BytesView b) {
  // Hashing under a tag the caller cannot know makes the comparison's timing independent of
  // where the secrets differ; the digests themselves are compared in constant time too.
  const Bytes tag = random_bytes(CRYPTO_VAL_SIZE);
  // The digests have equal length even when a and b do not, so the comparison below can use
  // ha.size() for both.
  const Bytes ha = tagged_hash(tag, a);
  const Bytes hb = tagged_hash(tag, b);
  return CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

Bytes permute_server_hash(BytesView peer_selection_index, BytesView server_permutation_seed) {
  // A single SHA-1 over the two values joined directly, with no tag or length prefix, giving 20
  // bytes. The index must come first; swapping the arguments changes the result.
  return sha1(concat({peer_selection_index, server_permutation_seed}));
}

}  // namespace merva::util
