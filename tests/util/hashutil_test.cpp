/*
 * Compares the hash derivations with fixed digests, so that a change of tag, framing or truncation
 * shows up as a different value. One table covers the one-shot functions on a few shared inputs;
 * the next tests tie incremental hashers to those functions and check truncation, the split
 * between paired values, parameter limits with their messages, and the length of server ids. The
 * keyed hash, the timing-safe comparison and the random key are tested apart.
 */
#include "node/util/hashutil.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace merva::util {
namespace {
using namespace merva::literals;

// Inputs of the known-answer tables: a 16-byte key, a 32-byte secret, a 20-byte server id.
const Bytes KEY = from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes SECRET = from_hex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
// The first 16 bytes of SECRET, which are the same bytes as KEY. Constants like these are
// initialized from top to bottom, so SECRET has to stand above this line.
const Bytes SALT = Bytes(SECRET.begin(), SECRET.begin() + 16);
const Bytes PEER = from_hex("6465666768696a6b6c6d6e6f7071727374757677");
const Bytes ABC = "abc"_b;

// Turns a refusal into its message so that tests can compare it with a string. Other exception
// types pass through and fail the test, and a call that returns normally gives "no error".
std::string string_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

// Expected digests were computed once with Python's hashlib from the construction
// SHA-256(SHA-256(netstring(tag) + value)), independently of this code.
TEST(TaggedHash, EveryDerivationMatchesItsKnownAnswer) {
  // got is computed while the array is built, so one derivation that throws ends the test before
  // any comparison. The length is checked along with the digest: 64 hex digits are the full 32
  // bytes, 32 digits a 16-byte result, 40 digits 20 bytes, and the 10 digits of the container
  // magic come from its explicit length of 5.
  const struct {
    const char* name;
    Bytes got;
    const char* hex;
  } cases[] = {
      {"storage_index", storage_index_hash(KEY), "67d980f084795f6e408098f94964e4d8"},
      {"block", block_hash(ABC),
       "b06bad0e355431e45495e2babbeea8c90741401ce664c10970b8e8ceb28a3c22"},
      {"uri_extension", uri_extension_hash(ABC),
       "eb4471d3ed8182eae22a374a8c6647aa6ac7a22def87250aca78b4803801554f"},
      {"plaintext", plaintext_hash(ABC),
       "be26caa3d6caae0ddb52e5397071b495ed2daa6a0392b44fa57df204ec2f3869"},
      {"crypttext", crypttext_hash(ABC),
       "c085ccf57c0884e016c1ef6520ad26310a4dae724e110d73a8a49b374c500114"},
      {"crypttext_segment", crypttext_segment_hash(ABC),
       "f5b2beaf453ce93b0826b0c0f0cd9bd16f2734834ac945d79a203d6a22b455fe"},
      {"plaintext_segment", plaintext_segment_hash(ABC),
       "bd4c9a70f769244de6831fbaf1bac497df9397abd1a15432166779fdbf9b7f37"},
      {"my_renewal", my_renewal_secret_hash(SECRET),
       "a9ca683c515b9065b5e96ba148e972ce8cf2ecc10e71b1c71b9a3496d5d574d1"},
      {"my_cancel", my_cancel_secret_hash(SECRET),
       "0681ce9123a9a27899623cffce973c49bf6f0b72b82d2b2ec50a1e0df47b7d29"},
      {"file_renewal", file_renewal_secret_hash(SECRET, KEY),
       "9621cac2d927a7d956f3d28497c275b58987ab44f714f57f07be345aad5f4a3a"},
      {"file_cancel", file_cancel_secret_hash(SECRET, KEY),
       "a80948b00de2fe5e88325f73f8bee1b168815a5ddf2d8dcad4f88f3a83effc33"},
      {"bucket_renewal", bucket_renewal_secret_hash(SECRET, PEER),
       "75d09499d22c504fa4a5d241e3946e6b1ed79aea8611f468694010ce8ccd30a0"},
      {"bucket_cancel", bucket_cancel_secret_hash(SECRET, PEER),
       "4630c55dc1986489dbc5d77ac4060905617757abf52f41ca5ff30087af39e4ab"},
      {"ssk_writekey", ssk_writekey_hash(ABC), "3791c471f35e202265be3cdb34dac176"},
      {"ssk_write_enabler_master", ssk_write_enabler_master_hash(KEY),
       "6dbe226bef068bbe8b7fc667c077f1727393a3997500c0733a777860db1e1896"},
      {"ssk_write_enabler", ssk_write_enabler_hash(KEY, PEER),
       "49f07230c8eaef48806d20199d274962c7ad0c1d20fcf7abe48051288f9ae995"},
      {"ssk_pubkey_fingerprint", ssk_pubkey_fingerprint_hash(ABC),
       "2454260963c4286d2bc6291029dd7dd889aa2c695027108fbbe0ce186db4722f"},
      {"ssk_readkey", ssk_readkey_hash(KEY), "cebd4a9c74212e8d0aa424c201dec719"},
      {"ssk_readkey_data", ssk_readkey_data_hash(SALT, KEY), "099ecaa747bd249e9e842f2a9419dc07"},
      {"ssk_storage_index", ssk_storage_index_hash(KEY), "c51e8d4949ad1adb8f66836541c68254"},
      {"mutable_rwcap_key", mutable_rwcap_key_hash(SALT, KEY), "be31a63d922a9703c8580864c74273c0"},
      {"mutable_rwcap_salt", mutable_rwcap_salt_hash(ABC), "d93d86e2f6ac7ff6dc4972291d5324ba"},
      {"backupdb_dirhash", backupdb_dirhash(ABC),
       "ccba4f4ac5ba26309b6cf6eaf3a8c201f26366e6a8e28fea16febfc41452002d"},
      {"merkle empty leaf 7", tagged_hash(MERKLE_EMPTY_LEAF_TAG, "7"_b),
       "19c67050808cf20d018d5cc2347dc7c15afd220047f30bd03d6deba8233b9d7c"},
      {"merkle internal node", tagged_pair_hash(MERKLE_INTERNAL_NODE_TAG, "ab"_b, "c"_b),
       "a58c36432d2868c8a55d868ef1c0911b89b772110ef0a34dcd352fbb7d18aad7"},
      {"mutable container magic",
       tagged_hash(MUTABLE_CONTAINER_HEADER_TAG, "Merva mutable container v2\n"_b, 5),
       "02dc440202"},
      {"convergence", convergence_hash(3, 10, 300, "hello world"_b, "secret"_b),
       "dedefe9f3965123b131cc398f48a3ef9"},
      {"permute_server", permute_server_hash(KEY, PEER),
       "abf5f24e49f69143793c8584f18d492a7b64a096"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.got), c.hex) << c.name;
}

TEST(TaggedHash, HashersMatchOneShotHashesWhateverThePieces) {
  const Bytes data(1000, 'q');
  SHA256dHasher hasher = crypttext_hasher();
  // Pieces of 1, 2, 3 and so on put the cuts at many offsets within the 64-byte SHA-256 blocks.
  // After 44 pieces 990 bytes are in, and min cuts the last piece from 45 to 10.
  for (std::size_t at = 0, step = 1; at < data.size(); at += step, ++step) {
    hasher.update(BytesView(data).subspan(at, std::min(step, data.size() - at)));
  }
  // digest() closes the hasher: asking again returns the same value, but further input throws, as
  // it could no longer enter the result.
  const Bytes once = hasher.digest();
  EXPECT_EQ(once, crypttext_hash(data));
  EXPECT_EQ(hasher.digest(), once);  // cached
  EXPECT_THROW(hasher.update(ABC), std::logic_error);

  SHA256dHasher conv = convergence_hasher(3, 10, 300, "secret"_b);
  conv.update("hello "_b);
  conv.update("world"_b);
  // The same value as the convergence row of the table, where "hello world" went in as one piece.
  EXPECT_EQ(to_hex(conv.digest()), "dedefe9f3965123b131cc398f48a3ef9");
}

TEST(TaggedHash, TruncationAndFraming) {
  const Bytes whole = tagged_hash("tag", ABC);
  EXPECT_EQ(to_hex(whole), "9491c65c7b1188404ad43f26ca0cb4e7e99497914865ca637cab2547ffdbb784");
  // 0 means no truncation, as does a length above the 32 bytes there are (40 below); 16 keeps the
  // leading bytes.
  EXPECT_EQ(tagged_hash("tag", ABC, 0), whole);
  EXPECT_EQ(tagged_hash("tag", ABC, 16), Bytes(whole.begin(), whole.begin() + 16));
  EXPECT_EQ(tagged_hash("tag", ABC, 40), whole);
  EXPECT_EQ(tagged_hash("tag"_b, ABC), whole);
  EXPECT_EQ(to_hex(tagged_pair_hash("tag", "ab"_b, "c"_b)),
            "e01e89158482d53ddff382cf2e40315aa2cacf7d808ffe408fd37cba07db86ea");
  // Both pairs join to "abc", yet the digests differ: the boundary between the values is part of
  // what is hashed.
  EXPECT_EQ(to_hex(tagged_pair_hash("tag", "a"_b, "bc"_b)),
            "92b1124db2ae3b8a037cda7413fbd25ee637a8dbf960b49bacc9e328a3e12e6c");
}

TEST(TaggedHash, ConvergenceParametersAreCheckedInOrder) {
  auto message = [](int k, int n) {
    return string_error([&] { convergence_hasher(k, n, 300, "s"_b); });
  };
  // The rules apply in the order k > n, below 1, above 256. So (300, 257) breaks the first and the
  // third and reports the first, while (-1, -1) passes the first and fails the second. 256 itself
  // is allowed.
  EXPECT_EQ(message(3, 2), "k > n not allowed; k = 3, n = 2");
  EXPECT_EQ(message(0, 10), "k, n < 1 not allowed; k = 0, n = 10");
  EXPECT_EQ(message(-1, -1), "k, n < 1 not allowed; k = -1, n = -1");
  EXPECT_EQ(message(257, 300), "k, n > 256 not allowed; k = 257, n = 300");
  EXPECT_EQ(message(300, 257), "k > n not allowed; k = 300, n = 257");
  EXPECT_EQ(message(256, 256), "no error");
  // Every parameter reaches the key.
  const Bytes base = convergence_hash(3, 10, 300, ABC, "s"_b);
  // One argument at a time differs from base, so a hash that ignored it would give base again.
  EXPECT_NE(convergence_hash(3, 10, 301, ABC, "s"_b), base);
  EXPECT_NE(convergence_hash(3, 9, 300, ABC, "s"_b), base);
  EXPECT_NE(convergence_hash(3, 10, 300, ABC, "t"_b), base);
}

TEST(TaggedHash, ServerIdsMustBe20Bytes) {
  // 19 and 21 lie next to the accepted length, 20, and 32 is the length of a full SHA-256 digest.
  for (std::size_t size : {0, 19, 21, 32}) {
    const Bytes peer(size, 'p');
    EXPECT_THROW(bucket_renewal_secret_hash(SECRET, peer), std::invalid_argument) << size;
    EXPECT_THROW(bucket_cancel_secret_hash(SECRET, peer), std::invalid_argument) << size;
    EXPECT_THROW(ssk_write_enabler_hash(KEY, peer), std::invalid_argument) << size;
  }
}

// hmac is the directory layer's own keyed hash, not RFC 2104: for this key RFC 2104 gives
// d601cc17..., which must never come out here.
TEST(KeyedHash, IsTheDirectoryLayersConstruction) {
  EXPECT_EQ(to_hex(hmac(KEY, ABC)),
            "c197f509121ad3acf1b1f12d8f81a165388f53085cfcf4ca94297b1dbaaa945a");
  EXPECT_EQ(to_hex(hmac(""_b, ABC)),
            "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
}

TEST(TimingSafeCompare, EqualityOnly) {
  const Bytes a = Bytes(32, 'a');
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(timing_safe_compare(a, Bytes(32, 'a')));
  Bytes flipped = a;
  // Changes the lowest bit of the last byte, so a comparison that stopped early would call the two
  // equal.
  flipped[31] ^= 1;
  EXPECT_FALSE(timing_safe_compare(a, flipped));
  EXPECT_FALSE(timing_safe_compare(a, Bytes(31, 'a')));
  EXPECT_FALSE(timing_safe_compare(""_b, "\x00"_b));
  EXPECT_TRUE(timing_safe_compare(""_b, ""_b));
}

TEST(RandomKey, IsFreshAndKeySized) {
  const Bytes a = random_key();
  EXPECT_EQ(a.size(), KEYLEN);
  EXPECT_NE(a, random_key());
}

}  // namespace
}  // namespace merva::util
