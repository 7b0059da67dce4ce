// The Tor provider; see tor_provider.hpp.
#include "node/tor/tor_provider.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "node/rpc/asio_deferred.hpp"
#include "node/tor/socks5.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/iputil.hpp"
#include "node/util/log.hpp"

namespace merva::tor {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Tor may take a while to build a circuit to an onion service.
constexpr std::chrono::seconds CONNECT_LIMIT(120);
// The host also serves for a launched Tor, which is told to open its SOCKS port on this address.
// The port is used only when the configuration names neither a launch, a SOCKS port nor a control
// port.
constexpr std::string_view DEFAULT_SOCKS_HOST = "127.0.0.1";
constexpr std::uint16_t DEFAULT_SOCKS_PORT = 9050;

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// The whole text must be a decimal number from 1 to 65535. "80x" fails because parsing stops
// early, "+80" because from_chars takes no plus sign, and "0" and "65536" by range.
std::uint16_t port_number(std::string_view text, std::string_view what) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port == 0 ||
      port > 65535) {
    throw std::invalid_argument(std::string(what) + " is not a port number: '" + std::string(text) +
                                "'");
  }
  return static_cast<std::uint16_t>(port);
}

// "tor:HOST:PORT", "tcp:HOST:PORT" (with [connections]tcp = tor) or the
// legacy "HOST:PORT".
HostPort parse_hint(std::string_view hint) {
  std::string_view rest = hint;
  // Both prefixes are four characters long, so one removal fits either.
  if (rest.starts_with("tor:") || rest.starts_with("tcp:")) rest.remove_prefix(4);
  // The last colon splits off the port: "tor:abc.onion:3457" gives "abc.onion" and 3457. A hint
  // without a port, such as "tor:80", has no colon left after the prefix and is refused, as is an
  // empty host.
  std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    throw std::invalid_argument("malformed tor hint: " + std::string(hint));
  }
  return {std::string(rest.substr(0, colon)), port_number(rest.substr(colon + 1), "hint port")};
}

// "127.0.0.1:9050" as Tor's GETINFO gives it.
HostPort parse_listener(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    throw TorControlError("malformed SOCKS listener '" + std::string(text) + "'");
  }
  std::string host(text.substr(0, colon));
  // An IPv6 listener comes in brackets, which are not part of the address: "[::1]:9050" gives
  // "::1" and 9050.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, port_number(text.substr(colon + 1), "SOCKS listener port")};
}

using SocksSource = std::function<asio::awaitable<HostPort>()>;

// Every hint through a SOCKS port; where the port comes from is the
// source's business.
class TorHandler final : public ClientEndpoint {
 public:
  explicit TorHandler(SocksSource source) : source_(std::move(source)) {}
  std::string name() const override { return "tor"; }
  // The hint is parsed before the source is asked, so a malformed one fails without launching or
  // contacting Tor. CONNECT_LIMIT covers the SOCKS connection only, not the time the source takes.
  // The source is a coroutine whose captures live in source_, so the handler must stay alive until
  // it finishes.
  asio::awaitable<asio::ip::tcp::socket> connect(std::string hint) override {
    HostPort target = parse_hint(hint);
    HostPort proxy = co_await source_();
    co_return co_await socks5_connect(proxy.host, proxy.port, target.host, target.port,
                                      CONNECT_LIMIT);
  }

 private:
  SocksSource source_;
};

}  // namespace

// Used by both the listener set-up and the running node, so a Tor launched by either one finds the
// same state directory under the same private directory.
std::string data_directory(const std::string& private_dir) {
  return (fs::path(private_dir) / "tor-statedir").string();
}

TorLauncher::TorLauncher(LaunchOptions options)
    // A waiting user waits as long as the launch itself may take.
    : launch_([options] { return launch_tor(options); }, "the Tor launch",
              options.limit + std::chrono::seconds(10)) {}

// Does nothing when there is no launch result. The owning control connection is closed first,
// which already tells Tor to exit, and then the process is stopped.
void TorLauncher::stop() {
  LaunchedTor* launched = launch_.result();
  if (!launched) return;
  launched->control->close();
  launched->process->stop();
}

// The configuration is checked on construction, so a bad onion section fails here and not later in
// the background start, where failures are merely logged.
TorProvider::TorProvider(util::EventLoop& loop, NodeConfig config)
    : loop_(loop), config_(std::move(config)) {
  check_onion_config();
}

void TorProvider::check_onion_config() const {
  if (!config_.get_config_bool("tor", "onion", false)) return;
  if (!config_.get_config_bool("tor", "launch", false) &&
      !config_.get_config_or_none("tor", "control.port")) {
    throw std::invalid_argument(
        "[tor] onion = true, but we have neither launch=true nor control.port=");
  }
  // An empty value counts as missing. Only presence is checked here; start_onion parses the ports
  // and reads the key file.
  for (const char* key : {"local_port", "external_port", "private_key_file"}) {
    auto value = config_.get_config_or_none("tor", std::string("onion.") + key);
    if (!value || value->empty()) {
      throw std::invalid_argument(std::string("[tor] onion = true, but onion.") + key +
                                  "= is missing");
    }
  }
}

// The port is the same onion.local_port that start_onion gives Tor as the target, so the tub and
// the onion service meet there. Binding to loopback keeps the tub off other interfaces.
std::string TorProvider::get_listener() {
  std::string local_port = config_.get_config("tor", "onion.local_port");
  return "tcp:" + local_port + ":interface=127.0.0.1";
}

// Creates the launcher on first use and returns the same one afterwards, so the connection handler
// and the onion service share a single Tor.
std::shared_ptr<TorLauncher> TorProvider::launcher() {
  if (!launcher_) {
    // Tor puts its control socket only in a directory no one else can list.
    config_.make_private_dir();
    std::string private_dir = config_.get_private_path({});
    LaunchOptions options;
    options.executable = config_.get_config_or_none("tor", "tor.executable");
    options.data_directory = data_directory(private_dir);
    options.control_socket = (fs::path(private_dir) / "tor.control").string();
    // Chosen anew for each launcher and not saved in the configuration; users learn it from
    // LaunchedTor.
    options.socks_port = util::allocate_tcp_port();
    launcher_ = std::make_shared<TorLauncher>(std::move(options));
  }
  return launcher_;
}

// Picks the source of the SOCKS port once, in this order: launch, socks.port, control.port, then
// the default port. The separate handler_made_ flag is needed because null is a valid stored
// answer, meaning Tor is disabled.
std::shared_ptr<ClientEndpoint> TorProvider::get_client_endpoint() {
  if (handler_made_) return handler_;
  handler_made_ = true;
  if (!config_.get_config_bool("tor", "enabled", true)) return handler_ = nullptr;
  if (config_.get_config_bool("tor", "launch", false)) {
    std::shared_ptr<TorLauncher> tor = launcher();
    // Tor is not launched here but when a connection first asks for the proxy. The captured
    // pointer keeps the launcher alive as long as the handler.
    handler_ = std::make_shared<TorHandler>([tor]() -> asio::awaitable<HostPort> {
      LaunchedTor launched = co_await tor->get();
      co_return HostPort{std::string(DEFAULT_SOCKS_HOST), launched.socks_port};
    });
  } else if (auto socks = config_.get_config_or_none("tor", "socks.port")) {
    util::EndpointDescription endpoint = util::parse_endpoint_description(*socks);
    // socks5_connect reaches its proxy over TCP, so a Unix socket cannot be used.
    if (endpoint.is_unix) throw std::invalid_argument("[tor]socks.port must be a tcp: endpoint");
    HostPort proxy{endpoint.host, endpoint.port};
    handler_ =
        std::make_shared<TorHandler>([proxy]() -> asio::awaitable<HostPort> { co_return proxy; });
  } else if (auto control = config_.get_config_or_none("tor", "control.port")) {
    util::EndpointDescription endpoint = util::parse_endpoint_description(*control);
    // Asked once; Tor keeps its SOCKS port while it runs.
    auto known = std::make_shared<std::optional<HostPort>>();
    // The shared slot carries the answer from one connection to the next. It is filled only on
    // success, so after a failure the next connection asks Tor again.
    handler_ = std::make_shared<TorHandler>([endpoint, known]() -> asio::awaitable<HostPort> {
      if (!*known) {
        auto tor = co_await TorControl::connect(endpoint);
        std::vector<std::string> listeners = co_await tor->socks_listeners();
        tor->close();
        if (listeners.empty()) throw TorControlError("Tor has no SOCKS listener");
        *known = parse_listener(listeners.front());
      }
      co_return **known;
    });
  } else {
    handler_ = std::make_shared<TorHandler>([]() -> asio::awaitable<HostPort> {
      co_return HostPort{std::string(DEFAULT_SOCKS_HOST), DEFAULT_SOCKS_PORT};
    });
  }
  return handler_;
}

// With launch on, this is the launcher's own connection, shared with it, and closing it would make
// the launched Tor exit. Otherwise the caller gets a new connection.
asio::awaitable<std::shared_ptr<TorControl>> TorProvider::get_tor_instance() {
  if (config_.get_config_bool("tor", "launch", false)) {
    LaunchedTor launched = co_await launcher()->get();
    co_return launched.control;
  }
  auto control = config_.get_config_or_none("tor", "control.port");
  if (!control) throw std::invalid_argument("[tor] has neither launch=true nor control.port=");
  util::EndpointDescription endpoint = util::parse_endpoint_description(*control);
  co_return co_await TorControl::connect(endpoint);
}

asio::awaitable<void> TorProvider::start_onion() {
  // A copy of the shared flag, still readable after the provider is gone. It is tested after the
  // last wait and before members are written.
  std::shared_ptr<bool> alive = alive_;
  std::string key_file =
      config_.get_config_path(config_.get_config("tor", "onion.private_key_file"));
  std::ifstream in(key_file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the onion service key " + key_file);
  std::ostringstream key;
  key << in.rdbuf();
  std::string private_key = key.str();
  // A control command is a single line, so a line ending kept from the key file would cut it
  // short.
  while (!private_key.empty() && (private_key.back() == '\n' || private_key.back() == '\r')) {
    private_key.pop_back();
  }
  // Both ports are parsed before Tor is contacted, so a bad number causes no launch.
  auto external =
      port_number(config_.get_config("tor", "onion.external_port"), "onion.external_port");
  auto local = port_number(config_.get_config("tor", "onion.local_port"), "onion.local_port");
  std::shared_ptr<TorControl> control = co_await get_tor_instance();
  OnionService service = co_await control->add_onion(external, local, private_key);
  // stop_service has run in the meantime: record nothing and leave the members alone.
  if (!*alive) co_return;
  // The connection and the id are set together, with no wait between them; stop_onion needs both.
  onion_control_ = control;
  onion_service_id_ = service.service_id;
  util::msg("onion service " + service.hostname() + " is running");
}

asio::awaitable<void> TorProvider::stop_onion() {
  if (!onion_service_id_ || !onion_control_) co_return;
  // Both members are cleared before the wait, so a second call during it finds nothing to remove.
  std::string id = *std::exchange(onion_service_id_, std::nullopt);
  auto control = std::exchange(onion_control_, nullptr);
  co_await control->del_onion(id);
}

void TorProvider::start_service() {
  NetworkProvider::start_service();
  // Without an onion service nothing is started here; a configured launch then waits for the first
  // outgoing connection.
  if (!config_.get_config_bool("tor", "onion", false)) return;
  // The node does not wait for its onion service; a failure is only logged.
  asio::co_spawn(loop_.io(), start_onion(), [](std::exception_ptr failure) {
    if (failure) util::err(failure, "the onion service could not be started");
  });
}

// The order matters: the onion service is removed while Tor and its control connection still run,
// and the launcher stops last. A start_onion still waiting has recorded no id, so it is not waited
// for; the cleared flag makes it end without recording anything. A failed removal is logged and
// does not keep the rest from stopping.
Deferred<void> TorProvider::stop_service() {
  if (onion_service_id_) {
    try {
      co_await rpc::to_deferred(loop_.io(), stop_onion());
    } catch (...) {
      util::err(std::current_exception(), "the onion service could not be removed from Tor");
    }
  }
  *alive_ = false;
  co_await NetworkProvider::stop_service();
  if (launcher_) launcher_->stop();
}

// Allocates an onion address once, at configuration time, and returns the settings with which
// TorProvider later brings the same address up. The service made here is temporary; what lasts is
// its private key, the chosen ports and the way to reach Tor.
Deferred<std::optional<ListenerConfig>> TorListener::create_config(util::EventLoop& loop,
                                                                   const ListenerOptions& options) {
  // A stream without a buffer discards what is written, so the progress messages need no checks
  // for a missing output.
  std::ostream null_stream(nullptr);
  std::ostream& out = options.out ? *options.out : null_stream;
  std::string private_dir = (fs::absolute(options.basedir) / "private").string();
  fs::create_directories(private_dir);
  // Replaces the mode even when the directory already existed, before Tor puts its socket there
  // and the key is written.
  fs::permissions(private_dir, fs::perms::owner_all, fs::perm_options::replace);
  ListenerConfig::Items items;
  std::shared_ptr<TorControl> control;
  // Holds a launched Tor until the onion address is allocated.
  std::shared_ptr<TorLauncher> launched;
  if (options.tor_launch) {
    items.emplace_back("launch", "true");
    if (options.tor_executable) items.emplace_back("tor.executable", *options.tor_executable);
    out << "launching Tor (to allocate .onion address)..\n" << std::flush;
    LaunchOptions launch;
    launch.executable = options.tor_executable;
    launch.data_directory = data_directory(private_dir);
    launch.control_socket = (fs::path(private_dir) / "tor.control").string();
    // Serves this launch alone and is not saved; the node picks another port when it launches Tor.
    launch.socks_port = util::allocate_tcp_port();
    launched = std::make_shared<TorLauncher>(std::move(launch));
    LaunchedTor tor = co_await rpc::to_deferred(loop.io(), launched->get());
    control = tor.control;
    out << "Tor launched\n" << std::flush;
  } else {
    out << "connecting to Tor (to allocate .onion address)..\n" << std::flush;
    std::vector<std::string> candidates;
    if (options.tor_control_port) {
      candidates.push_back(*options.tor_control_port);
    } else {
      candidates = {"unix:/var/run/tor/control", "tcp:127.0.0.1:9051", "tcp:127.0.0.1:9151"};
    }
    std::string chosen;
    // The first candidate that connects and authenticates wins and becomes control.port. A failure
    // is reported to the user and the next one is tried; if none works, control stays null and the
    // check below throws.
    for (const std::string& candidate : candidates) {
      try {
        // A named argument: GCC 12 mishandles some temporaries passed to a coroutine.
        util::EndpointDescription endpoint = util::parse_endpoint_description(candidate);
        control = co_await rpc::to_deferred(loop.io(), TorControl::connect(endpoint));
        chosen = candidate;
        break;
      } catch (const std::exception& e) {
        out << "Unable to reach Tor at '" << candidate << "': " << e.what() << "\n";
      }
    }
    if (!control) throw std::invalid_argument("unable to reach any default Tor control port");
    out << "Tor connection established\n" << std::flush;
    items.emplace_back("control.port", chosen);
  }
  // The same number goes into the temporary service, the saved onion.local_port and the tub's
  // listening port, so it must be chosen once.
  std::uint16_t local_port = util::allocate_tcp_port();
  constexpr std::uint16_t EXTERNAL_PORT = 3457;
  out << "allocating .onion address (takes ~40s)..\n" << std::flush;
  // No key is passed, so Tor makes a new one and returns it with the address.
  OnionService service =
      co_await rpc::to_deferred(loop.io(), control->add_onion(EXTERNAL_PORT, local_port));
  out << ".onion address allocated\n" << std::flush;
  // Removing the service does not lose the address, which follows from the key: start_onion
  // registers it again with the saved key.
  co_await rpc::to_deferred(loop.io(), control->del_onion(service.service_id));
  // A launched Tor is stopped completely, while for a Tor that was already running only our
  // connection is closed.
  if (launched) {
    launched->stop();
  } else {
    control->close();
  }
  items.emplace_back("onion", "true");
  items.emplace_back("onion.local_port", std::to_string(local_port));
  items.emplace_back("onion.external_port", std::to_string(EXTERNAL_PORT));
  // The setting holds a path relative to the base directory, while the write below uses the
  // absolute form of the same file.
  std::string key_file = (fs::path("private") / "tor_onion.privkey").string();
  items.emplace_back("onion.private_key_file", key_file);
  util::write_private_atomically((fs::path(private_dir) / "tor_onion.privkey").string(),
                                 as_bytes_view(service.private_key));
  // The tub listens on loopback at the local port but announces the onion host name with port
  // 3457; Tor links the two.
  ListenerConfig config;
  config.tub_ports.push_back("tcp:" + std::to_string(local_port) + ":interface=127.0.0.1");
  config.tub_locations.push_back("tor:" + service.hostname() + ":" + std::to_string(EXTERNAL_PORT));
  config.node_config["tor"] = std::move(items);
  co_return config;
}

// Registers under "tor" both the factory for the running node's provider and the listener used to
// create a configuration.
void install_tor_support() {
  install_network_support("tor", {[](util::EventLoop& loop,
                                     const NodeConfig& config) -> std::shared_ptr<NetworkProvider> {
                                    return std::make_shared<TorProvider>(loop, config);
                                  },
                                  std::make_shared<TorListener>()});
}

}  // namespace merva::tor
