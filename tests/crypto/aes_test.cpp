/*
 * Checks AES in counter mode, where a key and a 16-byte counter block yield a keystream that turns
 * plaintext into ciphertext and back. An Encryptor or Decryptor keeps a stream position that
 * encrypt_data, decrypt_data and process move on, so each comparison starts from a new object.
 * Results are held against fixed hex or against one pass over the whole input, which the
 * piecewise, in-place and offset paths must reproduce.
 */
#include "node/crypto/aes.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace merva::crypto::aes {
namespace {
using namespace merva::literals;

// The fixed ciphertext in the default IV test depends on this key, so the two can only change
// together.
const Bytes KEY16 = from_hex("000102030405060708090a0b0c0d0e0f");

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
// Each byte is the low 8 bits of one draw.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Returns the message so that a test can compare its exact text. An exception of another type
// passes through and fails the test.
std::string error_of(BytesView key, BytesView iv) {
  try {
    create_encryptor(key, iv);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

// NIST SP 800-38A, F.5.1 and F.5.5 (CTR-AES128 and CTR-AES256 encryption).
TEST(AesCtr, MatchesTheStandardVectors) {
  // The last byte is ff, so the second of the four blocks already needs a carry: the counter's end
  // goes from feff to ff00.
  const Bytes iv = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes plain = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const struct {
    const char* key;
    const char* cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const auto& c : cases) {
    Encryptor enc = create_encryptor(from_hex(c.key), iv);
    EXPECT_EQ(to_hex(encrypt_data(enc, plain)), c.cipher);
    Decryptor dec = create_decryptor(from_hex(c.key), iv);
    EXPECT_EQ(decrypt_data(dec, from_hex(c.cipher)), plain);
  }
}

// Computed once with `openssl enc -aes-128-ctr` and IV 5ec3...5ec3.
TEST(AesCtr, DefaultIvIsTheStoredFormatsCounterBlock) {
  EXPECT_EQ(to_hex(DEFAULT_IV), "5ec35ec35ec35ec35ec35ec35ec35ec3");
  Encryptor enc = create_encryptor(KEY16);
  // 25 bytes in, 25 bytes out: one full block and 9 bytes of the next, without padding.
  EXPECT_EQ(to_hex(encrypt_data(enc, "the default counter block"_b)),
            "57d5a1b5f72046dd51093b80536d57a3fe28d18b3179210ba9");
}

TEST(AesCtr, PiecesOfAnySizeContinueTheStream) {
  const Bytes data = random_bytes(1000, 1);
  Encryptor whole = create_encryptor(KEY16);
  const Bytes once = encrypt_data(whole, data);

  Encryptor pieces = create_encryptor(KEY16);
  Bytes joined;
  // The sizes run 0, 3, 24, 7, 11, 39 and so on, so pieces start and end inside blocks. After 40
  // pieces and 800 bytes the size is 0 again, which puts an empty piece in mid-stream too; the
  // next size is 3, so the loop can't stall. At 996 the step of 26 is cut to the 4 bytes left.
  for (std::size_t at = 0, step = 0; at < data.size(); at += step, step = (step * 7 + 3) % 41) {
    const std::size_t n = std::min(step, data.size() - at);
    const Bytes out = encrypt_data(pieces, BytesView(data).subspan(at, n));
    EXPECT_EQ(out.size(), n);  // includes empty pieces, which must not move the stream
    append(joined, out);
  }
  EXPECT_EQ(joined, once);

  Encryptor ab = create_encryptor(KEY16);
  Bytes abcd = encrypt_data(ab, "ab"_b);
  append(abcd, encrypt_data(ab, "cd"_b));
  Encryptor all = create_encryptor(KEY16);
  EXPECT_EQ(abcd, encrypt_data(all, "abcd"_b));
}

TEST(AesCtr, InPlaceGivesTheSameBytes) {
  const Bytes data = random_bytes(333, 2);
  Encryptor a = create_encryptor(KEY16);
  const Bytes expected = encrypt_data(a, data);
  Bytes buffer = data;
  Encryptor b = create_encryptor(KEY16);
  b.process(buffer, buffer);
  EXPECT_EQ(buffer, expected);
  // An output shorter than the input is refused, here 10 bytes for 333.
  EXPECT_THROW(b.process(data, std::span(buffer.data(), 10)), std::invalid_argument);
}

// Reading from any offset must give the same bytes as decrypting from the start, for both key
// sizes, offsets on and off block boundaries, and an IV whose counter carries across bytes.
TEST(AesCtr, RandomAccessMatchesTheWholeStream) {
  const Bytes data = random_bytes(4096 + 77, 3);
  const Bytes carry_iv = from_hex("00000000000000ffffffffffffffffee");
  for (const Bytes& key : {KEY16, random_bytes(32, 4)}) {
    for (const Bytes& iv : {Bytes(DEFAULT_IV.begin(), DEFAULT_IV.end()), carry_iv}) {
      Encryptor enc = create_encryptor(key, iv);
      const Bytes cipher = encrypt_data(enc, data);
      // With carry_iv the low byte ee overflows after 18 blocks, at byte 288. The read from 255
      // crosses that point, while 4000 starts at block 250, beyond it. Offset 4172 is the last of
      // 4173 bytes, so n drops to 1.
      for (std::uint64_t offset : {0, 1, 15, 16, 17, 20, 31, 32, 255, 4000, 4172}) {
        const std::size_t n = std::min<std::size_t>(100, data.size() - offset);
        Decryptor dec = create_decryptor_at(key, offset, iv);
        EXPECT_EQ(decrypt_data(dec, BytesView(cipher).subspan(offset, n)),
                  Bytes(data.begin() + offset, data.begin() + offset + n))
            << "key " << key.size() << " iv " << to_hex(iv) << " offset " << offset;
        Encryptor at = create_encryptor_at(key, offset, iv);
        EXPECT_EQ(encrypt_data(at, BytesView(data).subspan(offset, n)),
                  Bytes(cipher.begin() + offset, cipher.begin() + offset + n));
      }
    }
  }
}

TEST(AesCtr, CounterAdvancesModulo2To128) {
  const Bytes top = from_hex("ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(to_hex(advance_counter(top, 1)), "00000000000000000000000000000000");
  // The top value counts as -1, so adding 0x102 leaves 0x101.
  EXPECT_EQ(to_hex(advance_counter(top, 0x102)), "00000000000000000000000000000101");
  EXPECT_EQ(to_hex(advance_counter(DEFAULT_IV, 1)), "5ec35ec35ec35ec35ec35ec35ec35ec4");
  EXPECT_EQ(to_hex(advance_counter(from_hex("00000000000000000000000000000001"), UINT64_MAX)),
            "00000000000000010000000000000000");
  // OpenSSL's own counter wraps the same way.
  const Bytes data = random_bytes(64, 5);
  Encryptor enc = create_encryptor(KEY16, top);
  const Bytes cipher = encrypt_data(enc, data);
  // Byte 20 is 4 bytes into the second block, whose counter has already wrapped to zero.
  Decryptor dec = create_decryptor_at(KEY16, 20, top);
  EXPECT_EQ(decrypt_data(dec, BytesView(cipher).subspan(20)), Bytes(data.begin() + 20, data.end()));
}

TEST(AesCtr, RefusesBadKeysAndIvs) {
  // 24 bytes is a valid AES key length in general, but not one accepted here.
  EXPECT_EQ(error_of(Bytes(24, 1), DEFAULT_IV), "Key must be 16 or 32 bytes long");
  EXPECT_EQ(error_of(Bytes(0, 1), DEFAULT_IV), "Key must be 16 or 32 bytes long");
  EXPECT_EQ(error_of(KEY16, Bytes(15, 0)), "IV must be 16 bytes long");
  EXPECT_EQ(error_of(KEY16, Bytes(17, 0)), "IV must be 16 bytes long");
  // The key is checked first.
  EXPECT_EQ(error_of(Bytes(24, 1), Bytes(15, 0)), "Key must be 16 or 32 bytes long");
  EXPECT_EQ(error_of(Bytes(32, 1), DEFAULT_IV), "no error");
  EXPECT_THROW(create_decryptor_at(KEY16, 5, Bytes(8, 0)), std::invalid_argument);
}

}  // namespace
}  // namespace merva::crypto::aes
