// Ed25519: the node's identity key, introducer announcements and grid-manager certificates.
//
// Key strings are a prefix and the base32 text of the 32 raw key bytes (the private seed or
// the public point): 60 bytes for "priv-v0-..." and 59 for "pub-v0-...". Signatures are the 64
// raw bytes. Key objects are immutable and may be shared between threads.
#pragma once

#include <string_view>
#include <utility>

#include "node/crypto/evp.hpp"
#include "node/util/bytes.hpp"

namespace merva::crypto::ed25519 {

inline constexpr std::string_view PRIVATE_KEY_PREFIX = "priv-v0-";
inline constexpr std::string_view PUBLIC_KEY_PREFIX = "pub-v0-";

class PrivateKey : public detail::KeyHandle {
 public:
  // Adopts an OpenSSL key; std::invalid_argument "private_key must be an Ed25519PrivateKey"
  // unless it is an Ed25519 key with its private part.
  explicit PrivateKey(detail::PKey pkey);
};

class PublicKey : public detail::KeyHandle {
 public:
  // std::invalid_argument "public_key must be an Ed25519PublicKey" unless Ed25519.
  explicit PublicKey(detail::PKey pkey);
};

using SigningKeypair = std::pair<PrivateKey, PublicKey>;

SigningKeypair create_signing_keypair();
PublicKey verifying_key_from_signing_key(const PrivateKey& key);

// 64 bytes; Ed25519 signatures are deterministic.
Bytes sign_data(const PrivateKey& key, BytesView data);
// Returns when `signature` is `key`'s signature of `data`; BadSignature otherwise.
void verify_signature(const PublicKey& key, BytesView signature, BytesView data);

Bytes string_from_signing_key(const PrivateKey& key);
Bytes string_from_verifying_key(const PublicKey& key);

// Reading key strings: BadPrefixError without the exact prefix; std::invalid_argument when the
// rest is not base32 or does not decode to 32 bytes.
SigningKeypair signing_keypair_from_string(BytesView private_key_bytes);
PublicKey verifying_key_from_string(BytesView public_key_bytes);

}  // namespace merva::crypto::ed25519
