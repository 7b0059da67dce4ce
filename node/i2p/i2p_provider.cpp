// The I2P provider; see i2p_provider.hpp.
#include "node/i2p/i2p_provider.hpp"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "node/rpc/asio_deferred.hpp"
#include "node/util/bytes.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/iputil.hpp"
#include "node/util/line_reader.hpp"
#include "node/util/log.hpp"

namespace merva::i2p {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// Used when the node's section sets no sam.port and when node creation is given no bridge option.
constexpr std::string_view DEFAULT_SAM = "tcp:127.0.0.1:7656";
constexpr std::chrono::seconds SAM_LIMIT(60);
// A tunnel to a new peer may take a while.
constexpr std::chrono::seconds CONNECT_LIMIT(120);
// Expiry is not an error: accept() then answers none and accept_loop() asks again on a new bridge
// connection.
constexpr std::chrono::minutes ACCEPT_RENEWAL(10);

// The key becomes part of the one-line SESSION CREATE command in SamSession::ensure(), so trailing
// line ends go before the check: a file holding "abc\r\n" gives "abc".
std::string read_key(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the I2P destination key " + path);
  std::ostringstream text;
  text << in.rdbuf();
  std::string key = text.str();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  check_sam_argument(key, "the I2P destination key");
  return key;
}

class SamHandler final : public ClientEndpoint {
 public:
  explicit SamHandler(std::shared_ptr<SamSession> session) : session_(std::move(session)) {}
  std::string name() const override { return "i2p"; }
  asio::awaitable<tcp::socket> connect(std::string hint) override {
    // "i2p:HOST" or "i2p:HOST:PORT"; SAM streams have no ports of ours.
    std::string_view rest = hint;
    if (!rest.starts_with("i2p:")) throw std::invalid_argument("malformed i2p hint: " + hint);
    rest.remove_prefix(4);
    // For "i2p:example.i2p:80" the rest is "example.i2p:80" and the colon is at 11, which leaves
    // "example.i2p". Without a port, find() gives npos and substr() takes the whole rest.
    co_return co_await session_->connect(std::string(rest.substr(0, rest.find(':'))));
  }

 private:
  // Shared with the provider and its accept loop, so outgoing streams come from the same
  // destination that accepts incoming ones.
  std::shared_ptr<SamSession> session_;
};

// The id names the session in every later STREAM command; random bits keep the sessions of several
// nodes at one bridge apart.
std::string random_session_id() {
  Bytes bits(8);
  RAND_bytes(bits.data(), static_cast<int>(bits.size()));
  return "merva-" + to_hex(bits);
}

}  // namespace

// No I/O happens here. The id stays the same for the object's life, also when ensure() creates the
// session again after a failure or close().
SamSession::SamSession(BridgeSource bridge, std::optional<std::string> private_key)
    : bridge_source_(std::move(bridge)),
      private_key_(std::move(private_key)),
      id_(random_session_id()) {}

// The first caller creates the session and the others poll until it is done. started_ without
// ready_ means creation is under way; both set means the session is usable, and a call then
// returns without waiting.
asio::awaitable<void> SamSession::ensure() {
  if (!started_) {
    // Set before the first co_await: another coroutine may run on the loop during that wait, and
    // it must find creation under way instead of opening a second session with the same id.
    started_ = true;
    try {
      bridge_ = co_await bridge_source_();
      auto control = co_await SamConnection::open(bridge_, SAM_LIMIT);
      std::string destination = private_key_ ? *private_key_ : "TRANSIENT";
      co_await control->request("SESSION CREATE STYLE=STREAM ID=" + id_ +
                                    " DESTINATION=" + destination + " SIGNATURE_TYPE=7",
                                "SESSION");
      // Kept only after the bridge has accepted the session. If a step above throws, the local
      // pointer closes the connection.
      control_ = std::move(control);
      ready_ = true;
    } catch (...) {
      failure_ = std::current_exception();
      started_ = false;  // a later use tries again
    }
    // The exchange empties failure_ before throwing; a leftover exception would make a later
    // successful attempt throw the old error.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Twice 60 seconds, so a waiter gives up after about 120 seconds even if the creating caller is
  // still busy.
  auto deadline = std::chrono::steady_clock::now() + SAM_LIMIT * 2;
  // Ends when the creator sets ready_, or when a failure or close() clears started_. The check
  // below tells the two apart; the original exception reaches only the creating caller.
  while (started_ && !ready_) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw SamError("waiting for the I2P session took too long");
    }
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (!ready_) throw SamError("the I2P session could not be created");
}

// The name lookup and the stream each open their own bridge connection, because a connection that
// carries a stream stops taking commands. The control connection serves only to keep the session
// alive.
asio::awaitable<tcp::socket> SamSession::connect(std::string host) {
  check_sam_argument(host, "the I2P host");
  co_await ensure();
  std::string destination = host;
  // Only names are looked up; any other host is passed on as a full destination.
  if (host.ends_with(".i2p")) {
    auto lookup = co_await SamConnection::open(bridge_, SAM_LIMIT);
    SamReply named = co_await lookup->request("NAMING LOOKUP NAME=" + host, "NAMING");
    destination = named.values["VALUE"];
    // The router's answer goes into the next command line, so it must pass the same check as the
    // caller's host.
    check_sam_argument(destination, "the destination of " + host);
  }
  auto stream = co_await SamConnection::open(bridge_, CONNECT_LIMIT);
  co_await stream->request(
      "STREAM CONNECT ID=" + id_ + " DESTINATION=" + destination + " SILENT=false", "STREAM");
  // Receives bytes the line reader took in beyond the reply. Only the socket is returned, so such
  // bytes would be lost to the caller; their presence is an error instead.
  std::string early;
  tcp::socket socket = stream->release(&early);
  // The server speaks only when spoken to.
  if (!early.empty()) throw SamError("the I2P peer sent data before the request");
  co_return socket;
}

// Each call opens a connection that yields at most one peer. SAM answers STREAM ACCEPT first, then
// sends a line naming the peer once one connects, and after that the socket carries the peer's
// data.
asio::awaitable<std::optional<std::pair<tcp::socket, std::string>>> SamSession::accept(
    std::chrono::milliseconds limit) {
  co_await ensure();
  auto stream = co_await SamConnection::open(bridge_, SAM_LIMIT);
  co_await stream->request("STREAM ACCEPT ID=" + id_ + " SILENT=false", "STREAM");
  std::string peer;
  try {
    peer = co_await stream->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  } catch (const util::LineProtocolError& e) {
    // The time limit is recognised by the exception's wording. If that text changes in the line
    // reader, every quiet renewal becomes a logged error followed by a pause.
    if (std::string_view(e.what()).find("no answer within") != std::string_view::npos) {
      co_return std::nullopt;
    }
    throw;
  }
  // Here the peer speaks first, so bytes read along with its header line are normal and must
  // travel with the socket.
  std::string early;
  tcp::socket socket = stream->release(&early);
  co_return std::make_pair(std::move(socket), std::move(early));
}

// Dropping the control connection ends the session at the router. With both flags cleared, a later
// ensure() can create it again from the same key and id.
void SamSession::close() {
  control_.reset();
  ready_ = false;
  started_ = false;
}

I2PProvider::I2PProvider(util::EventLoop& loop, NodeConfig config)
    : loop_(loop), config_(std::move(config)) {
  check_dest_config();
}

void I2PProvider::check_dest_config() const {
  if (!config_.get_config_bool("i2p", "dest", false)) return;
  bool sam = config_.get_config_or_none("i2p", "sam.port").has_value();
  bool launch = config_.get_config_bool("i2p", "launch", false);
  bool configdir = config_.get_config_or_none("i2p", "i2p.configdir").has_value();
  // A configdir alone is enough: bridge_source() then uses the default SAM port.
  if (!sam && !launch && !configdir) {
    throw std::invalid_argument(
        "[i2p] dest = true, but we have neither sam.port= nor launch=true nor configdir=");
  }
  if (sam && launch) {
    throw std::invalid_argument("merva.cfg [i2p] must not set both sam.port and launch");
  }
  if (launch) throw std::logic_error("[i2p] launch is under development.");
  // An empty value counts as missing. The check runs in the constructor, so a bad section fails
  // before any connection is tried.
  for (const char* key : {"port", "private_key_file"}) {
    auto value = config_.get_config_or_none("i2p", std::string("dest.") + key);
    if (!value || value->empty()) {
      throw std::invalid_argument(std::string("[i2p] dest = true, but dest.") + key +
                                  "= is missing");
    }
  }
}

std::string I2PProvider::get_listener() {
  std::string key_file = config_.get_config("i2p", "dest.private_key_file");
  std::string port = config_.get_config("i2p", "dest.port");
  std::string sam;
  for (char c : config_.get_config("i2p", "sam.port")) {
    if (c == ':') sam += '\\';
    sam += c;
  }
  return "i2p:" + key_file + ":" + port + ":api=SAM:apiEndpoint=" + sam;
}

std::shared_ptr<util::SharedLaunch<LaunchedI2P>> I2PProvider::launcher() {
  if (!launcher_) {
    I2PLaunchOptions options;
    options.executable = config_.get_config_or_none("i2p", "i2p.executable");
    if (auto dir = config_.get_config_or_none("i2p", "i2p.configdir")) {
      options.configdir = config_.get_config_path(*dir);
    } else {
      // Never the user's own router's directory: that one may be running.
      config_.make_private_dir();
      options.configdir = config_.get_private_path("i2p-statedir");
    }
    options.sam_port = util::allocate_tcp_port();
    // The lambda copies the options, so the directory and port chosen above stay fixed after this
    // method returns. With the default limit a user waits up to 120 + 10 = 130 seconds.
    launcher_ = std::make_shared<util::SharedLaunch<LaunchedI2P>>(
        [options] { return launch_i2p(options); }, "the I2P router launch",
        // A waiting user waits as long as the launch itself may take.
        options.limit + std::chrono::seconds(10));
  }
  return launcher_;
}

const SamSession::BridgeSource& I2PProvider::bridge_source() {
  if (!bridge_source_) {
    if (config_.get_config_bool("i2p", "launch", false)) {
      // A coroutine lambda's captures live in the closure, not in the coroutine frame, so the
      // closure must outlive each call; bridge_source_ and the session's own copy see to that.
      bridge_source_ = [router = launcher()]() -> asio::awaitable<util::EndpointDescription> {
        LaunchedI2P launched = co_await router->get();
        co_return launched.sam;
      };
    } else {
      // With sam.port, else the router's default SAM port (also for a router
      // named by i2p.configdir, whose SAM bridge listens there by default).
      bridge_source_ =
          [endpoint = util::parse_endpoint_description(config_.get_config(
               "i2p", "sam.port", DEFAULT_SAM))]() -> asio::awaitable<util::EndpointDescription> {
        // The endpoint was parsed when the source was made, so a malformed sam.port throws from
        // bridge_source() itself, not at the first connection.
        co_return endpoint;
      };
    }
  }
  return bridge_source_;
}

asio::awaitable<util::EndpointDescription> I2PProvider::sam_bridge() {
  co_return co_await bridge_source()();
}

// The key file is read once, on the first call, and is used whenever it is configured, whatever
// "dest" says. If reading throws, session_ stays null and the next call reads again.
std::shared_ptr<SamSession> I2PProvider::session() {
  if (!session_) {
    std::optional<std::string> key;
    if (auto file = config_.get_config_or_none("i2p", "dest.private_key_file")) {
      key = read_key(config_.get_config_path(*file));
    }
    session_ = std::make_shared<SamSession>(bridge_source(), std::move(key));
  }
  return session_;
}

std::shared_ptr<ClientEndpoint> I2PProvider::get_client_endpoint() {
  // The flag is needed because a null handler is also a valid remembered answer: I2P is disabled.
  if (handler_made_) return handler_;
  if (!config_.get_config_bool("i2p", "enabled", true)) {
    handler_made_ = true;
    return handler_ = nullptr;
  }
  bool sam = config_.get_config_or_none("i2p", "sam.port").has_value();
  // Repeated here because check_dest_config() returns early when "dest" is off.
  if (sam && config_.get_config_bool("i2p", "launch", false)) {
    throw std::invalid_argument("merva.cfg [i2p] must not set both sam.port and launch");
  }
  handler_made_ = true;
  return handler_ = std::make_shared<SamHandler>(session());
}

void I2PProvider::listen(rpc::Tub& tub) {
  // The key must be there now: a node that cannot listen does not start.
  session();
  // Only remembered here; start_service() begins accepting, so listen() must come before it. The
  // pointer does not own the tub, which must outlive the accept loop.
  tub_ = &tub;
}

// Both arguments are held by value, so a running loop keeps its own flag and session even after
// the provider replaces alive_.
asio::awaitable<void> I2PProvider::accept_loop(std::shared_ptr<bool> alive,
                                               std::shared_ptr<SamSession> session) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (*alive) {
    bool failed = false;
    try {
      auto incoming = co_await session->accept(ACCEPT_RENEWAL);
      // The provider may have stopped during the wait, so the flag is read again before the tub is
      // touched.
      if (!*alive) co_return;
      if (incoming) tub_->handle_incoming(std::move(incoming->first), to_bytes(incoming->second));
    } catch (...) {
      if (!*alive) co_return;
      util::err(std::current_exception(), "accepting I2P streams");
      // co_await is not allowed inside a catch block, so the flag carries the failure out to the
      // pause below. A mere time limit leaves it false and the loop continues at once.
      failed = true;
    }
    if (failed) {
      // The bridge may come back; try again a little later.
      pause.expires_after(std::chrono::seconds(5));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

void I2PProvider::start_service() {
  NetworkProvider::start_service();
  if (!tub_) return;
  asio::co_spawn(loop_.io(), accept_loop(alive_, session()), [](std::exception_ptr failure) {
    if (failure) util::err(failure, "the I2P listener stopped");
  });
}

Deferred<void> I2PProvider::stop_service() {
  *alive_ = false;
  // The old loop holds the old flag, now false. A fresh one lets a later start_service() run a new
  // loop without reviving the old.
  alive_ = std::make_shared<bool>(true);
  if (session_) session_->close();
  if (launcher_ && launcher_->result()) launcher_->result()->process->stop();
  return NetworkProvider::stop_service();
}

Deferred<std::optional<ListenerConfig>> I2PListener::create_config(util::EventLoop& loop,
                                                                   const ListenerOptions& options) {
  if (options.i2p_launch) throw std::logic_error("--i2p-launch is under development.");
  // A stream without a buffer discards its output, so the messages below need no null checks.
  std::ostream null_stream(nullptr);
  std::ostream& out = options.out ? *options.out : null_stream;
  std::string private_dir = (fs::absolute(options.basedir) / "private").string();
  out << "connecting to I2P (to allocate .i2p address)..\n" << std::flush;
  std::string sam = options.i2p_sam_port.value_or(std::string(DEFAULT_SAM));
  bool reached = false;
  // Coroutine arguments are named values here: GCC 12 mishandles some
  // temporaries passed to a coroutine.
  util::EndpointDescription bridge;
  try {
    bridge = util::parse_endpoint_description(sam);
    // A trial connection, closed at once, that proves the bridge answers before a destination is
    // generated or any file written. The endpoint goes in as a parameter, so the coroutine holds
    // its own copy.
    co_await rpc::to_deferred(loop.io(), [](util::EndpointDescription e) -> asio::awaitable<void> {
      co_await SamConnection::open(e, SAM_LIMIT);
    }(bridge));
    reached = true;
  } catch (const std::exception& e) {
    out << "Unable to reach I2P SAM API at '" << sam << "': " << e.what() << "\n";
  }
  if (!reached) throw std::invalid_argument("unable to reach any default I2P SAM port");
  out << "I2P connection established\n" << std::flush;
  out << "allocating .i2p address...\n" << std::flush;
  Destination destination =
      co_await rpc::to_deferred(loop.io(), generate_destination(bridge, SAM_LIMIT));
  // The directory is restricted to its owner before the private key is written into it.
  fs::create_directories(private_dir);
  fs::permissions(private_dir, fs::perms::owner_all, fs::perm_options::replace);
  util::write_private_atomically((fs::path(private_dir) / "i2p_dest.privkey").string(),
                                 as_bytes_view(destination.private_key));
  out << ".i2p address allocated\n" << std::flush;
  ListenerConfig config;
  config.tub_ports.push_back("listen:i2p");
  config.tub_locations.push_back("i2p:" + destination_host(destination.public_key) + ":3457");
  // The key path is relative to the node's directory; session() later resolves it through
  // get_config_path(). The port matches the one in the advertised location.
  config.node_config["i2p"] = {
      {"sam.port", sam},
      {"dest", "true"},
      {"dest.port", "3457"},
      {"dest.private_key_file", (fs::path("private") / "i2p_dest.privkey").string()}};
  co_return config;
}

void install_i2p_support() {
  install_network_support("i2p", {[](util::EventLoop& loop,
                                     const NodeConfig& config) -> std::shared_ptr<NetworkProvider> {
                                    // The constructor validates the section, so bad destination
                                    // settings surface as an exception from this factory.
                                    return std::make_shared<I2PProvider>(loop, config);
                                  },
                                  std::make_shared<I2PListener>()});
}

}  // namespace merva::i2p
