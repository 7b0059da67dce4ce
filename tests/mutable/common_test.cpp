/*
 * Checks the helpers behind mutable files without a grid or an event loop: mode names, private key
 * encryption, key derivation and error texts. The derivation case builds on the encryption one,
 * since the encrypted private key must open again under the write key derived from that same
 * private key.
 */
#include "node/mutable/common.hpp"

#include <gtest/gtest.h>

#include "tests/mutable/share_fixture.hpp"

namespace merva::mutable_ {
namespace {

TEST(MutableCommon, ModesAreTheirNames) {
  for (auto mode : {MODE_CHECK, MODE_ANYTHING, MODE_WRITE, MODE_READ, MODE_REPAIR}) {
    EXPECT_TRUE(mode.starts_with("MODE_"));
  }
  EXPECT_EQ(MODE_READ, "MODE_READ");
  EXPECT_EQ(MODE_REPAIR, "MODE_REPAIR");
}

TEST(MutableCommon, PrivateKeyEncryptionRoundTrips) {
  const Bytes key(16, 7);
  // Empty, one byte, and 1217 = 76 * 16 + 1 bytes: none but the empty one is a multiple of 16, so
  // equal sizes show that no padding, nonce or tag is added.
  for (const Bytes& x : {Bytes{}, Bytes{1}, testing::pattern(1217, 3)}) {
    const Bytes enc = encrypt_privkey(key, x);
    EXPECT_EQ(enc.size(), x.size());
    EXPECT_EQ(decrypt_privkey(key, enc), x);
  }
  // A wrong key raises no error, it just yields other bytes; callers have to check the result
  // themselves.
  EXPECT_NE(decrypt_privkey(Bytes(16, 8), encrypt_privkey(key, Bytes(40, 1))), Bytes(40, 1));
}

TEST(MutableCommon, DerivedKeys) {
  const auto& [priv, pub] = testing::test_keypair();
  // The fixture returns the private key first, while the derivation takes the public key first.
  const auto pair = std::pair(pub, priv);
  const MutableKeys a = derive_mutable_keys(pair);
  const MutableKeys b = derive_mutable_keys(pair);
  EXPECT_EQ(a.writekey.size(), 16u);
  EXPECT_EQ(a.fingerprint.size(), 32u);
  EXPECT_EQ(a.writekey, b.writekey);
  // Equal only because the encryption is deterministic: the same key pair gives the same bytes
  // each time.
  EXPECT_EQ(a.encprivkey, b.encprivkey);
  EXPECT_EQ(a.fingerprint, b.fingerprint);
  const Bytes der = crypto::rsa::der_string_from_signing_key(priv);
  EXPECT_EQ(decrypt_privkey(a.writekey, a.encprivkey), der);
  EXPECT_EQ(a.writekey, util::ssk_writekey_hash(der));
}

TEST(MutableCommon, ErrorTexts) {
  CorruptShareError corrupt(std::make_shared<testing::NamedServer>("xgru5adv"), 7,
                            "block hash mismatch");
  EXPECT_EQ(std::string(corrupt.what()),
            "<CorruptShareError server=b'xgru5adv' shnum[7]: block hash mismatch");
  // Of the three numbers only the first, 2000, appears in the text.
  EXPECT_EQ(std::string(NeedMoreDataError(2000, 700, 1300).what()),
            "<NeedMoreDataError (2000 bytes)>");
  EXPECT_EQ(std::string(UncoordinatedWriteError().what()),
            "<UncoordinatedWriteError -- You, oh user, tried to change a file or directory at the "
            "same time as another process was trying to change it.  To avoid data loss, don't do "
            "this.  Please see docs/write_coordination.rst for details.>");
  const NotEnoughServersError nes("too few", std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_EQ(nes.why, "too few");
  EXPECT_TRUE(nes.first_error);
  // Every share fault is a BadShareError.
  EXPECT_TRUE(dynamic_cast<const BadShareError*>(&corrupt));
  LayoutInvalid layout("x");
  EXPECT_TRUE(dynamic_cast<const BadShareError*>(&layout));
}

}  // namespace
}  // namespace merva::mutable_
