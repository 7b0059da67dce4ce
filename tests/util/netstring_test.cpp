/*
 * Frames byte strings as a decimal length, a colon, the data and a comma, then splits them again
 * and compares the items, the end position and the text of refusals.
 */
#include "node/util/netstring.hpp"

#include <gtest/gtest.h>

#include <string>

namespace merva::util {
namespace {
using namespace merva::literals;

// Copies the views into owned Bytes, so that they can be compared with expected vectors.
std::vector<Bytes> items_of(const SplitNetstrings& split) {
  std::vector<Bytes> items;
  for (BytesView item : split.items) items.emplace_back(item.begin(), item.end());
  return items;
}

// Reduces a refusal to its message. Exceptions of other types pass through and fail the calling
// test.
std::string error_of(BytesView data, std::uint64_t n, std::uint64_t position = 0,
                     std::optional<BytesView> trailer = std::nullopt) {
  try {
    split_netstring(data, n, position, trailer);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

TEST(Netstring, Frames) {
  EXPECT_EQ(netstring(""_b), "0:,"_b);
  EXPECT_EQ(netstring("abc"_b), "3:abc,"_b);
  EXPECT_EQ(netstring(Bytes(12, 'x')), concat({"12:"_b, Bytes(12, 'x'), ","_b}));
}

TEST(Netstring, SplitsWithAndWithoutTrailer) {
  const Bytes two = concat({netstring("abc"_b), netstring("d"_b)});
  ASSERT_EQ(two.size(), 10u);

  auto first = split_netstring(two, 1);
  EXPECT_EQ(items_of(first), std::vector<Bytes>{"abc"_b});
  // The position is the offset just after the item's comma, 6 for "3:abc,", and a later call can
  // start from it.
  EXPECT_EQ(first.position, 6u);

  const Bytes trailed = concat({two, "xyz"_b});
  auto both = split_netstring(trailed, 2, 0, BytesView("xyz"_b));
  EXPECT_EQ(items_of(both), (std::vector<Bytes>{"abc"_b, "d"_b}));
  // A matched trailer is counted as consumed: 10 bytes of items plus 3 of trailer.
  EXPECT_EQ(both.position, 13u);

  auto second = split_netstring(two, 1, 6);
  EXPECT_EQ(items_of(second), std::vector<Bytes>{"d"_b});
  EXPECT_EQ(second.position, 10u);

  auto empty = split_netstring("0:,"_b, 1, 0, BytesView(""_b));
  EXPECT_EQ(items_of(empty), std::vector<Bytes>{""_b});
}

TEST(Netstring, NamedRefusals) {
  const Bytes abc = netstring("abc"_b);
  EXPECT_EQ(error_of(abc, 3), "ran out of netstrings");
  // An empty trailer is not the same as none: it demands that the data end right after the last
  // item.
  EXPECT_EQ(error_of(concat({abc, "!"_b}), 1, 0, BytesView(""_b)), "leftover data in netstrings");
  EXPECT_EQ(error_of(concat({abc, "xy"_b}), 1, 0, BytesView("xyz"_b)),
            "leftover data in netstrings");
  // Starting at 6, the very end, is allowed but finds no item; 7 lies outside the data and gets a
  // different message.
  EXPECT_EQ(error_of(abc, 1, 6), "ran out of netstrings");
  EXPECT_NE(error_of(abc, 1, 7).find("beyond"), std::string::npos);
}

TEST(Netstring, MalformedItemsNeverReadPastTheData) {
  // The last two lengths are 2^64 - 1, where adding even one for the comma would wrap around, and
  // 2^64, which no longer fits. Signs and leading blanks are refused too, though common number
  // parsers accept them.
  for (std::string bad : {"3abc,", "3:abc", "3:ab", "3:abcd", "x:abc,", ":abc,", "-1:a,", "+3:abc,",
                          " 3:abc,", "4:abc,", "99999999999999999999999:a,",
                          "18446744073709551615:a,", "18446744073709551616:a,"}) {
    const Bytes data = to_bytes(bad);
    EXPECT_EQ(error_of(data, 1).rfind("malformed netstring", 0), 0u) << bad;
  }
}

}  // namespace
}  // namespace merva::util
