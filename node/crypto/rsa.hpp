// RSA-PSS signatures of mutable files.
//
// 2048-bit keys with public exponent 65537; signatures are PSS over SHA-256 of the data with
// MGF1-SHA-256 and a 32-byte salt. Private keys travel as unencrypted DER PKCS#8, public keys
// as DER SubjectPublicKeyInfo. Key objects are immutable and may be shared between threads.
// Generation is slow (tens to hundreds of milliseconds) and belongs on the CPU pool.
#pragma once

#include <cstddef>
#include <utility>

#include "node/crypto/evp.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"

namespace merva::crypto::rsa {

inline constexpr std::size_t RSA_PSS_SALT_LENGTH = 32;
// The only key size the node generates.
inline constexpr unsigned KEY_SIZE = 2048;

class PrivateKey : public detail::KeyHandle {
 public:
  // Adopts an OpenSSL key; std::invalid_argument "private_key must be an RSAPrivateKey not
  // <kind>" unless it is an RSA key with its private part.
  explicit PrivateKey(detail::PKey pkey);
};

class PublicKey : public detail::KeyHandle {
 public:
  // std::invalid_argument "public_key must be an RSAPublicKey not <kind>" unless RSA.
  explicit PublicKey(detail::PKey pkey);
};

using SigningKeypair = std::pair<PrivateKey, PublicKey>;

// A fresh key pair of `key_size` bits.
SigningKeypair create_signing_keypair(unsigned key_size);

// The same on the CPU pool "MervaCPU", delivered on the loop as (public, private): the order
// in which the client node's key generator hands keys to its callers. Call on the loop thread.
Deferred<std::pair<PublicKey, PrivateKey>> create_signing_keypair_on_pool(
    unsigned key_size = KEY_SIZE);

// Loads a DER PKCS#8 private key: std::invalid_argument with the library's message for
// malformed DER, "Private Key did not decode to an RSA key", "Private Key must be 2048 bits",
// or a failed consistency check. Callers load keys only after checking them against a write
// key hash, so any of these means a damaged share.
SigningKeypair create_signing_keypair_from_string(BytesView der);

Bytes der_string_from_signing_key(const PrivateKey& key);
Bytes der_string_from_verifying_key(const PublicKey& key);
// Loads a DER SubjectPublicKeyInfo key, which must be RSA.
PublicKey create_verifying_key_from_string(BytesView der);

// 256 bytes for a 2048-bit key.
Bytes sign_data(const PrivateKey& key, BytesView data);
// Returns when `signature` is `key`'s signature of `data`; BadSignature otherwise, also for a
// signature of the wrong length or shape.
void verify_signature(const PublicKey& key, BytesView signature, BytesView data);

}  // namespace merva::crypto::rsa
