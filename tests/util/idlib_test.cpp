/*
 * Checks that a 20-byte id encodes to 32 lower-case base32 characters and that the short form
 * keeps the first eight.
 */
#include "node/util/idlib.hpp"

#include <gtest/gtest.h>

namespace merva::util {
namespace {

TEST(IdLib, NodeIdsAreLowerCaseBase32) {
  const Bytes nodeid = from_hex("000102030405060708090a0b0c0d0e0f10111213");
  EXPECT_EQ(nodeid_b2a(nodeid), "aaaqeayeaudaocajbifqydiob4ibceqt");
  EXPECT_EQ(shortnodeid_b2a(nodeid), "aaaqeaye");
  EXPECT_EQ(shortnodeid_b2a(Bytes{}), "");
}

}  // namespace
}  // namespace merva::util
