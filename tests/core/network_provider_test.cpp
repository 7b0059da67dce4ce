// Tests of the "not available" Tor and I2P providers.
#include "node/core/network_provider.hpp"

#include <gtest/gtest.h>

#include "tests/util/temp_dir.hpp"

namespace merva {
namespace {

NodeConfig config_of(const tests::TempDir& dir, std::string_view text) {
  return config_from_string(dir.path(), "client.port", text);
}

TEST(NetworkProviderTest, UnavailableProvidersOfferNoHandlerAndNoListener) {
  tests::TempDir dir;
  // Both sections carry settings here, yet creation succeeds and the providers still have nothing
  // to offer.
  NodeConfig config =
      config_of(dir, "[tor]\nlaunch = true\n[i2p]\nsam.port = tcp:127.0.0.1:7656\n");
  std::shared_ptr<NetworkProvider> tor = create_tor_provider(config);
  std::shared_ptr<NetworkProvider> i2p = create_i2p_provider(config);
  EXPECT_EQ("tor", tor->family());
  EXPECT_EQ("i2p", i2p->family());
  // A missing handler is reported as a null pointer, while a listener is refused with an
  // exception, so callers have to deal with the two differently.
  EXPECT_EQ(nullptr, tor->get_client_endpoint());
  EXPECT_EQ(nullptr, i2p->get_client_endpoint());
  EXPECT_THROW(tor->get_listener(), std::runtime_error);
  EXPECT_THROW(i2p->get_listener(), std::runtime_error);
}

TEST(NetworkProviderTest, AskingForAnOnionOrADestinationFailsAtCreation) {
  tests::TempDir dir;
  // Turns the outcome of make into text. Only std::invalid_argument is caught, so an exception of
  // another type fails the test. The placeholder cannot match the prefixes expected below.
  auto error_of = [](auto&& make) -> std::string {
    try {
      make();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "(no error)";
  };
  EXPECT_TRUE(error_of([&] {
                create_tor_provider(config_of(dir, "[tor]\nonion = true\nlaunch = true\n"));
              }).starts_with("Cannot create onion without"));
  EXPECT_TRUE(error_of([&] {
                create_i2p_provider(config_of(dir, "[i2p]\ndest = yes\n"));
              }).starts_with("Cannot create I2P Destination without"));
  // The option's presence alone does not count: a false value asks for no onion, so creation
  // succeeds.
  EXPECT_NO_THROW(create_tor_provider(config_of(dir, "[tor]\nonion = false\n")));
}

// A provider is a child service of the node.
TEST(NetworkProviderTest, ProviderIsAService) {
  tests::TempDir dir;
  std::shared_ptr<NetworkProvider> tor = create_tor_provider(config_of(dir, ""));
  util::MultiService node;
  // From here on the provider is started and stopped only through its parent.
  node.add_service(tor);
  node.start_service();
  EXPECT_TRUE(tor->running());
  auto stopped = node.stop_service();
  // The stop is already complete when stop_service returns, so running() can be checked at once.
  EXPECT_TRUE(stopped.called());
  EXPECT_FALSE(tor->running());
}

}  // namespace
}  // namespace merva
