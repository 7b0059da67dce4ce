// The symmetric SPAKE2 password-authenticated key exchange on the Ed25519
// group: two sides that know the same password (the invite code) each send
// one message and derive the same 32-byte key, which a side without the
// password cannot learn or test offline. The code exchange of invitations
// keys its secret boxes with it.
//
// Byte forms (fixed by the peers this must agree with): a message is the
// side byte "S" and the 32-byte encoding of X = x*B + pw*S; the password
// scalar is HKDF-SHA256(password, info "SPAKE2 pw", 48 bytes) read big-endian
// modulo the group order; S is the group element that seed "symmetric"
// names; the key is SHA-256 of SHA-256(password), SHA-256(id), the two
// elements in sorted order and the shared element K = x*(Y - pw*S).
//
// Group operations through libsodium. Pure values; any thread.
#pragma once

#include <stdexcept>

#include "node/util/bytes.hpp"

namespace merva::crypto::spake2 {

// A message that is not one: wrong side byte or length, an element outside
// the prime-order group, or this side's own message reflected back.
class SpakeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t MESSAGE_SIZE = 33;
inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t SCALAR_SIZE = 32;

// HKDF-SHA256 (RFC 5869): `length` bytes from `ikm` with `salt` and `info`.
Bytes hkdf_sha256(BytesView ikm, BytesView salt, BytesView info, std::size_t length);

class Symmetric {
 public:
  // A side with a fresh secret scalar.
  Symmetric(BytesView password, BytesView id_symmetric);
  // A side with the given secret scalar (32 bytes little-endian, below the
  // group order): for known-answer tests only.
  Symmetric(BytesView password, BytesView id_symmetric, BytesView scalar);

  // This side's message (MESSAGE_SIZE bytes).
  const Bytes& start() const { return outbound_; }
  // The shared key from the other side's message; SpakeError when it is
  // not a valid message.
  Bytes finish(BytesView inbound) const;

 private:
  Bytes password_;
  Bytes id_;
  Bytes scalar_;
  Bytes password_scalar_;
  Bytes outbound_;  // side byte and element
};

}  // namespace merva::crypto::spake2
