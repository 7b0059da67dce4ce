/*
 * Writes shares into an in-process slot store, reads them back through the share reader and checks
 * the fields, the errors and the reads sent. The publish helper stores a share, returns its bytes
 * and empties the read log; a test then builds a reader over those bytes, a part or an edited copy
 * of them, or nothing at all. What slots->reads holds afterwards is therefore what the reader
 * fetched itself. Several tests overwrite header bytes at fixed offsets to see which error a bad
 * header gives.
 */
#include "node/mutable/share_reader.hpp"

#include <gtest/gtest.h>

#include "node/util/eventloop.hpp"
#include "tests/mutable/local_slots.hpp"
#include "tests/mutable/share_fixture.hpp"

namespace merva::mutable_ {
namespace {

using namespace testing;

// Overwrites width bytes in place, highest byte first: 100 with width 8 becomes seven zero bytes
// and then 0x64. Width may be at most 8, as a larger one would shift a 64-bit value too far; at()
// throws if the field runs past the buffer.
void put_be(Bytes& b, std::size_t at, std::uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i)
    b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}

class ShareReaderTest : public ::testing::Test {
 protected:
  template <class T>
  T wait(Deferred<T> d) {
    loop.run_until(d);
    return d.value();
  }
  // The failure of d, rethrown.
  template <class T>
  void wait_fail(Deferred<T> d) {
    loop.run_until(d);
    // Rethrowing keeps the original type, so EXPECT_THROW and catch clauses can tell LayoutInvalid
    // from BadShareError.
    std::rethrow_exception(d.failure());
  }
  // Writes the share of `s` to the slot and gives its bytes.
  Bytes publish(const ShareSpec& s, SharePieces& pieces) {
    auto w = make_writer(s, slots);
    // This also sets pieces.signature, which is empty until then, so pieces can be compared with a
    // reader only after publishing.
    fill(*w, pieces);
    EXPECT_TRUE(wait(w->finish_publishing()).written);
    slots->reads.clear();
    // The length is far above the size of these small shares, so the read returns the whole share.
    // It is logged like any other, hence the clearing after it.
    auto stored = wait(slots->slot_readv(test_storage_index(), {s.shnum}, {{0, 100000}}));
    slots->reads.clear();
    return stored.at(s.shnum).at(0);
  }
  // data holds the share's bytes from offset 0. With everything set, the reader takes them for the
  // whole share and does not ask the server for more.
  std::shared_ptr<MDMFSlotReadProxy> reader(const ShareSpec& s, Bytes data = {},
                                            bool everything = false) {
    return std::make_shared<MDMFSlotReadProxy>(slots, test_storage_index(), s.shnum,
                                               std::move(data), everything);
  }
  void expect_fields(MDMFSlotReadProxy& r, const ShareSpec& s, const SharePieces& p) {
    // The qualified name is needed, because this member hides the free function of the same name.
    testing::expect_fields(r, s, p, [&](auto d) { return wait(std::move(d)); });
  }

  util::EventLoop loop{util::ClockKind::test};
  std::shared_ptr<LocalSlots> slots = std::make_shared<LocalSlots>();
  ShareSpec sdmf{};
  // Three segments of 6, 6 and 2 bytes. Its share number differs from that of sdmf, so both can be
  // stored under one storage index.
  ShareSpec mdmf{.sdmf = false, .shnum = 1, .segsize = 6, .datalen = 14};
};

TEST_F(ShareReaderTest, WholeShareInCacheNeedsNoRead) {
  for (const ShareSpec& s : {sdmf, mdmf}) {
    SharePieces pieces(s);
    const Bytes share = publish(s, pieces);
    auto r = reader(s, share, true);
    expect_fields(*r, s, pieces);
    EXPECT_TRUE(slots->reads.empty()) << s.sdmf;
  }
}

TEST_F(ShareReaderTest, EveryFieldReadRemotely) {
  for (const ShareSpec& s : {sdmf, mdmf}) {
    SharePieces pieces(s);
    const Bytes share = publish(s, pieces);
    // 100 bytes are too few for the 123 that the reader wants as header (59 of prefix and eight
    // offsets of 8 bytes), so it has to start with a read from offset 0.
    auto r = reader(s, Bytes(share.begin(), share.begin() + 100));
    expect_fields(*r, s, pieces);
    ASSERT_FALSE(slots->reads.empty());
    EXPECT_EQ(slots->reads.front(), (ReadVector{{0, 123}})) << "the header read";
    slots->reads.clear();
  }
}

TEST_F(ShareReaderTest, ReaderMatchesWriterVersion) {
  SharePieces pieces(mdmf);
  auto w = make_writer(mdmf, slots);
  fill(*w, pieces);
  ASSERT_TRUE(wait(w->finish_publishing()).written);
  // Another order of the same offsets: one version.
  EXPECT_EQ(wait(reader(mdmf)->get_verinfo()), w->get_verinfo());
}

TEST_F(ShareReaderTest, TailBlockReadWithItsSalt) {
  ShareSpec s{.sdmf = false, .shnum = 2, .k = 1, .N = 3, .segsize = 6, .datalen = 11};
  SharePieces pieces(s);
  publish(s, pieces);
  auto r = reader(s);
  auto [block, salt] = wait(r->get_block_and_salt(1));
  EXPECT_EQ(block, pieces.blocks[1]);
  EXPECT_EQ(block.size(), 5u);
  EXPECT_EQ(salt, pieces.salts[1]);
  // The 11 bytes split into segments of 6 and 5, and with k = 1 a block is as long as its segment.
  // Segment 0 takes 16 bytes of salt and 6 of block, so segment 1 starts 22 further on and spans
  // 16 + 5 = 21.
  EXPECT_EQ(slots->reads.back(), (ReadVector{{2167 + 22, 21}}));
}

TEST_F(ShareReaderTest, SegmentNumbersOutsideTheFile) {
  SharePieces pieces(sdmf);
  auto r = reader(sdmf, publish(sdmf, pieces), true);
  // 10 bytes fit in one segment of 12, so 1 is the first number out of range.
  EXPECT_THROW(wait_fail(r->get_block_and_salt(1)), LayoutInvalid);
  ShareSpec empty{.segsize = 0, .datalen = 0};
  // Share number 0 is already taken by the share published above.
  empty.shnum = 1;
  SharePieces none(empty);
  auto e = reader(empty, publish(empty, none), true);
  EXPECT_THROW(wait_fail(e->get_block_and_salt(0)), LayoutInvalid);
  EXPECT_EQ(wait(e->get_encprivkey()), none.encprivkey);
}

TEST_F(ShareReaderTest, EmptyNeedsReadNothing) {
  SharePieces pieces(mdmf);
  publish(mdmf, pieces);
  auto r = reader(mdmf);
  // An empty set is answered without even the header read, unlike a call with no argument, which
  // means all hashes.
  EXPECT_TRUE(wait(r->get_sharehashes(std::set<std::uint64_t>{})).empty());
  EXPECT_TRUE(wait(r->get_blockhashes(std::set<std::uint64_t>{})).empty());
  EXPECT_TRUE(slots->reads.empty());
  // A non-empty set gets every hash.
  EXPECT_EQ(wait(r->get_blockhashes(std::set<std::uint64_t>{3})), pieces.blockhashes);
}

TEST_F(ShareReaderTest, MissingShareIsBadShare) {
  SharePieces pieces(mdmf);
  publish(mdmf, pieces);
  ShareSpec other = mdmf;
  other.shnum = 5;
  try {
    wait_fail(reader(other)->get_seqnum());
    FAIL();
  } catch (const BadShareError& e) {
    EXPECT_EQ(std::string(e.what()), "no data for shnum 5");
  }
}

TEST_F(ShareReaderTest, UnknownVersionIsNamed) {
  SharePieces pieces(mdmf);
  Bytes share = publish(mdmf, pieces);
  // The first byte is the format version, where 0 and 1 are the known values.
  share[0] = 2;
  try {
    wait_fail(reader(mdmf, share, true)->get_seqnum());
    FAIL();
  } catch (const UnknownVersionError& e) {
    EXPECT_EQ(std::string(e.what()),
              "You asked me to read mutable file version 2, but I only understand 0 and 1");
  }
}

// Headers no writer makes: each getter fails with LayoutInvalid and sends
// nothing past the header, which the cache holds.
TEST_F(ShareReaderTest, ImpossibleHeadersSendNoRead) {
  SharePieces pieces(mdmf);
  const Bytes share = publish(mdmf, pieces);
  // Where the block hash tree starts: blocks begin at 2167 and take 18 + 18 + 17 bytes, each with
  // a 16-byte salt.
  const std::uint64_t tree = 2220;
  const struct {
    const char* what;
    std::function<void(Bytes&)> edit;
  } cases[] = {
      {"a 2^60-byte tree",
       [&](Bytes& h) { put_be(h, 59 + 8 * 7, tree + (std::uint64_t{1} << 60), 8); }},
      {"k = 0", [](Bytes& h) { h[41] = 0; }},
      {"k > N", [](Bytes& h) { h[41] = 11; }},
      {"segment size 0", [](Bytes& h) { put_be(h, 43, 0, 8); }},
      {"2^63 segments",
       [](Bytes& h) {
         // Bytes 43 to 50 hold the segment size and 51 to 58 the data length.
         put_be(h, 43, 3, 8);
         put_be(h, 51, std::uint64_t{1} << 63, 8);
       }},
      {"offsets decreasing", [](Bytes& h) { put_be(h, 59 + 8 * 1, 100, 8); }},
      {"a chain too long for N", [](Bytes& h) { put_be(h, 59 + 8 * 2, 123 + 1216 + 34 * 6, 8); }},
      {"blocks past the tree", [&](Bytes& h) { put_be(h, 59 + 8 * 6, tree - 1, 8); }},
      {"past the largest share",
       [](Bytes& h) { put_be(h, 59 + 8 * 7, MAX_MUTABLE_SHARE_SIZE + 1, 8); }},
  };
  for (const auto& c : cases) {
    Bytes header(share.begin(), share.begin() + 123);
    c.edit(header);
    auto r = reader(mdmf, header);
    EXPECT_THROW(wait_fail(r->get_blockhashes()), LayoutInvalid) << c.what;
    EXPECT_THROW(wait_fail(r->get_block_and_salt(0)), LayoutInvalid) << c.what;
    EXPECT_TRUE(slots->reads.empty()) << c.what;
  }
}

TEST_F(ShareReaderTest, FailedParseIsTriedAgain) {
  SharePieces pieces(mdmf);
  Bytes share = publish(mdmf, pieces);
  share[41] = 0;
  auto r = reader(mdmf, Bytes(share.begin(), share.begin() + 123));
  EXPECT_THROW(wait_fail(r->get_seqnum()), LayoutInvalid);
  // The same reader must report the failure again, not wait on the first attempt.
  EXPECT_THROW(wait_fail(r->get_seqnum()), LayoutInvalid);
  EXPECT_TRUE(slots->reads.empty());
}

TEST_F(ShareReaderTest, ShortHeaderIsBadShare) {
  SharePieces pieces(sdmf);
  const Bytes share = publish(sdmf, pieces);
  // The sequence number lies within these 80 bytes, yet the getter fails, since the header has to
  // be complete before any field is given out.
  auto r = reader(sdmf, Bytes(share.begin(), share.begin() + 80), true);
  EXPECT_THROW(wait_fail(r->get_seqnum()), BadShareError);
}

}  // namespace
}  // namespace merva::mutable_
