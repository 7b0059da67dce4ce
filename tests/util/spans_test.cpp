/*
 * Covers sets of 64-bit offsets kept as ordered runs that neither overlap nor touch, and a
 * relative that also holds the bytes of each run. A range is a start and a length, so {5, 3} means
 * 5, 6 and 7. Fixed cases pin down the edges: touching runs, splits, empty or wrapping ranges, and
 * views into shared buffers. Two random tests then apply the same steps to a plain standard
 * container and compare, with fixed seeds so that a failure can be repeated.
 */
#include "node/util/spans.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace merva::util {
namespace {
using namespace merva::literals;
using Runs = std::vector<Range>;

// Copies the runs out, so a test compares how the set is divided and not only which offsets it
// covers.
Runs runs_of(const Spans& s) { return Runs(s.begin(), s.end()); }

TEST(SpansFunctions, OverlapAndAdjacent) {
  // The arguments are two start and length pairs: 0-9 and 5-14 share 5-9, which is start 5, length
  // 5.
  EXPECT_EQ(overlap(0, 10, 5, 10), (Range{5, 5}));
  EXPECT_EQ(overlap(5, 10, 0, 6), (Range{5, 1}));
  EXPECT_EQ(overlap(0, 10, 2, 3), (Range{2, 3}));
  EXPECT_EQ(overlap(0, 5, 5, 5), std::nullopt);  // touching shares nothing
  EXPECT_EQ(overlap(0, 0, 0, 5), std::nullopt);
  // The first range would end at UINT64_MAX + 4, which wraps to 3. The second covers the three
  // offsets up to UINT64_MAX - 1, so one offset is shared, and comparing wrapped ends would miss
  // it.
  EXPECT_EQ(overlap(UINT64_MAX - 1, 5, UINT64_MAX - 3, 3), (Range{UINT64_MAX - 1, 1}));
  EXPECT_TRUE(adjacent(0, 5, 5, 5));
  EXPECT_TRUE(adjacent(5, 5, 0, 5));
  EXPECT_FALSE(adjacent(0, 5, 6, 5));
  // 0-5 and 5-9 share offset 5, and ranges that overlap do not count as adjacent.
  EXPECT_FALSE(adjacent(0, 6, 5, 5));
}

TEST(Spans, AddMergesOverlappingAndTouchingRuns) {
  Spans s;
  s.add(0, 2).add(5, 3);
  EXPECT_EQ(s.dump(), "len=5: [0-1],[5-7]");
  // Covers 2-4, exactly the gap between the two runs, so all three become one.
  s.add(2, 3);
  EXPECT_EQ(s.dump(), "len=8: [0-7]");
  EXPECT_EQ(runs_of(Spans().add(0, 5).add(5, 5)), (Runs{{0, 10}}));
  // Runs may arrive in any order. The last add covers 1-15, which joins 0-1, swallows 10-11 and
  // stops short of 20.
  EXPECT_EQ(runs_of(Spans().add(20, 2).add(0, 2).add(10, 2).add(1, 15)), (Runs{{0, 16}, {20, 2}}));
  EXPECT_EQ(Spans().dump(), "len=0: ");
  EXPECT_FALSE(Spans());
  EXPECT_TRUE(Spans(3, 1));
}

TEST(Spans, RemoveCutsAndSplitsRuns) {
  EXPECT_EQ(runs_of(Spans(0, 10).remove(3, 2)), (Runs{{0, 3}, {5, 5}}));
  EXPECT_EQ(runs_of(Spans(0, 10).remove(0, 4)), (Runs{{4, 6}}));
  EXPECT_EQ(runs_of(Spans(0, 10).remove(6, 20)), (Runs{{0, 6}}));
  // Removing 1-8 trims the first run to offset 0, drops the second and leaves only 9 of the third.
  EXPECT_EQ(runs_of(Spans(Runs{{0, 2}, {4, 2}, {8, 2}}).remove(1, 8)), (Runs{{0, 1}, {9, 1}}));
  EXPECT_FALSE(Spans(0, 10).remove(0, 10));
}

TEST(Spans, SetArithmeticAndContainment) {
  const Spans ten(0, 10);
  EXPECT_TRUE(ten.contains(2, 3));
  EXPECT_FALSE(ten.contains(8, 5));
  // An empty range counts as not contained, even at an offset the set holds.
  EXPECT_FALSE(ten.contains(3, 0));
  EXPECT_EQ(runs_of(ten & Spans(5, 10)), (Runs{{5, 5}}));
  EXPECT_EQ(runs_of(ten - Runs{{2, 2}, {6, 2}}), (Runs{{0, 2}, {4, 2}, {8, 2}}));
  EXPECT_EQ(runs_of(Spans(0, 2) + Runs{{4, 2}}), (Runs{{0, 2}, {4, 2}}));
  EXPECT_FALSE(ten & Spans());
  EXPECT_FALSE(Spans() & ten);
  EXPECT_EQ(ten.len(), 10u);
  EXPECT_EQ(Spans(Runs{{1, 2}, {7, 1}}).each(), (std::vector<std::uint64_t>{1, 2, 7}));
  Spans s(0, 4);
  s += Runs{{10, 2}};
  s -= Runs{{1, 1}};
  // 0-3 gains 10-11 and loses 1, which leaves 0, 2-3 and 10-11.
  EXPECT_EQ(runs_of(s), (Runs{{0, 1}, {2, 2}, {10, 2}}));
}

TEST(Spans, RefusesEmptyAndWrappingRanges) {
  EXPECT_THROW(Spans().add(3, 0), std::invalid_argument);
  EXPECT_THROW(Spans().remove(3, 0), std::invalid_argument);
  EXPECT_THROW(Spans(3, 0), std::invalid_argument);
  // The end, UINT64_MAX + 2, would wrap to 1 and lie before the start.
  EXPECT_THROW(Spans().add(UINT64_MAX, 2), std::invalid_argument);
}

// Every operation against a plain set of integers, with a fixed seed.
TEST(Spans, AgreesWithASetOfIntegers) {
  std::mt19937 rng(5);
  auto model_of = [](const Spans& s) {
    auto v = s.each();
    return std::set<std::uint64_t>(v.begin(), v.end());
  };
  // Few runs, and many: a large file's hash regions with hashes taken out.
  struct Shape {
    int rounds, steps;
    std::uint64_t offsets;
  };
  for (const Shape shape : {Shape{200, 8, 60}, Shape{20, 600, 4000}}) {
    for (int round = 0; round < shape.rounds; ++round) {
      Spans a, b;
      std::set<std::uint64_t> ma, mb;
      for (int step = 0; step < shape.steps; ++step) {
        // Lengths run from 1 to 8 and never reach 0, which add and remove refuse.
        const std::uint64_t start = rng() % shape.offsets, length = 1 + rng() % 8;
        // Two steps in three add, so the sets fill up while still being cut often.
        const bool to_a = rng() % 2, adding = rng() % 3 != 0;
        Spans& s = to_a ? a : b;
        auto& m = to_a ? ma : mb;
        adding ? s.add(start, length) : s.remove(start, length);
        for (std::uint64_t i = start; i < start + length; ++i)
          adding ? (void)m.insert(i) : (void)m.erase(i);
      }
      ASSERT_EQ(model_of(a), ma);
      std::set<std::uint64_t> uni = ma, diff, inter;
      uni.insert(mb.begin(), mb.end());
      // Each offset of a goes to the intersection if b has it too, and otherwise to the
      // difference.
      for (auto x : ma) (mb.count(x) ? inter : diff).insert(x);
      ASSERT_EQ(model_of(a + b), uni);
      ASSERT_EQ(model_of(a - b), diff);
      ASSERT_EQ(model_of(a & b), inter);
      ASSERT_EQ(a.len(), ma.size());
      // Here the length may be 0, and the model then expects false.
      const std::uint64_t start = rng() % shape.offsets, length = rng() % 6;
      bool all = length > 0;
      for (std::uint64_t i = start; i < start + length; ++i) all = all && ma.count(i);
      // Held wholly means inside one run, since runs never touch.
      ASSERT_EQ(a.contains(start, length), all) << a.dump() << " " << start << "+" << length;
    }
  }
}

TEST(DataSpans, NewBytesWinAndRunsJoin) {
  DataSpans d;
  d.add(0, "abc"_b);
  d.add(2, "XYZ"_b);
  // "abc" fills 0-2 and "XYZ" starts at 2, so the c is overwritten and one run remains.
  EXPECT_EQ(d.get_chunks(), (std::vector<DataSpans::Chunk>{{0, "abXYZ"_b}}));
  d.add(10, "q"_b);
  EXPECT_EQ(d.get_chunks().size(), 2u);
  EXPECT_EQ(d.get(1, 3), "bXY"_b);
  // Offset 4 is held but 5 and 6 are not. A range held only in part gives nothing, not a shorter
  // answer.
  EXPECT_EQ(d.get(4, 3), std::nullopt);
  EXPECT_EQ(d.get(0, 0), Bytes());
  // An empty read still needs a held offset: 0 gives empty bytes, while 7 lies in the gap between
  // the runs.
  EXPECT_EQ(d.get(7, 0), std::nullopt);
  EXPECT_EQ(d.dump(), "len=6: [0-4],[10-10]");
  EXPECT_EQ(d.len(), 6u);
  EXPECT_EQ(runs_of(d.get_spans()), (Runs{{0, 5}, {10, 1}}));
  EXPECT_EQ(d.pop(0, 2), "ab"_b);
  EXPECT_EQ(d.get_chunks(), (std::vector<DataSpans::Chunk>{{2, "XYZ"_b}, {10, "q"_b}}));
  // Bytes that bridge two runs join all three.
  d.add(5, "mnopq"_b);
  EXPECT_EQ(d.get_chunks(), (std::vector<DataSpans::Chunk>{{2, "XYZmnopqq"_b}}));
}

TEST(DataSpans, RemoveCutsAndSplitsRuns) {
  DataSpans d;
  d.add(0, "abc"_b);
  d.remove(1, 1);
  EXPECT_EQ(d.get_chunks(), (std::vector<DataSpans::Chunk>{{0, "a"_b}, {2, "c"_b}}));
  d.add(5, "defgh"_b);
  // Removes 2-6, which takes all of "c" and the first two bytes of "defgh".
  d.remove(2, 5);
  EXPECT_EQ(d.get_chunks(), (std::vector<DataSpans::Chunk>{{0, "a"_b}, {7, "fgh"_b}}));
  EXPECT_EQ(d.pop(3, 1), std::nullopt);
  EXPECT_EQ(d.pop(7, 0), Bytes());  // empty: nothing removed
  EXPECT_EQ(d.len(), 4u);
  DataSpans copy(d);
  copy.remove(0, 100);
  EXPECT_FALSE(copy);
  EXPECT_TRUE(d);
  EXPECT_THROW(d.add(UINT64_MAX, "ab"_b), std::invalid_argument);
}

// What is handed out lies in the buffer it came in, unless a range spans two
// adds or a small part of a large buffer is all that is left of it.
TEST(DataSpans, ViewsKeepTheBuffersTheyCameIn) {
  DataSpans d;
  auto answer = std::make_shared<const Bytes>(Bytes(64 * 1024, 7));
  d.add(1000, SharedView(answer));
  auto block = d.pop_view(1000 + 4096, 8192);
  ASSERT_TRUE(block);
  // Offset 1000 is byte 0 of the buffer, so the block starts at byte 4096. Equal pointers show
  // that nothing was copied.
  EXPECT_EQ(block->data(), answer->data() + 4096);
  EXPECT_EQ(block->owner(), answer);
  EXPECT_EQ(runs_of(d.get_spans()), (Runs{{1000, 4096}, {1000 + 4096 + 8192, 64 * 1024 - 12288}}));
  // The 4096 bytes before the block are small beside their buffer: copied.
  auto front = d.get_view(1000, 4096);
  ASSERT_TRUE(front);
  EXPECT_NE(front->owner(), answer);
  EXPECT_EQ(front->owner()->size(), 4096u);
  // A range over two touching adds is gathered into a buffer of its own.
  d.add(1000 + 4096, "ab"_b);
  // Takes the last 7 of the old run, at 5095, and both new bytes, at 5096 and 5097.
  auto across = d.get_view(1000 + 4095, 3);
  ASSERT_TRUE(across);
  EXPECT_EQ(Bytes(across->view().begin(), across->view().end()), (Bytes{7, 'a', 'b'}));
  EXPECT_EQ(d.pop_view(1000 + 4095, 3)->size(), 3u);
  EXPECT_EQ(d.get(1000 + 4097, 1), std::nullopt);
}

// Adds and removes against a map of offset -> byte, with a fixed seed.
TEST(DataSpans, AgreesWithAMapOfBytes) {
  std::mt19937 rng(9);
  struct Shape {
    int rounds, steps;
    std::uint64_t offsets;
  };
  for (const Shape shape : {Shape{200, 10, 40}, Shape{10, 600, 3000}}) {
    for (int round = 0; round < shape.rounds; ++round) {
      DataSpans d;
      std::map<std::uint64_t, std::uint8_t> model;
      for (int step = 0; step < shape.steps; ++step) {
        // Lengths from 0 to 8, since DataSpans takes an empty add or remove as no change, where
        // Spans throws.
        const std::uint64_t start = rng() % shape.offsets, length = rng() % 9;
        if (rng() % 3 != 0) {
          Bytes data(length);
          for (auto& b : data) b = static_cast<std::uint8_t>(rng());
          if (rng() % 2 == 0) {
            d.add(start, data);
          } else {
            // A view into a larger buffer, as a cut answer is.
            Bytes padded(2);
            append(padded, data);
            padded.push_back(0);
            // The view leaves out two bytes in front and one behind. Were its bounds ignored,
            // padding would show up in the comparison with the model.
            d.add(start, SharedView::of(std::move(padded)).sub(2, length));
          }
          for (std::uint64_t i = 0; i < length; ++i) model[start + i] = data[i];
        } else {
          d.remove(start, length);
          for (std::uint64_t i = start; i < start + length; ++i) model.erase(i);
        }
      }
      std::map<std::uint64_t, std::uint8_t> held;
      for (const auto& [start, data] : d.get_chunks()) {
        for (std::size_t i = 0; i < data.size(); ++i) held[start + i] = data[i];
      }
      ASSERT_EQ(held, model);
      ASSERT_EQ(d.get_spans(), [&] {
        Spans spans;
        // One-byte adds join up as they touch, so this equals the spans of d only if d has joined
        // its runs just as fully.
        for (const auto& [offset, _] : model) spans.add(offset, 1);
        return spans;
      }());
      const std::uint64_t start = rng() % shape.offsets, length = 1 + rng() % 6;
      Bytes want;
      // Stops at the first missing offset, so want reaches the full length only when the whole
      // range is held.
      for (std::uint64_t i = start; i < start + length && model.count(i); ++i)
        want.push_back(model[i]);
      const auto got = d.get(start, length);
      ASSERT_EQ(got.has_value(), want.size() == length);
      if (got) {
        ASSERT_EQ(*got, want);
      }
      const auto popped = d.pop_view(start, length);
      // pop_view must succeed exactly when get did. After a success, the first byte of the range
      // has to be gone.
      ASSERT_EQ(popped.has_value(), got.has_value());
      if (popped) {
        ASSERT_EQ(Bytes(popped->view().begin(), popped->view().end()), want);
        ASSERT_EQ(d.get_view(start, 1), std::nullopt);
      }
    }
  }
}

}  // namespace
}  // namespace merva::util
