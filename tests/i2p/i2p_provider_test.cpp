// The I2P provider and its plug-in: destination settings, the listener
// text, and two tubs that reach each other over the SAM stand-in by the
// server's .b32.i2p hint (the test machine's i2pd makes no sessions).
#include "node/i2p/i2p_provider.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "node/rpc/asio_deferred.hpp"
#include "node/rpc/remote.hpp"
#include "node/rpc/tub.hpp"
#include "node/util/fileutil.hpp"
#include "tests/support/awaitable_runner.hpp"
#include "tests/support/sam_standin.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::i2p {
namespace {

namespace asio = boost::asio;

const rpc::RemoteInterface& RIPingTest() {
  static const rpc::RemoteInterface interface(
      "RIPingTest", "RIPingTest.test",
      {rpc::Operation{"ping", {}, rpc::Schema::integer(0, 10)}});
  return interface;
}

class Ping final : public rpc::Referenceable {
 public:
  Ping() : Referenceable(&RIPingTest()) {
    serve("ping", [](rpc::Payload&) { return succeed(rpc::Payload(Value(7))); });
  }
};

class I2PProviderTest : public ::testing::Test {
 protected:
  NodeConfig config_of(const std::string& text, const std::string& basedir = "") {
    return config_from_string(basedir.empty() ? dir.path() : basedir, "client.port", text);
  }
  std::string error_of(const std::string& text) {
    try {
      I2PProvider provider(loop, config_of(text));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  template <class T>
  T wait(Deferred<T> d, double seconds = 30) {
    loop.run_until(d, seconds);
    return d.value();
  }

  tests::TempDir dir;
  util::EventLoop loop;
};

TEST_F(I2PProviderTest, DestinationSettingsAreCheckedWhenTheProviderIsMade) {
  const std::string keys = "dest.port = 3457\ndest.private_key_file = private/i2p_dest.privkey\n";
  struct Case {
    std::string config, error;
  } cases[] = {
      {"[i2p]\ndest = true\nsam.port = tcp:127.0.0.1:7656\n" + keys, ""},
      {"[i2p]\ndest = true\n" + keys,
       "[i2p] dest = true, but we have neither sam.port= nor launch=true nor configdir="},
      {"[i2p]\ndest = true\nsam.port = tcp:127.0.0.1:7656\nlaunch = true\n" + keys,
       "merva.cfg [i2p] must not set both sam.port and launch"},
      {"[i2p]\ndest = true\nlaunch = true\n" + keys, "[i2p] launch is under development."},
      {"[i2p]\ndest = true\nsam.port = tcp:127.0.0.1:7656\ndest.port = 3457\n",
       "[i2p] dest = true, but dest.private_key_file= is missing"},
      {"[i2p]\ndest = false\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.config), c.error) << c.config;
}

TEST_F(I2PProviderTest, TheListenerTextEscapesTheSamPort) {
  I2PProvider provider(loop, config_of("[i2p]\nsam.port = tcp:127.0.0.1:7656\ndest.port = 3457\n"
                                       "dest.private_key_file = private/k\n"));
  EXPECT_EQ(provider.get_listener(),
            "i2p:private/k:3457:api=SAM:apiEndpoint=tcp\\:127.0.0.1\\:7656");
  I2PProvider bare(loop, config_of(""));
  EXPECT_THROW(bare.get_listener(), MissingConfigEntry);
  I2PProvider disabled(loop, config_of("[i2p]\nenabled = false\n"));
  EXPECT_EQ(disabled.get_client_endpoint(), nullptr);
}

TEST_F(I2PProviderTest, TubsReachEachOtherByTheirI2pHints) {
  tests::SamStandIn bridge;
  util::EndpointDescription endpoint = util::parse_endpoint_description(bridge.endpoint());
  Destination destination = wait(rpc::to_deferred(loop.io(), generate_destination(endpoint)));
  std::filesystem::path server_dir = std::filesystem::path(dir.path()) / "server";
  std::filesystem::create_directories(server_dir / "private");
  util::write_private_atomically((server_dir / "private" / "i2p_dest.privkey").string(),
                                 as_bytes_view(destination.private_key));
  auto server = std::make_shared<I2PProvider>(
      loop, config_of("[i2p]\nsam.port = " + bridge.endpoint() +
                          "\ndest = true\ndest.port = 3457\n"
                          "dest.private_key_file = private/i2p_dest.privkey\n",
                      server_dir.string()));
  auto server_tub = rpc::Tub::create(loop, std::nullopt);
  server->listen(*server_tub);
  std::string host = destination_host(destination.public_key);
  server_tub->set_location("i2p:" + host + ":3457");
  std::string furl = server_tub->register_reference(std::make_shared<Ping>());
  server->start_service();

  auto client = std::make_shared<I2PProvider>(
      loop, config_of("[i2p]\nsam.port = " + bridge.endpoint() + "\n"));
  auto client_tub = rpc::Tub::create(loop, std::nullopt);
  client_tub->set_hint_handler("i2p", client->get_client_endpoint());
  client->start_service();
  rpc::ConnectionRecord record;
  auto reference = wait(client_tub->get_reference(furl, &record));
  EXPECT_EQ(wait(reference->call_remote("ping", {})).as_int64(), 7);
  EXPECT_EQ(record.winning_hint, "i2p:" + host + ":3457");

  wait(client->stop_service());
  wait(server->stop_service());
  client_tub->stop();
  server_tub->stop();
  for (int i = 0; i < 10; ++i) loop.poll();
}

}  // namespace
}  // namespace merva::i2p
