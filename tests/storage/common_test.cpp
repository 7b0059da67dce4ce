// The share directory layout: storage index text, bucket paths, share names,
// and opening a share file as the right container.
#include "node/storage/common.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "node/storage/container.hpp"
#include "node/storage/immutable.hpp"
#include "node/storage/mutable.hpp"
#include "node/storage/storage_format.hpp"
#include "tests/storage/test_util.hpp"

namespace merva::storage {
namespace {

// A 16-byte index is 128 bits. At 5 bits a character that takes 26 characters, and a zero index is
// written as all "a". The bucket directory is the first two characters, a slash, then the full
// text.
TEST(Layout, StorageIndexTextAndBucketPath) {
  Bytes zero(16, 0);
  EXPECT_EQ(si_to_human_readable(zero), std::string(26, 'a'));
  EXPECT_EQ(storage_index_to_dir(zero), "aa/" + std::string(26, 'a'));
  Bytes si = from_hex("ffeeddccbbaa99887766554433221100");
  EXPECT_EQ(si_a2b(si_b2a(si)), si);
  EXPECT_EQ(storage_index_to_dir(si).substr(0, 3), si_to_human_readable(si).substr(0, 2) + "/");
}

// Both limits are exact: an index is 16 bytes, neither 15 nor 17, and a share number lies in 0 to
// 255 with both ends allowed.
TEST(Layout, OutsideInputChecks) {
  EXPECT_NO_THROW(check_storage_index(Bytes(16, 1)));
  EXPECT_THROW(check_storage_index(Bytes(15, 1)), std::invalid_argument);
  EXPECT_THROW(check_storage_index(Bytes(17, 1)), std::invalid_argument);
  EXPECT_NO_THROW(check_share_number(0));
  EXPECT_NO_THROW(check_share_number(255));
  EXPECT_THROW(check_share_number(-1), std::invalid_argument);
  EXPECT_THROW(check_share_number(256), std::invalid_argument);
}

// Leading zeros are accepted, so "3" and "03" name the same share number. The 23-digit name must
// be refused rather than wrap round to a small number.
TEST(Layout, OnlyDigitNamesUpTo255AreShares) {
  struct Case {
    const char* name;
    std::optional<unsigned> shnum;
  } cases[] = {{"3", 3},    {"03", 3}, {"255", 255}, {"0", 0},   {"3.tmp", {}},
               {"03x", {}}, {"", {}},  {"256", {}},  {"-1", {}}, {"99999999999999999999999", {}}};
  for (const Case& c : cases) EXPECT_EQ(parse_share_number(c.name), c.shnum) << c.name;
}

TEST(Layout, BucketListingIgnoresOtherNames) {
  testing::TempDir dir;
  for (const char* name : {"03", "3.tmp", "03x", "7"}) testing::write_file(dir / name, {});
  // The order of the listing is not relied on, so it is sorted before comparing.
  auto shares = list_bucket_shares(dir.path());
  std::sort(shares.begin(), shares.end());
  ASSERT_EQ(shares.size(), 2u);
  // The path keeps the name found on disk, "03", not one rebuilt from the number 3.
  EXPECT_EQ(shares[0], std::make_pair(3u, dir / "03"));
  EXPECT_EQ(shares[1], std::make_pair(7u, dir / "7"));
  // A bucket directory that does not exist gives an empty list, not an error.
  EXPECT_TRUE(list_bucket_shares(dir / "missing").empty());
}

TEST(ShareFileKind, ChosenByMagicOrVersion) {
  testing::TempDir dir;
  create_mutable_sharefile(dir / "m", testing::nodeid(1), testing::secret(2));
  EXPECT_EQ(get_share_file(dir / "m")->sharetype(), "mutable");
  ShareFile::create(dir / "i", 10);
  EXPECT_EQ(get_share_file(dir / "i")->sharetype(), "immutable");
  testing::write_file(dir / "bad", from_hex("00000003000000000000000000"));
  try {
    get_share_file(dir / "bad");
    FAIL() << "opened a version 3 container";
  } catch (const UnknownImmutableContainerVersionError& e) {
    EXPECT_EQ(e.version(), 3u);
    EXPECT_EQ(std::string(e.what()), "sharefile '" + (dir / "bad") + "' had unexpected version 3");
  }
  // A copy of the magic with a single byte changed must be reported as an unknown mutable version.
  Bytes v3_magic(format::MUTABLE_MAGIC_V2.begin(), format::MUTABLE_MAGIC_V2.end());
  v3_magic[25] = '3';
  testing::write_file(dir / "m3", v3_magic);
  EXPECT_THROW(MutableShareFile(dir / "m3"), UnknownMutableContainerVersionError);
}

// What reads return is counted before anything is read: reads past a
// share's end return less, and an answer past the bound is refused.
TEST(ReadAnswerSize, CountsWhatTheReadsReturnAndRefusesPastTheBound) {
  constexpr std::uint64_t MAX = MAX_READ_ANSWER_SIZE;
  // `before` is the total already counted for earlier shares, and `after` is the total expected
  // once this share is added.
  struct Case {
    const char* name;
    std::uint64_t share_length;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> readv;
    std::uint64_t before;
    std::optional<std::uint64_t> after;  // none: refused
  };
  // In the second case, 10 bytes from offset 95 of a 100-byte share give 5, and a read at 200
  // gives 0, so the total is 5. In the last, MAX - 5 plus 10 passes the bound although the share
  // itself is small.
  for (const Case& c : std::vector<Case>{
           {"within the share", 100, {{0, 10}, {90, 10}}, 0, 20},
           {"past the end", 100, {{95, 10}, {200, 5}}, 0, 5},
           {"whole share asked with a huge length", 100, {{0, UINT64_MAX}}, 0, 100},
           {"large share, huge length", UINT64_MAX, {{0, UINT64_MAX}}, 0, std::nullopt},
           {"exactly the bound", MAX, {{0, MAX}}, 0, MAX},
           {"one byte past the bound", MAX + 1, {{0, MAX + 1}}, 0, std::nullopt},
           {"the bound reached over several shares", 10, {{0, 10}}, MAX - 5, std::nullopt},
       }) {
    // check_answer_size adds to `size` in place, which is how one bound covers several shares.
    std::uint64_t size = c.before;
    if (c.after) {
      check_answer_size(size, c.share_length, c.readv);
      EXPECT_EQ(size, *c.after) << c.name;
    } else {
      EXPECT_THROW(check_answer_size(size, c.share_length, c.readv), ReadTooLargeError) << c.name;
    }
  }
}

}  // namespace
}  // namespace merva::storage
