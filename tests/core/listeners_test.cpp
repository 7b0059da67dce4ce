// The listener plug-ins of node creation.
#include "node/core/listeners.hpp"

#include <gtest/gtest.h>

namespace merva {
namespace {

// With a hostname and no port, the provider picks the port itself. The number is not known
// beforehand, so the test reads it back from the result.
TEST(TCPProviderTest, HostnameGetsAFreshPort) {
  util::EventLoop loop;
  ListenerOptions options;
  options.hostname = "example.net";
  auto config = TCPProvider().create_config(loop, options).value();
  ASSERT_TRUE(config);
  ASSERT_EQ(config->tub_ports.size(), 1u);
  // Drops the four characters of "tcp:", so "tcp:4321" leaves "4321". The substr does not look at
  // what it skips, which is why the next check rebuilds the whole string.
  std::string port = config->tub_ports[0].substr(4);
  EXPECT_EQ(config->tub_ports[0], "tcp:" + port);
  EXPECT_GT(std::stoi(port), 0);
  EXPECT_EQ(config->tub_locations, std::vector<std::string>{"tcp:example.net:" + port});
  EXPECT_TRUE(config->node_config.empty());
}

TEST(TCPProviderTest, GivenPortAndLocationAreKept) {
  util::EventLoop loop;
  ListenerOptions options;
  options.port = "tcp:1234:interface=127.0.0.1";
  options.location = "tcp:127.0.0.1:1234";
  auto config = TCPProvider().create_config(loop, options).value();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->tub_ports, std::vector<std::string>{"tcp:1234:interface=127.0.0.1"});
  EXPECT_EQ(config->tub_locations, std::vector<std::string>{"tcp:127.0.0.1:1234"});
}

TEST(TCPProviderTest, NeitherPortNorHostnameFails) {
  util::EventLoop loop;
  // The call itself returns normally. The failure travels inside the Deferred and is thrown only
  // by value().
  auto d = TCPProvider().create_config(loop, {});
  EXPECT_THROW(d.value(), std::invalid_argument);
}

TEST(StaticProviderTest, AnswersItsFieldsAndAwaitsALateConfig) {
  util::EventLoop loop;
  // Has no result yet when the provider receives it, so create_config can answer only once it
  // fires below.
  Deferred<std::optional<ListenerConfig>> later;
  StaticProvider provider(false, true, later, nullptr);
  EXPECT_FALSE(provider.is_available());
  EXPECT_TRUE(provider.can_hide_ip());
  auto d = provider.create_config(loop, {});
  EXPECT_FALSE(d.called());
  ListenerConfig config{{"p"}, {"l"}, {}};
  later.callback(std::optional<ListenerConfig>(config));
  EXPECT_EQ(d.value(), config);
}

TEST(ListenerTableTest, NoneMeansNotListeningAndTorIsUnavailable) {
  util::EventLoop loop;
  auto listeners = default_listeners();
  // The Deferred succeeds with an empty optional: not listening is a valid answer, not an error.
  EXPECT_EQ(listeners.at("none")->create_config(loop, {}).value(), std::nullopt);
  EXPECT_FALSE(listeners.at("tor")->is_available());
  EXPECT_FALSE(listeners.at("i2p")->is_available());
  EXPECT_TRUE(listeners.at("tcp")->is_available());
}

TEST(MergeConfigTest, LeftComesFirstAndNoneWins) {
  ListenerConfig a{{"a"}, {"la"}, {{"tor", {{"k", "v"}}}}};
  ListenerConfig b{{"b"}, {"lb"}, {}};
  auto merged = merge_config(a, b);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->tub_ports, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(merged->tub_locations, (std::vector<std::string>{"la", "lb"}));
  EXPECT_EQ(merged->node_config.size(), 1u);
  // An absent configuration on either side makes the whole result absent, even though the other
  // side has ports.
  EXPECT_EQ(merge_config(a, std::nullopt), std::nullopt);
  EXPECT_EQ(merge_config(std::nullopt, b), std::nullopt);
  // Merging a with itself repeats its "tor" section as well as its ports, and throws instead of
  // dropping or overwriting anything.
  EXPECT_THROW(merge_config(a, a), std::invalid_argument);
}

}  // namespace
}  // namespace merva
