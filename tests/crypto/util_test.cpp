/*
 * Checks that remove_prefix returns the bytes after a matching prefix and otherwise throws a
 * BadPrefixError that quotes the expected prefix, with unprintable bytes escaped.
 */
#include "node/crypto/util.hpp"

#include <gtest/gtest.h>

#include "node/crypto/error.hpp"

namespace merva::crypto {
namespace {
using namespace merva::literals;

TEST(RemovePrefix, StripsOrRefuses) {
  EXPECT_EQ(remove_prefix("pub-v0-abc"_b, "pub-"), "v0-abc"_b);
  EXPECT_EQ(remove_prefix("pub-"_b, "pub-"), ""_b);
  EXPECT_EQ(remove_prefix("abc"_b, ""), "abc"_b);
  // "pub" is shorter than the prefix and "PUB-v0-abc" differs from it only in case; both must be
  // refused.
  for (Bytes bad : {"priv-v0-abc"_b, "pub"_b, ""_b, "PUB-v0-abc"_b}) {
    try {
      remove_prefix(bad, "pub-v0-");
      FAIL() << to_text(bad);
    } catch (const BadPrefixError& e) {
      EXPECT_STREQ(e.what(), "did not see expected ''pub-v0-'' prefix");
    }
  }
}

TEST(RemovePrefix, MessageEscapesUnprintableBytes) {
  try {
    remove_prefix("x"_b, "a\n'\\\xff"_b);
    FAIL();
  } catch (const BadPrefixError& e) {
    EXPECT_STREQ(e.what(), "did not see expected ''a\\x0a\\'\\\\\\xff'' prefix");
  }
}

}  // namespace
}  // namespace merva::crypto
