// SPAKE2 (see spake2.hpp).
#include "node/crypto/spake2.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include "node/crypto/evp.hpp"
#include "node/util/hashutil.hpp"

namespace merva::crypto::spake2 {

namespace {

// The element that the seed "symmetric" names (hashed to a point of the
// prime-order group by trying successive y coordinates and clearing the
// cofactor); the tests recompute it with the reference implementation.
constexpr std::array<std::uint8_t, 32> S_ELEMENT = {
    0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22, 0xef, 0x43, 0x1c, 0xd8, 0xf5,
    0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d, 0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};

// First byte of every message; finish refuses any other value.
constexpr std::uint8_t SIDE_SYMMETRIC = 'S';
constexpr std::size_t ELEMENT_SIZE = crypto_core_ed25519_BYTES;

void init_sodium() {
  static const int ready = sodium_init();
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure.
  if (ready < 0) throw std::runtime_error("libsodium cannot be initialised");
}

// The password's scalar: 48 bytes of HKDF read as a big-endian number,
// reduced modulo the group order.
Bytes password_to_scalar(BytesView password) {
  // The 16 extra bytes keep the reduced value close to uniform: a 384-bit number taken modulo an
  // order near 2^252 has negligible bias.
  Bytes oversized = hkdf_sha256(password, {}, as_bytes_view("SPAKE2 pw"), SCALAR_SIZE + 16);
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> little{};
  // libsodium reduces a 64-byte little-endian number. The 48 bytes go reversed into the low end,
  // and the upper 16 stay zero.
  std::reverse_copy(oversized.begin(), oversized.end(), little.begin());
  Bytes scalar(crypto_core_ed25519_SCALARBYTES);
  crypto_core_ed25519_scalar_reduce(scalar.data(), little.data());
  return scalar;
}

Bytes scalar_mult(BytesView scalar, BytesView element) {
  Bytes out(ELEMENT_SIZE);
  // Clamping would alter the scalar, and the password terms added by one side and removed by the
  // other would no longer cancel.
  if (crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), element.data()) != 0) {
    throw SpakeError("the exchange reached the identity element");
  }
  return out;
}

Bytes add(BytesView a, BytesView b) {
  Bytes out(ELEMENT_SIZE);
  if (crypto_core_ed25519_add(out.data(), a.data(), b.data()) != 0) {
    throw SpakeError("invalid group element");
  }
  return out;
}

}  // namespace

Bytes hkdf_sha256(BytesView ikm, BytesView salt, BytesView info, std::size_t length) {
  // By hand over HMAC, since the library's HKDF refuses an empty key (and an
  // empty code is still a code to agree on).
  constexpr std::size_t HASH_SIZE = 32;
  // The block counter is a single byte starting at 1, so at most 255 blocks, or 8160 bytes, can be
  // made before it would wrap.
  if (length > 255 * HASH_SIZE) throw std::invalid_argument("HKDF output too long");
  auto hmac = [](BytesView key, BytesView data) {
    Bytes out(HASH_SIZE);
    unsigned int size = 0;
    static const std::uint8_t none = 0;
    // An empty view may hold a null pointer, so a real address is passed instead while the length
    // stays zero.
    if (!HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()),
              data.empty() ? &none : data.data(), data.size(), out.data(), &size) ||
        size != HASH_SIZE) {
      detail::throw_openssl("HMAC-SHA256");
    }
    return out;
  };
  // An empty salt is HashLen zero bytes, which is the same HMAC key.
  Bytes prk = hmac(salt, ikm);
  Bytes out, block;
  // Each round hashes the previous block, `info` and the counter; the first has no previous block.
  // For 48 bytes, two rounds give 64 and the resize cuts off the last 16.
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    Bytes input = block;
    append(input, info);
    input.push_back(counter);
    block = hmac(prk, input);
    append(out, block);
  }
  out.resize(length);
  return out;
}

Symmetric::Symmetric(BytesView password, BytesView id_symmetric)
    : Symmetric(password, id_symmetric, [] {
        // This runs before the delegated constructor's body, so libsodium has to be initialised
        // here for the random scalar.
        init_sodium();
        Bytes scalar(crypto_core_ed25519_SCALARBYTES);
        crypto_core_ed25519_scalar_random(scalar.data());
        return scalar;
      }()) {}

// The message depends only on the password and the scalar; the id enters in finish.
Symmetric::Symmetric(BytesView password, BytesView id_symmetric, BytesView scalar)
    : password_(password.begin(), password.end()),
      id_(id_symmetric.begin(), id_symmetric.end()),
      scalar_(scalar.begin(), scalar.end()) {
  init_sodium();
  if (scalar_.size() != SCALAR_SIZE) throw std::invalid_argument("a scalar is 32 bytes");
  password_scalar_ = password_to_scalar(password_);
  Bytes mine(ELEMENT_SIZE);
  if (crypto_scalarmult_ed25519_base_noclamp(mine.data(), scalar_.data()) != 0) {
    throw std::invalid_argument("a zero scalar");
  }
  // With x the scalar, w the password scalar and B the base point, the element sent is x*B +
  // w*S_ELEMENT.
  Bytes element = add(mine, scalar_mult(password_scalar_, S_ELEMENT));
  outbound_.push_back(SIDE_SYMMETRIC);
  append(outbound_, element);
}

Bytes Symmetric::finish(BytesView inbound) const {
  if (inbound.size() != MESSAGE_SIZE) throw SpakeError("a message is 33 bytes");
  if (inbound[0] != SIDE_SYMMETRIC) throw SpakeError("the message is not from a symmetric side");
  BytesView theirs = inbound.subspan(1);
  BytesView mine = BytesView(outbound_).subspan(1);
  // The length check above guarantees the 32 bytes that this call reads.
  if (!crypto_core_ed25519_is_valid_point(theirs.data())) {
    throw SpakeError("the message is not an element of the group");
  }
  // Both sides send the same side byte, so only this comparison tells an echo from the peer's
  // message.
  if (equal(theirs, mine)) throw SpakeError("this side's own message came back");
  Bytes negated(crypto_core_ed25519_SCALARBYTES);
  crypto_core_ed25519_scalar_negate(negated.data(), password_scalar_.data());
  // The peer sent y*B + w*S_ELEMENT. Adding -w*S_ELEMENT leaves y*B, and multiplying by x gives
  // x*y*B, which the peer reaches too. If the passwords differ, a remainder stays and the two keys
  // disagree.
  Bytes shared = scalar_mult(scalar_, add(theirs, scalar_mult(negated, S_ELEMENT)));
  BytesView first = mine, second = theirs;
  // Neither side has a role that would fix the order, so the smaller element goes first and both
  // build the same transcript.
  if (std::lexicographical_compare(second.begin(), second.end(), first.begin(), first.end())) {
    std::swap(first, second);
  }
  // Hashing the password and id makes all five fields 32 bytes long, so the 160-byte transcript
  // can be split in only one way. Both sides must use the same id to get the same key.
  Bytes transcript = concat({util::sha256(password_), util::sha256(id_), first, second, shared});
  return util::sha256(transcript);
}

}  // namespace merva::crypto::spake2
