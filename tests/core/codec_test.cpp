// Tests of the "crs" codec: the blocks equal those of python3-zfec (vectors in
// tests/data/codec/zfec_vectors.txt, written by scripts/make-codec-vectors), the
// ISA-L path equals the reference path, and bad calls are refused.
#include "node/core/codec.hpp"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>

#include "node/util/assertutil.hpp"
#include "node/util/eventloop.hpp"

namespace merva {
namespace {

// The input generator of scripts/make-codec-vectors.
Bytes lcg_bytes(std::uint32_t seed, std::uint64_t size) {
  // Steps a 32-bit linear congruential generator, relying on unsigned wrap-around, and takes bits
  // 16 to 23 of each state. With seed 1 the first state is 1103527590, so the first byte is 198. A
  // change here would break the match with the stored vectors.
  Bytes out(size);
  std::uint32_t state = seed;
  for (auto& b : out) {
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 16);
  }
  return out;
}

std::string sha256_hex(BytesView data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return to_hex(BytesView(digest, len));
}

// Cuts `size` bytes of generated data, filled with zeros, into k blocks.
std::vector<Bytes> input_blocks(std::uint32_t seed, std::uint64_t size, unsigned k) {
  // Rounds up, so the data may need padding: size 10 with k 3 gives blocks of 4 bytes, 12 in all,
  // and the resize below adds 2 zeros. Size 0 gives k empty blocks; k itself must not be 0.
  const std::uint64_t block_size = size / k + (size % k != 0);
  Bytes data = lcg_bytes(seed, size);
  data.resize(block_size * k);
  std::vector<Bytes> blocks;
  for (unsigned i = 0; i < k; ++i) {
    blocks.emplace_back(data.begin() + i * block_size, data.begin() + (i + 1) * block_size);
  }
  return blocks;
}

struct Expected {
  unsigned id;
  std::string hex;  // the block, or its SHA-256 when `digest`
  bool digest;
};
// One case of the vector file with the blocks listed under it; a case may list fewer than n
// blocks.
struct Vector {
  unsigned k, n;
  std::uint64_t size;
  std::uint32_t seed;
  std::vector<Expected> blocks;
};

// A file that cannot be opened yields an empty list rather than an error, so callers that need
// vectors must check the count. Lines that start with another word than the three handled here are
// skipped.
std::vector<Vector> load_vectors() {
  const char* dir = std::getenv("MERVA_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "tests/data") + "/codec/zfec_vectors.txt");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "case") {
      Vector v;
      fields >> v.k >> v.n >> v.size >> v.seed;
      out.push_back(v);
    } else if (kind == "block" || kind == "digest") {
      Expected e{0, "", kind == "digest"};
      fields >> e.id >> e.hex;
      // Blocks belong to the latest case, so a case line has to come before the first block or
      // digest line.
      out.back().blocks.push_back(e);
    }
  }
  return out;
}

std::string describe(const Vector& v) {
  return "k=" + std::to_string(v.k) + " N=" + std::to_string(v.n) +
         " size=" + std::to_string(v.size);
}

TEST(CodecZfec, EncoderGivesTheBlocksOfZfec) {
  const auto vectors = load_vectors();
  // Without this an empty list would let the loop below pass without comparing anything.
  ASSERT_GE(vectors.size(), 20u) << "vectors missing; see scripts/make-codec-vectors";
  for (const auto& v : vectors) {
    SCOPED_TRACE(describe(v));
    CRSEncoder encoder;
    encoder.set_params(v.size, v.k, v.n);
    std::vector<unsigned> ids;
    for (const auto& e : v.blocks) ids.push_back(e.id);
    auto result = encoder.encode_blocks(input_blocks(v.seed, v.size, v.k), ids);
    ASSERT_EQ(result.share_ids, ids);
    ASSERT_EQ(result.blocks.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto& got = result.blocks[i];
      EXPECT_EQ(v.blocks[i].digest ? sha256_hex(got) : to_hex(got), v.blocks[i].hex)
          << "share " << ids[i];
    }
  }
}

// Encodes every share of a case, then rebuilds the inputs from several choices of k shares. The
// expected value includes the zero padding, since the decoder returns whole blocks and does not
// cut them to size.
TEST(CodecZfec, DecoderRebuildsFromAnyKOfTheBlocks) {
  std::mt19937 rng(7);
  for (const auto& v : load_vectors()) {
    if (v.blocks.size() != v.n) continue;  // the cases that encode every share
    SCOPED_TRACE(describe(v));
    const auto inputs = input_blocks(v.seed, v.size, v.k);
    CRSEncoder encoder;
    encoder.set_params(v.size, v.k, v.n);
    const auto all = encoder.encode_blocks(inputs, std::nullopt).blocks;
    CRSDecoder decoder;
    decoder.set_params(v.size, v.k, v.n);
    std::vector<unsigned> order(v.n);
    std::iota(order.begin(), order.end(), 0u);
    // The last k ids (check blocks where N >= 2k), then shuffled subsets.
    std::vector<std::vector<unsigned>> subsets{{order.end() - v.k, order.end()}};
    // A shuffled prefix need not be sorted, so these rounds also test that the decoder goes by the
    // ids and not by the position of a block.
    for (int round = 0; round < 3; ++round) {
      std::shuffle(order.begin(), order.end(), rng);
      subsets.emplace_back(order.begin(), order.begin() + v.k);
    }
    for (const auto& ids : subsets) {
      std::vector<Bytes> blocks;
      for (unsigned id : ids) blocks.push_back(all[id]);
      EXPECT_EQ(decoder.decode_blocks(std::move(blocks), ids), inputs);
    }
  }
}

// ---------------------------------------------------------------------------
// The ISA-L path against the reference path.

constexpr std::size_t GUARD = 16;
// The payload is filled with this value as well, so bytes that an encoder fails to write can show
// up as a wrong block.
constexpr std::uint8_t GUARD_BYTE = 0xa5;

// Output buffers with guard bytes on both sides, to catch writes out of bounds.
struct GuardedBlocks {
  GuardedBlocks(std::size_t count, std::uint64_t block_size)
      : size(block_size), storage(count, Bytes(block_size + 2 * GUARD, GUARD_BYTE)) {
    // Each pointer aims past the leading guard, into a buffer owned by storage. Storage must not
    // be resized afterwards, and a copy of the struct would still point into the original's
    // buffers.
    for (auto& s : storage) pointers.push_back(s.data() + GUARD);
  }
  Bytes block(std::size_t i) const {
    return Bytes(storage[i].begin() + GUARD, storage[i].begin() + GUARD + size);
  }
  bool guards_intact() const {
    for (const auto& s : storage) {
      auto intact = [](auto b, auto e) {
        return std::all_of(b, e, [](std::uint8_t x) { return x == GUARD_BYTE; });
      };
      if (!intact(s.begin(), s.begin() + GUARD) || !intact(s.end() - GUARD, s.end())) return false;
    }
    return true;
  }
  std::uint64_t size;
  std::vector<Bytes> storage;
  std::vector<std::uint8_t*> pointers;
};

TEST(CodecReference, FieldArithmeticMatchesIsal) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(crs::ref::gf_mul(a, b), gf_mul(a, b)) << a << " * " << b;
    }
    if (a != 0) {
      ASSERT_EQ(crs::ref::gf_inv(a), gf_inv(a)) << a;
    }
  }
}

TEST(CodecReference, MatrixInverseMatchesIsal) {
  std::mt19937 rng(11);
  for (unsigned size : {1u, 2u, 3u, 7u, 25u, 64u}) {
    for (int round = 0; round < 4; ++round) {
      Bytes m(size * size);
      for (auto& x : m) x = static_cast<std::uint8_t>(rng());
      // gf_invert_matrix destroys its input, so it works on a copy taken before either inversion
      // runs.
      Bytes m2 = m, ours(m.size()), theirs(m.size());
      const bool ok = crs::ref::invert_matrix(m, size, ours);
      // ISA-L returns 0 on success. Random matrices can be singular; then both sides must say so,
      // and the outputs are not compared.
      ASSERT_EQ(ok, gf_invert_matrix(m2.data(), theirs.data(), static_cast<int>(size)) == 0);
      if (ok) {
        EXPECT_EQ(ours, theirs) << "size " << size;
      }
    }
  }
  // Two equal rows make the matrix singular, which guarantees that the failure path is run even if
  // no random matrix reaches it.
  Bytes singular{1, 2, 1, 2}, out(4);
  EXPECT_FALSE(crs::ref::invert_matrix(singular, 2, out));
}

TEST(CodecReference, FastPathEqualsReferenceOnRandomCodes) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 60; ++round) {
    // n is 1 to 40, and every tenth round adds 200, giving 201 to 240, so large codes are covered
    // while n stays below 256.
    const unsigned n = 1 + rng() % 40 + (round % 10 == 0 ? 200 : 0);
    const unsigned k = 1 + rng() % n;
    // Lengths of 0 and 1 and those around 32 reach the edges of loops that work on wide chunks.
    const std::uint64_t block_size =
        std::vector<std::uint64_t>{0, 1, 15, 31, 32, 33, 100, 1000}[rng() % 8];
    SCOPED_TRACE("k=" + std::to_string(k) + " N=" + std::to_string(n) +
                 " block=" + std::to_string(block_size));
    // Both paths share one generator matrix; the tables are derived from it for the n - k check
    // rows, so the matrix must be filled first.
    Bytes matrix(crs::matrix_size(k, n));
    crs::generator_matrix(k, n, matrix);
    Bytes tables(crs::tables_size(k, n - k));
    crs::encode_tables(k, n, matrix, tables);
    const auto inputs = input_blocks(rng(), block_size * k, k);
    std::vector<const std::uint8_t*> in;
    for (const auto& b : inputs) in.push_back(b.data());

    // Every id, in shuffled order.
    std::vector<unsigned> ids(n);
    std::iota(ids.begin(), ids.end(), 0u);
    std::shuffle(ids.begin(), ids.end(), rng);
    GuardedBlocks fast(n, block_size), slow(n, block_size);
    crs::encode(k, n, tables, in, block_size, ids, fast.pointers);
    crs::ref::encode(k, n, matrix, in, block_size, ids, slow.pointers);
    ASSERT_TRUE(fast.guards_intact());
    for (unsigned i = 0; i < n; ++i) {
      ASSERT_EQ(fast.block(i), slow.block(i)) << "share " << ids[i];
      // The code is systematic: an id below k names an input block, which must come out unchanged.
      if (ids[i] < k) {
        ASSERT_EQ(fast.block(i), inputs[ids[i]]);
      }
    }

    // Erase up to N - k blocks and decode the rest both ways.
    std::vector<unsigned> kept(ids.begin(), ids.begin() + k);
    std::vector<const std::uint8_t*> received;
    // Position i of the encoder's output holds share ids[i], which is kept[i], so blocks and ids
    // stay paired. The shuffle makes them an arbitrary mix of input and check blocks.
    for (unsigned i = 0; i < k; ++i) received.push_back(fast.pointers[i]);
    GuardedBlocks fast_out(k, block_size), slow_out(k, block_size);
    Bytes workspace(crs::decode_workspace_size(k));
    crs::decode(k, n, matrix, kept, received, block_size, fast_out.pointers, workspace);
    // The workspace is passed on as the fast decoder left it, so this call must not rely on its
    // starting contents.
    crs::ref::decode(k, n, matrix, kept, received, block_size, slow_out.pointers, workspace);
    ASSERT_TRUE(fast_out.guards_intact());
    for (unsigned i = 0; i < k; ++i) {
      // Decoded blocks come out in input order 0 to k - 1, whatever order the ids were kept in.
      ASSERT_EQ(fast_out.block(i), inputs[i]) << "input block " << i;
      ASSERT_EQ(slow_out.block(i), inputs[i]) << "input block " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// The codec objects.

TEST(CodecParams, SerializeAndParse) {
  CRSEncoder encoder;
  encoder.set_params(1048578, 3, 10);
  EXPECT_EQ(to_text(encoder.get_serialized_params()), "1048578-3-10");
  EXPECT_EQ(to_text(encoder.get_encoder_type()), "crs");
  EXPECT_EQ(encoder.get_block_size(), 349526u);
  EXPECT_EQ(encoder.get_params(), (CodecParams{1048578, 3, 10}));
  EXPECT_EQ(parse_params("1048578-3-10"), (CodecParams{1048578, 3, 10}));
  // Fields after the third are ignored, but junk inside the third is refused, as 10-3-1x in the
  // next test shows.
  EXPECT_EQ(parse_params("7-1-2-junk-more"), (CodecParams{7, 1, 2}));

  CRSDecoder decoder;
  decoder.set_params(10, 3, 10);
  // 10 over 3 rounds up to 4, while 1048578 above divides exactly into 3 blocks of 349526.
  EXPECT_EQ(decoder.get_block_size(), 4u);
  EXPECT_EQ(decoder.get_needed_shares(), 3u);
  EXPECT_EQ(decoder.get_params(), (CodecParams{10, 3, 10}));
}

TEST(CodecParams, ParseRefusesMalformedText) {
  // Covers missing and empty fields, letters, signs and trailing junk, then overflow: the first
  // large number exceeds 64 bits, and 5000000000 exceeds the 32-bit limit of 4294967295.
  for (const char* text : {"", "1-2", "10", "a-3-10", "10-3-", "10--3-10", "-1-3-10", "10-3-1x",
                           "99999999999999999999-3-10", "10-3-5000000000"}) {
    EXPECT_THROW(parse_params(text), std::invalid_argument) << text;
  }
}

TEST(CodecObjects, KEqualsNGivesTheInputBlocks) {
  CRSEncoder encoder;
  encoder.set_params(12, 4, 4);
  const auto inputs = input_blocks(5, 12, 4);
  auto result = encoder.encode_blocks(inputs, std::nullopt);
  EXPECT_EQ(result.blocks, inputs);
  EXPECT_EQ(result.share_ids, (std::vector<unsigned>{0, 1, 2, 3}));
}

TEST(CodecObjects, DesiredIdsSelectAndPairTheBlocks) {
  CRSEncoder encoder;
  encoder.set_params(300, 3, 10);
  const auto inputs = input_blocks(9, 300, 3);
  const auto all = encoder.encode_blocks(inputs, std::nullopt).blocks;
  auto some = encoder.encode_blocks(inputs, std::vector<unsigned>{0, 5});
  EXPECT_EQ(some.share_ids, (std::vector<unsigned>{0, 5}));
  EXPECT_EQ(some.blocks, (std::vector<Bytes>{all[0], all[5]}));
  // A repeated id gets the same block twice.
  auto twice = encoder.encode_blocks(inputs, std::vector<unsigned>{1, 8, 1, 8});
  EXPECT_EQ(twice.blocks, (std::vector<Bytes>{all[1], all[8], all[1], all[8]}));
}

TEST(CodecObjects, InputBlocksAreMovedNotComputed) {
  CRSEncoder encoder;
  encoder.set_params(300, 3, 10);
  auto inputs = input_blocks(3, 300, 3);
  // Moving a vector hands over its buffer, so an unchanged address proves that the block was not
  // copied. The address must be taken before the move.
  const std::uint8_t* first = inputs[0].data();
  auto encoded = encoder.encode_blocks(std::move(inputs), std::nullopt);
  EXPECT_EQ(encoded.blocks[0].data(), first);

  CRSDecoder decoder;
  decoder.set_params(300, 3, 10);
  std::vector<Bytes> blocks{encoded.blocks[2], encoded.blocks[0], encoded.blocks[1]};
  const std::uint8_t* third = blocks[0].data();
  auto decoded = decoder.decode_blocks(std::move(blocks), {2, 0, 1});
  EXPECT_EQ(decoded[2].data(), third);
  EXPECT_EQ(decoded, (std::vector<Bytes>{encoded.blocks[0], encoded.blocks[1], encoded.blocks[2]}));
}

TEST(CodecObjects, RefusesBadParameters) {
  for (auto [k, n] : {std::pair{4u, 3u}, {0u, 3u}, {0u, 0u}, {3u, 257u}, {257u, 257u}}) {
    CRSEncoder encoder;
    CRSDecoder decoder;
    EXPECT_THROW(encoder.set_params(100, k, n), util::PreconditionError) << k << "-of-" << n;
    EXPECT_THROW(decoder.set_params(100, k, n), util::PreconditionError) << k << "-of-" << n;
  }
  EXPECT_THROW(CRSEncoder().get_block_size(), util::PreconditionError);
  EXPECT_THROW(CRSDecoder().get_needed_shares(), util::PreconditionError);
}

TEST(CodecObjects, EncoderRefusesBadCalls) {
  CRSEncoder encoder;
  encoder.set_params(12, 3, 5);
  const auto good = input_blocks(1, 12, 3);
  struct Case {
    const char* what;
    std::vector<Bytes> inputs;
    std::optional<std::vector<unsigned>> ids;
  };
  // Block size is 12 / 3 = 4 and N is 5, so each case breaks one rule. In the last, all ids are
  // below 5, so their number, 6, is what gets it refused.
  const Case cases[] = {
      {"two input blocks", {good[0], good[1]}, std::nullopt},
      {"four input blocks", {good[0], good[1], good[2], good[2]}, std::nullopt},
      {"short input block", {good[0], Bytes(3), good[2]}, std::nullopt},
      {"long input block", {good[0], good[1], Bytes(5)}, std::nullopt},
      {"id of N", good, std::vector<unsigned>{0, 5}},
      {"more than N ids", good, std::vector<unsigned>{0, 1, 2, 3, 4, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(encoder.encode_blocks(c.inputs, c.ids), util::PreconditionError) << c.what;
  }
}

TEST(CodecObjects, DecoderRefusesBadCalls) {
  CRSEncoder encoder;
  encoder.set_params(12, 3, 5);
  const auto b = encoder.encode_blocks(input_blocks(1, 12, 3), std::nullopt).blocks;
  CRSDecoder decoder;
  decoder.set_params(12, 3, 5);
  struct Case {
    const char* what;
    std::vector<Bytes> blocks;
    std::vector<unsigned> ids;
    const char* message;
  };
  // Messages are matched so that a case cannot pass by failing some other check. The huge id does
  // not fit a signed 32-bit int: a signed comparison would see it as negative and let it through.
  const Case cases[] = {
      {"k - 1 blocks", {b[3], b[4]}, {3, 4}, "decode needs 3 blocks, got 2"},
      {"k + 1 blocks", {b[0], b[1], b[3], b[4]}, {0, 1, 3, 4}, "decode needs 3 blocks, got 4"},
      {"fewer ids than blocks", {b[0], b[3], b[4]}, {3, 4}, "3 blocks but 2 share ids"},
      {"duplicate id", {b[3], b[3], b[4]}, {3, 3, 4}, "share id 3 given twice"},
      {"id of N", {b[0], b[1], b[4]}, {0, 1, 5}, "share id 5 is not below N=5"},
      {"huge id", {b[0], b[1], b[4]}, {0, 1, 4000000000u}, "is not below N=5"},
      {"short block", {b[0], Bytes(3), b[4]}, {0, 1, 4}, "block 1 is 3 bytes, block size is 4"},
      {"long block", {b[0], b[1], Bytes(9)}, {0, 1, 4}, "block 2 is 9 bytes, block size is 4"},
  };
  for (const auto& c : cases) {
    try {
      decoder.decode_blocks(c.blocks, c.ids);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const util::PreconditionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

// ---------------------------------------------------------------------------
// The asynchronous methods: the work runs on the CPU pool, the result arrives
// on the loop.

class CodecOnPool : public ::testing::Test {
 protected:
  template <class T>
  T result(Deferred<T> d) {
    loop.run_until(d, 30);
    return d.value();
  }
  // Does not run the loop: a refused call must already have failed when it returns. The stored
  // exception is rethrown to read its message.
  template <class T>
  std::string failure_of(const Deferred<T>& d) {
    EXPECT_TRUE(d.failed()) << "not failed at once";
    try {
      std::rethrow_exception(d.failure());
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  util::EventLoop loop{util::ClockKind::test};
};

TEST_F(CodecOnPool, EncodeAndDecodeArriveOnTheLoop) {
  CRSEncoder encoder;
  encoder.set_params(300, 3, 10);
  EXPECT_TRUE(provides<ICodecEncoder>(encoder));
  const auto inputs = input_blocks(4, 300, 3);
  auto pending = encoder.encode(inputs, std::vector<unsigned>{0, 5});
  EXPECT_FALSE(pending.called());  // handed to the pool, not done inline
  const auto some = result(pending);
  EXPECT_EQ(some.share_ids, (std::vector<unsigned>{0, 5}));
  EXPECT_EQ(some.blocks[0], inputs[0]);
  const auto all = result(encoder.encode(inputs, std::nullopt));
  EXPECT_EQ(some.blocks[1], all.blocks[5]);

  CRSDecoder decoder;
  decoder.set_params(300, 3, 10);
  EXPECT_TRUE(provides<ICodecDecoder>(decoder));
  // Shares 9, 5 and 7 are all check blocks, so no input block can be passed through and the
  // decoder has to compute all three.
  EXPECT_EQ(result(decoder.decode({all.blocks[9], all.blocks[5], all.blocks[7]}, {9, 5, 7})),
            inputs);
}

TEST_F(CodecOnPool, CallsOverlapAndKeepTheirParameters) {
  CRSEncoder encoder;
  encoder.set_params(300, 3, 10);
  const auto first_inputs = input_blocks(5, 300, 3);
  // Computed before the parameters change, since the encoder can no longer produce it afterwards.
  const auto expected = encoder.encode_blocks(first_inputs, std::nullopt);
  auto first = encoder.encode(first_inputs, std::nullopt);
  // An encode call must keep the parameters it was started with: the first works on 3 blocks of
  // 100 bytes, and reading the new 4 of 10 bytes would ruin it. Its result is collected last,
  // after the second call's.
  encoder.set_params(40, 4, 6);  // while the first call may still run
  const auto second_inputs = input_blocks(6, 40, 4);
  auto second = encoder.encode(second_inputs, std::nullopt);
  EXPECT_EQ(result(second).blocks, encoder.encode_blocks(second_inputs, std::nullopt).blocks);
  EXPECT_EQ(result(first).blocks, expected.blocks);
}

// Bad arguments reach the caller as a failed Deferred and not as a thrown exception, with the same
// message text as the synchronous decoder gives.
TEST_F(CodecOnPool, BadCallsFailBeforeAnyWork) {
  CRSEncoder encoder;
  encoder.set_params(12, 3, 5);
  const auto b = encoder.encode_blocks(input_blocks(1, 12, 3), std::nullopt).blocks;
  CRSDecoder decoder;
  decoder.set_params(12, 3, 5);
  EXPECT_NE(failure_of(decoder.decode({b[3], b[4]}, {3, 4})).find("decode needs 3 blocks, got 2"),
            std::string::npos);
  EXPECT_NE(failure_of(decoder.decode({b[3], b[3], b[4]}, {3, 3, 4})).find("given twice"),
            std::string::npos);
  EXPECT_NE(failure_of(encoder.encode({b[0], b[1]}, std::nullopt)).find("encode takes 3"),
            std::string::npos);
  EXPECT_EQ(failure_of(encoder.encode_proposal(b[0], std::nullopt)),
            "encode_proposal is not implemented");
  // A decoder without parameters has no k to check the lists against, so the missing set_params is
  // what must be reported.
  EXPECT_NE(failure_of(CRSDecoder().decode({}, {})).find("set_params was not called"),
            std::string::npos);
}

}  // namespace
}  // namespace merva
