// The HTTPS storage server object against storage servers served over HTTPS
// in this process on 127.0.0.1, on the test clock: the one race of the
// NURLs, polling once a second with 5 s for each poll, the status texts, the
// adapter it hands out, stopping, and the broker's choice of object.
#include "node/client/http_storage_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "node/client/storage_client.hpp"
#include "node/core/protocol_switch.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/crypto/ed25519.hpp"
#include "node/rpc/furl.hpp"
#include "node/storage/http_common.hpp"
#include "node/storage/http_site.hpp"
#include "node/storage/server.hpp"
#include "node/util/iputil.hpp"
#include "tests/introducer/fixture.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::client {
namespace {
using namespace merva::literals;
namespace ed = crypto::ed25519;

// One storage node: a tub with the protocol switch, its storage server over
// HTTPS, and the FURL and NURL it would announce.
struct HttpsNode {
  HttpsNode(util::EventLoop& loop, const std::string& dir) {
    tub = create_tub_with_https_support(loop, std::nullopt);
    port = tub->listen_on("tcp:0:interface=127.0.0.1");
    tub->set_location("tcp:127.0.0.1:" + std::to_string(port));
    storage = std::make_shared<storage::StorageServer>(dir, tub->node_id());
    furl = tub->register_reference(std::make_shared<rpc::Referenceable>());
    nurl = *storage::add_storage_server(*protocol_switch_of(*tub), storage,
                                        to_bytes(rpc::Furl::parse(furl).swissnum))
                .begin();
  }
  // Closes the port and every HTTPS connection the switch handed over.
  void stop() {
    auto site =
        std::dynamic_pointer_cast<storage::HTTPSite>(protocol_switch_of(*tub)->https_factory());
    site->stop();
    tub->stop();
  }
  std::unique_ptr<rpc::Tub> tub;
  std::uint16_t port = 0;
  std::shared_ptr<storage::StorageServer> storage;
  std::string furl, nurl;
};

// A NURL of `nurl`'s server at another port.
std::string at_port(const std::string& nurl, std::uint16_t port) {
  storage::Nurl parsed = storage::parse_nurl(nurl);
  parsed.port = port;
  return parsed.to_string();
}

class HttpServerObjectTest : public ::testing::Test {
 protected:
  void SetUp() override { node = std::make_unique<HttpsNode>(loop, dir / "storage"); }
  void TearDown() override {
    for (auto& s : objects) {
      if (s->running()) loop.run_until(s->stop_service(), 20);
    }
    objects.clear();
    node->tub->stop();
    loop.poll();
  }
  Value announcement(std::vector<std::string> nurls) {
    Value::List texts(nurls.begin(), nurls.end());
    return Value(ValueMap{{Value("service-name"), Value("storage")},
                          {Value("nickname"), Value("nick")},
                          {Value("anonymous-storage-FURL"), Value(node->furl)},
                          {Value("anonymous-storage-NURLs"), Value::list(std::move(texts))}});
  }
  HTTPNativeStorageServer& make(std::vector<std::string> nurls) {
    auto s = std::make_shared<HTTPNativeStorageServer>(
        server_id, announcement(std::move(nurls)),
        std::map<std::string, std::string>{{"tcp", "tcp"}}, loop);
    s->on_status_changed([this](StorageServerObject&) { ++notifications; });
    s->start_service();
    objects.push_back(s);
    return *s;
  }
  // Runs `start` (which starts a poll), then I/O (never the clock) until
  // that poll has ended; the count is read first, as a quick poll may end
  // inside `start`.
  void finish_poll(const std::function<void()>& start) {
    int before = notifications;
    start();
    introducer::testing::wait_until(loop, [&] { return notifications > before; });
  }

  tests::TempDir dir;
  util::EventLoop loop{util::ClockKind::test};
  std::unique_ptr<HttpsNode> node;
  Bytes server_id = [] {
    Bytes s = ed::string_from_verifying_key(ed::create_signing_keypair().second);
    return Bytes(s.begin() + 4, s.end());
  }();
  std::vector<std::shared_ptr<HTTPNativeStorageServer>> objects;
  int notifications = 0;
};

TEST_F(HttpServerObjectTest, TheFirstPollPicksTheNurlThatAnswersAndKeepsIt) {
  std::string dead = at_port(node->nurl, util::allocate_tcp_port());
  auto& s = make({dead, node->nurl});
  EXPECT_EQ(s.get_connection_status().summary, "unstarted");
  EXPECT_EQ(s.get_storage_server(), nullptr);
  finish_poll([&] { s.start_connecting(nullptr); });
  EXPECT_TRUE(s.is_connected());
  EXPECT_EQ(s.chosen_nurl(), node->nurl);
  EXPECT_EQ(s.get_connection_status().summary, "connected");
  EXPECT_EQ(s.get_connection_status().last_connection_time, loop.seconds());
  auto adapter = s.get_storage_server();
  ASSERT_NE(adapter, nullptr);
  EXPECT_TRUE(s.get_version()->contains(Value(storage_protocol_v1())));
  EXPECT_TRUE(s.get_available_space().has_value());

  // Polled on while connected, over the same adapter.
  finish_poll([&] { loop.advance(HTTPNativeStorageServer::POLL_INTERVAL); });
  EXPECT_TRUE(s.is_connected());
  EXPECT_EQ(s.get_connection_status().last_connection_time, loop.seconds());
  EXPECT_EQ(s.get_storage_server(), adapter);

  // The server goes: the poll fails, the object stays usable and keeps its adapter.
  double last_success = loop.seconds();
  node->stop();
  // Refused, or (when the closed port still completes handshakes) out of time.
  finish_poll([&] {
    loop.advance(HTTPNativeStorageServer::POLL_INTERVAL);
    loop.advance(HTTPNativeStorageServer::POLL_TIMEOUT);
  });
  EXPECT_FALSE(s.is_connected());
  EXPECT_TRUE(s.get_connection_status().summary->starts_with("failure: "));
  EXPECT_EQ(s.get_connection_status().last_connection_time, last_success);
  EXPECT_EQ(s.get_storage_server(), adapter);
  EXPECT_EQ(s.chosen_nurl(), node->nurl);
}

TEST_F(HttpServerObjectTest, NoNurlAnsweringLeavesNoAdapterAndAFailure) {
  auto& s = make({at_port(node->nurl, util::allocate_tcp_port())});
  finish_poll([&] { s.start_connecting(nullptr); });
  EXPECT_FALSE(s.is_connected());
  EXPECT_TRUE(s.get_connection_status().summary->starts_with("failure: "));
  EXPECT_EQ(s.get_storage_server(), nullptr);
  EXPECT_FALSE(s.chosen_nurl().has_value());
}

TEST_F(HttpServerObjectTest, APollWithoutAnAnswerFailsAfterFiveSeconds) {
  boost::asio::ip::tcp::acceptor silent(loop.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket accepted(loop.io());
  silent.async_accept(accepted, [](boost::system::error_code) {});
  auto& s = make({at_port(node->nurl, silent.local_endpoint().port())});
  s.start_connecting(nullptr);
  introducer::testing::wait_until(loop, [&] { return accepted.is_open(); });
  // Polls that come due while one runs do not start a second.
  s.try_to_connect();
  loop.advance(HTTPNativeStorageServer::POLL_TIMEOUT - 1);
  EXPECT_EQ(notifications, 0);
  loop.advance(1);
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(s.get_connection_status().summary, "failure: no version answer within 5 s");
  EXPECT_FALSE(s.is_connected());
  accepted.close();
  silent.close();
}

TEST_F(HttpServerObjectTest, StoppingLeavesShutDownAndClosesIdleConnections) {
  auto& s = make({node->nurl});
  finish_poll([&] { s.start_connecting(nullptr); });
  ASSERT_TRUE(s.is_connected());
  loop.run_until(s.stop_service(), 20);
  EXPECT_EQ(s.get_connection_status().summary, "failure: shut down");
  EXPECT_FALSE(s.is_connected());
  // No poll after the stop.
  int before = notifications;
  loop.advance(3);
  EXPECT_EQ(notifications, before);
}

TEST_F(HttpServerObjectTest, IdentityComesFromTheAnnouncedFurl) {
  auto& s = make({node->nurl});
  Bytes tubid = node->tub->node_id();
  EXPECT_EQ(s.get_tubid(), tubid);
  EXPECT_EQ(s.get_lease_seed(), tubid);
  EXPECT_EQ(s.get_rpc_write_enabler_seed(), tubid);
  EXPECT_EQ(s.get_nickname(), "nick");
  EXPECT_EQ(s.get_longname(), to_text(server_id));
  EXPECT_EQ(s.repr(), "<HTTPNativeStorageServer for " + s.get_name() + ">");
  EXPECT_TRUE(s.upload_permitted());

  Value no_furl = announcement({node->nurl});
  no_furl.as_map().erase(Value("anonymous-storage-FURL"));
  EXPECT_THROW(HTTPNativeStorageServer(server_id, no_furl, {}, loop), AnnouncementError);
  EXPECT_THROW(HTTPNativeStorageServer(server_id, announcement({"not a nurl"}), {}, loop),
               AnnouncementError);
}

TEST_F(HttpServerObjectTest, TheBrokerMakesHttpsObjectsUnlessRpcIsForced) {
  struct Case {
    std::string config;
    std::vector<std::string> nurls;
    bool https;
  };
  for (const auto& [config_text, nurls, https] : std::vector<Case>{
           {"", {node->nurl}, true},
           {"", {}, false},
           {"[client]\nforce_rpc = true\n", {node->nurl}, false},
       }) {
    NodeConfig config =
        config_from_string(dir.path(), "client.port", config_text, client_valid_config());
    auto broker = std::make_shared<StorageFarmBroker>(
        true, [this](const auto&) { return rpc::Tub::create(loop, std::nullopt); }, &config);
    broker->start_service();
    try {
      broker->got_announcement(server_id, announcement(nurls));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    auto object = broker->server(server_id);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<HTTPNativeStorageServer>(object) != nullptr, https)
        << config_text << nurls.size();
    object->stop_connecting();
    loop.run_until(broker->stop_service(), 20);
  }
}

}  // namespace
}  // namespace merva::client
