// The I2P provider and its plug-in: destination settings, the listener
// text, two tubs that reach each other over the SAM stand-in by the
// server's .b32.i2p hint (the test machine's i2pd makes no sessions), and a
// router the node launches itself.
#include "node/i2p/i2p_provider.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "node/rpc/asio_deferred.hpp"
#include "node/rpc/remote.hpp"
#include "node/rpc/tub.hpp"
#include "node/util/fileutil.hpp"
#include "tests/support/awaitable_runner.hpp"
#include "tests/support/i2pd_router.hpp"
#include "tests/support/sam_standin.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::i2p {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The function-local static is built on the first call and lives until the program ends. Ping
// hands its address to Referenceable, so the interface has to outlast the Ping objects that point
// at it. The result schema is an integer built with the bounds 0 and 10, and the answer 7 lies
// inside them.
const rpc::RemoteInterface& RIPingTest() {
  static const rpc::RemoteInterface interface(
      "RIPingTest", "RIPingTest.test", {rpc::Operation{"ping", {}, rpc::Schema::integer(0, 10)}});
  return interface;
}

class Ping final : public rpc::Referenceable {
 public:
  // The handler ignores its payload and returns an already completed Deferred, so an answer of 7
  // shows that the call went over the connection and back.
  Ping() : Referenceable(&RIPingTest()) {
    serve("ping", [](rpc::Payload&) { return succeed(rpc::Payload(Value(7))); });
  }
};

class I2PProviderTest : public ::testing::Test {
 protected:
  // An empty basedir stands for the fixture's temporary directory. Tests with several nodes pass a
  // directory for each, so that their private files stay apart.
  NodeConfig config_of(const std::string& text, const std::string& basedir = "") {
    return config_from_string(basedir.empty() ? dir.path() : basedir, "client.port", text);
  }
  // An empty result means that the constructor accepted the settings, which lets one table hold
  // both good and bad configurations. The provider is dropped at once and never started.
  std::string error_of(const std::string& text) {
    try {
      I2PProvider provider(loop, config_of(text));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Runs the loop until the Deferred completes or the time is up. A failed Deferred throws its
  // error from value(), so a failure in a test body ends that test with the reason.
  template <class T>
  T wait(Deferred<T> d, double seconds = 30) {
    loop.run_until(d, seconds);
    return d.value();
  }

  // The base directory is created first because relative paths in the configuration are resolved
  // against it.
  std::shared_ptr<I2PProvider> provider_of(const std::string& text, const fs::path& basedir) {
    fs::create_directories(basedir);
    return std::make_shared<I2PProvider>(loop, config_of(text, basedir.string()));
  }
  // Turns the coroutine into a Deferred on the fixture's loop, so that a test can hold several
  // requests for the bridge before it waits for the first.
  Deferred<util::EndpointDescription> bridge_of(std::shared_ptr<I2PProvider> provider) {
    return rpc::to_deferred(loop.io(), provider->sam_bridge());
  }
  // Success gives a marker text instead of an empty string, so a search for the expected reason
  // fails when the operation unexpectedly works.
  template <class T>
  std::string error_of(Deferred<T> d) {
    loop.run_until(d, 30);
    try {
      d.value();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }
  // A server with a new destination on the bridge `sam`, serving Ping.
  struct PingServer {
    std::shared_ptr<I2PProvider> provider;
    std::unique_ptr<rpc::Tub> tub;
    std::string furl, host;
  };
  // The order matters: the key file is written before the provider that is configured with it, and
  // the tub listens before the service starts. The location is set before the reference is
  // registered, because the client is given nothing but the FURL and must find the i2p hint in it.
  PingServer serve_ping(const std::string& sam) {
    util::EndpointDescription bridge = util::parse_endpoint_description(sam);
    Destination destination = wait(rpc::to_deferred(loop.io(), generate_destination(bridge)));
    fs::path server_dir = fs::path(dir.path()) / "server";
    fs::create_directories(server_dir / "private");
    // The provider's base directory is server_dir, so this is the file that the relative setting
    // dest.private_key_file names below.
    util::write_private_atomically((server_dir / "private" / "i2p_dest.privkey").string(),
                                   as_bytes_view(destination.private_key));
    PingServer server;
    server.provider = provider_of("[i2p]\nsam.port = " + sam +
                                      "\ndest = true\ndest.port = 3457\n"
                                      "dest.private_key_file = private/i2p_dest.privkey\n",
                                  server_dir);
    server.tub = rpc::Tub::create(loop, std::nullopt);
    server.provider->listen(*server.tub);
    server.host = destination_host(destination.public_key);
    server.tub->set_location("i2p:" + server.host + ":3457");
    server.furl = server.tub->register_reference(std::make_shared<Ping>());
    server.provider->start_service();
    return server;
  }
  // Signal 0 delivers nothing and only asks whether the process exists. An exited child that has
  // not been reaped still exists, so true means that the provider has also collected its router's
  // exit status.
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  tests::TempDir dir;
  util::EventLoop loop;
};

TEST_F(I2PProviderTest, DestinationSettingsAreCheckedWhenTheProviderIsMade) {
  // Both destination settings are complete here, so a case that appends them can fail only over
  // how the router is reached. The fifth case writes dest.port alone to get as far as the missing
  // key file.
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
  // A disabled provider gives a null handler instead of throwing, so callers have to check the
  // pointer.
  I2PProvider disabled(loop, config_of("[i2p]\nenabled = false\n"));
  EXPECT_EQ(disabled.get_client_endpoint(), nullptr);
}

TEST_F(I2PProviderTest, TubsReachEachOtherByTheirI2pHints) {
  tests::SamStandIn bridge;
  PingServer server = serve_ping(bridge.endpoint());
  auto client = std::make_shared<I2PProvider>(
      loop, config_of("[i2p]\nsam.port = " + bridge.endpoint() + "\n"));
  auto client_tub = rpc::Tub::create(loop, std::nullopt);
  // The handler must be in place before get_reference, since the FURL offers no other kind of hint
  // to connect by.
  client_tub->set_hint_handler("i2p", client->get_client_endpoint());
  client->start_service();
  rpc::ConnectionRecord record;
  auto reference = wait(client_tub->get_reference(server.furl, &record));
  EXPECT_EQ(wait(reference->call_remote("ping", {})).as_int64(), 7);
  EXPECT_EQ(record.winning_hint, "i2p:" + server.host + ":3457");

  // Both providers are stopped while the loop can still be run by wait. Nothing waits for the
  // tubs' stop, so the polls below give work it has queued a chance to run before the locals are
  // destroyed.
  wait(client->stop_service());
  wait(server.provider->stop_service());
  client_tub->stop();
  server.tub->stop();
  for (int i = 0; i < 10; ++i) loop.poll();
}

// A node that launches its own router ([i2p]launch): the SAM stand-in
// started as the router carries its sessions, launches that fail fail every
// user with the reason, and the router stops with the provider.
TEST_F(I2PProviderTest, TheLaunchedRouterCarriesTheSessionsAndStopsWithTheProvider) {
  fs::path client_dir = fs::path(dir.path()) / "client";
  // No sam.port is set, so the port of the bridge is known only from what sam_bridge answers.
  auto client = provider_of(
      std::string("[i2p]\nlaunch = true\ni2p.executable = ") + SAM_STANDIN_PROGRAM + "\n",
      client_dir);
  auto client_tub = rpc::Tub::create(loop, std::nullopt);
  client_tub->set_hint_handler("i2p", client->get_client_endpoint());
  client->start_service();
  // Users that come while the router starts share its one launch.
  auto first = bridge_of(client);
  auto second = bridge_of(client);
  util::EndpointDescription bridge = wait(first);
  EXPECT_EQ(wait(second).port, bridge.port);
  EXPECT_EQ(bridge.host, "127.0.0.1");
  // Equal ports alone would not prove a shared launch; exactly one child process does. The pid is
  // kept to check after the stop that this process is gone.
  std::vector<pid_t> routers = tests::children_of(::getpid());
  ASSERT_EQ(routers.size(), 1u);
  // Without i2p.configdir the router lives in the node's private directory.
  fs::path statedir = client_dir / "private" / "i2p-statedir";
  struct stat st {};
  ASSERT_EQ(::stat(statedir.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: full access for the
  // owner and none for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A server on the same bridge, reached through the client's launched one.
  PingServer server = serve_ping("tcp:127.0.0.1:" + std::to_string(bridge.port));
  auto reference = wait(client_tub->get_reference(server.furl));
  EXPECT_EQ(wait(reference->call_remote("ping", {})).as_int64(), 7);

  // The server's session runs on the router that the client's provider owns, so the server's
  // provider stops first, while its bridge is still up.
  wait(server.provider->stop_service());
  wait(client->stop_service());
  EXPECT_TRUE(gone(routers[0])) << "router " << routers[0] << " outlived its provider";
  client_tub->stop();
  server.tub->stop();
  for (int i = 0; i < 10; ++i) loop.poll();
}

// The two cases fail at different points: a path that does not exist cannot be started at all,
// while /bin/false starts and exits with status 1 before a bridge can answer.
TEST_F(I2PProviderTest, AFailedLaunchFailsEveryUserWithItsReasonAndIsNotRetried) {
  struct Case {
    std::string executable, error;
  } cases[] = {
      {(fs::path(dir.path()) / "no-such-router").string(), "cannot start the I2P router"},
      {"/bin/false", "the I2P router exited with status 1 before its SAM bridge answered"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto provider = provider_of("[i2p]\nlaunch = true\ni2p.executable = " + c.executable + "\n",
                                fs::path(dir.path()) / std::to_string(n++));
    auto handler = provider->get_client_endpoint();
    ASSERT_NE(handler, nullptr);
    // The handler is passed as a parameter because parameters are kept in the coroutine's frame,
    // whereas captures would be lost with the temporary lambda. The host has the 52 characters of
    // a real .b32.i2p name, so the hint is well formed and the launch is what fails.
    auto by_hint =
        rpc::to_deferred(loop.io(), [](std::shared_ptr<ClientEndpoint> h) -> asio::awaitable<int> {
          co_await h->connect("i2p:" + std::string(52, 'a') + ".b32.i2p:3457");
          co_return 0;
        }(handler));
    auto direct = bridge_of(provider);
    EXPECT_NE(error_of(by_hint).find(c.error), std::string::npos) << c.executable;
    EXPECT_NE(error_of(direct).find(c.error), std::string::npos) << c.executable;
    // A later user gets the same failure; no second router is started.
    EXPECT_NE(error_of(bridge_of(provider)).find(c.error), std::string::npos) << c.executable;
    // No child may remain after the third request, neither the failed router nor a second one.
    EXPECT_TRUE(tests::children_of(::getpid()).empty());
    wait(provider->stop_service());
  }
}

// Debian's i2pd, launched by the provider, keeps its state in the
// configuration directory, reads its i2pd.conf there (which keeps it on
// loopback), generates destinations through the bridge the node gave it,
// and is gone once the provider has stopped.
TEST_F(I2PProviderTest, RealI2pdIsLaunchedInItsConfigdirAndStopsWithTheProvider) {
  std::string i2pd = tests::find_program("i2pd");
  if (i2pd.empty()) GTEST_SKIP() << "Debian's i2pd is not installed";
  fs::path configdir = fs::path(dir.path()) / "router";
  fs::create_directories(configdir);
  tests::write_loopback_i2pd_conf(configdir / "i2pd.conf", util::allocate_tcp_port());
  // The node's base directory differs from the configdir, so the files checked below cannot come
  // from the default state directory under private.
  auto provider = provider_of("[i2p]\nlaunch = true\ni2p.executable = " + i2pd +
                                  "\ni2p.configdir = " + configdir.string() + "\n",
                              fs::path(dir.path()) / "node");
  provider->start_service();
  util::EndpointDescription bridge = wait(bridge_of(provider));
  std::vector<pid_t> routers = tests::children_of(::getpid());
  ASSERT_EQ(routers.size(), 1u);
  Destination d =
      wait(rpc::to_deferred(loop.io(), generate_destination(bridge, std::chrono::seconds(20))));
  EXPECT_TRUE(destination_host(d.public_key).ends_with(".b32.i2p"));
  EXPECT_TRUE(fs::exists(configdir / "router.keys"));
  EXPECT_TRUE(fs::exists(configdir / "i2pd.log"));  // the log settings of its i2pd.conf
  wait(provider->stop_service());
  EXPECT_TRUE(gone(routers[0])) << "i2pd " << routers[0] << " outlived its provider";
}

}  // namespace
}  // namespace merva::i2p
