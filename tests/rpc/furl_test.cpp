// FURL and hint parsing; tub ids derived from certificates.
#include "node/rpc/furl.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "node/rpc/certificate.hpp"

namespace merva::rpc {
namespace {

// The base32 alphabet once through, 26 letters and 6 digits: 32 characters, which parse accepts as
// a tub id.
constexpr std::string_view TUB = "abcdefghijklmnopqrstuvwxyz234567";

TEST(Furl, ParsesAndFormats) {
  std::string text = "pb://" + std::string(TUB) + "@tcp:127.0.0.1:1234,example.org:99/swiss";
  Furl furl = Furl::parse(text);
  EXPECT_EQ(furl.tub_id, TUB);
  EXPECT_EQ(furl.hints, (std::vector<std::string>{"tcp:127.0.0.1:1234", "example.org:99"}));
  EXPECT_EQ(furl.swissnum, "swiss");
  EXPECT_EQ(furl.to_string(), text);
  // Nothing between "@" and "/" means no hints at all, not one empty hint.
  EXPECT_TRUE(Furl::parse("pb://" + std::string(TUB) + "@/s").hints.empty());
}

TEST(Furl, RefusesMalformed) {
  // In order: a wrong scheme, a tub id that is too short, no slash and so no swissnum, an empty
  // hint between two commas, and an empty swissnum.
  for (const std::string& bad : std::vector<std::string>{
           "http://x/y", "pb://short@tcp:a:1/s", "pb://" + std::string(TUB) + "@h:1",
           "pb://" + std::string(TUB) + "@h:1,,h:2/s", "pb://" + std::string(TUB) + "@h:1/"}) {
    EXPECT_THROW(Furl::parse(bad), std::invalid_argument) << bad;
  }
}

TEST(Hints, TypesAndTcpForms) {
  EXPECT_EQ(hint_type("tcp:host:1"), "tcp");
  // With no type in front, the hint counts as tcp. The number of colons does not decide it:
  // "i2p:abc.i2p" below has one too, and has a type.
  EXPECT_EQ(hint_type("host:1"), "tcp");
  EXPECT_EQ(hint_type("tor:abc.onion:80"), "tor");
  EXPECT_EQ(hint_type("i2p:abc.i2p"), "i2p");
  auto tcp = parse_tcp_hint("tcp:127.0.0.1:3456");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->host, "127.0.0.1");
  EXPECT_EQ(tcp->port, 3456);
  EXPECT_EQ(parse_tcp_hint("example.org:80")->host, "example.org");
  // The brackets keep the colons of an IPv6 address apart from the one before the port, and are
  // not part of the host.
  EXPECT_EQ(parse_tcp_hint("tcp:[::1]:80")->host, "::1");
  // Port zero, a port above 65535, one that is no number, an empty host, and a colon too many
  // without brackets. Each gives an empty result, not an exception.
  for (auto bad : {"tcp:host:0", "tcp:host:70000", "tcp:host:x", "tcp::80", "tcp:a:b:80"}) {
    EXPECT_FALSE(parse_tcp_hint(bad)) << bad;
  }
}

TEST(Certificate, TubIdIsDerivedFromTheCertificateAndStablePerFile) {
  auto path = std::filesystem::temp_directory_path() / ("merva-cert-" + std::to_string(::getpid()));
  // Process ids are reused, so an old file may carry this name; it would be loaded and nothing
  // created.
  std::filesystem::remove(path);
  NodeCertificate created = NodeCertificate::load_or_create(path.string());
  // The file exists now, so this call must read it. A newly made certificate would have another
  // tub id, as the comparison with generate() below shows.
  NodeCertificate loaded = NodeCertificate::load_or_create(path.string());
  EXPECT_EQ(created.tub_id(), loaded.tub_id());
  EXPECT_EQ(created.tub_id().size(), TUB_ID_LENGTH);
  EXPECT_TRUE(is_valid_tub_id(created.tub_id()));
  EXPECT_EQ(created.node_id(), node_id_of_tub_id(created.tub_id()));
  EXPECT_EQ(created.tub_id(), tub_id_of_certificate(created.der()));
  EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::group_all),
            std::filesystem::perms::none);
  EXPECT_NE(NodeCertificate::generate().tub_id(), created.tub_id());
  std::filesystem::remove(path);
}

TEST(Certificate, ATornWriteFromACrashIsNeitherLoadedNorLeftBehind) {
  auto dir =
      std::filesystem::temp_directory_path() / ("merva-cert-dir-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Only the ".tmp" neighbour is written below; this path itself does not exist, so the first
  // load_or_create has to create it.
  const auto path = dir / "node.pem";
  // What a crash mid-write leaves: half a key beside the file that never came.
  { std::ofstream(dir / "node.pem.tmp") << "-----BEGIN CERTIFICATE-----\nMIIB"; }
  NodeCertificate created = NodeCertificate::load_or_create(path.string());
  EXPECT_EQ(NodeCertificate::load_or_create(path.string()).tub_id(), created.tub_id());
  EXPECT_FALSE(std::filesystem::exists(dir / "node.pem.tmp"));
  EXPECT_EQ(std::filesystem::status(path).permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace merva::rpc
