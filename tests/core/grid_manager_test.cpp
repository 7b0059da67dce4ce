// Grid-manager certificates: the exact signed bytes, the upload-permission
// predicate with expiry and foreign keys, certificate parsing, and the grid
// manager's config.json round trip.
#include "node/core/grid_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "node/util/jsonbytes.hpp"
#include "tests/core/error_text.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva {
namespace {
namespace ed = crypto::ed25519;

// Seconds in a day; lifetimes and times in these tests are in seconds.
constexpr double DAY = 86400;

using test_support::error_text;

class GridManagerTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so `server_key` has to stay below the `server`
  // pair it is derived from.
  _GridManager gm = create_grid_manager();
  ed::SigningKeypair server = ed::create_signing_keypair();
  ed::SigningKeypair other_server = ed::create_signing_keypair();
  Bytes server_key = ed::string_from_verifying_key(server.second);
  double now = current_datetime_with_zone();
  // Reads `now` through `this` at each call, so a test moves time for an existing predicate by
  // changing the member.
  std::function<double()> clock = [this] { return now; };
  int bad = 0;
  // Counts reports of certificates that fail under a configured key. It ignores its arguments, as
  // the tests need just the total.
  BadCertificateReporter count_bad = [this](const ed::PublicKey&, const SignedCertificate&) {
    ++bad;
  };
};

TEST_F(GridManagerTest, CertificateIsCompactSortedJson) {
  gm.add_storage_server("alice", server.second);
  SignedCertificate cert = gm.sign("alice", DAY);
  std::string text = to_text(cert.certificate);
  // Fixes the exact layout that gets signed: keys in sorted order, no spaces, a UTC offset written
  // as +00:00 and an optional six-digit fraction of a second.
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "\\{\"expires\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                        "(\\.[0-9]{6})?\\+00:00\",\"public_key\":\"pub-v0-[a-z2-7]{52}\","
                        "\"version\":1\\}"));
  std::optional<Value> parsed = validate_grid_manager_certificate(gm.public_key(), cert);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("public_key").as_text(), to_text(server_key));
  // sign() takes no clock, so its start time can differ slightly from `now`, which was read when
  // the fixture was built; hence the 5 seconds of tolerance.
  EXPECT_NEAR(parse_iso8601_with_zone(parsed->at("expires").as_text()), now + DAY, 5);
  // The marshalled form round-trips to the same bytes.
  std::istringstream in(util::jsonbytes::dumps(cert.marshal()));
  EXPECT_EQ(SignedCertificate::load(in), cert);
}

TEST_F(GridManagerTest, ReserialisedCertificateNoLongerVerifies) {
  gm.add_storage_server("alice", server.second);
  SignedCertificate cert = gm.sign("alice", DAY);
  SignedCertificate respaced = cert;
  // Parsing and dumping again keeps the content but changes the bytes. The signature covers the
  // bytes, so it no longer matches.
  respaced.certificate =
      util::jsonbytes::dumps_bytes(util::jsonbytes::loads(BytesView(cert.certificate)));
  // Guards the test itself: if the two dumps were identical, the check below would say nothing
  // about reserialising.
  EXPECT_NE(respaced.certificate, cert.certificate);
  EXPECT_FALSE(validate_grid_manager_certificate(gm.public_key(), respaced));
}

TEST_F(GridManagerTest, PredicateFollowsKeysExpiryAndServer) {
  gm.add_storage_server("alice", server.second);
  gm.add_storage_server("bob", other_server.second);
  SignedCertificate tomorrow = gm.sign("alice", DAY);
  SignedCertificate for_bob = gm.sign("bob", DAY);
  std::vector<ed::PublicKey> keys{gm.public_key()};

  // With no grid manager keys configured there is nothing to enforce, so the predicate allows
  // uploads without a certificate.
  EXPECT_TRUE(create_grid_manager_verifier({}, {}, server_key, clock, count_bad)());
  EXPECT_TRUE(create_grid_manager_verifier(keys, {tomorrow}, server_key, clock, count_bad)());
  // Correctly signed but naming the other server's key, so it gives this server no permission.
  EXPECT_FALSE(create_grid_manager_verifier(keys, {for_bob}, server_key, clock, count_bad)());
  EXPECT_FALSE(create_grid_manager_verifier(keys, {}, server_key, clock, count_bad)());
  // The certificate for the other server is not counted either: the reporter is about signatures
  // that fail, not about valid ones that do not apply.
  EXPECT_EQ(bad, 0);

  // The expiry is read at each call.
  auto predicate = create_grid_manager_verifier(keys, {tomorrow}, server_key, clock, count_bad);
  // The extra second covers the delay between reading `now` in the fixture and signing, which sets
  // the expiry slightly later than `now + DAY`.
  now += DAY + 1;
  EXPECT_FALSE(predicate());
}

TEST_F(GridManagerTest, ForeignGridManagerReportsOneFailurePerConfiguredKey) {
  _GridManager foreign = create_grid_manager();
  // Signed for the right server and still current, so the unknown signer is the one thing wrong
  // with it.
  foreign.add_storage_server("alice", server.second);
  SignedCertificate cert = foreign.sign("alice", DAY);
  std::vector<ed::PublicKey> keys{gm.public_key(), create_grid_manager().public_key()};
  EXPECT_FALSE(create_grid_manager_verifier(keys, {cert}, server_key, clock, count_bad)());
  // One certificate tried against two keys gives two reports.
  EXPECT_EQ(bad, 2);
}

TEST(GridManagerCertificate, ParsingRefusesOtherShapes) {
  EXPECT_EQ(error_text([] { parse_grid_manager_certificate("[1, 2]"); }),
            "Grid Manager certificate must be a dict");
  EXPECT_EQ(
      error_text([] {
        // Both required keys are there; the additional one alone causes the refusal.
        parse_grid_manager_certificate(R"({"certificate": "x", "signature": "y", "extra": 1})");
      }),
      "Grid Manager certificate must contain: 'certificate', 'signature'");
  // Parsing checks the shape alone: `x` and `y` are accepted although neither is a real
  // certificate or signature.
  EXPECT_EQ(parse_grid_manager_certificate(R"({"certificate": "x", "signature": "y"})").size(), 2u);
}

TEST(GridManagerTime, OffsetsAreApplied) {
  EXPECT_EQ(parse_iso8601_with_zone("1970-01-02T00:00:00+00:00"), 86400);
  // A time at +01:00 is one hour earlier in UTC, so the offset is subtracted: 86400 - 3600 + 0.5 =
  // 82800.5.
  EXPECT_EQ(parse_iso8601_with_zone("1970-01-02T00:00:00.500000+01:00"), 86400 - 3600 + 0.5);
  EXPECT_EQ(parse_iso8601_with_zone("1970-01-02T00:00:00Z"), 86400);
  EXPECT_THROW(parse_iso8601_with_zone("tomorrow"), std::invalid_argument);
  EXPECT_THROW(parse_iso8601_with_zone("1970-01-02T00:00:00+1"), std::invalid_argument);
}

TEST_F(GridManagerTest, ConfigRoundTripWithCertificates) {
  tests::TempDir dir;
  std::string path = dir / "gm";
  gm.add_storage_server("alice", server.second);
  // The signed certificate is not part of what save_grid_manager() stores here; the test writes it
  // beside the config, and loading has to pick it up by file name.
  SignedCertificate cert = gm.sign("alice", DAY);
  save_grid_manager(path, gm);
  { std::ofstream(path + "/alice.cert.0") << util::jsonbytes::dumps(cert.marshal()); }
  _GridManager loaded = load_grid_manager(path);
  EXPECT_EQ(loaded.public_identity(), gm.public_identity());
  ASSERT_EQ(loaded.storage_servers().size(), 1u);
  EXPECT_EQ(loaded.storage_servers().at("alice").certificates, std::vector{cert});
  const auto& files = loaded.storage_servers().at("alice").certificate_files;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename, "alice.cert.0");
  // The index is the number at the end of the file name, here the 0 of `alice.cert.0`.
  EXPECT_EQ(files[0].index, 0u);
  EXPECT_EQ(files[0].public_key, server_key);
  EXPECT_NEAR(files[0].expires, current_datetime_with_zone() + DAY, 60);
  EXPECT_THROW(save_grid_manager(path, gm), std::system_error);  // exists, create = true
  // Passing false permits saving over the directory that made the previous call fail.
  EXPECT_NO_THROW(save_grid_manager(path, gm, false));

  EXPECT_EQ(error_text([&] { gm.add_storage_server("alice", server.second); }),
            "Already have a storage server called 'alice'");
  EXPECT_EQ(error_text([&] { gm.sign("carol", DAY); }), "No storage server named 'carol'");
  EXPECT_EQ(error_text([&] { gm.remove_storage_server("carol"); }),
            "No storage server called 'carol'");
}

TEST(GridManagerLoad, ConfigErrors) {
  // Loads from a stream with no path, so no directory of certificates is involved, and returns the
  // message of the failure.
  auto load_text = [](const std::string& text) {
    std::istringstream in(text);
    return error_text([&] { load_grid_manager(std::nullopt, &in); });
  };
  // A missing version is reported as 'None'. Version 0 gets past this check, as the later cases
  // show by failing on the private key instead.
  EXPECT_EQ(load_text("{}"), "Missing or unknown version 'None' of Grid Manager config");
  EXPECT_EQ(load_text(R"({"grid_manager_config_version": 1})"),
            "Missing or unknown version '1' of Grid Manager config");
  EXPECT_EQ(load_text(R"({"grid_manager_config_version": 0})"), "'private_key' required in config");
  EXPECT_THAT(load_text(R"({"grid_manager_config_version": 0, "private_key": "nope"})"),
              ::testing::StartsWith("Invalid Grid Manager private_key: "));
}

}  // namespace
}  // namespace merva
