// Lease records: byte forms, secret comparison, hashing serialisers.
#include "node/storage/lease.hpp"

#include <gtest/gtest.h>

#include "node/storage/lease_schema.hpp"
#include "tests/storage/test_util.hpp"

namespace merva::storage {
namespace {

using testing::BLAKE_11;
using testing::BLAKE_22;
using testing::nodeid;
using testing::secret;

// Pins the two byte forms of a lease and the way secrets are compared once they are hashed. The
// sample lease has a fractional time and a different fill byte for each secret and the node id, so
// a swapped or cut field shows in the hex. LeaseInfo holds clear secrets; the v2 serialisers wrap
// it in a HashedLeaseInfo before writing, the v1 ones write it as it is. On reading, the schema
// decides which type comes back, and with it whether an offered secret is hashed before
// comparison.
LeaseInfo sample(std::optional<Bytes> node = nodeid(0xaa)) {
  return LeaseInfo(1, secret(0x11), secret(0x22), 0x01020304 + 0.75, std::move(node));
}

std::string hex_of(std::uint8_t fill, std::size_t count) { return to_hex(Bytes(count, fill)); }

TEST(LeaseForms, ImmutableAndMutableBytesAreExact) {
  EXPECT_EQ(to_hex(sample().to_immutable_data()),
            "00000001" + hex_of(0x11, 32) + hex_of(0x22, 32) + "01020304");
  // The mutable form puts the time before the secrets and adds the node id: 4 + 4 + 32 + 32 + 20 =
  // 92 bytes, against 72 for the immutable form.
  EXPECT_EQ(to_hex(sample().to_mutable_data()),
            "00000001"
            "01020304" +
                hex_of(0x11, 32) + hex_of(0x22, 32) + hex_of(0xaa, 20));
}

TEST(LeaseForms, RoundTripsTruncateTimeAndKeepNodeidOnlyInMutableForm) {
  LeaseInfo back = LeaseInfo::from_immutable_data(sample().to_immutable_data());
  // The .75 is lost because four bytes hold whole seconds.
  EXPECT_EQ(back.get_expiration_time(), 0x01020304);
  EXPECT_FALSE(back.nodeid().has_value());
  EXPECT_EQ(back.renew_secret_bytes(), secret(0x11));
  LeaseInfo mutable_back = LeaseInfo::from_mutable_data(sample().to_mutable_data());
  EXPECT_EQ(mutable_back.nodeid(), nodeid(0xaa));
  EXPECT_EQ(mutable_back.get_expiration_time(), 0x01020304);
}

TEST(LeaseForms, RefusesBadFieldsAndTimesThatDoNotFit) {
  EXPECT_THROW(LeaseInfo(1, secret(1), secret(2), 0, Bytes(19, 0)), std::invalid_argument);
  EXPECT_THROW(LeaseInfo(1, Bytes(31, 1), secret(2), 0), std::invalid_argument);
  // One byte short of the 92 that a mutable record takes.
  EXPECT_THROW(LeaseInfo::from_mutable_data(Bytes(91, 0)), std::invalid_argument);
  // 4294967296 is 2^32, one more than four bytes can hold.
  EXPECT_THROW(LeaseInfo(1, secret(1), secret(2), 4294967296.0).to_immutable_data(),
               std::out_of_range);
  EXPECT_THROW(LeaseInfo(1, secret(1), secret(2), -1).to_mutable_data(), std::out_of_range);
}

TEST(LeaseInfo, RenewMakesANewRecordAndTimesFollowTheDuration) {
  LeaseInfo lease = sample();
  LeasePtr renewed = lease.renew(5000000.0);
  EXPECT_EQ(renewed->get_expiration_time(), 5000000.0);
  EXPECT_EQ(lease.get_expiration_time(), 0x01020304 + 0.75);
  // The duration is 2678400 seconds, 31 days, so the grant time is 2321600 and the age at 5000000
  // is 2678400 again.
  EXPECT_EQ(renewed->get_grant_renew_time_time(), 5000000.0 - 2678400);
  EXPECT_EQ(renewed->get_age(5000000.0), 2678400);
}

TEST(LeaseInfo, ClearSecretsCompareAndPresentAsBase32) {
  LeaseInfo lease = sample();
  EXPECT_TRUE(lease.is_renew_secret(secret(0x11)));
  EXPECT_FALSE(lease.is_renew_secret(secret(0x22)));
  EXPECT_FALSE(lease.is_renew_secret(Bytes(31, 0x11)));
  EXPECT_TRUE(lease.is_cancel_secret(CancelSecret(secret(0x22))));
  // The bytes are equal, but a hashed secret does not match a clear lease: the type counts too.
  EXPECT_FALSE(lease.is_cancel_secret(HashedCancelSecret{secret(0x22)}));
  // 32 bytes are 256 bits, which take 52 characters at 5 bits each.
  EXPECT_EQ(lease.present_renew_secret().size(), 52u);
  EXPECT_NE(lease.present_renew_secret().rfind("hash:", 0), 0u);
}

TEST(HashedLease, ComparesThroughTheHash) {
  HashedLeaseInfo hashed = v2_immutable.hash_lease(sample());
  EXPECT_EQ(to_hex(hashed.wrapped().renew_secret_bytes()), BLAKE_11);
  EXPECT_TRUE(hashed.is_renew_secret(secret(0x11)));
  // The stored hash itself is hashed again, so it does not match.
  EXPECT_FALSE(hashed.is_renew_secret(hashed.wrapped().renew_secret_bytes()));
  EXPECT_TRUE(hashed.is_cancel_secret(CancelSecret(secret(0x22))));
  EXPECT_FALSE(hashed.is_cancel_secret(CancelSecret(hashed.wrapped().cancel_secret_bytes())));
  // The lease's own cancel secret is already hashed and is compared as it is, so a lease can be
  // cancelled without knowing the clear secret.
  EXPECT_TRUE(hashed.is_cancel_secret(hashed.cancel_secret()));
  EXPECT_EQ(hashed.present_renew_secret().rfind("hash:", 0), 0u);
  EXPECT_EQ(hashed.present_cancel_secret().size(), 5u + 52u);
  EXPECT_EQ(hashed.renew(7.0)->get_expiration_time(), 7.0);
  // The renewed lease must still hash what it is offered; a plain LeaseInfo around the stored hash
  // would refuse the clear secret.
  EXPECT_TRUE(hashed.renew(7.0)->is_renew_secret(secret(0x11)));
}

TEST(LeaseSerializers, VersionTwoStoresOnlyHashes) {
  Bytes written = v2_mutable.serialize(sample());
  EXPECT_EQ(to_hex(written),
            "00000001"
            "01020304" +
                BLAKE_11 + BLAKE_22 + hex_of(0xaa, 20));
  // A hashed lease is written unchanged, never hashed twice.
  HashedLeaseInfo hashed = v2_immutable.hash_lease(sample());
  EXPECT_EQ(v2_immutable.serialize(hashed), hashed.to_immutable_data());
  LeasePtr read = v2_mutable.unserialize(written);
  ASSERT_NE(dynamic_cast<const HashedLeaseInfo*>(read.get()), nullptr);
  EXPECT_TRUE(read->is_renew_secret(secret(0x11)));
}

TEST(LeaseSerializers, VersionOneRefusesHashedLeasesAndKeepsClearSecrets) {
  HashedLeaseInfo hashed = v2_immutable.hash_lease(sample());
  // The inner catch checks how the message starts, then rethrows so that the outer macro can check
  // the type.
  EXPECT_THROW(
      {
        try {
          v1_immutable.serialize(hashed);
        } catch (const std::invalid_argument& e) {
          EXPECT_EQ(
              std::string(e.what()).rfind("ShareFile v1 schema only supports LeaseInfo, not ", 0),
              0u);
          throw;
        }
      },
      std::invalid_argument);
  // A second hash would leave a lease that its clear secret no longer opens.
  EXPECT_THROW(v2_immutable.hash_lease(hashed), std::invalid_argument);
  EXPECT_EQ(v1_immutable.serialize(sample()), sample().to_immutable_data());
  LeasePtr read = v1_mutable.unserialize(sample().to_mutable_data());
  EXPECT_NE(dynamic_cast<const LeaseInfo*>(read.get()), nullptr);
}

}  // namespace
}  // namespace merva::storage
