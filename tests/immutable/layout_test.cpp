#include "node/immutable/layout.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "node/core/errors.hpp"
#include "node/util/assertutil.hpp"
#include "node/util/eventloop.hpp"
#include "tests/immutable/memory_buckets.hpp"

namespace merva::immutable {
namespace {

using testing::MemoryBucketReader;
using testing::MemoryBucketWriter;

class LayoutTest : public ::testing::Test {
 protected:
  util::EventLoop loop{util::ClockKind::test};

  template <class T>
  T wait(Deferred<T> d) {
    loop.run_until(d);
    if constexpr (std::is_void_v<T>) {
      d.value();
    } else {
      return d.value();
    }
  }
  // The first failure of d, rethrown.
  template <class T>
  void wait_fail(Deferred<T> d) {
    loop.run_until(d);
    ASSERT_TRUE(d.peek_failure());
    std::rethrow_exception(d.failure());
  }
};

TEST_F(LayoutTest, WorkedExampleOffsets) {
  // 300 bytes, k = 3, N = 10: one segment, 100-byte blocks, 5 share hashes.
  auto w = make_write_bucket_proxy(nullptr, nullptr, 100, 100, 1, 5, 0);
  EXPECT_EQ(w->fieldsize(), 4u);
  EXPECT_EQ(w->fieldstruct(), ">L");
  EXPECT_EQ(w->offsets(), (ShareOffsets{36, 136, 168, 200, 232, 402}));
  EXPECT_EQ(w->get_allocated_size(), 406u);
  EXPECT_EQ(w->header().size(), 36u);
  // Five segments: P = 8, three 480-byte hash regions.
  auto five = make_write_bucket_proxy(nullptr, nullptr, 500, 100, 5, 5, 0);
  EXPECT_EQ(five->offsets().crypttext_hash_tree - five->offsets().plaintext_hash_tree, 480u);
  EXPECT_EQ(five->offsets().share_hashes - five->offsets().block_hashes, 480u);
}

TEST_F(LayoutTest, VersionTwoExactlyWhenAFieldDoesNotFit) {
  const std::uint64_t big = std::uint64_t{1} << 32;
  auto v2 = make_write_bucket_proxy(nullptr, nullptr, big, 1000, big / 1000 + 1, 5, 100);
  EXPECT_EQ(v2->fieldsize(), 8u);
  EXPECT_EQ(v2->offsets().data, 68u);
  EXPECT_EQ(v2->header().size(), 68u);
  auto v1 = make_write_bucket_proxy(nullptr, nullptr, big - 1000, 1000, big / 1000, 5, 100);
  EXPECT_EQ(v1->fieldsize(), 8u);  // the offsets pass 2^32
  auto small = make_write_bucket_proxy(nullptr, nullptr, 1u << 20, 1000, 1049, 5, 100);
  EXPECT_EQ(small->fieldsize(), 4u);
  try {
    WriteBucketProxy direct(nullptr, nullptr, big, 1000, 4294968, 5, 100);
    FAIL() << "version 1 took a 2^32-byte data region";
  } catch (const FileTooLargeError& e) {
    EXPECT_STREQ(e.what(), "This file is too large to be uploaded (data_size).");
  }
  // One segment, no share hashes: the URI extension block lies at 36 + data
  // + 3 * 32. Its offset 2^32 - 1 still fits version 1; 2^32 does not.
  const std::uint64_t fits = big - 1 - 36 - 96;
  for (auto [data_size, fieldsize, ueb_offset] :
       {std::tuple{fits, 4u, big - 1}, std::tuple{fits + 1, 8u, big + 32}}) {
    auto w = make_write_bucket_proxy(nullptr, nullptr, data_size, data_size, 1, 0, 100);
    EXPECT_EQ(w->fieldsize(), fieldsize) << data_size;
    EXPECT_EQ(w->offsets().uri_extension, ueb_offset) << data_size;
  }
  // Sizes whose offsets overflow 64 bits are refused by version 2 as well.
  EXPECT_THROW(WriteBucketProxy_v2(nullptr, nullptr, ~std::uint64_t{0} - 100, 1, 1, 5, 100),
               FileTooLargeError);
}

// One share: two blocks a little over half a batch each.
struct BatchedShare {
  std::shared_ptr<MemoryBucketWriter> remote = std::make_shared<MemoryBucketWriter>();
  static constexpr std::uint64_t BLOCK = 600'000;
  std::shared_ptr<WriteBucketProxy> writer =
      make_write_bucket_proxy(remote, nullptr, 2 * BLOCK, BLOCK, 2, 5, 20);
};

TEST_F(LayoutTest, WritesAreBatched) {
  BatchedShare s;
  const Bytes block(BatchedShare::BLOCK, 7);
  wait(s.writer->put_header());
  wait(s.writer->put_block(0, block));
  EXPECT_TRUE(s.remote->writes.empty());
  wait(s.writer->put_block(1, block));
  ASSERT_EQ(s.remote->writes.size(), 1u);
  EXPECT_EQ(s.remote->writes[0], std::make_pair(std::uint64_t{0}, 36 + 2 * BatchedShare::BLOCK));
  wait(s.writer->put_crypttext_hashes({Bytes(32, 1), Bytes(32, 2), Bytes(32, 3)}));
  wait(s.writer->put_block_hashes({Bytes(32, 4), Bytes(32, 5), Bytes(32, 6)}));
  std::vector<std::pair<std::uint32_t, Bytes>> chain;
  for (std::uint32_t i = 0; i < 5; ++i) chain.emplace_back(i + 10, Bytes(32, 8));
  wait(s.writer->put_share_hashes(chain));
  wait(s.writer->put_uri_extension(Bytes(20, 'u')));
  EXPECT_EQ(s.remote->writes.size(), 1u);
  EXPECT_FALSE(s.remote->closed);
  wait(s.writer->close());
  ASSERT_EQ(s.remote->writes.size(), 2u);
  EXPECT_TRUE(s.remote->closed);
  EXPECT_EQ(s.remote->data.size(), s.writer->get_allocated_size());
  // The reserved plaintext hash tree region is zero.
  const auto& o = s.writer->offsets();
  for (std::uint64_t i = o.plaintext_hash_tree; i < o.crypttext_hash_tree; ++i) {
    ASSERT_EQ(s.remote->data[i], 0) << i;
  }
}

// A block put with its owner is not copied: the write's data is a source
// whose bytes are views of the block where it lies, holding the owner until
// the transport lets go of the write. The bytes are those of the share.
TEST_F(LayoutTest, BlocksWithAnOwnerAreSentFromWhereTheyLie) {
  struct Capturing : IRemoteReference {
    std::vector<std::vector<Value>> writes;
    Deferred<Value> call_remote(std::string_view operation, std::vector<Value> args) override {
      if (operation == "write") writes.push_back(std::move(args));
      return succeed(Value());
    }
  };
  auto remote = std::make_shared<Capturing>();
  static constexpr std::uint64_t BLOCK = BatchedShare::BLOCK;
  auto writer = make_write_bucket_proxy(remote, nullptr, 2 * BLOCK, BLOCK, 2, 5, 20);
  auto first = std::make_shared<const Bytes>(BLOCK, 1);
  auto second = std::make_shared<const Bytes>(BLOCK, 2);
  std::weak_ptr<const Bytes> first_held = first, second_held = second;
  wait(writer->put_header());
  wait(writer->put_block(0, *first, first));
  wait(writer->put_block(1, *second, second));
  first.reset();
  second.reset();
  ASSERT_EQ(remote->writes.size(), 1u);
  const Value& data = remote->writes[0][1];
  ASSERT_TRUE(data.is_sourced());
  const util::SourcedBytes& sourced = data.as_sourced();
  ASSERT_EQ(sourced.length, 36 + 2 * BLOCK);
  EXPECT_EQ(sourced.view(36, 2 * BLOCK).data(), first_held.lock()->data());
  EXPECT_EQ(sourced.view(36, 2 * BLOCK).size(), BLOCK);
  EXPECT_EQ(sourced.view(36 + BLOCK, 2 * BLOCK).data(), second_held.lock()->data());
  Bytes expected = writer->header();
  append(expected, Bytes(BLOCK, 1));
  append(expected, Bytes(BLOCK, 2));
  EXPECT_EQ(sourced.read(), expected);
  remote->writes.clear();  // the transport has sent the write
  EXPECT_TRUE(first_held.expired());
  EXPECT_TRUE(second_held.expired());
}

// A remote whose write answers wait until the test gives them, in any
// order (or come at once); it keeps the offsets of the writes it was sent.
struct AnsweredLater : IRemoteReference {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;  // (offset, length)
  std::vector<Deferred<Value>> answers;
  bool answer_at_once = false;
  bool closed = false;
  Deferred<Value> call_remote(std::string_view operation, std::vector<Value> args) override {
    if (operation == "close") {
      closed = true;
      return succeed(Value());
    }
    writes.emplace_back(args.at(0).as_uint64(), args.at(1).size());
    answers.emplace_back();
    if (answer_at_once) answers.back().callback(Value());
    return answers.back();
  }
  // Answers every write but the last.
  void answer_older() {
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
      if (!answers[i].called()) answers[i].callback(Value());
    }
  }
};

// A share of five blocks and its hashes, each block a batch of its own.
struct SmallBatches {
  static constexpr std::uint64_t BLOCK = 1000;
  std::shared_ptr<AnsweredLater> remote = std::make_shared<AnsweredLater>();
  std::shared_ptr<WriteBucketProxy> writer =
      std::make_shared<WriteBucketProxy>(remote, nullptr, 5 * BLOCK, BLOCK, 5, 5, 20, BLOCK);
  // The puts after the blocks.
  std::vector<Deferred<void>> put_hashes() {
    std::vector<std::pair<std::uint32_t, Bytes>> chain;
    for (std::uint32_t i = 0; i < 5; ++i) chain.emplace_back(i, Bytes(32, 8));
    return {writer->put_crypttext_hashes(std::vector<Bytes>(15, Bytes(32, 1))),
            writer->put_block_hashes(std::vector<Bytes>(15, Bytes(32, 2))),
            writer->put_share_hashes(chain), writer->put_uri_extension(Bytes(20, 'u'))};
  }
};

// With two writes unanswered a put waits for an answer; the writes go out
// one after another in byte order whatever the order of the answers, and
// the close waits for every answer.
TEST_F(LayoutTest, TwoWritesOnTheWireAtMost) {
  static_assert(WriteBucketProxy::WRITES_IN_FLIGHT == 2);
  SmallBatches s;
  const Bytes block(SmallBatches::BLOCK, 7);
  ASSERT_TRUE(s.writer->put_header().succeeded());        // queued: below the batch size
  Deferred<void> first = s.writer->put_block(0, block);   // write 0 (header and block 0)
  Deferred<void> second = s.writer->put_block(1, block);  // write 1
  ASSERT_EQ(s.remote->writes.size(), 2u);
  EXPECT_TRUE(first.succeeded());
  EXPECT_FALSE(second.called());
  s.remote->answers[1].callback(Value());  // the later answer first
  loop.poll();
  EXPECT_TRUE(second.succeeded());
  Deferred<void> third = s.writer->put_block(2, block);
  EXPECT_FALSE(third.called());
  s.remote->answers[0].callback(Value());
  loop.poll();
  EXPECT_TRUE(third.succeeded());
  s.remote->answers[2].callback(Value());
  s.remote->answer_at_once = true;
  wait(s.writer->put_block(3, block));
  wait(s.writer->put_block(4, block));
  for (auto& d : s.put_hashes()) wait(d);
  s.remote->answer_at_once = false;
  const std::size_t before_close = s.remote->writes.size();
  Deferred<void> closed = s.writer->close();
  loop.poll();
  ASSERT_EQ(s.remote->writes.size(), before_close + 1);  // the rest of the share
  EXPECT_FALSE(s.remote->closed);
  s.remote->answers.back().callback(Value());
  wait(closed);
  EXPECT_TRUE(s.remote->closed);
  std::uint64_t end = 0;
  for (auto [offset, length] : s.remote->writes) {
    EXPECT_EQ(offset, end);
    end = offset + length;
  }
  EXPECT_EQ(end, s.writer->get_allocated_size());
}

// A write that fails after its put has settled fails what follows: the next
// put (which sends nothing) or the close (which is not sent).
TEST_F(LayoutTest, AFailedWriteOnTheWireFailsWhatFollows) {
  for (const bool at_close : {false, true}) {
    SmallBatches s;
    const Bytes block(SmallBatches::BLOCK, 7);
    auto put = [&](Deferred<void> d) {
      s.remote->answer_older();
      loop.poll();
      ASSERT_TRUE(d.succeeded()) << at_close;
    };
    put(s.writer->put_header());
    for (std::uint64_t i = 0; i < (at_close ? 5 : 3); ++i) put(s.writer->put_block(i, block));
    if (at_close) {
      for (auto& d : s.put_hashes()) put(d);
    }
    const std::size_t sent = s.remote->writes.size();
    s.remote->answers.back().errback(std::make_exception_ptr(std::runtime_error("gone")));
    Deferred<void> next = at_close ? s.writer->close() : s.writer->put_block(3, block);
    loop.poll();
    ASSERT_TRUE(next.failed()) << at_close;
    EXPECT_THROW(std::rethrow_exception(next.failure()), std::runtime_error) << at_close;
    EXPECT_EQ(s.remote->writes.size(), sent) << at_close;
    EXPECT_FALSE(s.remote->closed) << at_close;
  }
}

TEST_F(LayoutTest, ProgrammingErrorsOfTheWriter) {
  BatchedShare s;
  const Bytes block(BatchedShare::BLOCK, 7);
  // Out of order: the block before the header.
  EXPECT_THROW((void)s.writer->put_block(0, block), util::PreconditionError);
  wait(s.writer->put_header());
  EXPECT_THROW((void)s.writer->put_block(0, Bytes(10)), util::PreconditionError);
  EXPECT_THROW((void)s.writer->put_block(2, block), util::PreconditionError);
  wait(s.writer->put_block(0, block));
  // Close before every allocated byte is there.
  EXPECT_THROW((void)s.writer->close(), util::PreconditionError);
  EXPECT_THROW((void)s.writer->put_uri_extension(Bytes(19)), util::PreconditionError);
}

TEST_F(LayoutTest, AbortFailureIsNotPassedOn) {
  struct Failing : IRemoteReference {
    Deferred<Value> call_remote(std::string_view, std::vector<Value>) override {
      return fail<Value>(std::runtime_error("gone"));
    }
  };
  WriteBucketProxy w(std::make_shared<Failing>(), nullptr, 100, 100, 1, 5, 10);
  wait(w.abort());
}

// --- Reader ------------------------------------------------------------------

// A share laid out by the writer, with recognisable contents.
Bytes stored_share(std::uint64_t uri_extension_size, std::uint64_t num_share_hashes = 5) {
  auto remote = std::make_shared<MemoryBucketWriter>();
  WriteBucketProxy w(remote, nullptr, 100, 100, 1, num_share_hashes, uri_extension_size);
  util::EventLoop& loop = util::EventLoop::current();
  std::vector<std::pair<std::uint32_t, Bytes>> chain;
  for (std::uint32_t i = 0; i < num_share_hashes; ++i) chain.emplace_back(i + 3, Bytes(32, 's'));
  std::vector<Deferred<void>> steps = {w.put_header(),
                                       w.put_block(0, Bytes(100, 'b')),
                                       w.put_crypttext_hashes({Bytes(32, 'c')}),
                                       w.put_block_hashes({Bytes(32, 'h')}),
                                       w.put_share_hashes(chain),
                                       w.put_uri_extension(Bytes(uri_extension_size, 'u')),
                                       w.close()};
  for (auto& d : steps) {
    loop.run_until(d);
    d.value();
  }
  return remote->data;
}

TEST_F(LayoutTest, ReaderGetsEveryRegion) {
  auto remote = std::make_shared<MemoryBucketReader>(stored_share(50));
  ReadBucketProxy r(remote, nullptr, Bytes(16, 1));
  EXPECT_EQ(wait(r.get_block_data(0, 100, 100)), Bytes(100, 'b'));
  EXPECT_EQ(wait(r.get_crypttext_hashes()), std::vector<Bytes>{Bytes(32, 'c')});
  EXPECT_EQ(wait(r.get_block_hashes({0})), std::vector<Bytes>{Bytes(32, 'h')});
  auto chain = wait(r.get_share_hashes());
  ASSERT_EQ(chain.size(), 5u);
  EXPECT_EQ(chain[0], std::make_pair(std::uint32_t{3}, Bytes(32, 's')));
  EXPECT_EQ(wait(r.get_uri_extension()), Bytes(50, 'u'));
  EXPECT_EQ(r.version(), 1u);
  EXPECT_EQ(r.fieldstruct(), ">L");
  // One header read, then exactly one read per region (two for the UEB).
  EXPECT_EQ(remote->reads.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{68}));
  EXPECT_EQ(remote->reads.size(), 7u);
}

TEST_F(LayoutTest, NoWantedBlockHashesReadsNothing) {
  auto remote = std::make_shared<MemoryBucketReader>(stored_share(50));
  ReadBucketProxy r(remote, nullptr, Bytes(16, 1));
  EXPECT_TRUE(wait(r.get_block_hashes()).empty());
  EXPECT_TRUE(remote->reads.empty());
}

TEST_F(LayoutTest, UriExtensionLengthLimit) {
  ReadBucketProxy ok(std::make_shared<MemoryBucketReader>(stored_share(1999)), nullptr, {});
  EXPECT_EQ(wait(ok.get_uri_extension()).size(), 1999u);
  ReadBucketProxy big(std::make_shared<MemoryBucketReader>(stored_share(2000)), nullptr, {});
  EXPECT_THROW(wait_fail(big.get_uri_extension()), RidiculouslyLargeURIExtensionBlock);
  // A share cut inside the length field.
  const Bytes whole = stored_share(10);
  const Bytes cut(whole.begin(), whole.end() - 12);
  ReadBucketProxy short_field(std::make_shared<MemoryBucketReader>(cut), nullptr, {});
  try {
    wait_fail(short_field.get_uri_extension());
    FAIL();
  } catch (const LayoutInvalid& e) {
    EXPECT_STREQ(e.what(),
                 "not enough bytes to encode URI length -- should be 4 bytes long, not 2 ");
  }
}

TEST_F(LayoutTest, UnknownVersionFailsEveryGet) {
  Bytes share = stored_share(10);
  share[3] = 3;
  ReadBucketProxy r(std::make_shared<MemoryBucketReader>(share), nullptr, {});
  try {
    wait_fail(r.get_crypttext_hashes());
    FAIL();
  } catch (const ShareVersionIncompatible& e) {
    EXPECT_EQ(e.version, 3u);
  }
  EXPECT_THROW(wait_fail(r.get_uri_extension()), ShareVersionIncompatible);
  EXPECT_THROW(wait_fail(r.get_block_data(0, 100, 100)), ShareVersionIncompatible);
}

TEST_F(LayoutTest, ShareHashRegionSizes) {
  // No share hashes: an empty list.
  ReadBucketProxy empty(std::make_shared<MemoryBucketReader>(stored_share(10, 0)), nullptr, {});
  EXPECT_TRUE(wait(empty.get_share_hashes()).empty());

  // A 35-byte region: refused before anything is read past the header.
  Bytes share = stored_share(10, 1);
  Bytes header(share.begin(), share.begin() + 36);
  ShareOffsets o = ReadBucketProxy(nullptr, nullptr, {})._parse_offsets(header);
  const std::uint64_t moved = o.uri_extension + 1;  // the uri_extension offset, bytes 32..35
  for (int i = 0; i < 4; ++i) share[32 + i] = static_cast<std::uint8_t>(moved >> (24 - 8 * i));
  auto remote = std::make_shared<MemoryBucketReader>(share);
  ReadBucketProxy r(remote, nullptr, {});
  try {
    wait_fail(r.get_share_hashes());
    FAIL();
  } catch (const LayoutInvalid& e) {
    EXPECT_STREQ(e.what(),
                 "share hash tree corrupted -- should occupy a multiple of 34 bytes, not 35 bytes");
  }
  EXPECT_EQ(remote->reads.size(), 1u);

  // Offsets out of order are refused, not turned into a huge length.
  Bytes backwards = stored_share(10);
  backwards[31] = 0;  // share_hashes before block_hashes
  ReadBucketProxy b(std::make_shared<MemoryBucketReader>(backwards), nullptr, {});
  EXPECT_THROW(wait_fail(b.get_block_hashes({0})), LayoutInvalid);
}

TEST_F(LayoutTest, ParseOffsetsOfBothVersions) {
  ReadBucketProxy r(nullptr, nullptr, {});
  auto v2 = make_write_bucket_proxy(nullptr, nullptr, std::uint64_t{1} << 32, 1 << 20, 4097, 5, 9);
  EXPECT_EQ(r._parse_offsets(v2->header()), v2->offsets());
  EXPECT_EQ(r.version(), 2u);
  EXPECT_EQ(r.fieldsize(), 8u);
  EXPECT_EQ(r.fieldstruct(), ">Q");
  EXPECT_THROW(r._parse_offsets(Bytes(v2->header().begin(), v2->header().begin() + 40)),
               LayoutInvalid);
  EXPECT_THROW(r._parse_offsets(Bytes(3)), LayoutInvalid);
}

}  // namespace
}  // namespace merva::immutable
