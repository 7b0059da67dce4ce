// The Tor provider and its listener plug-in: onion settings, the handler
// choice, SOCKS through the loopback stand-in, names that never reach the
// resolver, and onion services of a real private Tor.
#include "node/tor/tor_provider.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "node/rpc/asio_deferred.hpp"
#include "node/storage/http_client.hpp"
#include "node/tor/socks5.hpp"
#include "node/util/iputil.hpp"
#include "tests/support/run_loop_until.hpp"
#include "tests/support/socks_standin.hpp"
#include "tests/tor/tor_fixture.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::tor {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string ONION = std::string(56, 'b') + ".onion";

class TorProviderTest : public ::testing::Test {
 protected:
  NodeConfig config_of(const std::string& text) {
    return config_from_string(dir.path(), "client.port", text);
  }
  // Gives the message of the exception that the constructor throws, or "" when construction
  // succeeds. The provider is dropped without being started, so only checks made in the
  // constructor show up here.
  std::string error_of(const std::string& text) {
    try {
      TorProvider provider(loop, config_of(text));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Runs the loop until the deferred settles or the time is up, then takes its value. A failed
  // deferred throws its error here, which fails the calling test with that message.
  template <class T>
  T wait(Deferred<T> d, double seconds = 60) {
    loop.run_until(d, seconds);
    return d.value();
  }

  void run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    tests::run_loop_until(loop, done, limit);
  }

  // Declared before the loop so that it is destroyed after it: handlers still held by the loop go
  // away before their directory does.
  tests::TempDir dir;
  util::EventLoop loop;
};

TEST_F(TorProviderTest, OnionSettingsAreCheckedWhenTheProviderIsMade) {
  const std::string keys =
      "onion.local_port = 4000\nonion.external_port = 3457\n"
      "onion.private_key_file = private/tor_onion.privkey\n";
  // An empty error means the settings are accepted. The order of the checks matters too: the last
  // onion = true case lacks the external port and key file as well, yet the message names
  // onion.local_port, whose empty value counts as missing.
  struct Case {
    std::string config, error;
  } cases[] = {
      {"[tor]\nonion = true\nlaunch = true\n" + keys, ""},
      {"[tor]\nonion = true\ncontrol.port = tcp:127.0.0.1:9051\n" + keys, ""},
      {"[tor]\nonion = true\n" + keys,
       "[tor] onion = true, but we have neither launch=true nor control.port="},
      {"[tor]\nonion = true\nlaunch = true\nonion.local_port = 4000\n"
       "onion.private_key_file = k\n",
       "[tor] onion = true, but onion.external_port= is missing"},
      {"[tor]\nonion = true\nlaunch = true\nonion.local_port =\n", 
       "[tor] onion = true, but onion.local_port= is missing"},
      {"[tor]\nonion = false\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.config), c.error) << c.config;
}

TEST_F(TorProviderTest, ListensOnLoopbackAtTheOnionsLocalPort) {
  // The listener needs only onion.local_port, not onion = true. Without that entry the constructor
  // still succeeds and the error comes from get_listener.
  TorProvider provider(loop, config_of("[tor]\nonion.local_port = 4123\n"));
  EXPECT_EQ(provider.get_listener(), "tcp:4123:interface=127.0.0.1");
  TorProvider bare(loop, config_of(""));
  EXPECT_THROW(bare.get_listener(), MissingConfigEntry);
}

TEST_F(TorProviderTest, DisabledTorOffersNoHandler) {
  // A usable socks.port is given on purpose: enabled = false must win over it, and callers have to
  // expect a null handler.
  TorProvider provider(loop, config_of("[tor]\nenabled = false\nsocks.port = tcp:127.0.0.1:1\n"));
  EXPECT_EQ(provider.get_client_endpoint(), nullptr);
}

// Handler and hint are taken by value, so the coroutine's frame keeps them alive while it is
// suspended, even if the caller's copies are gone.
asio::awaitable<std::string> ask(std::shared_ptr<ClientEndpoint> handler, std::string hint) {
  tcp::socket s = co_await handler->connect(hint);
  co_await asio::async_write(s, asio::buffer("ping", 4), asio::use_awaitable);
  std::string back(4, '\0');
  co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
  co_return back;
}

TEST_F(TorProviderTest, TheSocksPortHandlerSendsNamesToTheProxy) {
  tcp::acceptor echo(loop.io(), {asio::ip::make_address("127.0.0.1"), 0});
  // The lambda is handed to co_spawn uncalled, so Asio keeps the closure and its captures for as
  // long as the coroutine runs. It accepts in a loop because each of the two hints below opens a
  // connection of its own.
  asio::co_spawn(loop.io(), [&]() -> asio::awaitable<void> {
    for (;;) {
      tcp::socket s = co_await echo.async_accept(asio::use_awaitable);
      char data[4];
      co_await asio::async_read(s, asio::buffer(data), asio::use_awaitable);
      co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
    }
  }, [](std::exception_ptr) {});
  tests::SocksStandIn proxy({{ONION, echo.local_endpoint().port()}});
  TorProvider provider(
      loop, config_of("[tor]\nsocks.port = tcp:127.0.0.1:" + std::to_string(proxy.port()) + "\n"));
  auto handler = provider.get_client_endpoint();
  ASSERT_NE(handler, nullptr);
  // Repeated calls must return the same handler object, not an equal new one.
  EXPECT_EQ(handler, provider.get_client_endpoint());
  // "tcp" hints too go through Tor when [connections]tcp = tor.
  for (std::string hint : {"tor:" + ONION + ":3457", "tcp:" + ONION + ":3457"}) {
    EXPECT_EQ(wait(rpc::to_deferred(loop.io(), ask(handler, hint))), "ping");
  }
  // Both hint types lead to the same request: the prefix is gone and the name arrives unresolved.
  EXPECT_EQ(proxy.requests(), (std::vector<std::string>{ONION + ":3457", ONION + ":3457"}));
}

// Neither the direct TCP handler nor the HTTPS client hands an onion or I2P
// name to the system's resolver.
TEST_F(TorProviderTest, AnonymousNamesNeverGoToTheResolver) {
  auto tcp_handler = rpc::make_tcp_hint_handler();
  // The last name has mixed case and a trailing dot, so a plain comparison with the suffix
  // ".onion" would miss it.
  for (std::string host : {ONION, std::string("abc.b32.i2p"), std::string("Example.ONION.")}) {
    // This lambda is called at once and its closure dies with the statement. It therefore captures
    // nothing and receives the handler and hint as parameters, which are copied into the
    // coroutine's frame.
    auto d = rpc::to_deferred(loop.io(), [](std::shared_ptr<rpc::HintHandler> h,
                                            std::string hint) -> asio::awaitable<int> {
      co_await h->connect(hint);
      co_return 0;
    }(tcp_handler, "tcp:" + host + ":3457"));
    loop.run_until(d, 10);
    // The exception type carries the proof: a failed lookup in Asio would surface as a
    // system_error, which is not an invalid_argument. So the name was refused before any lookup.
    EXPECT_THROW(d.value(), std::invalid_argument) << host;
  }
  // The factory is given a handler for "tcp" only and no Tor endpoint, so the onion address has no
  // permitted route and must end in an error of its own.
  storage::StorageClientFactory factory(std::map<std::string, std::string>{{"tcp", "tcp"}});
  auto d = factory.create_storage_client(
      "pb://" + std::string(43, 'a') + "@" + ONION + ":3457/swissnum#v=1", loop);
  loop.run_until(d, 10);
  EXPECT_THROW(d.value(), storage::UnreachableNurlError);
}

TEST_F(TorProviderTest, AnUnreachableControlPortIsReportedAndFailsTheCreation) {
  std::uint16_t closed = util::allocate_tcp_port();
  std::ostringstream out;
  ListenerOptions options;
  options.basedir = (std::filesystem::path(dir.path()) / "node").string();
  options.out = &out;
  options.tor_control_port = "tcp:127.0.0.1:" + std::to_string(closed);
  // The listener is a temporary that is gone before the loop runs, so the work behind the deferred
  // must not refer to it. The options and the output stream do outlive the run.
  auto d = TorListener().create_config(loop, options);
  loop.run_until(d, 30);
  try {
    d.value();
    ADD_FAILURE() << "created";
  } catch (const std::invalid_argument& e) {
    // The exception carries only the general outcome. The port tried and the reason go to
    // options.out, checked below as a prefix because the system's wording of the reason may
    // differ.
    EXPECT_STREQ(e.what(), "unable to reach any default Tor control port");
  }
  EXPECT_NE(out.str().find("connecting to Tor (to allocate .onion address)..\nUnable to reach Tor "
                           "at 'tcp:127.0.0.1:" + std::to_string(closed) + "': "),
            std::string::npos)
      << out.str();
}

// Creation allocates the onion address and stores its key; the provider of
// that configuration brings the same onion service up at start and takes it
// down, with its Tor, at stop.
TEST_F(TorProviderTest, RealTorOnionServiceFromCreationToRunTime) {
  std::string wrapper = tests::offline_tor_wrapper(dir.path());
  if (wrapper.empty()) GTEST_SKIP() << "Debian's tor is not installed";
  std::filesystem::path node = std::filesystem::path(dir.path()) / "node";
  ListenerOptions options;
  options.basedir = node.string();
  options.tor_launch = true;
  options.tor_executable = wrapper;
  std::ostringstream out;
  options.out = &out;
  std::optional<ListenerConfig> config = wait(TorListener().create_config(loop, options));
  ASSERT_TRUE(config);
  // The whole output is compared, so any added, dropped or reordered progress line breaks this
  // test.
  EXPECT_EQ(out.str(),
            "launching Tor (to allocate .onion address)..\nTor launched\n"
            "allocating .onion address (takes ~40s)..\n.onion address allocated\n");
  ASSERT_EQ(config->tub_locations.size(), 1u);
  std::string location = config->tub_locations[0];
  ASSERT_TRUE(location.starts_with("tor:") && location.ends_with(".onion:3457")) << location;
  const auto& items = config->node_config.at("tor");
  // The items are checked by position, so their order is part of the result. Item 3 is the local
  // port, which differs from run to run; it is checked only by its agreement with the tub port.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0], (std::pair<std::string, std::string>{"launch", "true"}));
  EXPECT_EQ(items[1], (std::pair<std::string, std::string>{"tor.executable", wrapper}));
  EXPECT_EQ(items[2], (std::pair<std::string, std::string>{"onion", "true"}));
  EXPECT_EQ(config->tub_ports[0], "tcp:" + items[3].second + ":interface=127.0.0.1");
  EXPECT_EQ(items[4], (std::pair<std::string, std::string>{"onion.external_port", "3457"}));
  EXPECT_EQ(items[5], (std::pair<std::string, std::string>{"onion.private_key_file",
                                                           "private/tor_onion.privkey"}));
  struct stat st {};
  ASSERT_EQ(::stat((node / "private" / "tor_onion.privkey").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. Whoever can read the key can run
  // the service under the same address, so only the owner may have access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string text = "[tor]\n";
  // The items are written out as configuration text and parsed again, so this also shows that what
  // creation returns is accepted at run time.
  for (const auto& [key, value] : items) text += key + " = " + value + "\n";
  // The node directory is the base again, because onion.private_key_file is a relative path and
  // must lead to the key that creation stored there.
  auto provider = std::make_shared<TorProvider>(
      loop, config_from_string(node.string(), "client.port", text));
  provider->start_service();
  // The location is "tor:" (4 characters), the 56 characters of the service id, then
  // ".onion:3457". Taking 56 characters from position 4 leaves the bare id.
  std::string id = location.substr(4, 56);
  run_until([&] { return provider->onion_service_id() == id; }, std::chrono::seconds(60));
  // Comparing again after the wait makes a timeout show both ids. A different id would mean that a
  // new key was made instead of the stored one being used.
  EXPECT_EQ(provider->onion_service_id(), id);
  wait(provider->stop_service());
  EXPECT_EQ(provider->onion_service_id(), std::nullopt);
  // Its Tor stopped with it: the control socket takes no connection.
  auto probe = rpc::to_deferred(loop.io(), [](std::string path) -> asio::awaitable<int> {
    util::EndpointDescription endpoint{true, "", 0, path};
    co_await TorControl::connect(endpoint, std::chrono::seconds(5));
    co_return 0;
  }((node / "private" / "tor.control").string()));
  loop.run_until(probe, 10);
  EXPECT_TRUE(probe.failed());
  if (probe.failed()) {
    try {
      probe.value();
    } catch (...) {
    }
  }
}

// The launch handler starts one Tor on first use, shared by every user that
// comes meanwhile; that Tor, without a network, cannot reach the onion
// service, so the connections fail at the proxy, never before it. (A
// provider whose node has no private/ yet makes it first: Tor refuses a
// control socket in a directory that others can list.)
TEST_F(TorProviderTest, ConcurrentFirstUsesShareOneLaunchedTor) {
  std::string wrapper = tests::offline_tor_wrapper(dir.path());
  if (wrapper.empty()) GTEST_SKIP() << "Debian's tor is not installed";
  auto provider = std::make_shared<TorProvider>(
      loop, config_of("[tor]\nlaunch = true\ntor.executable = " + wrapper + "\n"));
  provider->start_service();
  auto handler = provider->get_client_endpoint();
  ASSERT_NE(handler, nullptr);
  // Both requests are queued before the loop runs, so the second arrives while the first is still
  // waiting for Tor. Waiting for the first before making the second would not test the sharing.
  auto first = rpc::to_deferred(loop.io(), ask(handler, "tor:" + ONION + ":3457"));
  auto second = rpc::to_deferred(loop.io(), ask(handler, "tor:" + ONION + ":3457"));
  loop.run_until(first, 60);
  loop.run_until(second, 60);
  // Two errors are accepted: a SocksError from the proxy's answer, or a failed connection to the
  // proxy's port. Anything else means that the handler failed earlier, for example while
  // launching.
  for (auto* d : {&first, &second}) {
    ASSERT_TRUE(d->failed());
    try {
      d->value();
    } catch (const SocksError&) {
    } catch (const std::exception& e) {
      // Without a network Tor opens no SOCKS listener: refused at its port.
      EXPECT_NE(std::string(e.what()).find("connecting to 127.0.0.1:"), std::string::npos)
          << "failed before the proxy: " << e.what();
    }
  }
  std::filesystem::path state = std::filesystem::path(dir.path()) / "private" / "tor-statedir";
  EXPECT_TRUE(std::filesystem::exists(state / "control_auth_cookie"));
  // The wrapper replaces itself with tor through exec, so Tor is a direct child of this process
  // and counts once. A second launch would make it 2.
  EXPECT_EQ(tests::children_of(::getpid()).size(), 1u);
  wait(provider->stop_service());
  // An exited child that nobody has waited for still appears in /proc with its parent, so zero
  // means that Tor was reaped as well as ended.
  EXPECT_EQ(tests::children_of(::getpid()).size(), 0u);
}

// With control.port the handler asks that Tor for its SOCKS port; a Tor
// without network has none, which is an error of its own.
TEST_F(TorProviderTest, TheControlPortHandlerAsksTorForItsSocksPort) {
  std::string wrapper = tests::offline_tor_wrapper(dir.path());
  if (wrapper.empty()) GTEST_SKIP() << "Debian's tor is not installed";
  std::filesystem::path root(dir.path());
  LaunchOptions launch{wrapper, (root / "state").string(), (root / "control").string(),
                       util::allocate_tcp_port()};
  // This Tor is started by the test, apart from the provider, which learns only the path of its
  // control socket.
  TorLauncher tor(launch);
  wait(rpc::to_deferred(loop.io(), [](TorLauncher& t) -> asio::awaitable<int> {
    co_await t.get();
    co_return 0;
  }(tor)));
  TorProvider provider(loop, config_of("[tor]\ncontrol.port = unix:" + launch.control_socket + "\n"));
  // The port in the hint plays no part, as the attempt ends when Tor is asked for its SOCKS
  // listener. Only a TorControlError is caught below; another type would fail the test.
  auto d = rpc::to_deferred(loop.io(), ask(provider.get_client_endpoint(), "tor:" + ONION + ":1"));
  loop.run_until(d, 30);
  try {
    d.value();
    ADD_FAILURE() << "connected";
  } catch (const TorControlError& e) {
    EXPECT_STREQ(e.what(), "Tor has no SOCKS listener");
  }
  // The provider did not launch this Tor, so the test ends it itself, while the directory with its
  // state still exists.
  tor.stop();
}

}  // namespace
}  // namespace merva::tor
