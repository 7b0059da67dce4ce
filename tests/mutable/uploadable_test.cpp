/*
 * Checks the sources that feed new contents to a mutable file by reading them piece by piece and
 * comparing the bytes with ones built by hand. Plain data and a stream are read directly. A
 * partial write is wrapped around plain data, and its reads must merge old segment bytes with the
 * new ones. Reads move a position forward, so the order of calls within a test matters.
 */
#include "node/mutable/uploadable.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "node/util/eventloop.hpp"
#include "tests/mutable/share_fixture.hpp"

namespace merva::mutable_ {
namespace {

using testing::pattern;

std::uint64_t size_of(IMutableUploadable& u) { return u.get_size().value(); }

// A read returns a list of pieces, and joining them keeps the checks independent of where it
// splits.
Bytes joined(const std::vector<Bytes>& pieces) {
  Bytes out;
  for (const auto& p : pieces) append(out, p);
  return out;
}

TEST(MutableUploadables, EmptyData) {
  MutableData data(Bytes{});
  EXPECT_EQ(size_of(data), 0u);
  // Reading at the end gives one empty piece, not an empty list.
  EXPECT_EQ(data.read(10), (std::vector<Bytes>{Bytes{}}));
}

TEST(MutableUploadables, SizeLeavesThePositionAlone) {
  const Bytes contents = pattern(100, 1);
  MutableData data(contents);
  EXPECT_EQ(joined(data.read(30)), Bytes(contents.begin(), contents.begin() + 30));
  EXPECT_EQ(size_of(data), 100u);
  EXPECT_EQ(data.pos(), 30u);
  EXPECT_EQ(joined(data.read(100)), Bytes(contents.begin() + 30, contents.end()));
  EXPECT_EQ(data.pos(), 100u);
  EXPECT_EQ(data.read(5), (std::vector<Bytes>{Bytes{}}));
  data.close();
  EXPECT_THROW(data.read(1), std::logic_error);
}

TEST(MutableUploadables, FileHandleOverAStream) {
  auto stream = std::make_shared<std::stringstream>();
  stream->write("hello world", 11);
  MutableFileHandle handle(stream);  // positioned at 0
  EXPECT_EQ(size_of(handle), 11u);
  EXPECT_EQ(to_text(joined(handle.read(5))), "hello");
}

class TransformingUploadableTest : public ::testing::Test {
 protected:
  util::EventLoop loop{util::ClockKind::test};
  static constexpr std::uint64_t S = 131072;
};

TEST_F(TransformingUploadableTest, WriteInsideOneSegment) {
  // 10 bytes at S + 100 of a 3S file: segment 1 is rewritten.
  const Bytes segment1 = pattern(S, 9);
  const Bytes fresh = pattern(10, 200);
  // The size is the write's end, S + 100 + 10, not the old 3S. Reading starts at segment 1: 100
  // old bytes, 10 new ones, then the old rest.
  TransformingUploadable u(std::make_shared<MutableData>(fresh), S + 100, S, segment1, segment1);
  EXPECT_EQ(size_of(u), S + 110);
  const Bytes out = joined(u.read(S));
  Bytes expected(segment1.begin(), segment1.begin() + 100);
  append(expected, fresh);
  expected.insert(expected.end(), segment1.begin() + 110, segment1.end());
  EXPECT_EQ(out, expected);
}

TEST_F(TransformingUploadableTest, AppendPastTheOldTail) {
  // 100 bytes at 2S + 90 of a 2S + 100 file.
  const Bytes tail = pattern(100, 4);
  const Bytes fresh = pattern(100, 50);
  TransformingUploadable u(std::make_shared<MutableData>(fresh), 2 * S + 90, S, tail, tail);
  // The new end is 2S + 90 + 100, so 190 bytes remain from the start of segment 2 and none of the
  // old tail follows them.
  EXPECT_EQ(size_of(u), 2 * S + 190);
  Bytes expected(tail.begin(), tail.begin() + 90);
  append(expected, fresh);
  EXPECT_EQ(joined(u.read(190)), expected);
}

TEST_F(TransformingUploadableTest, WriteAcrossSegments) {
  // Segment size 8: 12 new bytes at 5 of a 32-byte file rewrite segments 0..2.
  const Bytes old = pattern(32, 1);
  const Bytes fresh = pattern(12, 100);
  // The new bytes cover 5 to 16. Segment 1 is replaced whole, so old bytes are needed just for
  // segments 0 and 2.
  TransformingUploadable u(std::make_shared<MutableData>(fresh), 5, 8,
                           Bytes(old.begin(), old.begin() + 8),
                           Bytes(old.begin() + 16, old.begin() + 24));
  Bytes out;
  for (int i = 0; i < 3; ++i) append(out, joined(u.read(8)));
  Bytes expected = old;
  std::copy(fresh.begin(), fresh.end(), expected.begin() + 5);
  EXPECT_EQ(out, Bytes(expected.begin(), expected.begin() + 24));
}

}  // namespace
}  // namespace merva::mutable_
