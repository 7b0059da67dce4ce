// The share reader against stored shares: its reports for good, corrupt,
// malformed and hostile shares, and what it asks the server for.
#include "node/immutable/downloader/share.hpp"

#include <gtest/gtest.h>

#include "node/immutable/downloader/node.hpp"
#include "tests/immutable/downloader/grid.hpp"

namespace merva::immutable::downloader {
namespace {

using testing::EncodedFile;
using testing::Grid;

Bytes be(std::uint64_t v, unsigned width) {
  Bytes out;
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

class ShareTest : public ::testing::Test {
 protected:
  ShareTest() {
    loop_.advance(1700000000);
    file_ = testing::encode_file(loop_, testing::pattern(300000), 3, 10, 131072);
    grid_.upload(file_);
  }

  // A reader of share `shnum` (on server shnum) for a fresh download node.
  std::shared_ptr<Share> reader(ShareNumber shnum) {
    node_ = DownloadNode::create(file_.cap->verify_cap(), grid_.broker(), nullptr, nullptr, nullptr,
                                 nullptr);
    auto buckets =
        grid_.server(shnum).get_storage_server()->get_buckets(file_.cap->storage_index());
    loop_.run_until(buckets);
    // The finder would tell the common share the real count once the node
    // has it; the test gives it at once.
    auto common = std::make_shared<CommonShare>(3, "prefix", shnum);
    common->set_authoritative_num_segments(3);
    common_ = common;
    return std::make_shared<Share>(
        buckets.value().at(shnum), grid_.broker()->get_servers_for_psi({})[shnum],
        file_.cap->verify_cap(), common, node_, node_->download_status(), shnum, 0.01);
  }
  // The first report for the block of `segnum`.
  BlockEvent report(Share& share, std::uint64_t segnum) {
    auto observer = share.get_block(segnum);
    std::optional<BlockEvent> got;
    Deferred<void> reported;
    observer->subscribe([&](const BlockEvent& e) {
      if (got) return;
      got = e;
      reported.callback();
    });
    settle(reported);
    EXPECT_TRUE(got);
    return got.value_or(BlockEvent{});
  }
  // Runs the loop and the CPU pool until `done` fires, moving the test
  // clock on only when nothing else is left to do.
  void settle(const Deferred<void>& done) {
    for (int i = 0; i < 200 && !done.called(); ++i) {
      try {
        loop_.run_until(done, 60);
      } catch (const std::logic_error&) {
        loop_.advance(0.001);
      }
    }
  }
  static std::string state(const BlockEvent& e) { return std::get<std::string>(e.at("state")); }
  static std::string failure(const BlockEvent& e) {
    try {
      std::rethrow_exception(std::get<std::exception_ptr>(e.at("f")));
    } catch (const std::exception& ex) {
      return ex.what();
    }
  }
  // A version 1 header field of share `shnum`: 0 block size, 1 data size,
  // 2.. the offsets of data, plaintext, crypttext, block and share hashes,
  // URI extension.
  std::uint64_t field(ShareNumber shnum, unsigned index) const {
    const Bytes& stored = file_.shares.at(shnum);
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 4; ++i) v = (v << 8) | stored[4 + 4 * index + i];
    return v;
  }
  std::uint64_t largest_read(unsigned server) {
    std::uint64_t largest = 0;
    for (auto [o, l] : grid_.server(server).reads()) largest = std::max(largest, l);
    return largest;
  }

  util::EventLoop loop_{util::ClockKind::test};
  Grid grid_{loop_, 10};
  EncodedFile file_;
  std::shared_ptr<DownloadNode> node_;
  std::shared_ptr<CommonShare> common_;
};

TEST_F(ShareTest, GoodShareDeliversEachBlock) {
  auto share = reader(4);
  for (std::uint64_t segnum : {0, 1, 2}) {
    auto e = report(*share, segnum);
    ASSERT_EQ(state(e), COMPLETE) << segnum;
    EXPECT_EQ(std::get<SharedView>(e.at("block")).size(),
              segnum == 2 ? 12618u : 43691u);
  }
  EXPECT_TRUE(share->is_alive());
}

TEST_F(ShareTest, SegmentPastTheEndIsBadSegnum) {
  auto share = reader(1);
  EXPECT_EQ(state(report(*share, 7)), BADSEGNUM);
  EXPECT_TRUE(share->is_alive());
}

TEST_F(ShareTest, CorruptBlockIsReportedAndTheNextOneStillServed) {
  grid_.flip_bit(file_, 2, 36 + 10);  // block 0 of share 2
  auto share = reader(2);
  EXPECT_EQ(state(report(*share, 0)), CORRUPT);
  EXPECT_EQ(grid_.advisories(2), 1u);
  EXPECT_EQ(state(report(*share, 1)), COMPLETE);
}

TEST_F(ShareTest, UnknownVersionIsAbandoned) {
  grid_.write_bytes(file_, 3, 0, be(3, 4));
  auto share = reader(3);
  auto e = report(*share, 0);
  ASSERT_EQ(state(e), DEAD);
  EXPECT_EQ(failure(e), "unknown version 3 (I understand 1 and 2)");
  EXPECT_FALSE(share->is_alive());
}

TEST_F(ShareTest, HugeURIExtensionLengthIsRefusedWithoutReadingIt) {
  const Bytes& stored = file_.shares.at(5);
  std::uint64_t ueb_offset = 0;
  for (int i = 0; i < 4; ++i) ueb_offset = (ueb_offset << 8) | stored[32 + i];
  grid_.write_bytes(file_, 5, ueb_offset, be(0xfffffff0u, 4));
  auto share = reader(5);
  auto e = report(*share, 0);
  ASSERT_EQ(state(e), DEAD);
  EXPECT_NE(failure(e).find("ridiculously large"), std::string::npos);
  EXPECT_LT(largest_read(5), 1u << 20);
  EXPECT_EQ(grid_.advisories(5), 1u);
}

TEST_F(ShareTest, OffsetsThatWouldWrapAreRefused) {
  // A version 2 header whose URI extension offset sits at the top of the
  // 64-bit range.
  Bytes header = be(2, 4);
  append(header, be(43691, 8));
  append(header, be(100000, 8));
  for (std::uint64_t o :
       {68ull, 100068ull, 100100ull, 100132ull, 100164ull, 0xfffffffffffffff0ull}) {
    append(header, be(o, 8));
  }
  grid_.write_bytes(file_, 6, 0, header);
  auto share = reader(6);
  auto e = report(*share, 0);
  ASSERT_EQ(state(e), DEAD);
  EXPECT_FALSE(share->is_alive());
}

TEST_F(ShareTest, AChainWithoutTheSharesOwnLeafIsBad) {
  // Share 4 with an empty share-hash region (the block-hash region moved up
  // to keep the header consistent), and share 7 with the chain of share 1.
  const std::uint64_t ueb = field(4, 7);
  Bytes moved = be(ueb, 4);
  append(moved, be(ueb, 4));
  grid_.write_bytes(file_, 4, 24, moved);
  const std::uint64_t chain = field(1, 6);
  const Bytes& one = file_.shares.at(1);
  grid_.write_bytes(file_, 7, field(7, 6),
                    Bytes(one.begin() + static_cast<std::ptrdiff_t>(chain),
                          one.begin() + static_cast<std::ptrdiff_t>(field(1, 7))));
  for (ShareNumber shnum : {4u, 7u}) {
    SCOPED_TRACE(shnum);
    auto share = reader(shnum);
    auto e = report(*share, 0);
    ASSERT_EQ(state(e), DEAD);
    EXPECT_EQ(failure(e), "share hash chain lacks the leaf of share " + std::to_string(shnum));
    EXPECT_EQ(grid_.advisories(shnum), 1u);
  }
}

TEST_F(ShareTest, AShareHashRegionLargerThanAChainIsNotRead) {
  // Ten shares make a chain of five 34-byte entries; this header claims a
  // region of 34 * 10^9 bytes.
  const std::uint64_t region = 34ull * 1000000000ull;
  Bytes header = be(2, 4);
  append(header, be(43691, 8));
  append(header, be(100000, 8));
  for (std::uint64_t o : {68ull, 100068ull, 100100ull, 100132ull, 100164ull, 100164ull + region}) {
    append(header, be(o, 8));
  }
  grid_.write_bytes(file_, 6, 0, header);
  auto share = reader(6);
  auto e = report(*share, 0);
  ASSERT_EQ(state(e), DEAD);
  EXPECT_EQ(failure(e),
            "share hash region of 34000000000 bytes is larger than a chain of 10 shares "
            "(at most 170)");
  EXPECT_LT(largest_read(6), 1u << 20);
}

TEST_F(ShareTest, TwoRequestsForOneSegmentShareTheAnswer) {
  auto share = reader(0);
  auto a = share->get_block(1);
  auto b = share->get_block(1);
  int complete = 0;
  Deferred<void> both;
  auto count = [&](const BlockEvent& e) {
    complete += state(e) == COMPLETE;
    if (complete == 2) both.callback();
  };
  a->subscribe(count);
  b->subscribe(count);
  settle(both);
  EXPECT_EQ(complete, 2);
}

}  // namespace
}  // namespace merva::immutable::downloader
