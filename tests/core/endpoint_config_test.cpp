// Tests of tub options, the choice of connection handlers and the resolution
// of the main tub's port and location.
#include "node/core/endpoint_config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "node/core/protocol_switch.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/iputil.hpp"
#include "tests/core/error_text.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva {
namespace {

using tests::TempDir;

// A distinct handler that is never asked to connect.
class StandInHandler final : public ClientEndpoint {
 public:
  std::string name() const override { return "stand-in"; }
  // Not a coroutine: with no co_await or co_return in the body, the throw leaves the call itself
  // instead of waiting for the result to be awaited.
  boost::asio::awaitable<boost::asio::ip::tcp::socket> connect(std::string) override {
    throw std::logic_error("a stand-in handler does not connect");
  }
};
// Makes a new object per call, and shared_ptr equality compares addresses, so handlers from two
// calls are unequal and a test can tell which one was chosen.
std::shared_ptr<ClientEndpoint> stand_in_handler() { return std::make_shared<StandInHandler>(); }

// A provider with a fixed family name and handler. A null handler plays a network whose support is
// missing; the tests pass one for i2p.
class FakeProvider final : public NetworkProvider {
 public:
  FakeProvider(std::string family, std::shared_ptr<ClientEndpoint> handler)
      : family_(std::move(family)), handler_(std::move(handler)) {}
  std::string_view family() const override { return family_; }
  std::string get_listener() override { return "tcp:1:interface=127.0.0.1"; }
  std::shared_ptr<ClientEndpoint> get_client_endpoint() override { return handler_; }

 private:
  std::string family_;
  std::shared_ptr<ClientEndpoint> handler_;
};

using merva::test_support::error_text;

// googletest builds a new fixture per test, so `dir` starts fresh in each one, while the configs
// made inside a single test share it and see one another's files.
class EndpointConfigTest : public ::testing::Test {
 protected:
  // Parses `text` as the node's config, together with client_valid_config(). The base directory is
  // `dir`, which is where the tests then find client.port and private/node.pem.
  NodeConfig config_of(std::string_view text) {
    return config_from_string(dir.path(), "client.port", text, client_valid_config());
  }
  TempDir dir;
};

// --- Tub options --------------------------------------------------------------

TEST_F(EndpointConfigTest, TubOptions) {
  // An empty config shows the defaults: local and remote failures are logged, exception types and
  // gifts are off, and neither timeout is set.
  NodeTubOptions defaults = create_tub_options(config_of(""));
  EXPECT_TRUE(defaults.log_local_failures);
  EXPECT_TRUE(defaults.log_remote_failures);
  EXPECT_FALSE(defaults.expose_remote_exception_types);
  EXPECT_FALSE(defaults.accept_gifts);
  EXPECT_EQ(std::nullopt, defaults.keepalive_timeout);
  EXPECT_EQ(std::nullopt, defaults.disconnect_timeout);

  // A key present with an empty value counts as unset: `timeout.disconnect =` gives nullopt and no
  // parse error, while 120 arrives as a number.
  NodeTubOptions set =
      create_tub_options(config_of("[node]\ntimeout.keepalive = 120\ntimeout.disconnect =\n"));
  EXPECT_EQ(120u, set.keepalive_timeout);
  EXPECT_EQ(std::nullopt, set.disconnect_timeout);
  EXPECT_EQ(300u,
            create_tub_options(config_of("[node]\ntimeout.disconnect = 300\n")).disconnect_timeout);

  // Letters, a fraction, a sign and a unit suffix are all refused, so no value is cut down to its
  // leading digits: `12s` is an error, not 12. The message must match in full and quote the value.
  for (std::string bad : {"abc", "1.5", "-5", "12s"}) {
    EXPECT_EQ("[node]timeout.keepalive= must be a whole number of seconds, not '" + bad + "'",
              error_text([&] {
                create_tub_options(config_of("[node]\ntimeout.keepalive = " + bad + "\n"));
              }));
  }
}

// --- Connection handlers ------------------------------------------------------

struct HandlerCase {
  std::string config;
  // Decides whether the `tor` entry of the handler map holds an object or nullptr; the key is
  // present in both cases.
  bool tor_available;
  HandlerMap expected;  // when `error` is empty
  // A part of the expected message. Empty means the call must succeed and `expected` is compared
  // instead.
  std::string error;
};

TEST_F(EndpointConfigTest, DefaultHandlerPerHintType) {
  const std::string tor_unavailable =
      "'merva.cfg [connections] tcp=' uses unavailable/unimportable handler type 'tor'.";
  const std::string privacy =
      "Privacy requested with `reveal-IP-address = false` but `tcp = tcp` conflicts with this.";
  // The result maps a hint type to a handler name, and nullopt marks a disabled type whose key
  // stays in the map. The first row names tor and i2p though neither has a handler, so a missing
  // object matters here just when `tcp` asks for it. With reveal-IP-address off, the implicit tcp
  // default is refused like an explicit `tcp = tcp`, while `tor` or `disabled` satisfies the rule.
  // The rows also vary the case of the option and of the handler names, which must make no
  // difference.
  const std::vector<HandlerCase> cases = {
      {"", false, {{"tcp", "tcp"}, {"tor", "tor"}, {"i2p", "i2p"}}, ""},
      {"[connections]\ntcp = tor\n", true, {{"tcp", "tor"}, {"tor", "tor"}, {"i2p", "i2p"}}, ""},
      {"[connections]\ntcp = TOR\n", true, {{"tcp", "tor"}, {"tor", "tor"}, {"i2p", "i2p"}}, ""},
      {"[connections]\ntcp = DISABLED\n",
       false,
       {{"tcp", std::nullopt}, {"tor", "tor"}, {"i2p", "i2p"}},
       ""},
      {"[connections]\ntcp = tor\n", false, {}, tor_unavailable},
      {"[connections]\ntcp = i2p\n", false, {}, "unavailable"},
      {"[connections]\ntcp = carrier-pigeon\n",
       true,
       {},
       "'merva.cfg [connections] tcp=' uses unknown handler type 'carrier-pigeon'"},
      {"[node]\nreveal-IP-address = false\n", true, {}, privacy},
      {"[node]\nreveal-ip-address = false\n[connections]\ntcp = tcp\n", true, {}, privacy},
      {"[node]\nREVEAL-IP-ADDRESS = false\n[connections]\ntcp = tor\n",
       true,
       {{"tcp", "tor"}, {"tor", "tor"}, {"i2p", "i2p"}},
       ""},
      {"[node]\nreveal-IP-address = false\n[connections]\ntcp = disabled\n",
       false,
       {{"tcp", std::nullopt}, {"tor", "tor"}, {"i2p", "i2p"}},
       ""},
  };
  for (const auto& c : cases) {
    // i2p is null in all rows, which is why `tcp = i2p` must fail as unavailable even though its
    // name is known.
    HandlerObjects handlers{{"tcp", stand_in_handler()},
                            {"tor", c.tor_available ? stand_in_handler() : nullptr},
                            {"i2p", nullptr}};
    NodeConfig config = config_of(c.config);
    if (c.error.empty()) {
      EXPECT_EQ(c.expected, create_default_connection_handlers(config, handlers)) << c.config;
    } else {
      // error_text returns "(no error)" when nothing is thrown, so a row that wrongly succeeds
      // fails the search too.
      std::string text = error_text([&] { create_default_connection_handlers(config, handlers); });
      EXPECT_NE(std::string::npos, text.find(c.error)) << c.config << ": " << text;
    }
  }
  // The table compares texts; this checks the type. The map passed here has no tor or i2p key at
  // all, and the privacy conflict is still what gets reported.
  EXPECT_THROW(create_default_connection_handlers(config_of("[node]\nreveal-IP-address = false\n"),
                                                  {{"tcp", stand_in_handler()}}),
               PrivacyError);
}

TEST_F(EndpointConfigTest, HandlersComeFromTheProviders) {
  auto tcp = stand_in_handler();
  auto tor = stand_in_handler();
  FakeProvider tor_provider("tor", tor);
  FakeProvider i2p_provider("i2p", nullptr);
  // The i2p provider goes before the tor provider. Both arguments have the same type, so swapping
  // them would still compile and exchange the two handlers.
  ConnectionHandlers built = create_connection_handlers(config_of("[connections]\ntcp = tor\n"),
                                                        i2p_provider, tor_provider, tcp);
  // Handlers are compared by identity. The null from the i2p provider stays in the map as a null
  // entry; choose_hint_handlers filters such entries out later.
  EXPECT_EQ((HandlerObjects{{"tcp", tcp}, {"tor", tor}, {"i2p", nullptr}}), built.handlers);
  EXPECT_EQ((HandlerMap{{"tcp", "tor"}, {"tor", "tor"}, {"i2p", "i2p"}}),
            built.default_connection_handlers);

  // Without Tor or I2P support only tcp hints can be followed.
  std::shared_ptr<NetworkProvider> no_tor = create_tor_provider(config_of(""));
  std::shared_ptr<NetworkProvider> no_i2p = create_i2p_provider(config_of(""));
  // Both factories must return an object even for an empty config, since the providers are
  // dereferenced here.
  ConnectionHandlers plain = create_connection_handlers(config_of(""), *no_i2p, *no_tor, tcp);
  // decltype names the function's result type without evaluating the call. tor and i2p are still
  // in the default map, but with no handler object behind them they drop out and tcp alone
  // remains.
  EXPECT_EQ((decltype(choose_hint_handlers({}, {})){{"tcp", tcp}}),
            choose_hint_handlers(plain.default_connection_handlers, plain.handlers));
}

TEST_F(EndpointConfigTest, OverridesReplaceTheDefaultsOfOneTub) {
  auto tcp = stand_in_handler();
  auto tor = stand_in_handler();
  HandlerObjects handlers{{"tcp", tcp}, {"tor", tor}, {"i2p", nullptr}};
  HandlerMap defaults{{"tcp", "tcp"}, {"tor", "tor"}, {"i2p", "i2p"}};
  using Installed = decltype(choose_hint_handlers(defaults, handlers));

  // Resolution takes two steps: hint type to handler name, then name to object. The name `i2p`
  // leads to null, so that type is left out.
  EXPECT_EQ((Installed{{"tcp", tcp}, {"tor", tor}}), choose_hint_handlers(defaults, handlers));
  // The override changes the name for tcp and leaves tor's entry alone, so both hint types end at
  // the same object.
  EXPECT_EQ((Installed{{"tcp", tor}, {"tor", tor}}),
            choose_hint_handlers(defaults, handlers, {{"tcp", "tor"}}));
  // A disabled override disables, rather than leaving the default in place.
  EXPECT_EQ((Installed{{"tor", tor}}),
            choose_hint_handlers(defaults, handlers, {{"tcp", std::nullopt}}));
  // A name with no entry in `handlers` leaves tcp without a handler; it neither raises an error
  // nor falls back to the default.
  EXPECT_EQ((Installed{{"tor", tor}}), choose_hint_handlers(defaults, handlers, {{"tcp", "nope"}}));
}

// --- Port and location ----------------------------------------------------------

struct PortLocationCase {
  std::string config;
  std::optional<std::string> client_port_file;  // contents of client.port before
  // nullopt together with an empty `error` means a tub that is disabled on purpose: the call
  // returns no port and location, and does not throw.
  std::optional<TubPortLocation> expected;      // when `error` is empty
  std::string error;
};

// Runs the resolution with two counted fakes in place of the machine's addresses and its port
// allocator, so results are fixed and the tests can check when either is consulted.
class PortLocationTest : public EndpointConfigTest {
 protected:
  std::optional<TubPortLocation> resolve(std::string_view text) {
    return _tub_portlocation(
        config_of(text),
        [this] {
          ++address_calls;
          return std::vector<std::string>{"127.0.0.1", "192.168.7.9"};
        },
        [this] {
          ++allocations;
          // A constant port: two draws would look alike, so a test tells a reused port from a new
          // one by `allocations`.
          return std::uint16_t{50123};
        });
  }
  // Returns the raw file contents, trailing newline included.
  std::string client_port() { return to_text(util::read(dir / "client.port")); }

  // Both counters run on across the calls of resolve() within a test, so expectations are totals.
  int address_calls = 0;
  int allocations = 0;
};

TEST_F(PortLocationTest, Table) {
  const std::string auto3457 = "tcp:127.0.0.1:3457,tcp:192.168.7.9:3457";
  // A missing tub.location is treated as AUTO, which may also stand inside a list and is replaced
  // in place: `tcp:example.net:3457,AUTO` keeps its first hint and gains two. A bare number is
  // normalised, so 003457 becomes `tcp:3457`. The port file may hold `tcp:4000` or just 4001, and
  // is ignored when tub.port is set. With reveal-IP-address off, AUTO is refused, and so is a tcp
  // hint even when it lacks the `tcp:` prefix.
  const std::vector<PortLocationCase> cases = {
      {"[node]\ntub.port = tcp:3457\n", {}, TubPortLocation{"tcp:3457", auto3457}, ""},
      {"[node]\ntub.port = 3457\ntub.location = AUTO\n",
       {},
       TubPortLocation{"tcp:3457", auto3457},
       ""},
      {"[node]\ntub.port = 003457\n", {}, TubPortLocation{"tcp:3457", auto3457}, ""},
      {"[node]\ntub.port = tcp:3457:interface=0.0.0.0\n",
       {},
       TubPortLocation{"tcp:3457:interface=0.0.0.0", auto3457},
       ""},
      // AUTO takes the port of the tcp element, wherever it stands.
      {"[node]\ntub.port = tcp:3457,listen:tor\n",
       {},
       TubPortLocation{"tcp:3457,listen:tor", auto3457},
       ""},
      {"[node]\ntub.port = listen:i2p,tcp:3457:interface=127.0.0.1\n",
       {},
       TubPortLocation{"listen:i2p,tcp:3457:interface=127.0.0.1", auto3457},
       ""},
      {"[node]\ntub.port = listen:i2p\n", {}, std::nullopt, "has no tcp: element"},
      {"[node]\ntub.port = tcp:port=3457\n", {}, std::nullopt, "has no port number"},
      {"[node]\ntub.port = tcp:3457\ntub.location = AUTO,tor:abc.onion:3457\n",
       {},
       TubPortLocation{"tcp:3457", auto3457 + ",tor:abc.onion:3457"},
       ""},
      {"[node]\ntub.port = tcp:3457\ntub.location = tcp:example.net:3457,AUTO\n",
       {},
       TubPortLocation{"tcp:3457", "tcp:example.net:3457," + auto3457},
       ""},
      {"[node]\ntub.port = tcp:3457\ntub.location = example.net:3457\n",
       {},
       TubPortLocation{"tcp:3457", "example.net:3457"},
       ""},
      // Port 0 would change the node's FURLs at every start.
      {"[node]\ntub.port = 0\n", {}, std::nullopt, "tub.port cannot be 0: you must choose."},
      {"[node]\ntub.port = tcp:0\n", {}, std::nullopt, "tub.port cannot be 0"},
      {"[node]\ntub.port = tcp:port=0\n", {}, std::nullopt, "tub.port cannot be 0"},
      {"[node]\ntub.port = tcp:0:interface=127.0.0.1\n", {}, std::nullopt, "tub.port cannot be 0"},
      {"[node]\ntub.port = tcp:3457,tcp:0\n", {}, std::nullopt, "tub.port cannot be 0"},
      {"", "tcp:0\n", std::nullopt, "tub.port cannot be 0"},
      {"[node]\ntub.port = tcp:0:interface=0.0.0.0\n",
       {},
       TubPortLocation{"tcp:0:interface=0.0.0.0", "tcp:127.0.0.1:0,tcp:192.168.7.9:0"},
       ""},
      // Disabled and empty values.
      {"[node]\ntub.port = disabled\ntub.location = disabled\n", {}, std::nullopt, ""},
      {"[node]\ntub.port = disabled\n",
       {},
       std::nullopt,
       "tub.port is disabled, but not tub.location"},
      {"[node]\ntub.port = tcp:1\ntub.location = disabled\n",
       {},
       std::nullopt,
       "tub.location is disabled, but not tub.port"},
      {"[node]\ntub.port =\n", {}, std::nullopt, "tub.port must not be empty"},
      {"[node]\ntub.port = tcp:1\ntub.location = \n",
       {},
       std::nullopt,
       "tub.location must not be empty"},
      // The port-number file when tub.port is absent.
      {"", "tcp:4000\n", TubPortLocation{"tcp:4000", "tcp:127.0.0.1:4000,tcp:192.168.7.9:4000"},
       ""},
      {"", "4001", TubPortLocation{"tcp:4001", "tcp:127.0.0.1:4001,tcp:192.168.7.9:4001"}, ""},
      {"[node]\ntub.port = tcp:3457\n", "tcp:4000\n", TubPortLocation{"tcp:3457", auto3457}, ""},
      // reveal-IP-address = false
      {"[node]\nreveal-IP-address = false\ntub.port = listen:tor\n"
       "tub.location = tor:abc.onion:3457\n[connections]\ntcp = tor\n",
       {},
       TubPortLocation{"listen:tor", "tor:abc.onion:3457"},
       ""},
      {"[node]\nreveal-IP-address = false\ntub.port = listen:tor\n",
       {},
       std::nullopt,
       "tub.location uses AUTO"},
      {"[node]\nreveal-IP-address = false\ntub.port = listen:tor\n"
       "tub.location = tor:abc.onion:3457,AUTO\n",
       {},
       std::nullopt,
       "tub.location uses AUTO"},
      {"[node]\nreveal-IP-address = false\ntub.port = listen:tor\n"
       "tub.location = tor:abc.onion:3457,example.net:3457\n",
       {},
       std::nullopt,
       "tub.location includes tcp: hint"},
      {"[node]\nreveal-IP-address = false\ntub.port = listen:tor\n"
       "tub.location = tcp:example.net:3457\n",
       {},
       std::nullopt,
       "tub.location includes tcp: hint"},
      {"[node]\nreveal-IP-address = false\ntub.port = listen:i2p\n"
       "tub.location = i2p:abc.i2p:3457\n",
       {},
       TubPortLocation{"listen:i2p", "i2p:abc.i2p:3457"},
       ""},
  };
  for (const auto& c : cases) {
    // All rows share one directory, so the file of the row before is removed first and each row
    // sees exactly the file it describes.
    util::remove(dir / "client.port");
    if (c.client_port_file) util::write(dir / "client.port", to_bytes(*c.client_port_file));
    // Adds the row's config to the output of a failed check, since the loop gives the same source
    // line for all rows.
    SCOPED_TRACE(c.config);
    if (c.error.empty()) {
      EXPECT_EQ(c.expected, resolve(c.config));
    } else {
      std::string text = error_text([&] { resolve(c.config); });
      EXPECT_NE(std::string::npos, text.find(c.error)) << text;
    }
  }
  // Rows without tub.port bring a port file, so nothing in the table may fall through to drawing a
  // port.
  EXPECT_EQ(0, allocations);
}

// Checks the exception classes, which the table's text search cannot see: a port that must be
// chosen, a privacy conflict and an empty value are told apart by type.
TEST_F(PortLocationTest, ErrorKinds) {
  EXPECT_THROW(resolve("[node]\ntub.port = tcp:0\n"), PortAssignmentRequired);
  EXPECT_THROW(resolve("[node]\nreveal-IP-address = false\ntub.port = listen:tor\n"), PrivacyError);
  EXPECT_THROW(resolve("[node]\ntub.port =\n"), std::invalid_argument);
}

TEST_F(PortLocationTest, AFirstStartDrawsAPortAndKeepsIt) {
  // With neither tub.port nor a port file, the port comes from the allocator and is in client.port
  // by the time the call returns.
  EXPECT_EQ((TubPortLocation{"tcp:50123", "tcp:127.0.0.1:50123,tcp:192.168.7.9:50123"}),
            resolve(""));
  EXPECT_EQ("tcp:50123\n", client_port());
  EXPECT_EQ(1, allocations);
  // The second call has the same empty config but now finds the file. The result alone would not
  // prove reuse, since the fake allocator repeats its port; the unchanged count does.
  EXPECT_EQ((TubPortLocation{"tcp:50123", "tcp:127.0.0.1:50123,tcp:192.168.7.9:50123"}),
            resolve(""));
  EXPECT_EQ(1, allocations);
}

TEST_F(PortLocationTest, LocalAddressesAreAskedForOnlyForAuto) {
  resolve("[node]\ntub.port = tcp:1\ntub.location = tcp:example.net:1\n");
  EXPECT_EQ(0, address_calls);
  // No tub.location means AUTO, so this call needs the addresses; the one before spelled out its
  // location and left the counter at 0.
  resolve("[node]\ntub.port = tcp:1\n");
  EXPECT_EQ(1, address_calls);
}

TEST(ConvertTubPortTest, DigitsBecomeATcpPort) {
  // Conversion applies when the whole text is digits: leading zeros go, so 0080 becomes `tcp:80`
  // and 000 becomes `tcp:0`. Empty text, `34 57` and endpoint strings come back unchanged. Port 0
  // is not refused at this stage.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3457", "tcp:3457"},     {"0", "tcp:0"}, {"000", "tcp:0"},   {"0080", "tcp:80"},
      {"tcp:3457", "tcp:3457"}, {"", ""},       {"34 57", "34 57"}, {"listen:tor", "listen:tor"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(out, _convert_tub_port(in)) << in;
}

// --- Tubs ----------------------------------------------------------------------

TEST_F(EndpointConfigTest, CreateTubInstallsTheChosenHandlersOnly) {
  // Declared before the tubs because locals are destroyed in reverse order, which keeps the loop
  // alive until the tubs made with it are gone.
  util::EventLoop loop{util::ClockKind::test};
  auto tcp = stand_in_handler();
  auto tor = stand_in_handler();
  HandlerObjects handlers{{"tcp", tcp}, {"tor", tor}, {"i2p", nullptr}};
  // Maps tcp to the tor handler, so a lookup of tcp that returned the `tcp` object would show that
  // the name in the defaults had been skipped.
  HandlerMap defaults{{"tcp", "tor"}, {"tor", "tor"}, {"i2p", "i2p"}};

  auto tub = create_tub(loop, {}, defaults, handlers);
  EXPECT_EQ(tub->hint_handler("tcp"), tor);  // [connections]tcp = tor
  EXPECT_EQ(tub->hint_handler("tor"), tor);
  EXPECT_EQ(tub->hint_handler("i2p"), nullptr);  // not available
  // Without the last argument the tub carries a protocol switch.
  EXPECT_NE(protocol_switch_of(*tub), nullptr);

  // A static server's overrides, for its tub alone; force_rpc: no switch.
  auto overridden =
      create_tub(loop, {}, defaults, handlers, {{"tcp", "tcp"}, {"tor", std::nullopt}}, true);
  // The overrides undo both defaults: tcp goes back to the direct handler and tor is disabled,
  // even though `handlers` still has an object for it.
  EXPECT_EQ(overridden->hint_handler("tcp"), tcp);
  EXPECT_EQ(overridden->hint_handler("tor"), nullptr);
  EXPECT_EQ(protocol_switch_of(*overridden), nullptr);

  // The tub's own direct TCP handler is gone when tcp hints are disabled.
  auto no_tcp = create_tub(loop, {}, {{"tcp", std::nullopt}}, handlers);
  // `handlers` still offers a tcp object, so the nullopt in the defaults alone has to keep it out.
  EXPECT_EQ(no_tcp->hint_handler("tcp"), nullptr);
}

// A Tor provider whose onion service listens on a loopback port.
class ListeningTorProvider final : public NetworkProvider {
 public:
  explicit ListeningTorProvider(std::uint16_t port) : port_(port) {}
  std::string_view family() const override { return "tor"; }
  std::string get_listener() override {
    return "tcp:" + std::to_string(port_) + ":interface=127.0.0.1";
  }
  std::shared_ptr<ClientEndpoint> get_client_endpoint() override { return handler_; }

 private:
  std::uint16_t port_;
  // Created once per provider and returned by each get_client_endpoint() call, so the test can
  // compare the tub's handler with it by identity.
  std::shared_ptr<ClientEndpoint> handler_ = stand_in_handler();
};

TEST_F(EndpointConfigTest, MainTubWithListenTorUsesTheProvidersListener) {
  util::EventLoop loop{util::ClockKind::test};
  // The tub really listens in this test, so the port is requested at run time instead of being a
  // constant that might be in use.
  std::uint16_t port = util::allocate_tcp_port();
  ListeningTorProvider tor_provider(port);
  FakeProvider i2p_provider("i2p", nullptr);
  // Meets the privacy rule on all three points: the listener is tor, the location has no tcp hint
  // or AUTO, and tcp hints go through tor.
  NodeConfig config = config_of(
      "[node]\nreveal-IP-address = false\ntub.port = listen:tor\n"
      "tub.location = tor:abc.onion:80\n[connections]\ntcp = tor\n");
  ConnectionHandlers handlers =
      create_connection_handlers(config, i2p_provider, tor_provider, stand_in_handler());
  // `listen:tor` carries no address itself; the tub has to get one from the tor provider's
  // get_listener().
  auto tub = create_main_tub(loop, config, {}, handlers.default_connection_handlers,
                             handlers.handlers, i2p_provider, tor_provider);
  EXPECT_TRUE(tub->is_listening());
  EXPECT_EQ(tub->location(), "tor:abc.onion:80");
  EXPECT_EQ(tub->hint_handler("tcp"), tor_provider.get_client_endpoint());
  // The test does not write this file itself; it has to appear under the config's directory as a
  // result of the setup above.
  EXPECT_TRUE(util::get_pathinfo(dir / "private/node.pem").isfile);

  NodeConfig disabled = config_of("[node]\ntub.port = disabled\ntub.location = disabled\n");
  // A disabled port still gives a tub with an id, one that just does not listen.
  auto quiet = create_main_tub(loop, disabled, {}, {{"tcp", "tcp"}}, {{"tcp", stand_in_handler()}},
                               i2p_provider, tor_provider);
  EXPECT_FALSE(quiet->is_listening());
  // Both configs share `dir`, so the second tub finds the key stored for the first. Equal ids show
  // that it was loaded and not replaced.
  EXPECT_EQ(quiet->tub_id(), tub->tub_id());  // the same private/node.pem
}

}  // namespace
}  // namespace merva
