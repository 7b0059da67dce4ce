// Glue between the crypto package's modules and OpenSSL 3's EVP key objects.
//
// Only rsa and ed25519 include this; the rest of the node sees their key classes, which hold
// a shared, immutable EVP_PKEY (OpenSSL allows concurrent use of one key from many threads,
// each operation making its own context). Any thread.
#pragma once

#include <memory>
#include <string>

#include "node/util/bytes.hpp"

struct evp_pkey_st;
struct evp_md_ctx_st;
struct evp_pkey_ctx_st;

namespace merva::crypto::detail {

using PKey = std::shared_ptr<evp_pkey_st>;

// Owning handles of the per-operation contexts.
struct MdCtxFree {
  void operator()(evp_md_ctx_st* ctx) const noexcept;
};
struct PkeyCtxFree {
  void operator()(evp_pkey_ctx_st* ctx) const noexcept;
};
using MdCtx = std::unique_ptr<evp_md_ctx_st, MdCtxFree>;
using PkeyCtx = std::unique_ptr<evp_pkey_ctx_st, PkeyCtxFree>;

// Takes ownership of a fresh EVP_PKEY; throws std::runtime_error naming `what` if null.
PKey adopt_pkey(evp_pkey_st* pkey, const char* what);

// The text of OpenSSL's queued errors, emptying the queue ("no detail" when empty).
std::string openssl_errors();
[[noreturn]] void throw_openssl(const std::string& what);  // std::runtime_error

// "RSA private key", "ED25519 public key", ...: for messages about a key of the wrong kind.
std::string key_kind(const evp_pkey_st* pkey);
bool has_private_part(const evp_pkey_st* pkey);

// DER forms: unencrypted PKCS#8 ("PrivateKeyInfo") and SubjectPublicKeyInfo. Decoding
// failures are std::invalid_argument carrying the library's message.
Bytes der_private_key_info(const evp_pkey_st* pkey);
Bytes der_subject_public_key_info(const evp_pkey_st* pkey);
PKey decode_private_key_info(BytesView der);
PKey decode_subject_public_key_info(BytesView der);

// Base holding the key; the derived classes check in their constructor that it is theirs.
class KeyHandle {
 public:
  evp_pkey_st* pkey() const { return pkey_.get(); }

 protected:
  explicit KeyHandle(PKey pkey) : pkey_(std::move(pkey)) {}
  PKey pkey_;
};

}  // namespace merva::crypto::detail
