// The HTTPS storage site on the main tub's port: NURLs from the tub's
// hints, and HTTPS requests arriving through the protocol switch on the
// port that also speaks RPC.
#include "node/storage/http_site.hpp"

#include <gtest/gtest.h>

#include "node/core/protocol_switch.hpp"
#include "node/storage/http_client.hpp"
#include "node/storage/server.hpp"
#include "tests/storage/http_test_util.hpp"

namespace merva::storage {
namespace {

TEST(HttpSiteTest, NurlsFromTheTubHints) {
  auto cert = rpc::NodeCertificate::generate();
  std::string hash = get_spki_hash(cert.der());
  auto nurls =
      nurls_for_location("tcp:127.0.0.1:1234,tor:abc.onion:80,i2p:xyz.i2p", "sw", cert.der());
  EXPECT_EQ(nurls, (std::set<std::string>{"pb://" + hash + "@127.0.0.1:1234/sw#v=1",
                                          "pb+tor://" + hash + "@abc.onion:80/sw#v=1"}));
  for (const char* bad : {"tcp:127.0.0.1", "tcp:h:1:2", "tor:abc.com:80", "tcp:h:0", "tcp:h:x"}) {
    EXPECT_THROW(nurls_for_location(bad, "sw", cert.der()), std::invalid_argument) << bad;
  }
}

TEST(HttpSiteTest, ServesHttpsThroughTheTubsSwitch) {
  tests::TempDir dir;
  util::EventLoop loop;
  auto tub = create_tub_with_https_support(loop, std::nullopt);
  std::uint16_t port = tub->listen_on("tcp:0:interface=127.0.0.1");
  tub->set_location("tcp:127.0.0.1:" + std::to_string(port));
  auto storage = std::make_shared<StorageServer>(dir / "storage", tub->node_id());
  auto nurls = add_storage_server(*protocol_switch_of(*tub), storage, to_bytes("swissnum"));
  ASSERT_EQ(nurls.size(), 1u);
  auto client = testing::connect(loop, *nurls.begin());
  StorageClientImmutables immutables(client);
  Bytes si(16, 3), data(1000, 0x42);
  testing::run(loop,
               immutables.create(si, {0}, data.size(), Bytes(20, 9), Bytes(32, 1), Bytes(32, 2)));
  EXPECT_TRUE(
      testing::run(loop, immutables.write_share_chunk(si, 0, Bytes(20, 9), 0, data)).finished);
  EXPECT_EQ(testing::run(loop, immutables.read_share_chunk(si, 0, 0, 1000)), data);
  // The same share is the storage server's, whatever protocol reads it.
  EXPECT_EQ(storage->get_buckets(si).at(0)->read(0, 1000), data);
  tub->stop();
}

}  // namespace
}  // namespace merva::storage
