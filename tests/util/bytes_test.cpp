/*
 * Checks the conversions between text, bytes and hex, and pins the application's full version
 * string.
 */
#include "node/util/bytes.hpp"

#include <gtest/gtest.h>

#include "node/util/version.hpp"

namespace merva {
namespace {
using namespace merva::literals;

TEST(Bytes, TextAndBytesConvertOnlyExplicitly) {
  Bytes b = to_bytes("caf\xc3\xa9");
  EXPECT_EQ(b.size(), 5u);
  EXPECT_EQ(to_text(b), "caf\xc3\xa9");
  EXPECT_EQ(b, "caf\xc3\xa9"_b);
  // An implicit conversion added in either direction stops this file from compiling.
  static_assert(!std::is_convertible_v<std::string, Bytes>);
  static_assert(!std::is_convertible_v<Bytes, std::string>);
}

TEST(Bytes, HexRoundTripAndRefusal) {
  EXPECT_EQ(to_hex("\x00\xff\x10"_b), "00ff10");
  EXPECT_EQ(from_hex("00FF10"), "\x00\xff\x10"_b);
  EXPECT_THROW(from_hex("abc"), std::invalid_argument);
  // The length is even here, so the digits themselves are what is refused.
  EXPECT_THROW(from_hex("zz"), std::invalid_argument);
}

TEST(PackageIdentity, FullAppVersion) { EXPECT_EQ(full_app_version, "merva-nusk/1.20.0"); }

}  // namespace
}  // namespace merva
