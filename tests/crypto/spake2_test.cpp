// The exchange's own properties and its HKDF against RFC 5869; the
// known answers of Debian's implementation are checked where the code
// exchange is tested (tests/cli/invite_test.cpp), which has that package.
#include "node/crypto/spake2.hpp"

#include <gtest/gtest.h>

#include <string>

namespace merva::crypto::spake2 {
namespace {

// Both cases ask for 42 bytes, more than one 32-byte SHA-256 block, so the expansion must chain a
// second block and cut it to 10 bytes.
TEST(Hkdf, Rfc5869Vectors) {
  const Bytes ikm(22, 0x0b);
  struct Case {
    const char* name;
    Bytes salt;
    Bytes info;
    const char* okm;
  };
  const Case cases[] = {
      {"test case 1", from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"test case 3 (no salt, no info)",
       {},
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(hkdf_sha256(ikm, c.salt, c.info, 42)), c.okm);
  }
  EXPECT_EQ(hkdf_sha256(ikm, {}, {}, 0).size(), 0u);
  // HKDF numbers its output blocks with a single byte, so 255 blocks of 32 bytes, 8160 in all, is
  // the limit and 8161 must throw.
  EXPECT_THROW(hkdf_sha256(ikm, {}, {}, 255 * 32 + 1), std::invalid_argument);
}

TEST(Spake2, SidesAgreeOnlyWithTheSameCodeAndId) {
  const Bytes code = to_bytes("4-purple-sausages"), id = to_bytes("merva.test/invite");
  Symmetric a(code, id), b(code, id);
  ASSERT_EQ(a.start().size(), MESSAGE_SIZE);
  EXPECT_NE(a.start(), b.start());  // fresh secrets each
  // start() is called several times on each side and must give the same message every time: a new
  // secret on a later call would leave the two keys different.
  const Bytes key = a.finish(b.start());
  EXPECT_EQ(key.size(), KEY_SIZE);
  EXPECT_EQ(b.finish(a.start()), key);

  struct Case {
    const char* name;
    Bytes code;
    Bytes id;
  };
  const Case others[] = {{"another code", to_bytes("4-purple-sausagez"), id},
                         {"another id", code, to_bytes("merva.test/other")}};
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    Symmetric other(c.code, c.id);
    // A wrong code or id raises no error. Both finish calls return, and only the keys differ.
    EXPECT_NE(a.finish(other.start()), other.finish(a.start()));
  }
}

TEST(Spake2, RefusesWhatIsNotAnotherSidesMessage) {
  const Bytes code = to_bytes("7-acorn-zephyr"), id = to_bytes("merva.test/invite");
  Symmetric a(code, id), b(code, id);
  Bytes identity(MESSAGE_SIZE, 0);
  identity[0] = 'S';
  identity[1] = 1;  // the neutral element's encoding
  // The two iterators come from separate start() calls, so start() must refer to one stored
  // message, not build a fresh copy.
  Bytes short_message(b.start().begin(), b.start().end() - 1);
  Bytes other_side = b.start();
  other_side[0] = 'A';
  struct Case {
    const char* name;
    Bytes message;
  };
  // The side's own message is well formed, so a check of length and side byte alone would let it
  // through.
  const Case cases[] = {{"its own message", a.start()},
                        {"a short message", short_message},
                        {"another side byte", other_side},
                        {"the neutral element", identity},
                        {"an empty message", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(a.finish(c.message), SpakeError);
  }
}

}  // namespace
}  // namespace merva::crypto::spake2
