/*
 * Checks the base32 encoder, its decoder and the predicate could_be_base32_encoded against fixed
 * texts, round trips and malformed input. Encoding gives lower-case text without padding, five
 * bits to a character, so the last character may hold spare bits. The encoder leaves those zero,
 * the decoder is looser about them, and the BASE32STR patterns match only the strict form.
 */
#include "node/util/base32.hpp"

#include <gtest/gtest.h>

#include <random>
// GCC 12 at -O2 with sanitizers warns falsely inside <regex>'s std::function use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <string>
#include <vector>

namespace merva::util {
namespace {
using namespace merva::literals;

bool could_be(std::string_view text) { return could_be_base32_encoded(as_bytes_view(text)); }
Bytes a2b_of(std::string_view text) { return a2b(as_bytes_view(text)); }

// Expected texts from an independent RFC 4648 encoder, lower-cased, "=" removed.
TEST(Base32, EncodesKnownAnswers) {
  const struct {
    Bytes data;
    std::string text;
  } cases[] = {
      {""_b, ""},
      {"\x00"_b, "aa"},
      {"\xff"_b, "74"},
      {"\x00\x00"_b, "aaaa"},
      {"abc"_b, "mfrgg"},
      {"abcd"_b, "mfrggza"},
      {"abcde"_b, "mfrggzdf"},
      {"abcdef"_b, "mfrggzdfmy"},
      {Bytes(16, 0), "aaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {from_hex("000102030405060708090a0b0c0d0e0f10111213"), "aaaqeayeaudaocajbifqydiob4ibceqt"},
      {from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
       "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(b2a(c.data)), c.text);
    EXPECT_EQ(a2b_of(c.text), c.data) << c.text;
  }
}

TEST(Base32, LengthsOfKeysHashesAndNodeIds) {
  // The length is the bit count divided by five, rounded up: 128 bits give 26 characters, 160 give
  // exactly 32 and 256 give 52.
  EXPECT_EQ(b2a(Bytes(16, 0xab)).size(), 26u);
  EXPECT_EQ(b2a(Bytes(20, 0xab)).size(), 32u);
  EXPECT_EQ(b2a(Bytes(32, 0xab)).size(), 52u);
}

TEST(Base32, RoundTripsEveryLengthAndBytePattern) {
  // The seed is fixed, so a length that fails does so again with the same bytes on the next run.
  std::mt19937 rng(1234);
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    Bytes text = b2a(data);
    // Adding 4 before dividing rounds up: n = 1 gives 12 / 5 = 2 characters, n = 0 gives none.
    EXPECT_EQ(text.size(), (8 * n + 4) / 5);
    EXPECT_TRUE(could_be_base32_encoded(text));
    EXPECT_EQ(a2b(text), data);
  }
}

TEST(Base32, NoneStaysNone) {
  EXPECT_EQ(b2a_or_none(std::nullopt), std::nullopt);
  EXPECT_EQ(b2a_or_none(BytesView("\xff"_b)), std::optional<Bytes>("74"_b));
}

TEST(Base32, CouldBeEncodedFollowsLengthAndLastCharacter) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},           {"a", false},           {"abc", false},
      {"abcdef", false},                                            // 1, 3, 6 mod 8
      {"aa", true},         {"ac", true},           {"ab", false},  // length 2: low bit clear
      {"a6", true},         {"a7", false},          {"aaaa", true},
      {"aaai", true},       {"aaae", false},  // length 4: low 3 bits clear
      {"aaaay", true},      {"aaaa7", true},  // length 5: anything
      {"aaaaaa4", true},    {"aaaaaae", true},      {"aaaaaac", false},  // length 7: low 2 clear
      {"mfrggzdf", true},   {"mfrggzd7", true},                          // whole groups: anything
      {"mfrggzdfmy", true}, {"Mfrggzdf", false},    {"mfrggzd1", false},
      {"mfrg=zdf", false},  {"mfrggzd\x80", false},
  };
  // The predicate tests one bit fewer than the text has to spare. Two characters carry 10 bits for
  // one byte, so two are spare, yet only the lowest must be clear: 6 stands for 30 (11110) and
  // passes, 7 for 31 (11111) and fails.
  for (const auto& c : cases) EXPECT_EQ(could_be(c.text), c.ok) << "'" << c.text << "'";
}

TEST(Base32, DecodingDropsSpareBits) {
  // "ac" carries a set bit beyond its one byte; the decoder drops it.
  EXPECT_EQ(a2b_of("ac"), "\x00"_b);
  // Two texts decode to the same byte, so equal bytes do not imply equal texts.
  EXPECT_EQ(a2b_of("aa"), "\x00"_b);
}

TEST(Base32, DecodingRefusesWhatCannotBeEncoded) {
  for (std::string bad :
       std::vector<std::string>{"a", "abc", "abcdef", "mfrggzdF", "MFRGG", "mfr1g", "ab", "aaae",
                                "mfrg gzdf", std::string("mf\0gg", 5)}) {
    EXPECT_THROW(a2b_of(bad), std::invalid_argument) << "'" << bad << "'";
  }
  try {
    // A length of 26 is one an encoding can have, so only the upper-case Z is at fault; positions
    // count from zero.
    a2b_of("aaaaaaaaaaaaaaaaaaaaaaaaaZ");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("position 25"), std::string::npos) << e.what();
  }
}

TEST(Base32, AnybytesPatternMatchesExactlyTheEncoderOutput) {
  const std::regex any(std::string("^") + std::string(BASE32STR_anybytes) + "$");
  for (std::size_t n = 0; n < 12; ++n) {
    EXPECT_TRUE(std::regex_match(to_text(b2a(Bytes(n, 0xff))), any)) << n;
    EXPECT_TRUE(std::regex_match(to_text(b2a(Bytes(n, 0x00))), any)) << n;
  }
  // Lenient texts that a2b accepts, but no encoding gives.
  for (std::string lax : {"ac", "aaai", "aaaa7", "aaaaaae", "abc", "A"}) {
    // In "aaaa7", 25 bits hold three bytes and one spare bit; the 7 sets that bit, which the
    // encoder leaves zero.
    EXPECT_FALSE(std::regex_match(lax, any)) << lax;
  }
  const std::regex one_byte(std::string("^") + std::string(BASE32STR_1byte) + "$");
  EXPECT_TRUE(std::regex_match("74", one_byte));
  EXPECT_FALSE(std::regex_match("ac", one_byte));
}

}  // namespace
}  // namespace merva::util
