// The immutable share container: exact bytes, reads, writes and leases.
#include "node/storage/immutable.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "node/core/errors.hpp"
#include "node/storage/common.hpp"
#include "node/util/base32.hpp"
#include "tests/storage/test_util.hpp"

namespace merva::storage {
namespace {

using testing::BLAKE_11;
using testing::BLAKE_22;
using testing::read_file;
using testing::secret;

// Checks ShareFile through real files, comparing its answers with the raw bytes or the file size
// on disk. A container here is a 12-byte header (version, size, lease count), then the data area,
// then leases of 72 bytes. Tests build one with create or from hand-written hex and act on it;
// several open the path a second time, so that the answer must come from the file and not from the
// first object. The helper turns small numbers into secrets, so equal numbers mean matching
// secrets.
LeaseInfo lease(std::uint8_t renew, std::uint8_t cancel, double expires = 1000) {
  return LeaseInfo(1, secret(renew), secret(cancel), expires);
}

// gtest makes a new fixture for every test, so each one starts with its own directory and create
// finds no file in its way.
class ShareFileTest : public ::testing::Test {
 protected:
  std::string path(const char* name = "share") { return dir_ / name; }
  testing::TempDir dir_;
};

TEST_F(ShareFileTest, NewContainerBytesAreExact) {
  ShareFile share = ShareFile::create(path(), 10);
  share.add_lease(LeaseInfo(1, secret(0x11), secret(0x22), 0x01020304));
  share.write_share_data(0, to_bytes("0123456789"));
  // The size field holds 10 (0000000a) and the lease count 1; the secrets appear as hashes, not as
  // they were given.
  EXPECT_EQ(to_hex(read_file(path())),
            "00000002"
            "0000000a"
            "00000001" +
                to_hex(to_bytes("0123456789")) + "00000001" + BLAKE_11 + BLAKE_22 + "01020304");
}

TEST_F(ShareFileTest, VersionOneContainerKeepsClearSecrets) {
  std::string clear_lease = "00000007" + to_hex(secret(0x11)) + to_hex(secret(0x22)) + "000003e8";
  testing::write_file(path(), from_hex("00000001"
                                       "00000003"
                                       "00000001"
                                       "616263" +
                                       clear_lease));
  ShareFile share(path());
  EXPECT_EQ(share.schema().version, 1u);
  EXPECT_EQ(share.get_length(), 3u);
  EXPECT_EQ(share.read_share_data(0, 100), to_bytes("abc"));
  auto leases = share.get_leases();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0]->owner_num(), 7u);
  EXPECT_EQ(leases[0]->present_renew_secret(), to_text(util::b2a(secret(0x11))));
  // Renewal keeps the old form: the time 1000 (000003e8) becomes 2000 (000007d0), while owner 7
  // and both clear secrets stay.
  share.renew_lease(secret(0x11), 2000);
  EXPECT_EQ(to_hex(read_file(path())),
            "00000001"
            "00000003"
            "00000001"
            "616263"
            "00000007" +
                to_hex(secret(0x11)) + to_hex(secret(0x22)) + "000007d0");
}

TEST_F(ShareFileTest, DataAreaIsReservedAndReadsStopBeforeLeases) {
  ShareFile created = ShareFile::create(path(), 1000);
  created.add_lease(lease(1, 2));
  // 12 header + 1000 reserved + 72 lease = 1084, though no data was written: the lease goes behind
  // the full allocation.
  EXPECT_EQ(std::filesystem::file_size(path()), 1084u);
  ShareFile share(path());
  EXPECT_EQ(share.get_length(), 1000u);
  EXPECT_EQ(share.read_share_data(0, 10), Bytes(10, 0));
  // Only 5 of the 100 bytes asked for lie before offset 1000; the rest would be lease bytes.
  EXPECT_EQ(share.read_share_data(995, 100).size(), 5u);
  EXPECT_TRUE(share.read_share_data(1000, 10).empty());
  // Offset plus length wraps around 64 bits here, so a bounds check on the plain sum could be
  // fooled.
  EXPECT_TRUE(share.read_share_data(~std::uint64_t{0}, ~std::uint64_t{0}).empty());
}

TEST_F(ShareFileTest, HugeAllocationCapsTheSizeField) {
  const std::uint64_t five_gib = 5ull << 30;
  ShareFile created = ShareFile::create(path(), five_gib);
  created.add_lease(lease(1, 2));
  std::ifstream in(path(), std::ios::binary);
  char header[8];
  in.read(header, 8);
  EXPECT_EQ(to_hex(BytesView(reinterpret_cast<const std::uint8_t*>(header), 8)),
            "00000002ffffffff");
  // 5 GiB is 5368709120, more than the 32-bit field can hold, so the length has to come from the
  // file size: the total less 12 header and 72 lease bytes.
  EXPECT_EQ(ShareFile(path()).get_length(), five_gib);
}

TEST_F(ShareFileTest, WritesPastTheAllocationAreRefused) {
  ShareFile share = ShareFile::create(path(), 10);
  EXPECT_THROW(share.write_share_data(5, Bytes(6, 1)), DataTooLargeError);
  // The end of this write wraps around to 1, which would look as if it fitted into 10.
  EXPECT_THROW(share.write_share_data(~std::uint64_t{0}, Bytes(2, 1)), DataTooLargeError);
  // Refused writes leave no bytes behind, and create alone writes just the header.
  EXPECT_EQ(std::filesystem::file_size(path()), 12u);
  share.write_share_data(5, Bytes(5, 1));
  EXPECT_THROW(ShareFile::create(path(), 10), std::system_error);
}

TEST_F(ShareFileTest, RenewNeverMovesBackwardsUnlessAllowed) {
  ShareFile share = ShareFile::create(path(), 0);
  share.add_lease(lease(1, 2, 5000));
  // The earlier time is ignored without an error.
  share.renew_lease(secret(1), 4000);
  EXPECT_EQ(share.get_leases()[0]->get_expiration_time(), 5000);
  share.renew_lease(secret(1), 4000, /*allow_backdate=*/true);
  EXPECT_EQ(share.get_leases()[0]->get_expiration_time(), 4000);
  EXPECT_THROW(share.renew_lease(secret(9), 6000), LookupError);
}

TEST_F(ShareFileTest, AddOrRenewAddsOnlyWithRoom) {
  ShareFile share = ShareFile::create(path(), 0);
  share.add_lease(lease(1, 2, 5000));
  share.add_or_renew_lease(0, lease(1, 2, 6000));  // renewal needs no space
  EXPECT_EQ(share.get_leases().size(), 1u);
  // A new lease takes 72 bytes, so 71 is one short.
  EXPECT_THROW(share.add_or_renew_lease(71, lease(3, 4)), NoSpace);
  share.add_or_renew_lease(72, lease(3, 4));
  share.add_or_renew_lease(std::nullopt, lease(5, 6));
  EXPECT_EQ(share.get_leases().size(), 3u);
}

TEST_F(ShareFileTest, CancelRemovesEveryMatchAndDeletesTheLastShare) {
  ShareFile share = ShareFile::create(path(), 100);
  share.add_lease(lease(1, 2));
  share.add_lease(lease(3, 4));
  share.add_lease(lease(5, 4));
  EXPECT_THROW(share.cancel_lease(CancelSecret(secret(9))), LookupError);
  // Two leases share cancel secret 4, so 2 * 72 = 144 bytes are freed.
  EXPECT_EQ(share.cancel_lease(CancelSecret(secret(4))), 144u);
  EXPECT_EQ(std::filesystem::file_size(path()), 12u + 100 + 72);
  ShareFile reopened(path());
  ASSERT_EQ(reopened.get_leases().size(), 1u);
  EXPECT_TRUE(reopened.get_leases()[0]->is_renew_secret(secret(1)));
  // The last lease takes the file with it: 72 for the lease plus 112 for header and data.
  EXPECT_EQ(reopened.cancel_lease(reopened.get_leases()[0]->cancel_secret()), 72u + 112);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ShareFileTest, ShortOrUnknownFilesAreRefused) {
  testing::write_file(path("short"), from_hex("0000000200"));
  EXPECT_THROW(ShareFile{path("short")}, CorruptShareError);
  // Claims 5 leases, holds none.
  testing::write_file(path("leases"), from_hex("00000002"
                                               "00000000"
                                               "00000005"
                                               "00"));
  EXPECT_THROW(ShareFile{path("leases")}, CorruptShareError);
  testing::write_file(path("v9"), from_hex("00000009"
                                           "00000000"
                                           "00000000"));
  EXPECT_THROW(ShareFile{path("v9")}, UnknownImmutableContainerVersionError);
  EXPECT_TRUE(ShareFile::is_valid_header(from_hex("00000001")));
  EXPECT_FALSE(ShareFile::is_valid_header(from_hex("00000003")));
}

}  // namespace
}  // namespace merva::storage
