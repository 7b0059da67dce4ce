/*
 * Checks Ed25519 signing and the text form of its keys, a prefix followed by base32 of 32 raw
 * bytes. Keys are generated or loaded from text, sign a message, and are written out and loaded
 * again; comparing texts stands in for comparing key objects. The refusal tests change one thing
 * at a time, so that each error has a single cause.
 */
#include "node/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>

#include "node/crypto/error.hpp"
#include "node/crypto/rsa.hpp"
#include "node/util/base32.hpp"
#include "tests/crypto/key_test_util.hpp"

namespace merva::crypto::ed25519 {
namespace {
using namespace merva::literals;

// RFC 8032, section 7.1, test 1 (the empty message).
const Bytes RFC_SECRET =
    from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const Bytes RFC_PUBLIC =
    from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const Bytes RFC_SIGNATURE = from_hex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b");

// Builds the text form independently of the code under test's own writer, and takes raw bytes of
// any length, which lets the refusal tests make well-formed base32 that holds 31 or 33 bytes.
Bytes key_string(std::string_view prefix, BytesView raw) {
  return concat({as_bytes_view(prefix), util::b2a(raw)});
}

using test_util::invalid_argument_of;
using test_util::share;

TEST(Ed25519, KnownKeySignsTheStandardSignature) {
  const auto [private_key, public_key] =
      signing_keypair_from_string(key_string(PRIVATE_KEY_PREFIX, RFC_SECRET));
  // The private text holds only the secret, so the public key must be derived from it on loading.
  EXPECT_EQ(string_from_verifying_key(public_key), key_string(PUBLIC_KEY_PREFIX, RFC_PUBLIC));
  // Ed25519 signatures are deterministic, so the bytes can be compared directly; RSA-PSS
  // signatures can't be.
  EXPECT_EQ(sign_data(private_key, ""_b), RFC_SIGNATURE);
  const PublicKey verifier = verifying_key_from_string(key_string(PUBLIC_KEY_PREFIX, RFC_PUBLIC));
  EXPECT_NO_THROW(verify_signature(verifier, RFC_SIGNATURE, ""_b));
}

TEST(Ed25519, KeyStringsRoundTripAndHaveTheirLengths) {
  const auto [private_key, public_key] = create_signing_keypair();
  const Bytes private_text = string_from_signing_key(private_key);
  const Bytes public_text = string_from_verifying_key(public_key);
  // 32 bytes are 256 bits, which take 52 base32 characters of 5 bits without padding. With the
  // 8-character private prefix that makes 60, and with the 7-character public one 59.
  EXPECT_EQ(private_text.size(), 60u);
  EXPECT_EQ(public_text.size(), 59u);
  EXPECT_EQ(to_text(private_text).rfind("priv-v0-", 0), 0u);
  EXPECT_EQ(to_text(public_text).rfind("pub-v0-", 0), 0u);

  const auto [reloaded, reloaded_public] = signing_keypair_from_string(private_text);
  EXPECT_EQ(string_from_signing_key(reloaded), private_text);
  EXPECT_EQ(string_from_verifying_key(reloaded_public), public_text);
  EXPECT_EQ(string_from_verifying_key(verifying_key_from_signing_key(reloaded)), public_text);
  EXPECT_EQ(sign_data(reloaded, "announcement"_b), sign_data(private_key, "announcement"_b));
  EXPECT_EQ(string_from_verifying_key(verifying_key_from_string(public_text)), public_text);
}

TEST(Ed25519, RefusesOtherDataSignaturesAndKeys) {
  const auto [private_key, public_key] = create_signing_keypair();
  const Bytes signature = sign_data(private_key, "announcement"_b);
  EXPECT_EQ(signature.size(), 64u);
  EXPECT_NO_THROW(verify_signature(public_key, signature, "announcement"_b));
  EXPECT_THROW(verify_signature(public_key, signature, "announcemenT"_b), BadSignature);
  Bytes flipped = signature;
  flipped[0] ^= 0x80;
  EXPECT_THROW(verify_signature(public_key, flipped, "announcement"_b), BadSignature);
  // A signature one byte short must give the same error type as a wrong one, so callers need to
  // handle only BadSignature.
  EXPECT_THROW(verify_signature(public_key, BytesView(signature).first(63), "announcement"_b),
               BadSignature);
  const auto other = create_signing_keypair();
  EXPECT_THROW(verify_signature(other.second, signature, "announcement"_b), BadSignature);
}

TEST(Ed25519, KeyStringRefusals) {
  const auto [private_key, public_key] = create_signing_keypair();
  const Bytes private_text = string_from_signing_key(private_key);
  // Both kinds of text carry 32 raw bytes, so length can't tell them apart. Without the prefix
  // check a private key could be taken for a public one.
  EXPECT_THROW(verifying_key_from_string(private_text), BadPrefixError);
  EXPECT_THROW(signing_keypair_from_string(string_from_verifying_key(public_key)), BadPrefixError);
  EXPECT_THROW(signing_keypair_from_string("priv-v0-ABC"_b), std::invalid_argument);  // not base32
  // One base32 character carries 5 bits, less than a single byte.
  EXPECT_THROW(verifying_key_from_string("pub-v0-a"_b), std::invalid_argument);
  // Valid base32 of the wrong length.
  EXPECT_THROW(signing_keypair_from_string(key_string(PRIVATE_KEY_PREFIX, Bytes(31, 1))),
               std::invalid_argument);
  EXPECT_THROW(verifying_key_from_string(key_string(PUBLIC_KEY_PREFIX, Bytes(33, 1))),
               std::invalid_argument);
}

TEST(Ed25519, KeyObjectsOfAnotherKindAreRefused) {
  const auto rsa_keys = rsa::create_signing_keypair(1024);
  // share takes a reference of its own, so the wrapper can release its handle while rsa_keys still
  // owns the key.
  EXPECT_EQ(invalid_argument_of([&] { PrivateKey{share(rsa_keys.first.pkey())}; }),
            "private_key must be an Ed25519PrivateKey");
  EXPECT_EQ(invalid_argument_of([&] { PublicKey{share(rsa_keys.second.pkey())}; }),
            "public_key must be an Ed25519PublicKey");
  const auto ed = create_signing_keypair();
  // The algorithm is right here, but the key has no private half.
  EXPECT_EQ(invalid_argument_of([&] { PrivateKey{share(ed.second.pkey())}; }),
            "private_key must be an Ed25519PrivateKey");
}

}  // namespace
}  // namespace merva::crypto::ed25519
