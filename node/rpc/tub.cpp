// The Tub: listeners, negotiation, TLS, the registry (see tub.hpp).
#include "node/rpc/tub.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "node/rpc/asio_deferred.hpp"
#include "node/rpc/reconnector.hpp"
#include "node/rpc/wire_format.hpp"
#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/transport_threads.hpp"

namespace merva::rpc {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The function-local static is built on first use and keeps one address for the rest of the
// program, which matters because TubRoot hands a pointer to it to its base class.
const RemoteInterface& root_interface() {
  static const RemoteInterface interface(
      "RITubRoot", "merva.tub.root",
      {Operation{"lookup", {Argument{"swissnum", Schema::text(200)}}, Schema::any_reference()}});
  return interface;
}

// The object behind a connection's root: adopt() gives the Tub's single instance to each
// Connection, and get_reference() on the calling side invokes its "lookup" to turn a swissnum into
// a reference.
class TubRoot final : public Referenceable {
 public:
  explicit TubRoot(Tub& tub) : Referenceable(&root_interface()) {
    serve("lookup", [&tub](Payload& args) -> Deferred<Payload> {
      auto object = tub.lookup(args.value.items()[0].as_text());
      // The swissnum is a secret: the message never repeats it.
      if (!object) return fail<Payload>(RemoteError("KeyError", "no object with that swissnum"));
      Payload result;
      // The payload carries the object itself while `value` holds what add() returned to stand for
      // it. get_reference() does the reverse with result.remote(result.value).
      result.value = result.add(std::move(object));
      return succeed(std::move(result));
    });
  }
};

class TcpHandler final : public HintHandler {
 public:
  std::string name() const override { return "tcp"; }
  // `hint` is taken by value so that the coroutine frame owns it across the suspensions below.
  asio::awaitable<tcp::socket> connect(std::string hint) override {
    auto parsed = parse_tcp_hint(hint);
    if (!parsed) throw std::invalid_argument("malformed tcp hint");
    // This check comes before the resolver is used, so a refused name causes no DNS query.
    if (is_anonymous_host(parsed->host)) {
      throw std::invalid_argument("tcp hint for " + parsed->host +
                                  ": an onion or I2P name is never resolved by DNS");
    }
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto endpoints = co_await resolver.async_resolve(parsed->host, std::to_string(parsed->port),
                                                     asio::use_awaitable);
    tcp::socket socket(executor);
    // The endpoints are tried in turn until one connects. If none does, the co_await throws and
    // connection_to() records the error against this hint.
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    // Turns off Nagle's algorithm, so a small frame is sent at once instead of waiting for earlier
    // data to be acknowledged.
    socket.set_option(tcp::no_delay(true));
    co_return socket;
  }
};

// Derives the peer's tub id from the DER form of its certificate. i2d_X509 runs twice, first with
// null to learn the length and then to fill the buffer. A negative length leaves `der` empty,
// which is reported only after the certificate reference has been released.
std::string peer_tub_id(TlsStream& stream) {
  X509* cert = SSL_get1_peer_certificate(stream.native_handle());
  if (!cert) throw std::runtime_error("peer presented no certificate");
  int n = i2d_X509(cert, nullptr);
  Bytes der(n > 0 ? static_cast<std::size_t>(n) : 0);
  // i2d_X509 advances the pointer it is given, so it gets this copy rather than the buffer's own
  // start.
  unsigned char* p = der.data();
  if (n > 0) i2d_X509(cert, &p);
  X509_free(cert);
  if (der.empty()) throw std::runtime_error("peer certificate cannot be encoded");
  return tub_id_of_certificate(der);
}

struct Handshaken {
  std::unique_ptr<TlsStream> stream;
  util::TransportSlot slot;  // the thread that serves it
};

// The TLS handshake of a negotiated socket, on the transport thread that
// serves the connection from then on (see connection.hpp), within `seconds`
// of the loop's clock. Negotiation leaves nothing unread in the socket: each
// side waits for the other's answer before it says more.
asio::awaitable<Handshaken> handshake(util::EventLoop& loop, tcp::socket socket,
                                      std::shared_ptr<ssl::context> tls,
                                      ssl::stream_base::handshake_type side, double seconds) {
  // The deadline's callback and the handshake step each hold a share of this state, so the stream
  // stays alive until the last of them has finished with it.
  struct Shaking {
    std::shared_ptr<ssl::context> tls;  // its verification runs during the handshake
    util::TransportSlot slot;
    std::unique_ptr<TlsStream> stream;
    bool busy = true;  // transport thread only
  };
  auto shaking = std::make_shared<Shaking>();
  shaking->stream =
      std::make_unique<TlsStream>(util::to_transport(std::move(socket), shaking->slot), *tls);
  // Moved only after the stream has been built, because building it still dereferences `tls`.
  shaking->tls = std::move(tls);
  const auto transport = shaking->stream->get_executor();
  // Closing the socket makes the pending async_handshake end with an error, which the step below
  // throws. Once the handshake has ended, `busy` is false and the callback does nothing. That also
  // protects it from `stream` being null after the move into the result.
  util::TransportDeadline deadline(loop, seconds, transport, [shaking] {
    if (!shaking->busy) return;
    boost::system::error_code ignored;
    shaking->stream->next_layer().close(ignored);
  });
  // The lambda captures nothing and takes its state as parameters, since a coroutine copies
  // parameters into its frame but leaves captures in the lambda object, which may be gone when it
  // resumes.
  auto step = [](std::shared_ptr<Shaking> s,
                 ssl::stream_base::handshake_type type) -> asio::awaitable<void> {
    boost::system::error_code ec;
    // The error goes into `ec` instead of being thrown here, so that `busy` is cleared on failure
    // as well as on success.
    co_await s->stream->async_handshake(type, asio::redirect_error(asio::use_awaitable, ec));
    s->busy = false;
    if (ec) throw boost::system::system_error(ec);
  };
  co_await util::async_on_transport(loop, transport, step(shaking, side), asio::use_awaitable);
  co_return Handshaken{std::move(shaking->stream), std::move(shaking->slot)};
}

// Closes `socket` when the deadline passes first.
class Deadline {
 public:
  // Holds a reference to `socket`, so a Deadline must be declared after its socket and thereby
  // destroyed before it. Once the socket has been moved into a stream, the object left behind is
  // closed and a late close() does not reach the stream.
  Deadline(util::EventLoop& loop, double seconds, tcp::socket& socket)
      : call_(loop.call_later(seconds, [&socket] {
          boost::system::error_code ignored;
          socket.close(ignored);
        })) {}
  ~Deadline() {
    // The call may already have run and closed the socket, so only one still pending is cancelled.
    if (call_.active()) call_.cancel();
  }

 private:
  util::DelayedCall call_;
};

// Finds a header by name, ignoring case, and returns the first match or empty text when there is
// none. The search begins after the first CRLF, so the request line is never taken for a header.
std::string header_value(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    // With no further CRLF the count wraps to a huge number, and substr cuts it at the end of
    // `head`.
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    // The size test comes first so that the colon's index is within the line. For "X-Merva-Tub-Id:
    // abc" the name has 14 characters, line[14] is the colon, and the value starts at 15, before
    // its leading space is removed.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
  }
  return "";
}

// 160 random bits, base32.
std::string random_swissnum() {
  // 20 bytes are 160 bits, which at 5 bits a character make 32 characters with none left over.
  Bytes bits(20);
  // Any result but 1 means the buffer was not filled with random bytes. Going on would give the
  // object a guessable swissnum.
  if (RAND_bytes(bits.data(), static_cast<int>(bits.size())) != 1) {
    throw std::runtime_error("no random bytes for a swissnum");
  }
  return to_text(util::b2a(bits));
}

// Builds the positional argument list of "lookup". TubRoot reads the swissnum back from item 0, so
// the two must change together.
Payload lookup_arguments(const std::string& swissnum) {
  Value::List items;
  items.emplace_back(swissnum);
  return Payload(Value::list(std::move(items)));
}

// Registration and lookup must both derive the key here, or a registered object could not be
// found.
std::string swissnum_key(std::string_view swissnum) {
  return to_text(util::sha256(to_bytes(swissnum)));
}

}  // namespace

std::shared_ptr<HintHandler> make_tcp_hint_handler() { return std::make_shared<TcpHandler>(); }

// One TLS context serves both directions, and each handshake chooses the client or server side for
// its stream. The Tub thus shows the same certificate, and so the same id, whether it calls or is
// called.
Tub::Tub(util::EventLoop& loop, NodeCertificate certificate, TubOptions options)
    : loop_(loop),
      certificate_(std::move(certificate)),
      options_(options),
      tls_(std::make_shared<ssl::context>(ssl::context::tls)),
      alive_(std::make_shared<bool>(true)) {
  SSL_CTX* ctx = tls_->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  tls_->use_certificate(asio::buffer(certificate_.certificate_pem()), ssl::context::pem);
  tls_->use_private_key(asio::buffer(certificate_.private_key_pem()), ssl::context::pem);
  // On the listening side, verify_peer makes OpenSSL ask the caller for a certificate and the
  // second flag fails the handshake if none comes. Without them peer_tub_id() would have nothing
  // to derive the caller's id from.
  tls_->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  // Chains and dates mean nothing here: the peer is checked by the id its
  // certificate derives to, after the handshake.
  tls_->set_verify_callback([](bool, ssl::verify_context&) { return true; });
  handlers_["tcp"] = make_tcp_hint_handler();
  root_ = std::make_shared<TubRoot>(*this);
}

std::unique_ptr<Tub> Tub::create(util::EventLoop& loop, std::optional<std::string> certificate_file,
                                 TubOptions options) {
  NodeCertificate cert = certificate_file ? NodeCertificate::load_or_create(*certificate_file)
                                          : NodeCertificate::generate();
  return std::make_unique<Tub>(loop, std::move(cert), options);
}

Tub::~Tub() {
  // Connections and listeners are closed while the Tub is still whole. Clearing the flag
  // afterwards tells coroutines that resume later to leave without touching its members, and they
  // can read it because each holds its own share.
  stop();
  *alive_ = false;
}

void Tub::stop() {
  for (auto& listener : listeners_) {
    boost::system::error_code ignored;
    // Closing ends the pending async_accept with operation_aborted, on which accept_loop()
    // returns.
    listener->close(ignored);
  }
  // Each accept loop holds its acceptor until its last wait ends.
  listeners_.clear();
  if (switch_) switch_->stop();
  // Both collections are moved into locals before anything is closed, so the loops below do not
  // depend on members that could change while connections go down.
  auto connections = std::move(connections_);
  connections_.clear();
  auto incoming = std::move(incoming_);
  incoming_.clear();
  for (auto& [id, connection] : connections) {
    // The handler is removed before close(), so this shutdown does not come back into the Tub
    // through it.
    connection->set_lost_handler(nullptr);
    connection->close("tub stopped");
  }
  // An incoming connection that a newer one to the same peer has displaced is no longer in
  // connections_, so it can be reached only through this list.
  for (auto& weak : incoming) {
    if (auto connection = weak.lock()) {
      connection->set_lost_handler(nullptr);
      connection->close("tub stopped");
    }
  }
}

std::uint16_t Tub::listen_on(std::string_view endpoint) {
  // "tcp:N" or "tcp:N:interface=A"
  std::string_view rest = endpoint;
  if (rest.substr(0, 4) != "tcp:") {
    throw std::invalid_argument("unsupported listening endpoint: " + std::string(endpoint));
  }
  rest.remove_prefix(4);
  std::string address = "0.0.0.0";
  // Only the first colon separates port from option, so an IPv6 address keeps its own:
  // "tcp:80:interface=::1" gives port "80" and address "::1". Without a colon, substr takes
  // everything as the port.
  std::size_t colon = rest.find(':');
  std::string_view port_text = rest.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view option = rest.substr(colon + 1);
    // "interface=" has 10 characters, so an option of exactly that length names no address and is
    // refused.
    if (option.substr(0, 10) != "interface=" || option.size() == 10) {
      throw std::invalid_argument("unsupported listening endpoint: " + std::string(endpoint));
    }
    address = std::string(option.substr(10));
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Requiring `end` at the end of the text refuses input such as "80x", and empty text fails
  // through `ec`. The range test must precede the cast to 16 bits, which would turn 65536 into 0.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    throw std::invalid_argument("bad port in listening endpoint: " + std::string(endpoint));
  }
  // make_address accepts numeric addresses only and throws on a host name.
  tcp::endpoint where(asio::ip::make_address(address), static_cast<std::uint16_t>(port));
  tcp::acceptor acceptor(loop_.io());
  acceptor.open(where.protocol());
  // Must be set before bind(). It lets a restarted node take its port again while old connections
  // on it are still in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(where);
  acceptor.listen();
  return listen_on_acceptor(std::move(acceptor));
}

std::uint16_t Tub::listen_on_acceptor(tcp::acceptor acceptor) {
  auto owned = std::make_shared<tcp::acceptor>(std::move(acceptor));
  // Asks the socket itself, since a request for port 0 leaves the choice to the system. It is read
  // before `owned` is moved into the accept loop.
  std::uint16_t port = owned->local_endpoint().port();
  listeners_.push_back(owned);
  asio::co_spawn(loop_.io(), accept_loop(alive_, std::move(owned)), [](std::exception_ptr) {
    // The loop ends when the listener is closed.
  });
  return port;
}

asio::awaitable<void> Tub::accept_loop(std::shared_ptr<bool> alive,
                                       std::shared_ptr<tcp::acceptor> acceptor) {
  while (*alive && acceptor->is_open()) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // The Tub may have been destroyed during the wait, so the flag is tested before switch_ or any
    // other member is used.
    if (!*alive) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      continue;  // a failed accept (out of descriptors, reset) does not end listening
    }
    // Passing `ec` keeps a failure here from throwing, which would end the accept loop because of
    // one connection.
    socket.set_option(tcp::no_delay(true), ec);
    if (switch_) {
      switch_->accepted(std::move(socket));
    } else {
      handle_incoming(std::move(socket));
    }
  }
}

void Tub::handle_incoming(tcp::socket socket, Bytes prefix) {
  asio::co_spawn(loop_.io(), negotiate_incoming(alive_, std::move(socket), std::move(prefix)),
                 [](std::exception_ptr) {
                   // A peer that fails negotiation is simply dropped.
                 });
}

asio::awaitable<void> Tub::negotiate_incoming(std::shared_ptr<bool> alive, tcp::socket socket,
                                              Bytes prefix) {
  if (!*alive) co_return;
  // A share of its own keeps the TLS context alive if the Tub goes away while this coroutine is
  // suspended.
  auto tls = tls_;
  std::string head(prefix.begin(), prefix.end());
  {
    Deadline deadline(loop_, options_.negotiation_timeout, socket);
    // The bytes already read may hold the whole request, and then no read is needed. Otherwise the
    // read appends to them, and it fails if the head reaches MAX_NEGOTIATION_SIZE without a blank
    // line.
    std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      end = co_await asio::async_read_until(socket,
                                            asio::dynamic_buffer(head, wire::MAX_NEGOTIATION_SIZE),
                                            "\r\n\r\n", asio::use_awaitable);
    } else {
      // find() gives the offset where the blank line starts, while async_read_until counts through
      // its end. Adding 4 makes both agree, so a delimiter found at 100 gives 104.
      end += 4;
    }
    // The caller waits for our answer before it says more.
    if (end != head.size()) throw std::runtime_error("negotiation: data after the request");
    if (head.substr(0, wire::NEGOTIATION_PREFIX.size()) != wire::NEGOTIATION_PREFIX) {
      throw std::runtime_error("negotiation: not an RPC request");
    }
    std::string target = head.substr(wire::NEGOTIATION_PREFIX.size(), TUB_ID_LENGTH);
    // The flag is tested first because tub_id() reads the Tub, which may have gone during the
    // read. The 11 characters compared are a space, "HTTP/1.1" and CRLF, so nothing may follow the
    // id in the path.
    bool ours =
        *alive &&
        head.compare(wire::NEGOTIATION_PREFIX.size() + TUB_ID_LENGTH, 11, " HTTP/1.1\r\n") == 0 &&
        target == tub_id();
    std::string claimed = header_value(head, wire::CLIENT_TUB_HEADER);
    // A wrong target and a missing or malformed caller id get the same answer, so the reply does
    // not tell which it was.
    if (!ours || !is_valid_tub_id(claimed)) {
      std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
      co_return;
    }
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + std::string(wire::UPGRADE_TOKEN) +
        "\r\nConnection: Upgrade\r\n\r\n";
    // The whole answer must be sent in plaintext before TLS starts, since the caller reads up to
    // its blank line and begins its handshake only then.
    co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
    auto [stream, slot] = co_await handshake(
        loop_, std::move(socket), tls, ssl::stream_base::server, options_.negotiation_timeout);
    // The header was only a claim made in plaintext. The handshake proved that the peer holds the
    // certificate's key, and this comparison ties that key to the claimed id before adopt() files
    // the connection under it.
    if (peer_tub_id(*stream) != claimed) {
      throw std::runtime_error("negotiation: the caller's certificate is not that of its tub id");
    }
    if (!*alive) co_return;
    auto connection = adopt(std::move(stream), std::move(slot), claimed);
    incoming_.push_back(connection);
  }
}

// Shared last step of both directions: it wraps the stream in a Connection and makes that the one
// connection_to() reuses for this peer. Callers must have checked the peer's certificate against
// `peer` first.
std::shared_ptr<Connection> Tub::adopt(std::unique_ptr<TlsStream> stream, util::TransportSlot slot,
                                       std::string peer) {
  auto connection =
      std::make_shared<Connection>(loop_, std::move(stream), std::move(slot), peer, root_);
  std::weak_ptr<Connection> weak = connection;
  // A connection can outlive its Tub (the peer still holds it).
  connection->set_lost_handler([this, peer, alive = alive_](Connection& lost) {
    if (!*alive) return;
    auto it = connections_.find(peer);
    // A newer connection may by now stand under the same peer id. Comparing pointers keeps the
    // loss of the old one from removing its successor.
    if (it != connections_.end() && it->second.get() == &lost) connections_.erase(it);
    std::erase_if(incoming_, [](auto& w) { return w.expired(); });
  });
  connection->set_failure_logging(options_.log_local_failures, options_.log_remote_failures);
  // Started only once the lost handler is in place, so a connection that fails at once is still
  // removed from the tables.
  connection->start(options_.keepalive_timeout, options_.disconnect_timeout);
  // The newest connection to a tub carries its new calls.
  connections_[peer] = connection;
  return connection;
}

asio::awaitable<std::shared_ptr<Connection>> Tub::connect_hint(std::shared_ptr<bool> alive,
                                                               std::string target,
                                                               std::string hint) {
  // The body may first run on a later turn of the loop, so even this first use of the Tub is
  // guarded.
  if (!*alive) throw DeadReferenceError("the tub was stopped");
  auto tls = tls_;
  auto handler = hint_handler(hint_type(hint));
  if (!handler) throw std::runtime_error("no handler for hint type " + hint_type(hint));
  // The local shared_ptr keeps the handler alive during the wait, even if set_hint_handler()
  // replaces or removes it meanwhile.
  tcp::socket socket = co_await handler->connect(hint);
  Deadline deadline(loop_, options_.negotiation_timeout, socket);
  std::string request =
      std::string(wire::NEGOTIATION_PREFIX) + target + " HTTP/1.1\r\nHost: " + target +
      "\r\nUpgrade: " + std::string(wire::UPGRADE_TOKEN) + "\r\nConnection: Upgrade\r\n" +
      std::string(wire::CLIENT_TUB_HEADER) + ": " + tub_id() + "\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string head;
  std::size_t end = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(head, wire::MAX_NEGOTIATION_SIZE), "\r\n\r\n",
      asio::use_awaitable);
  // The 13 characters include the space after 101, so a longer number beginning with 101 does not
  // match. On refusal only the status line goes into the error.
  if (head.compare(0, 13, "HTTP/1.1 101 ") != 0) {
    throw std::runtime_error("negotiation refused: " + head.substr(0, head.find('\r')));
  }
  // Bytes past the blank line would sit in `head`, where the TLS stream, which reads from the
  // socket, would miss them.
  if (end != head.size()) throw std::runtime_error("negotiation: data after the answer");
  // `deadline` watches the socket until it moves into the stream.
  auto [stream, slot] = co_await handshake(loop_, std::move(socket), tls, ssl::stream_base::client,
                                           options_.negotiation_timeout);
  if (peer_tub_id(*stream) != target) {
    throw std::runtime_error("the server's certificate does not match the FURL's tub id");
  }
  if (!*alive) throw DeadReferenceError("tub stopped");
  co_return adopt(std::move(stream), std::move(slot), target);
}

// `furl` is a reference used across suspensions. That holds because get_reference() keeps the Furl
// in its own frame while it awaits this.
Deferred<std::shared_ptr<Connection>> Tub::connection_to(const Furl& furl,
                                                         ConnectionRecord* record) {
  auto it = connections_.find(furl.tub_id);
  // Being in the map is not enough: an entry that is no longer connected is passed over and the
  // hints are dialled. On reuse the record gets a time but no hint results, because no hint was
  // tried.
  if (it != connections_.end() && it->second->connected()) {
    if (record) record->established_at = loop_.seconds();
    co_return it->second;
  }
  if (furl.hints.empty()) throw DeadReferenceError("no connection hints in the FURL");
  std::string last_error = "no usable hint";
  // Hints are tried in order; the first that connects wins.
  for (const std::string& hint : furl.hints) {
    auto handler = hint_handler(hint_type(hint));
    if (record) record->connection_handlers[hint] = handler ? handler->name() : "";
    if (!handler) {
      if (record) record->connection_status[hint] = "no handler for this hint type";
      continue;
    }
    try {
      auto connection = co_await to_deferred(loop_.io(), connect_hint(alive_, furl.tub_id, hint));
      if (record) {
        record->connection_status[hint] = "connected";
        record->winning_hint = hint;
        record->established_at = loop_.seconds();
      }
      co_return connection;
    } catch (const std::exception& e) {
      last_error = e.what();
      if (record) record->connection_status[hint] = e.what();
    }
  }
  throw DeadReferenceError("cannot connect to " + furl.tub_id + ": " + last_error);
}

Deferred<std::shared_ptr<RemoteReference>> Tub::get_reference(std::string text,
                                                              ConnectionRecord* record) {
  Furl furl = Furl::parse(text);
  // Our own objects are reached over the network like any other.
  auto connection = co_await connection_to(furl, record);
  auto root = connection->root();
  Deferred<Payload> lookup = root->call("lookup", lookup_arguments(furl.swissnum));
  Payload result = co_await lookup;
  co_return result.remote(result.value);
}

void Tub::set_hint_handler(const std::string& type, std::shared_ptr<HintHandler> handler) {
  if (handler) {
    handlers_[type] = std::move(handler);
  } else {
    handlers_.erase(type);
  }
}

std::shared_ptr<HintHandler> Tub::hint_handler(const std::string& type) const {
  auto it = handlers_.find(type);
  return it == handlers_.end() ? nullptr : it->second;
}

std::shared_ptr<Referenceable> Tub::lookup(std::string_view swissnum) const {
  auto it = registry_.find(swissnum_key(swissnum));
  return it == registry_.end() ? nullptr : it->second;
}

// The swissnum comes from the first source that has one: an earlier registration of the same
// object, then the file, then fresh random bits. Hints come from the current location, so
// set_location() must be called before registering for the FURL to carry any.
std::string Tub::register_reference(std::shared_ptr<Referenceable> object,
                                    const std::string& furl_file) {
  std::string swissnum;
  auto known = swissnums_.find(object.get());
  if (known != swissnums_.end()) swissnum = known->second;
  if (swissnum.empty() && !furl_file.empty()) {
    std::ifstream in(furl_file);
    if (in) {
      std::string line;
      std::getline(in, line);
      Furl stored = Furl::parse(line);
      // A stored FURL counts only if it names this tub. After a change of certificate the old one
      // is ignored, and a fresh swissnum replaces it in the file.
      if (stored.tub_id == tub_id()) swissnum = stored.swissnum;
    }
  }
  bool fresh = swissnum.empty();
  if (fresh) swissnum = random_swissnum();
  Furl furl;
  furl.tub_id = tub_id();
  if (!location_.empty()) {
    // Splits the location at commas: "tcp:a:1,tcp:b:2" gives two hints. A trailing comma adds
    // none, because the loop ends once `rest` is empty.
    std::string_view rest = location_;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      furl.hints.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  furl.swissnum = swissnum;
  std::string text = furl.to_string();
  // A swissnum read from the file is not written back, so the file keeps its old hints while the
  // returned text has the current ones.
  if (!furl_file.empty() && fresh) {
    // The FURL grants access to the object: owner-only, written whole.
    std::string temp = furl_file + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + furl_file + ": " + std::strerror(errno));
    std::string line = text + "\n";
    // A short write counts as a failure too, so a truncated FURL is never renamed into place.
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // `ok` stands last so that fsync and close run even after an earlier failure, while that
    // failure is still remembered. Syncing before the rename keeps a crash from leaving the final
    // name on a file without its data.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), furl_file.c_str()) != 0) {
      ::unlink(temp.c_str());
      throw std::runtime_error("cannot write " + furl_file);
    }
  }
  // The tables change only after the file is in place, so a failed write throws without
  // registering the object. A later object registered under the same swissnum takes the earlier
  // one's place here.
  registry_[swissnum_key(swissnum)] = object;
  swissnums_[object.get()] = swissnum;
  return text;
}

// The Tub keeps no share of the Reconnector, so the caller gets the pointer and stop() does not
// act on it.
std::shared_ptr<Reconnector> Tub::connect_to(
    std::string furl, util::UniqueFunction<void(std::shared_ptr<RemoteReference>)> callback) {
  auto reconnector = std::make_shared<Reconnector>(*this, std::move(furl), std::move(callback));
  reconnector->start();
  return reconnector;
}

std::uint16_t listenOnUnused(Tub& tub, std::optional<std::uint16_t> portnum) {
  std::uint16_t port =
      tub.listen_on("tcp:" + std::to_string(portnum.value_or(0)) + ":interface=127.0.0.1");
  tub.set_location("localhost:" + std::to_string(port));
  return port;
}

}  // namespace merva::rpc
