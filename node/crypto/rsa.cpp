// RSA-PSS over OpenSSL EVP; see rsa.hpp.
#include "node/crypto/rsa.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <string>

#include "node/crypto/error.hpp"
#include "node/util/cputhreadpool.hpp"

namespace merva::crypto::rsa {
namespace {

using detail::MdCtx;
using detail::PkeyCtx;

// PSS with MGF1-SHA-256 and a RSA_PSS_SALT_LENGTH salt, on a fresh sign or verify context.
void set_pss(EVP_PKEY_CTX* pctx) {
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(RSA_PSS_SALT_LENGTH)) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr) != 1) {
    detail::throw_openssl("cannot set RSA-PSS parameters");
  }
}

PublicKey public_part(const evp_pkey_st* pkey) {
  return PublicKey(
      detail::decode_subject_public_key_info(detail::der_subject_public_key_info(pkey)));
}

}  // namespace

PrivateKey::PrivateKey(detail::PKey pkey) : KeyHandle(std::move(pkey)) {
  if (!pkey_ || !EVP_PKEY_is_a(pkey_.get(), "RSA") || !detail::has_private_part(pkey_.get())) {
    throw std::invalid_argument(std::string("private_key must be an RSAPrivateKey not ") +
                                (pkey_ ? detail::key_kind(pkey_.get()) : "nothing"));
  }
}

PublicKey::PublicKey(detail::PKey pkey) : KeyHandle(std::move(pkey)) {
  if (!pkey_ || !EVP_PKEY_is_a(pkey_.get(), "RSA")) {
    throw std::invalid_argument(std::string("public_key must be an RSAPublicKey not ") +
                                (pkey_ ? detail::key_kind(pkey_.get()) : "nothing"));
  }
}

SigningKeypair create_signing_keypair(unsigned key_size) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  unsigned exponent = 65537;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &key_size),
                         OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 || EVP_PKEY_generate(ctx.get(), &pkey) != 1) {
    detail::throw_openssl("cannot generate a " + std::to_string(key_size) + "-bit RSA key");
  }
  PrivateKey private_key(detail::adopt_pkey(pkey, "RSA key generation"));
  PublicKey public_key = public_part(private_key.pkey());
  return {std::move(private_key), std::move(public_key)};
}

Deferred<std::pair<PublicKey, PrivateKey>> create_signing_keypair_on_pool(unsigned key_size) {
  // OpenSSL frees a thread's own state when the thread ends, but only until its exit-time
  // cleanup has run. Initialising it (with a real option: 0 returns at once) before the pool
  // may first be created orders that cleanup after the pool's threads are joined.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  return util::defer_to_thread(
      [](unsigned bits) {
        auto [private_key, public_key] = create_signing_keypair(bits);
        return std::pair<PublicKey, PrivateKey>(std::move(public_key), std::move(private_key));
      },
      key_size);
}

SigningKeypair create_signing_keypair_from_string(BytesView der) {
  // Decoding does not run OpenSSL's costly consistency check, so the type and size are
  // refused first and the full check runs only on a plausible key.
  detail::PKey pkey = detail::decode_private_key_info(der);
  if (!EVP_PKEY_is_a(pkey.get(), "RSA")) {
    throw std::invalid_argument("Private Key did not decode to an RSA key");
  }
  if (EVP_PKEY_get_bits(pkey.get()) != static_cast<int>(KEY_SIZE)) {
    throw std::invalid_argument("Private Key must be 2048 bits");
  }
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check) detail::throw_openssl("cannot check an RSA key");
  if (EVP_PKEY_check(check.get()) != 1) {
    throw std::invalid_argument("Private Key is not a consistent RSA key: " +
                                detail::openssl_errors());
  }
  PrivateKey private_key(std::move(pkey));
  PublicKey public_key = public_part(private_key.pkey());
  return {std::move(private_key), std::move(public_key)};
}

Bytes der_string_from_signing_key(const PrivateKey& key) {
  return detail::der_private_key_info(key.pkey());
}

Bytes der_string_from_verifying_key(const PublicKey& key) {
  return detail::der_subject_public_key_info(key.pkey());
}

PublicKey create_verifying_key_from_string(BytesView der) {
  return PublicKey(detail::decode_subject_public_key_info(der));
}

Bytes sign_data(const PrivateKey& key, BytesView data) {
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key.pkey(),
                                    nullptr) != 1) {
    detail::throw_openssl("cannot start an RSA signature");
  }
  set_pss(pctx);
  std::size_t size = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &size, data.data(), data.size()) != 1) {
    detail::throw_openssl("cannot size an RSA signature");
  }
  Bytes signature(size);
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, data.data(), data.size()) != 1) {
    detail::throw_openssl("RSA signing failed");
  }
  signature.resize(size);
  return signature;
}

void verify_signature(const PublicKey& key, BytesView signature, BytesView data) {
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key.pkey(),
                                      nullptr) != 1) {
    detail::throw_openssl("cannot start an RSA verification");
  }
  set_pss(pctx);
  const int ok =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size());
  if (ok != 1) {
    // Mismatch (0) and a malformed signature (< 0) are the same outcome to the caller.
    ERR_clear_error();
    throw BadSignature("RSA-PSS signature does not verify");
  }
}

}  // namespace merva::crypto::rsa
