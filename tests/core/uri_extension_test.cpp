/*
 * Checks the packing of a map of named values into one block of bytes, and the way back. Each
 * entry is written as the key, a colon and the value as a netstring, which is its length, a colon,
 * the bytes and a comma. Certain keys, such as "size", hold integers in decimal, and the rest stay
 * bytes. Packing is strict about keys, while unpacking is strict about framing and integers.
 */
#include "node/core/uri_extension.hpp"

#include <gtest/gtest.h>

#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"

namespace merva {
namespace {
using namespace merva::literals;

std::string packed(const UEBData& data) { return to_text(pack_extension(data)); }

// The order is by byte value: '-' is 0x2d, 'B' is 0x42 and '_' is 0x5f, hence a-b, aB, a_b. The
// same map therefore gives the same block however it was filled.
TEST(UriExtension, PacksSortedEntriesOfNetstrings) {
  EXPECT_EQ(packed({}), "");
  EXPECT_TRUE(unpack_extension(Bytes()).empty());
  EXPECT_EQ(packed({{"size", std::uint64_t{0}}}), "size:1:0,");
  EXPECT_EQ(packed({{"a_b", "3"_b}, {"aB", "2"_b}, {"a-b", "1"_b}}), "a-b:1:1,aB:1:2,a_b:1:3,");
  EXPECT_EQ(packed({{"codec_name", "crs"_b}, {"needed_shares", std::uint64_t{3}}}),
            "codec_name:3:crs,needed_shares:1:3,");
}

TEST(UriExtension, EncoderKeysRoundTrip) {
  const Bytes hash(32, 0xab);
  const UEBData data = {{"codec_name", "crs"_b},
                        {"codec_params", "131073-3-10"_b},
                        {"crypttext_hash", hash},
                        {"crypttext_root_hash", hash},
                        {"needed_shares", std::uint64_t{3}},
                        {"num_segments", std::uint64_t{8}},
                        {"segment_size", std::uint64_t{131073}},
                        {"share_root_hash", hash},
                        {"size", std::uint64_t{1000000}},
                        {"tail_codec_params", "82371-3-10"_b},
                        {"total_shares", std::uint64_t{10}}};
  const Bytes block = pack_extension(data);
  EXPECT_EQ(unpack_extension(block), data);
  // The order of the entries in the block.
  const std::string text = "," + to_text(block);
  // The comma put in front of the text lets the first key match like the others, and the comma and
  // colon around each key keep "size" from being found inside "segment_size".
  std::vector<std::size_t> at;
  for (const char* key : {"codec_name", "codec_params", "crypttext_hash", "crypttext_root_hash",
                          "needed_shares", "num_segments", "segment_size", "share_root_hash",
                          "size", "tail_codec_params", "total_shares"}) {
    at.push_back(text.find("," + std::string(key) + ":"));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  // npos is the largest position, so a missing last key would still look sorted and needs its own
  // check.
  EXPECT_EQ(std::find(at.begin(), at.end(), std::string::npos), at.end());
}

TEST(UriExtension, FramedValuesSurviveAndUnknownKeysStayBytes) {
  // The length prefix decides where a value ends, so separators inside it do no harm: the first
  // entry packs as "odd:7::,1:x,:,".
  const UEBData data = {{"odd", ":,1:x,:"_b}, {"empty", Bytes()}};
  EXPECT_EQ(unpack_extension(pack_extension(data)), data);
  // Keys are not checked while unpacking; the last of a repeated key wins.
  EXPECT_EQ(unpack_extension("k2y:1:a,k2y:2:bc,"_b), (UEBData{{"k2y", "bc"_b}}));
}

// Digits, spaces, non-ASCII bytes and the empty key are refused, and so is a colon, which would
// end the key early when read back.
TEST(UriExtension, PackRefusesBadKeys) {
  for (const char* key : {"key2", "", "a b", "caf\xc3\xa9", "x:y"}) {
    EXPECT_THROW(pack_extension({{key, "v"_b}}), std::invalid_argument) << key;
  }
}

TEST(UriExtension, UnpackRefusesMalformedBlocks) {
  const char* blocks[] = {
      "size",                           // no ':' after the key
      "size:",                          // no netstring
      "size:x:0,",                      // length not decimal
      "size:5:abc,",                    // fewer bytes than the length
      "size:3:abc;",                    // no ',' after the value
      "\xff\xfe:1:a,",                  // key not UTF-8
      "size:1:x,",                      // integer key not decimal
      "needed_shares:0:,",              // empty integer
      "total_shares:2:-1,",             // negative
      "size:20:99999999999999999999,",  // does not fit
      "a:1:b,tail",                     // trailing bytes without ':'
  };
  for (const char* block : blocks) {
    try {
      unpack_extension(to_bytes(block));
      ADD_FAILURE() << block << ": no error";
    } catch (const std::invalid_argument& e) {
      // rfind with position 0 can match only at the start, so this is a test for the prefix.
      EXPECT_EQ(std::string(e.what()).rfind("malformed URI extension block", 0), 0u) << e.what();
    }
  }
}

TEST(UriExtension, ReadableFormShowsHashesInBase32) {
  const Bytes root(32, 0x11);
  const Bytes block = pack_extension(
      {{"codec_params", "10-3-10"_b}, {"share_root_hash", root}, {"size", std::uint64_t{10}}});
  const UEBData readable = unpack_extension_readable(block);
  EXPECT_EQ(readable.at("UEB_hash"), UEBValue(util::b2a(util::uri_extension_hash(block))));
  EXPECT_EQ(readable.at("share_root_hash"), UEBValue(util::b2a(root)));
  EXPECT_EQ(readable.at("codec_params"), UEBValue("10-3-10"_b));
  EXPECT_EQ(readable.at("size"), UEBValue(std::uint64_t{10}));
  // Three entries were packed, and the fourth is UEB_hash, which is computed over the whole block
  // and not stored in it.
  EXPECT_EQ(readable.size(), 4u);
}

}  // namespace
}  // namespace merva
