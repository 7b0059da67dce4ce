#include "node/immutable/encode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "node/core/codec.hpp"
#include "node/core/errors.hpp"
#include "node/core/hashtree.hpp"
#include "node/core/uri.hpp"
#include "node/core/uri_extension.hpp"
#include "node/crypto/aes.hpp"
#include "node/immutable/layout.hpp"
#include "node/util/assertutil.hpp"
#include "node/util/base32.hpp"
#include "node/util/buffer_pool.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/hashutil.hpp"
#include "tests/immutable/memory_buckets.hpp"
#include "tests/immutable/pattern_bytes.hpp"

namespace merva::immutable {
namespace {

using testing::MemoryBucketReader;
using testing::MemoryBucketWriter;
using testing::NamedServer;

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t r = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j)
      b[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  return b;
}

// A source whose size is off by `size_error` bytes: a file that shrank
// (positive) or grew (negative) after its size was taken.
class ChangingData : public Data {
 public:
  ChangingData(Bytes data, std::int64_t size_error)
      : Data(std::move(data), Bytes(32, 'c')), size_error_(size_error) {}
  Deferred<std::uint64_t> get_size() override {
    return Data::get_size().then(
        [this](std::uint64_t size) { return static_cast<std::uint64_t>(size + size_error_); });
  }

 private:
  std::int64_t size_error_;
};

// A source that hands out at most 1000 bytes per read, wherever it is.
class ShortReads : public Data {
 public:
  using Data::Data;
  Deferred<std::vector<Bytes>> read(std::uint64_t length) override {
    return Data::read(std::min<std::uint64_t>(length, 1000));
  }
};

// A bucket whose answers to chosen writes wait until the test lets them
// go; the rest answer at once.
class HeldBucketWriter : public MemoryBucketWriter {
 public:
  std::set<std::size_t> held_writes;  // indexes of the writes to hold (0: the header)
  std::vector<Deferred<Value>> held;
  std::size_t outstanding = 0;
  std::size_t most_outstanding = 0;
  std::function<void()> on_write;  // after each write was taken
  // Keeps the data of every write, as a transport that has not sent it yet.
  bool keep_data = false;
  std::vector<Value> kept;

  Deferred<Value> call_remote(std::string_view operation, std::vector<Value> args) override {
    if (operation != "write") return MemoryBucketWriter::call_remote(operation, std::move(args));
    const std::size_t index = writes.size();
    if (keep_data) kept.push_back(args.at(1));
    Deferred<Value> answer = MemoryBucketWriter::call_remote(operation, std::move(args));
    if (on_write) on_write();
    if (!held_writes.contains(index)) return answer;
    most_outstanding = std::max(most_outstanding, ++outstanding);
    Deferred<Value> late;
    held.push_back(late);
    return late.then([this, answer](Value) mutable {
      --outstanding;
      return answer;
    });
  }

  // Answers every held write, in order, with success or `failure`.
  void release(std::exception_ptr failure = nullptr) {
    auto answers = std::move(held);
    held.clear();
    for (auto& d : answers) {
      if (failure) {
        d.errback(failure);
      } else {
        d.callback(Value());
      }
    }
  }
};

// A source that counts the plaintext bytes read from it.
class CountedReads : public Data {
 public:
  using Data::Data;
  Deferred<std::vector<Bytes>> read(std::uint64_t length) override {
    return Data::read(length).then([this](std::vector<Bytes> pieces) {
      for (const Bytes& piece : pieces) bytes_read += piece.size();
      return pieces;
    });
  }
  std::uint64_t bytes_read = 0;
};

// A source whose read at byte `fail_at` fails once `gate` fires.
class FailingReads : public Data {
 public:
  FailingReads(Bytes data, std::uint64_t fail_at)
      : Data(std::move(data), Bytes(32, 'c')), fail_at_(fail_at) {}
  Deferred<std::vector<Bytes>> read(std::uint64_t length) override {
    if (position_ >= fail_at_) {
      return gate.then([]() -> std::vector<Bytes> { throw std::runtime_error("disk gone"); });
    }
    position_ += length;
    return Data::read(length);
  }
  Deferred<void> gate;

 private:
  std::uint64_t fail_at_;
  std::uint64_t position_ = 0;
};

struct Upload {
  std::shared_ptr<IUploadable> source;
  std::shared_ptr<EncryptAnUploadable> ciphertext;
  std::shared_ptr<UploadStatus> status = std::make_shared<UploadStatus>();
  std::shared_ptr<Encoder> encoder;
  std::vector<std::shared_ptr<HeldBucketWriter>> remotes;
  std::vector<std::shared_ptr<WriteBucketProxy>> writers;
  Deferred<std::shared_ptr<const IVerifierURI>> result;
};

class EncoderTest : public ::testing::Test {
 protected:
  util::EventLoop loop{util::ClockKind::test};
  DefaultEncodingParameters params{3, 7, 10, 1048576};
  std::uint64_t batch_size = DEFAULT_BATCH_SIZE;
  bool run_until_fired = true;  // else upload() returns once the encoder started

  template <class T>
  T wait(Deferred<T> d) {
    loop.run_until(d, 120);
    if constexpr (std::is_void_v<T>) {
      d.value();
    } else {
      return d.value();
    }
  }

  // Encodes `source` into ten in-memory buckets on ten servers; `prepare`
  // may make some of them fail. Runs until the upload ends.
  Upload upload(std::shared_ptr<IUploadable> source,
                const std::function<void(Upload&)>& prepare = {}) {
    Upload u;
    u.source = source;
    source->set_default_encoding_parameters(params);
    u.ciphertext = std::make_shared<EncryptAnUploadable>(source);
    u.ciphertext->set_upload_status(u.status);
    u.encoder = std::make_shared<Encoder>(std::nullopt, u.status);
    wait(u.encoder->set_encrypted_uploadable(u.ciphertext));
    const auto n = static_cast<ShareNumber>(params.n);
    const std::uint64_t share_hashes =
        HashTree(std::vector<Bytes>(n)).needed_hashes(0, true).size();
    std::map<ShareNumber, std::shared_ptr<IStorageBucketWriter>> landlords;
    std::map<ShareNumber, std::set<Bytes>> servermap;
    for (ShareNumber i = 0; i < n; ++i) {
      auto server = std::make_shared<NamedServer>("server" + std::to_string(i),
                                                  Bytes(20, static_cast<std::uint8_t>(i)));
      u.remotes.push_back(std::make_shared<HeldBucketWriter>());
      u.writers.push_back(std::make_shared<WriteBucketProxy>(
          u.remotes.back(), server, u.encoder->get_param("share_size").as_uint64(),
          u.encoder->get_param("block_size").as_uint64(),
          u.encoder->get_param("num_segments").as_uint64(), share_hashes,
          u.encoder->get_uri_extension_size(), batch_size));
      landlords[i] = u.writers.back();
      servermap[i] = {server->get_serverid()};
    }
    if (prepare) prepare(u);
    u.encoder->set_shareholders(landlords, servermap);
    u.result = u.encoder->start();
    if (!run_until_fired) return u;
    loop.run_until(u.result, 120);
    return u;
  }

  std::shared_ptr<Data> data(Bytes plaintext) {
    return std::make_shared<Data>(std::move(plaintext), Bytes(32, 'c'));
  }

  std::shared_ptr<const CHKFileVerifierURI> cap_of(const Upload& u) {
    auto cap = std::dynamic_pointer_cast<const CHKFileVerifierURI>(u.result.value());
    EXPECT_TRUE(cap);
    return cap;
  }
};

// One stored share read back through the read proxy and checked, tree by
// tree, down from the URI extension block whose hash the verify cap holds.
struct CheckedShare {
  UEBData ueb;
  std::vector<Bytes> blocks;  // one per segment
};

class ShareCheck : public EncoderTest {
 protected:
  CheckedShare read_share(const Upload& u, ShareNumber shnum) {
    auto cap = cap_of(u);
    ReadBucketProxy reader(std::make_shared<MemoryBucketReader>(u.remotes[shnum]->data), nullptr,
                           cap->storage_index());
    CheckedShare share;
    const Bytes ueb_bytes = wait(reader.get_uri_extension());
    EXPECT_EQ(util::uri_extension_hash(ueb_bytes), cap->uri_extension_hash());
    share.ueb = unpack_extension(ueb_bytes);
    const auto num_segments = std::get<std::uint64_t>(share.ueb.at("num_segments"));
    const auto segment_size = std::get<std::uint64_t>(share.ueb.at("segment_size"));
    const auto k = std::get<std::uint64_t>(share.ueb.at("needed_shares"));
    const auto n = std::get<std::uint64_t>(share.ueb.at("total_shares"));
    const auto size = std::get<std::uint64_t>(share.ueb.at("size"));

    // The share hash tree proves this share's block hash tree root.
    IncompleteHashTree share_tree(n);
    share_tree.set_hashes({{0, std::get<Bytes>(share.ueb.at("share_root_hash"))}});
    std::map<std::uint64_t, Bytes> chain;
    for (auto& [index, hash] : wait(reader.get_share_hashes())) chain[index] = hash;
    EXPECT_EQ(chain.size(), 5u);
    share_tree.set_hashes(chain);
    const Bytes block_root = *share_tree.get_leaf(shnum);

    IncompleteHashTree block_tree(num_segments);
    block_tree.set_hashes({{0, block_root}});
    std::map<std::uint64_t, Bytes> block_nodes;
    auto nodes = wait(reader.get_block_hashes({0}));
    for (std::uint64_t i = 0; i < nodes.size(); ++i) block_nodes[i] = nodes[i];
    block_tree.set_hashes(block_nodes);

    const std::uint64_t block_size = segment_size / k;
    const std::uint64_t share_size = (size + k - 1) / k;
    for (std::uint64_t s = 0; s < num_segments; ++s) {
      const std::uint64_t this_size =
          s + 1 < num_segments ? block_size : share_size - block_size * (num_segments - 1);
      Bytes block = wait(reader.get_block_data(s, block_size, this_size));
      EXPECT_EQ(util::block_hash(block), *block_tree.get_leaf(s))
          << "share " << shnum << " block " << s;
      share.blocks.push_back(std::move(block));
    }

    IncompleteHashTree crypttext_tree(num_segments);
    crypttext_tree.set_hashes({{0, std::get<Bytes>(share.ueb.at("crypttext_root_hash"))}});
    std::map<std::uint64_t, Bytes> crypttext_nodes;
    auto ct = wait(reader.get_crypttext_hashes());
    for (std::uint64_t i = 0; i < ct.size(); ++i) crypttext_nodes[i] = ct[i];
    crypttext_tree.set_hashes(crypttext_nodes);
    for (std::uint64_t s = 0; s < num_segments; ++s) EXPECT_TRUE(crypttext_tree.get_leaf(s));
    return share;
  }

  // The plaintext rebuilt from the blocks of `shnums`, checked against the
  // ciphertext hash tree and the whole-file ciphertext hash.
  Bytes decode(const Upload& u, const std::vector<unsigned>& shnums) {
    std::vector<CheckedShare> shares;
    for (unsigned s : shnums) shares.push_back(read_share(u, s));
    const UEBData& ueb = shares[0].ueb;
    const auto num_segments = std::get<std::uint64_t>(ueb.at("num_segments"));
    const auto size = std::get<std::uint64_t>(ueb.at("size"));
    const CodecParams full = parse_params(to_text(std::get<Bytes>(ueb.at("codec_params"))));
    const CodecParams tail = parse_params(to_text(std::get<Bytes>(ueb.at("tail_codec_params"))));
    Bytes crypttext;
    std::vector<Bytes> segment_hashes;
    for (std::uint64_t s = 0; s < num_segments; ++s) {
      const CodecParams& p = s + 1 < num_segments ? full : tail;
      CRSDecoder decoder;
      decoder.set_params(p.data_size, p.required_shares, p.max_shares);
      std::vector<Bytes> blocks;
      for (const auto& share : shares) {
        Bytes b = share.blocks[s];
        b.resize(decoder.get_block_size(), 0);
        blocks.push_back(std::move(b));
      }
      Bytes segment;
      for (const Bytes& piece : decoder.decode_blocks(std::move(blocks), shnums))
        append(segment, piece);
      segment.resize(std::min<std::uint64_t>(segment.size(), size - crypttext.size()));
      segment_hashes.push_back(util::crypttext_segment_hash(segment));
      append(crypttext, segment);
    }
    EXPECT_EQ(HashTree(segment_hashes)[0], std::get<Bytes>(ueb.at("crypttext_root_hash")));
    EXPECT_EQ(util::crypttext_hash(crypttext), std::get<Bytes>(ueb.at("crypttext_hash")));
    const Bytes key = wait(u.source->get_encryption_key());
    auto decryptor = crypto::aes::create_decryptor(key);
    return decryptor.process(crypttext);
  }
};

TEST_F(ShareCheck, TenMebibytesIntoTenBuckets) {
  const Bytes plaintext = random_bytes(10 * 1024 * 1024, 11);
  Upload u = upload(data(plaintext));
  auto cap = cap_of(u);
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->size(), plaintext.size());
  EXPECT_EQ(cap->needed_shares(), 3u);
  EXPECT_EQ(cap->total_shares(), 10u);
  EXPECT_EQ(cap->storage_index(), wait(u.ciphertext->get_storage_index()));
  EXPECT_EQ(u.encoder->get_shares_placed().size(), 10u);
  for (ShareNumber i = 0; i < 10; ++i) {
    EXPECT_TRUE(u.remotes[i]->closed);
    EXPECT_EQ(u.remotes[i]->data.size(), u.writers[i]->get_allocated_size());
    // Every remote write but the last is at least a batch.
    for (std::size_t w = 0; w + 1 < u.remotes[i]->writes.size(); ++w) {
      EXPECT_GE(u.remotes[i]->writes[w].second, DEFAULT_BATCH_SIZE);
    }
    read_share(u, i);
  }
  for (const auto& subset : std::vector<std::vector<unsigned>>{{0, 1, 2}, {7, 8, 9}, {0, 4, 9}}) {
    EXPECT_EQ(decode(u, subset), plaintext) << subset[0] << subset[1] << subset[2];
  }
  EXPECT_EQ(u.status->get_progress()[2], 1.0);
  EXPECT_EQ(u.status->get_status(), "Finished");
  // The packed UEB has exactly the size announced before the hashes existed.
  EXPECT_EQ(pack_extension(u.encoder->get_uri_extension_data()).size(),
            u.encoder->get_uri_extension_size());
  EXPECT_EQ(u.encoder->get_uri_extension_hash(), cap->uri_extension_hash());
}

TEST_F(ShareCheck, SizesAroundOneSegment) {
  struct Case {
    std::uint64_t size;
    std::uint64_t max_segment_size;
    std::uint64_t segments, segment_size, block_size;
    const char* tail_params;
  };
  const Case cases[] = {
      {56, 1048576, 1, 57, 19, "57-3-10"},      {300, 1048576, 1, 300, 100, "300-3-10"},
      {3000, 3000, 1, 3000, 1000, "3000-3-10"},  // exactly one segment
      {3001, 3000, 2, 3000, 1000, "3-3-10"},     // one byte over
      {9000, 3000, 3, 3000, 1000, "3000-3-10"},  // a whole number of segments
  };
  for (const Case& c : cases) {
    params.max_segment_size = c.max_segment_size;
    const Bytes plaintext = random_bytes(c.size, static_cast<unsigned>(c.size));
    Upload u = upload(data(plaintext));
    ASSERT_TRUE(u.result.succeeded()) << c.size;
    EXPECT_EQ(u.encoder->get_param("num_segments").as_uint64(), c.segments) << c.size;
    EXPECT_EQ(u.encoder->get_param("segment_size").as_uint64(), c.segment_size) << c.size;
    EXPECT_EQ(u.encoder->get_param("block_size").as_uint64(), c.block_size) << c.size;
    const UEBData& ueb = u.encoder->get_uri_extension_data();
    EXPECT_EQ(ueb.size(), 11u);
    EXPECT_EQ(to_text(std::get<Bytes>(ueb.at("tail_codec_params"))), c.tail_params) << c.size;
    EXPECT_EQ(std::get<Bytes>(ueb.at("codec_name")), to_bytes("crs"));
    // The ciphertext hash covers the file's bytes only, not the zero fill.
    EXPECT_EQ(decode(u, {1, 5, 8}), plaintext) << c.size;
  }
}

TEST_F(ShareCheck, WorkedExampleShareOffsets) {
  Upload u = upload(data(random_bytes(300, 5)));
  ASSERT_TRUE(u.result.succeeded());
  ReadBucketProxy reader(std::make_shared<MemoryBucketReader>(u.remotes[0]->data), nullptr, {});
  Bytes header(u.remotes[0]->data.begin(), u.remotes[0]->data.begin() + 36);
  EXPECT_EQ(reader._parse_offsets(header), (ShareOffsets{36, 136, 168, 200, 232, 402}));
  for (std::uint64_t i = 136; i < 168; ++i) EXPECT_EQ(u.remotes[0]->data[i], 0);
}

// Every byte of every share, pinned: a digest over the ten shares in order
// for files of one or more segments, with and without a short tail, and
// parameters other than 3-of-10.
TEST_F(EncoderTest, EveryShareByteIsPinned) {
  struct Case {
    std::uint64_t size;
    DefaultEncodingParameters params;
    const char* shares_digest;
  };
  const Case cases[] = {
      {56, {3, 7, 10, 1048576}, "1f51b06d920846ca44e1ee425a4278bfa3b77d58134859c1434355d236e7f966"},
      {3001, {3, 7, 10, 3000}, "e41006c9c5127f3df0ee06905aa9e373ba6c2efae45df23bb6164c6274c084e1"},
      {100000,
       {3, 7, 10, 30000},
       "8ffc62a0527b228633369de1859a3bee7f18b3c74cac5c1a844c44f4d38fcb78"},
      {(1 << 20) + 1,
       {3, 7, 10, 1 << 20},
       "09c86a2c81c2f2ec9eebac49faeef12f0ca0e5da63ab15194281f7332b5cdc03"},
      {3 * (1 << 20) + 12345,
       {3, 7, 10, 1 << 20},
       "2a1d009125e42e02f50f72919a41615028bb11c9085d8369c9391694b561eaab"},
      {200001,
       {5, 6, 8, 65536},
       "3b86ffa57671ed76aab204993b731ef024ec24fd5f20c85a8143f30ea9d764f0"},
      {123457,
       {1, 1, 2, 40000},
       "7d838103d7df15cd52dd00a5c40b1fe27462beea2943c0f6634cadcedc8b879f"},
  };
  for (const Case& c : cases) {
    params = c.params;
    Upload u = upload(data(testing::pattern_bytes(c.size, static_cast<std::uint32_t>(c.size))));
    ASSERT_TRUE(u.result.succeeded()) << c.size;
    util::SHA256dHasher all;
    for (const auto& remote : u.remotes) all.update(util::sha256(remote->data));
    EXPECT_EQ(to_hex(all.digest()), c.shares_digest) << c.size;
  }
}

TEST_F(EncoderTest, GetParamAndTextForm) {
  auto source = data(Bytes(1000000, 'x'));
  source->set_default_encoding_parameters(params);
  auto ciphertext = std::make_shared<EncryptAnUploadable>(source);
  Encoder encoder;
  EXPECT_EQ(encoder.repr(), "<Encoder for unknown storage index>");
  wait(encoder.set_encrypted_uploadable(ciphertext));
  EXPECT_EQ(encoder.get_param("segment_size").as_uint64(), 1000002u);
  EXPECT_EQ(encoder.get_param("block_size").as_uint64(), 333334u);
  EXPECT_EQ(encoder.get_param("share_size").as_uint64(), 333334u);
  EXPECT_EQ(encoder.get_param("serialized_params"), Value(to_bytes("1000002-3-10")));
  EXPECT_EQ(encoder.get_param("share_counts"), Value::tuple({Value(3), Value(7), Value(10)}));
  EXPECT_EQ(encoder.get_param("storage_index").as_bytes(), wait(ciphertext->get_storage_index()));
  try {
    encoder.get_param("colour");
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "unknown parameter name 'colour'");
  }
  const std::string si = to_text(util::b2a(wait(ciphertext->get_storage_index())));
  EXPECT_EQ(encoder.repr(), "<Encoder for b'" + si.substr(0, 5) + "'>");
}

TEST_F(ShareCheck, LosingOneShareholderOfTenStillSucceeds) {
  const Bytes plaintext = random_bytes(3 * 1024 * 1024, 7);
  Upload u = upload(data(plaintext), [](Upload& u) { u.remotes[4]->fail_from_write = 0; });
  ASSERT_TRUE(u.result.succeeded());
  std::set<ShareNumber> expected{0, 1, 2, 3, 5, 6, 7, 8, 9};
  EXPECT_EQ(u.encoder->get_shares_placed(), expected);
  EXPECT_TRUE(u.remotes[4]->aborted);
  EXPECT_EQ(decode(u, {0, 5, 9}), plaintext);
}

TEST_F(EncoderTest, LosingFourShareholdersIsUnhappy) {
  Upload u = upload(data(random_bytes(3 * 1024 * 1024, 8)), [](Upload& u) {
    for (int i : {1, 3, 5, 7}) u.remotes[i]->fail_from_write = 0;
  });
  ASSERT_TRUE(u.result.failed());
  try {
    std::rethrow_exception(u.result.failure());
  } catch (const UploadUnhappinessError& e) {
    EXPECT_EQ(std::string(e.what()),
              "shares could be placed on only 6 server(s) such that any 3 of them have enough "
              "shares to recover the file, but we were asked to place shares on at least 7 such "
              "servers.: merva::immutable::testing::LostConnection: connection lost");
  }
  for (const auto& remote : u.remotes) {
    EXPECT_TRUE(remote->aborted);
    EXPECT_FALSE(remote->closed);
  }
  EXPECT_EQ(u.status->get_status(), "Failed");
}

TEST_F(EncoderTest, AFileThatChangesFailsTheUpload) {
  params.max_segment_size = 30000;
  struct Case {
    const char* what;
    std::shared_ptr<IUploadable> source;
  };
  const Case cases[] = {
      {"shrank", std::make_shared<ChangingData>(random_bytes(100000, 9), 500)},
      {"shrank into the tail", std::make_shared<ChangingData>(random_bytes(100000, 9), 1)},
      // A file that grew past the padded tail: the tail read brings more bytes
      // than the tail has.
      {"grew", std::make_shared<ChangingData>(random_bytes(100000, 9), -2)},
      {"short reads", std::make_shared<ShortReads>(random_bytes(100000, 9), Bytes(32, 'c'))},
  };
  for (const Case& c : cases) {
    Upload u = upload(c.source);
    ASSERT_TRUE(u.result.failed()) << c.what;
    EXPECT_THROW(std::rethrow_exception(u.result.failure()), util::AssertionError) << c.what;
    for (const auto& remote : u.remotes) {
      EXPECT_TRUE(remote->aborted) << c.what;
      EXPECT_FALSE(remote->closed) << c.what;
    }
  }
}

TEST_F(EncoderTest, AbortStopsAtTheNextRead) {
  auto source = data(random_bytes(10000, 10));
  Upload u = upload(source, [](Upload& u) { u.encoder->abort(); });
  ASSERT_TRUE(u.result.failed());
  EXPECT_THROW(std::rethrow_exception(u.result.failure()), UploadAborted);
  for (const auto& remote : u.remotes) EXPECT_TRUE(remote->aborted);
}

// Segments in flight: every put a remote write (batch size 1), ten segments.
class PipelineTest : public ShareCheck {
 protected:
  void SetUp() override {
    params.max_segment_size = 3000;
    batch_size = 1;
  }
};

TEST_F(PipelineTest, ASlowBucketStillGetsItsBlocksInOrder) {
  const Bytes plaintext = random_bytes(30000, 11);
  constexpr std::size_t ON_THE_WIRE = WriteBucketProxy::WRITES_IN_FLIGHT;
  // Share 0 holds the answers to its first segments until share 1 has been
  // handed every segment the window allows: those share 0 took (its writes
  // on the wire but the last) and the window's.
  const std::size_t ahead = 1 + (ON_THE_WIRE - 1) + Encoder::SEGMENTS_IN_FLIGHT;
  Deferred<void> ran_ahead;
  Upload u = upload(data(plaintext), [&](Upload& u) {
    u.remotes[0]->held_writes = {1, 2, 3, 4};
    u.remotes[1]->on_write = [&, remote = u.remotes[1].get()] {
      if (remote->writes.size() == ahead) ran_ahead.callback();
    };
    run_until_fired = false;
  });
  loop.run_until(ran_ahead, 120);
  // Nothing more goes out: the loop runs dry.
  EXPECT_THROW(loop.run_until(u.result, 120), std::logic_error);
  EXPECT_EQ(u.remotes[1]->writes.size(), ahead);
  // The header, and the segments on the wire unanswered.
  EXPECT_EQ(u.remotes[0]->writes.size(), 1 + ON_THE_WIRE);
  u.remotes[0]->held_writes.clear();
  u.remotes[0]->release();
  loop.run_until(u.result, 120);
  ASSERT_TRUE(u.result.succeeded());
  EXPECT_EQ(u.remotes[0]->most_outstanding, ON_THE_WIRE);
  EXPECT_EQ(u.encoder->get_shares_placed().size(), 10u);
  // Every write began where the one before ended (the bucket refuses others).
  std::uint64_t end = 0;
  for (auto [offset, length] : u.remotes[0]->writes) {
    EXPECT_EQ(offset, end);
    end = offset + length;
  }
  EXPECT_EQ(decode(u, {0, 4, 8}), plaintext);
}

TEST_F(PipelineTest, AFailedReadWhileASegmentIsOnTheWireAbortsEveryBucketOnce) {
  // The read of segment 2 fails once share 3 holds segment 1 unanswered.
  auto source = std::make_shared<FailingReads>(random_bytes(30000, 12), 6000);
  Upload u = upload(source, [&](Upload& u) {
    u.remotes[3]->held_writes = {2};
    u.remotes[3]->on_write = [source, remote = u.remotes[3].get()] {
      if (remote->writes.size() == 3) source->gate.callback();
    };
  });
  ASSERT_TRUE(u.result.failed());
  EXPECT_THROW(std::rethrow_exception(u.result.failure()), std::runtime_error);
  const std::size_t writes_at_failure = u.remotes[3]->writes.size();
  u.remotes[3]->release(std::make_exception_ptr(testing::LostConnection()));
  loop.poll();
  for (const auto& remote : u.remotes) {
    EXPECT_EQ(remote->aborts, 1u);
    EXPECT_FALSE(remote->closed);
  }
  EXPECT_EQ(u.remotes[3]->writes.size(), writes_at_failure);
  EXPECT_EQ(u.status->get_status(), "Failed");
}

// Servers lost with both their writes on the wire: each share is dropped
// once its failure is known and nothing more goes to it; the upload then
// places the others whole, or, past what happiness allows, fails with every
// bucket aborted and none closed. Neither waits on the writes that never
// come back.
TEST_F(PipelineTest, ServersLostWithWritesOnTheWire) {
  const Bytes plaintext = random_bytes(30000, 14);
  const std::vector<std::vector<ShareNumber>> cases = {{5}, {1, 3, 5}, {1, 3, 5, 7}};
  for (const auto& lost : cases) {
    const bool happy = lost.size() <= 3;
    std::size_t out = 0;
    Deferred<void> all_out;
    Upload u = upload(data(plaintext), [&](Upload& u) {
      for (ShareNumber i : lost) {
        u.remotes[i]->held_writes = {2, 3};
        u.remotes[i]->on_write = [&, remote = u.remotes[i].get()] {
          if (remote->writes.size() == 4 && ++out == lost.size()) all_out.callback();
        };
      }
      run_until_fired = false;
    });
    loop.run_until(all_out, 120);
    for (ShareNumber i : lost) {
      EXPECT_EQ(u.remotes[i]->outstanding, 2u) << i;
      u.remotes[i]->release(std::make_exception_ptr(testing::LostConnection()));
    }
    loop.run_until(u.result, 120);
    ASSERT_EQ(u.result.succeeded(), happy) << lost.size();
    const std::set<ShareNumber> placed = u.encoder->get_shares_placed();
    for (ShareNumber i = 0; i < 10; ++i) {
      const bool was_lost = std::find(lost.begin(), lost.end(), i) != lost.end();
      if (was_lost) {
        EXPECT_EQ(u.remotes[i]->writes.size(), 4u) << i;
      }
      EXPECT_EQ(u.remotes[i]->aborted, was_lost || !happy) << i;
      EXPECT_EQ(u.remotes[i]->closed, !was_lost && happy) << i;
      EXPECT_EQ(placed.contains(i), !was_lost && happy) << i;
    }
    if (happy) {
      EXPECT_EQ(decode(u, {0, 6, 9}), plaintext);
    } else {
      EXPECT_THROW(std::rethrow_exception(u.result.failure()), UploadUnhappinessError);
    }
  }
}

// Segments whose blocks sit in writes the transport has not sent yet (their
// puts long settled) count against the encoder's window: with every write
// kept, the reads stop after the window's segments, and go on once the
// writes are let go of.
TEST_F(ShareCheck, SegmentsInWritesNotSentCountAgainstTheWindow) {
  // 1 MiB segments: a batch spans three blocks; the window holds the coding
  // window and one batch's segments, each about 3.3 MiB of blocks.
  constexpr std::uint64_t SEGMENTS = 14;
  constexpr std::uint64_t WINDOW = Encoder::SEGMENTS_IN_FLIGHT + 3;
  const std::uint64_t segment_size = 1048578;
  auto source =
      std::make_shared<CountedReads>(random_bytes(SEGMENTS * segment_size - 5, 15), Bytes(32, 'c'));
  Upload u = upload(source, [&](Upload& u) {
    for (auto& remote : u.remotes) remote->keep_data = true;
    run_until_fired = false;
  });
  EXPECT_THROW(loop.run_until(u.result, 120), std::logic_error);
  EXPECT_EQ(source->bytes_read, WINDOW * segment_size);
  for (auto& remote : u.remotes) {
    remote->keep_data = false;
    remote->kept.clear();
  }
  loop.run_until(u.result, 120);
  ASSERT_TRUE(u.result.succeeded());
  EXPECT_EQ(source->bytes_read, SEGMENTS * segment_size - 5);
  EXPECT_EQ(u.encoder->get_shares_placed().size(), 10u);
  // Nothing stays with the upload pool once the upload is over.
  EXPECT_EQ(util::upload_buffers().kept_count(), 0u);
}

}  // namespace
}  // namespace merva::immutable
