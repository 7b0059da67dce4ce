// Ed25519 over OpenSSL EVP; see ed25519.hpp.
#include "node/crypto/ed25519.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "node/crypto/error.hpp"
#include "node/crypto/util.hpp"
#include "node/util/base32.hpp"

namespace merva::crypto::ed25519 {
namespace {

// Creates, stores and uses Ed25519 keys through OpenSSL's raw-key calls. Public keys pass through
// public_from_raw, whether derived from a private key or read from text, while private keys come
// from generation or a decoded seed. The key classes check the type on construction, so signing
// and verifying do not repeat it. Each signature operation makes its own digest context, so calls
// share no changing state.
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;

using detail::MdCtx;

// The null test lets the constructors report an empty handle as a key of the wrong kind.
bool is_ed25519(const detail::PKey& pkey) { return pkey && EVP_PKEY_is_a(pkey.get(), "ED25519"); }

Bytes raw_public(const evp_pkey_st* pkey) {
  Bytes raw(KEY_BYTES);
  std::size_t size = raw.size();
  // `size` goes in as the buffer's capacity and comes back as the length written, hence the second
  // test.
  if (EVP_PKEY_get_raw_public_key(pkey, raw.data(), &size) != 1 || size != KEY_BYTES) {
    detail::throw_openssl("cannot read an Ed25519 public key");
  }
  return raw;
}

PublicKey public_from_raw(BytesView raw) {
  if (raw.size() != KEY_BYTES) {
    throw std::invalid_argument("An Ed25519 public key is 32 bytes long, not " +
                                std::to_string(raw.size()));
  }
  return PublicKey(detail::adopt_pkey(
      EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, raw.data(), raw.size()),
      "Ed25519 public key"));
}

}  // namespace

PrivateKey::PrivateKey(detail::PKey pkey) : KeyHandle(std::move(pkey)) {
  // The checks read pkey_, since the parameter has already been moved from.
  if (!is_ed25519(pkey_) || !detail::has_private_part(pkey_.get())) {
    throw std::invalid_argument("private_key must be an Ed25519PrivateKey");
  }
}

PublicKey::PublicKey(detail::PKey pkey) : KeyHandle(std::move(pkey)) {
  if (!is_ed25519(pkey_)) throw std::invalid_argument("public_key must be an Ed25519PublicKey");
}

SigningKeypair create_signing_keypair() {
  PrivateKey private_key(
      detail::adopt_pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), "Ed25519 key generation"));
  // Derived before the return below empties private_key by moving it.
  PublicKey public_key = verifying_key_from_signing_key(private_key);
  return {std::move(private_key), std::move(public_key)};
}

// Going through the 32 raw bytes builds a separate key object, so the result does not carry the
// private part along.
PublicKey verifying_key_from_signing_key(const PrivateKey& key) {
  return public_from_raw(raw_public(key.pkey()));
}

Bytes sign_data(const PrivateKey& key, BytesView data) {
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes signature(SIGNATURE_BYTES);
  std::size_t size = signature.size();
  // No digest is named because Ed25519 does its own hashing, and the message must be given whole
  // in a single EVP_DigestSign call.
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.pkey(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, data.data(), data.size()) != 1 ||
      size != SIGNATURE_BYTES) {
    detail::throw_openssl("Ed25519 signing failed");
  }
  return signature;
}

void verify_signature(const PublicKey& key, BytesView signature, BytesView data) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.pkey(),
                                      nullptr) != 1) {
    detail::throw_openssl("cannot start an Ed25519 verification");
  }
  // Each result but 1 ends as BadSignature, so a signature of the wrong length is reported like a
  // mismatch. Only a failed setup, above, is a std::runtime_error.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) !=
      1) {
    // Entries left in this thread's error queue would turn up in the message of a later, unrelated
    // failure.
    ERR_clear_error();
    throw BadSignature("Ed25519 signature does not verify");
  }
}

Bytes string_from_signing_key(const PrivateKey& key) {
  Bytes raw(KEY_BYTES);
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_private_key(key.pkey(), raw.data(), &size) != 1 || size != KEY_BYTES) {
    detail::throw_openssl("cannot read an Ed25519 private key");
  }
  Bytes text = to_bytes(PRIVATE_KEY_PREFIX);
  // 32 bytes are 256 bits, which at 5 bits a character take 52 characters; with the 8 of the
  // prefix that makes 60.
  append(text, util::b2a(raw));
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

Bytes string_from_verifying_key(const PublicKey& key) {
  Bytes text = to_bytes(PUBLIC_KEY_PREFIX);
  append(text, util::b2a(raw_public(key.pkey())));
  return text;
}

SigningKeypair signing_keypair_from_string(BytesView private_key_bytes) {
  Bytes raw = util::a2b(remove_prefix(private_key_bytes, PRIVATE_KEY_PREFIX));
  if (raw.size() != KEY_BYTES) {
    throw std::invalid_argument("An Ed25519 private key is 32 bytes long, not " +
                                std::to_string(raw.size()));
  }
  // Kept as a bare pointer until the seed is wiped, because adopt_pkey throws on null and would
  // leave before the wipe.
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, raw.data(), raw.size());
  OPENSSL_cleanse(raw.data(), raw.size());
  PrivateKey private_key(detail::adopt_pkey(pkey, "Ed25519 private key"));
  PublicKey public_key = verifying_key_from_signing_key(private_key);
  return {std::move(private_key), std::move(public_key)};
}

PublicKey verifying_key_from_string(BytesView public_key_bytes) {
  // The prefix goes first, then the base32 is decoded, and public_from_raw refuses a length other
  // than 32.
  return public_from_raw(util::a2b(remove_prefix(public_key_bytes, PUBLIC_KEY_PREFIX)));
}

}  // namespace merva::crypto::ed25519
