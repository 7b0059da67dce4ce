// A grid reached through Tor: an introducer and a storage node of the node
// program on 127.0.0.1, the storage node advertising only an onion hint, and
// a client in this process whose Tor provider goes through the loopback
// SOCKS5 stand-in (the test machine's Tor has no network). The client finds
// the node by its announcement and reaches it by the onion name over RPC
// and over HTTPS.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "node/client/http_storage_server.hpp"
#include "node/client/native_storage_server.hpp"
#include "node/client/storage_client.hpp"
#include "node/introducer/client.hpp"
#include "node/rpc/tub.hpp"
#include "node/tor/tor_provider.hpp"
#include "node/util/iputil.hpp"
#include "node/util/version.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/support/run_loop_until.hpp"
#include "tests/support/socks_standin.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::tor {
namespace {

namespace fs = std::filesystem;
const std::string ONION = std::string(52, 'c') + "cccd.onion";

class TorGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path introducer_dir = root() / "introducer";
    std::vector<std::string> create{"create-introducer"};
    for (auto& o : tests::loopback_listener(tests::free_loopback_port())) create.push_back(o);
    create.push_back(introducer_dir.string());
    tests::merva_command(MERVA_PROGRAM, create);
    introducer = tests::run_node(MERVA_PROGRAM, introducer_dir);
    furl = tests::wait_for_node_file(*introducer, introducer_dir / "private" / "introducer.furl");

    storage_port = tests::free_loopback_port();
    fs::path storage_dir = root() / "storage";
    tests::merva_command(MERVA_PROGRAM,
                         {"create-node", "--nickname=onion",
                          "--port=tcp:" + std::to_string(storage_port) + ":interface=127.0.0.1",
                          "--location=tor:" + ONION + ":3457", "--introducer=" + furl,
                          "--webport=none", storage_dir.string()});
    storage = tests::run_node(MERVA_PROGRAM, storage_dir);
  }
  fs::path root() const { return fs::path(dir.path()); }
  // What the introducer and the storage node printed, for a failure's message.
  std::string nodes_output() const {
    std::string text;
    for (const char* node : {"introducer", "storage"}) {
      std::ifstream in(tests::run_log(root() / node));
      text += std::string("\n--- ") + node + ":\n" +
              std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }

  void run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    tests::run_loop_until(loop, done, limit);
  }

  // A client whose only way to the storage node is Tor; answers whether
  // its broker got connected to the node, and the kind of server object.
  std::string connect_client(std::uint16_t socks_port, bool force_rpc) {
    fs::path client_dir = root() / (force_rpc ? "client-rpc" : "client-https");
    fs::create_directories(client_dir);
    NodeConfig config = config_from_string(
        client_dir.string(), "client.port",
        "[tor]\nsocks.port = tcp:127.0.0.1:" + std::to_string(socks_port) +
            "\n[client]\nforce_rpc = " + (force_rpc ? "true" : "false") + "\n",
        client_valid_config());
    TorProvider provider(loop, config);
    std::shared_ptr<ClientEndpoint> tor = provider.get_client_endpoint();
    auto tub = rpc::Tub::create(loop, std::nullopt);
    auto introducer_client = std::make_shared<introducer::IntroducerClient>(
        *tub, furl, "client", std::string(full_app_version), "1.0.0",
        [n = std::make_shared<std::int64_t>(0)] {
          return std::pair<std::int64_t, std::string>(++*n, "nonce");
        },
        client_dir / "cache.yaml");
    auto broker = std::make_shared<client::StorageFarmBroker>(
        true,
        [this, tor](const auto&) {
          auto server_tub = rpc::Tub::create(loop, std::nullopt);
          server_tub->set_hint_handler("tor", tor);
          return server_tub;
        },
        &config, client::StorageClientConfig{}, std::map<std::string, std::string>{{"tcp", "tcp"}},
        tor);
    broker->use_introducer(*introducer_client);
    broker->start_service();
    introducer_client->start_service();
    run_until([&] { return broker->get_connected_servers().size() == 1; },
              std::chrono::seconds(60));
    std::string kind = "not connected";
    for (const auto& server : broker->get_connected_servers()) {
      if (std::dynamic_pointer_cast<client::NativeStorageServer>(server)) kind = "rpc";
      if (std::dynamic_pointer_cast<client::HTTPNativeStorageServer>(server)) kind = "https";
    }
    loop.run_until(broker->stop_service(), 20);
    loop.run_until(introducer_client->stop_service(), 20);
    tub->stop();
    for (int i = 0; i < 20; ++i) {
      loop.poll();
      loop.io().restart();
      loop.io().run_one_for(std::chrono::milliseconds(5));
    }
    return kind;
  }

  tests::TempDir dir;
  util::EventLoop loop;
  std::unique_ptr<tests::ChildProcess> introducer, storage;
  std::string furl;
  std::uint16_t storage_port = 0;
};

TEST_F(TorGrid, AClientReachesAStorageNodeByItsOnionHintOverRpcAndHttps) {
  tests::SocksStandIn proxy({{ONION, storage_port}});
  EXPECT_EQ(connect_client(proxy.port(), true), "rpc") << nodes_output();
  std::size_t rpc_requests = proxy.requests().size();
  EXPECT_GE(rpc_requests, 1u);
  EXPECT_EQ(connect_client(proxy.port(), false), "https") << nodes_output();
  EXPECT_GT(proxy.requests().size(), rpc_requests);
  // Every connection asked the proxy for the onion name itself.
  for (const std::string& request : proxy.requests()) EXPECT_EQ(request, ONION + ":3457");
}

}  // namespace
}  // namespace merva::tor
