// Splitting a streamed answer into lines: pieces that cut lines anywhere,
// the dropped tail, and the bound on one line.
#include "node/cli/stream_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace merva::tests {
namespace {

TEST(LineSplitterTest, JoinsPiecesAndDropsTheUnfinishedTail) {
  std::vector<std::string> lines;
  cli::LineSplitter splitter([&](const std::string& line) { lines.push_back(line); });
  for (const char* piece : {"a", "b\nc", "\n\nd\ne", "f"}) splitter.feed(piece);
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", "c", "", "d"}));
}

TEST(LineSplitterTest, BoundsOneLine) {
  std::vector<std::string> lines;
  cli::LineSplitter splitter([&](const std::string& line) { lines.push_back(line); });
  std::string piece(cli::MAX_STREAM_LINE / 4, 'x');
  splitter.feed(piece + "\n");
  for (int i = 0; i < 4; ++i) splitter.feed(piece);
  EXPECT_THROW(splitter.feed("y"), cli::MervaError);
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace merva::tests
