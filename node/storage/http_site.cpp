// HTTPSite: TLS and HTTP/1.1 sessions of the HTTPS storage protocol (see http_site.hpp).
#include "node/storage/http_site.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <optional>

#include "node/rpc/asio_deferred.hpp"
#include "node/storage/http_common.hpp"
#include "node/storage/http_io.hpp"
#include "node/storage/http_server.hpp"
#include "node/util/log.hpp"

namespace merva::storage {
using namespace detail::aliases;

namespace {

// Header bytes accepted per request.
constexpr std::uint32_t HEADER_LIMIT = 16384;

// A connection's state, which its steps use.
struct Session : TransportConnection {
  using TransportConnection::TransportConnection;
  // Built anew by serve for each request, because a Beast parser handles one message only. The
  // connection's read buffer is kept, so bytes already received for a following request are not
  // lost.
  std::optional<http::request_parser<http::buffer_body>> parser;
};

using SiteConnection = std::shared_ptr<Session>;

// Closes the connection on its transport thread, after any step still
// running there.
void close_there(const SiteConnection& c) {
  // The lambda holds a shared owner, so the session stays alive until the posted close has run,
  // even if the caller drops its own reference at once.
  asio::post(c->stream.get_executor(), [c] { c->close(); });
}

}  // namespace

// A private nested type of HTTPSite, which the free functions here cannot name. They take the base
// Session instead, and a shared pointer to Connection converts to it.
struct HTTPSite::Connection : Session {
  using Session::Session;
};

namespace {

// The steps of a session, on the connection's transport thread.

asio::awaitable<void> handshake(SiteConnection c, Bytes prefix) {
  // The prefix is already off the socket, so it is fed to the TLS engine as the first input;
  // otherwise the client hello would lack its beginning. As a by-value parameter it lives in the
  // coroutine frame until the handshake ends.
  co_await c->stream.async_handshake(ssl::stream_base::server, asio::buffer(prefix),
                                     asio::use_awaitable);
}

// False when the peer closed the connection cleanly between requests.
asio::awaitable<bool> read_header(SiteConnection c) {
  boost::system::error_code ec;
  co_await http::async_read_header(c->stream, c->buffer, *c->parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  // end_of_stream is Beast's report of an end before the first byte of a message; stream_truncated
  // is a TCP close without the TLS closing alert. Both end the session quietly instead of being
  // logged as failures.
  if (ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::eof) {
    co_return false;
  }
  if (ec) throw boost::system::system_error(ec, "read request header");
  co_return true;
}

// Up to `max` body bytes (fewer only at the end of the body).
asio::awaitable<Bytes> read_piece(SiteConnection c, std::uint64_t max) {
  auto& parser = *c->parser;
  // The whole of max is allocated before anything arrives, so callers have to pass a bounded size.
  Bytes piece(max);
  std::size_t got = 0;
  while (got < max && !parser.is_done()) {
    // buffer_body fills this memory directly and counts size down. With max 65536 and 100 body
    // bytes left, the read ends with size 65436, so got becomes 100 and the piece is cut to 100
    // bytes.
    parser.get().body().data = piece.data() + got;
    parser.get().body().size = max - got;
    boost::system::error_code ec;
    co_await http::async_read(c->stream, c->buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    // need_buffer only says that more body bytes are waiting than fit the space offered. They stay
    // with the connection for the next call.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec, "read request body");
    got = max - parser.get().body().size;
  }
  piece.resize(got);
  co_return piece;
}

// set replaces a field, so of two entries with the same name the last is sent, and a Content-Type
// among the headers wins over content_type. Both callers set keep-alive and the content length
// afterwards, so those follow the real body and connection state.
template <class Message>
void add_headers(Message& message, const HttpResponse& response) {
  if (response.content_type) message.set(http::field::content_type, *response.content_type);
  for (const auto& [name, value] : response.headers) message.set(name, value);
}

using PlainResponse = http::response<http::vector_body<std::uint8_t>>;

// async_write refers to the message without copying it; the shared pointer in this frame keeps it
// alive until the write is done.
asio::awaitable<void> write_plain(SiteConnection c, std::shared_ptr<PlainResponse> message) {
  util::TlsWriter writer(c->stream);
  co_await http::async_write(writer, *message, asio::use_awaitable);
}

// A streamed answer in progress: its header, the piece being written, and
// the serializer, which refers to both and so stays put.
struct StreamedResponse {
  http::response<http::buffer_body> message;
  // Replace this only between steps: during a write the message body points into it.
  Bytes piece;
  // Empty until the header fields are set. It remembers how far the message has been sent, so the
  // same serializer must be used for the head and for the pieces.
  std::optional<http::response_serializer<http::buffer_body>> serializer;
};

asio::awaitable<void> write_streamed_head(SiteConnection c,
                                          std::shared_ptr<StreamedResponse> streamed) {
  util::TlsWriter writer(c->stream);
  // Sends the header alone, before any body data is at hand, and leaves the serializer waiting for
  // the first piece.
  co_await http::async_write_header(writer, *streamed->serializer, asio::use_awaitable);
}

// Writes what the message's body points at (streamed->piece, or the end).
asio::awaitable<void> write_streamed_piece(SiteConnection c,
                                           std::shared_ptr<StreamedResponse> streamed) {
  util::TlsWriter writer(c->stream);
  boost::system::error_code ec;
  co_await http::async_write(writer, *streamed->serializer,
                             asio::redirect_error(asio::use_awaitable, ec));
  // While body().more is set, the serializer asks for another buffer as soon as the current piece
  // is out. That is the normal end of a step, not a failure.
  if (ec == http::error::need_buffer) ec = {};
  if (ec) throw boost::system::system_error(ec, "write response body");
}

// The streamed answer: `stream_length` bytes pulled on the loop in pieces of
// at most STREAM_PIECE_SIZE, each written by a step. A read that comes back
// empty while bytes remain ends the connection (the client sees a short
// body and refuses it).
Deferred<void> write_streamed(util::EventLoop& loop, SiteConnection c, const HttpResponse& response,
                              bool keep_alive, unsigned version, double piece_timeout) {
  auto streamed = std::make_shared<StreamedResponse>();
  auto& message = streamed->message;
  message.result(static_cast<http::status>(response.status));
  message.version(version);
  add_headers(message, response);
  message.keep_alive(keep_alive);
  // The length is promised before the first read, so a read that fails later can no longer become
  // an error status.
  message.content_length(response.stream_length);
  message.body().data = nullptr;
  message.body().more = response.stream_length > 0;
  streamed->serializer.emplace(message);
  // Covers the head first and is restarted for each piece, so a long stream may take any total
  // time as long as no single piece stalls.
  StepDeadline deadline(loop, piece_timeout, c);
  co_await rpc::to_deferred(loop.io(), on_transport(loop, c, write_streamed_head(c, streamed)));
  std::uint64_t position = response.stream_start;
  std::uint64_t remaining = response.stream_length;
  while (remaining > 0) {
    // A stream of 150000 bytes with pieces of 65536 goes out as 65536, 65536 and 18928; more is
    // false for the last one, which completes the message.
    std::uint64_t want = std::min(remaining, STREAM_PIECE_SIZE);
    Bytes piece = response.read(position, want);
    // A reader may return more than it was asked for. The surplus is cut off, or remaining would
    // wrap below zero and the body would exceed its promised length.
    if (piece.size() > want) piece.resize(want);
    if (piece.empty()) {
      throw std::runtime_error("Should be " + std::to_string(remaining) +
                               " bytes left, but we got an empty read");
    }
    position += piece.size();
    remaining -= piece.size();
    // The previous write has been awaited by now, so its memory can be released. The data pointer
    // is taken after the move, from the place where the bytes will stay.
    streamed->piece = std::move(piece);
    message.body().data = streamed->piece.data();
    message.body().size = streamed->piece.size();
    message.body().more = remaining > 0;
    deadline.reset(piece_timeout);
    co_await rpc::to_deferred(loop.io(), on_transport(loop, c, write_streamed_piece(c, streamed)));
  }
  // An empty stream never enters the loop, so its serializer still has to be told that no body
  // follows.
  if (!streamed->serializer->is_done()) {
    message.body().data = nullptr;
    message.body().more = false;
    co_await rpc::to_deferred(loop.io(), on_transport(loop, c, write_streamed_piece(c, streamed)));
  }
}

// After an answer that left the request body unread: stop sending, then
// read and drop what the peer still sends (at most 1 MiB), so that closing
// does not reset the connection before the peer has read the answer.
asio::awaitable<void> linger(SiteConnection c) {
  // Works on the TCP socket below TLS, since bytes that are thrown away need no decryption. If the
  // shutdown fails, ec is set and nothing is read.
  tcp::socket& socket = c->stream.next_layer();
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::vector<char> sink(16384);
  std::size_t total = 0;
  // Full reads of 16384 bytes reach the limit after 64 rounds; a close by the peer sets ec and
  // ends the loop sooner.
  while (!ec && total < (1u << 20)) {
    total += co_await socket.async_read_some(asio::buffer(sink),
                                             asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The body of the request in progress, read from the connection on demand.
class ConnectionBody final : public RequestBody {
 public:
  // parser_ refers into the session's optional parser, so this object must be gone before serve
  // builds the parser for the next request.
  ConnectionBody(util::EventLoop& loop, SiteConnection connection, double silence)
      : loop_(loop),
        connection_(std::move(connection)),
        parser_(*connection_->parser),
        silence_(silence) {}

  // Empty when the request declares no length, as with a chunked body.
  std::optional<std::uint64_t> content_length() const override {
    auto length = parser_.content_length();
    if (!length) return std::nullopt;
    return *length;
  }

  // An empty answer means the end of the body, or a max of 0. Each call has its own deadline, so
  // the time limit applies to one piece and not to the whole upload.
  Deferred<Bytes> read_some(std::uint64_t max) override {
    if (parser_.is_done() || max == 0) co_return Bytes();
    StepDeadline deadline(loop_, silence_, connection_);
    Bytes piece = co_await rpc::to_deferred(
        loop_.io(), on_transport(loop_, connection_, read_piece(connection_, max)));
    co_return piece;
  }

  Deferred<Bytes> read_all(std::uint64_t limit) override {
    Bytes all;
    while (!parser_.is_done()) {
      Bytes piece = co_await read_some(STREAM_PIECE_SIZE);
      if (piece.empty()) break;
      // Checked before appending, so the collected bytes stay within the limit. With a limit of
      // 100000, a first piece of 65536 is kept and a second of the same size throws, leaving any
      // remainder unread.
      if (all.size() + piece.size() > limit) throw BodyTooLarge("request body too large");
      append(all, piece);
    }
    co_return all;
  }

 private:
  util::EventLoop& loop_;
  SiteConnection connection_;
  // Used on the loop between steps only.
  http::request_parser<http::buffer_body>& parser_;
  double silence_;
};

}  // namespace

// The flag behind alive_ is shared with callbacks and coroutines that can outlast the site; they
// read their own copy of the pointer to learn whether the site may still be used.
HTTPSite::HTTPSite(util::EventLoop& loop, std::shared_ptr<HTTPServer> server,
                   const std::string& certificate_pem, const std::string& private_key_pem,
                   HTTPSiteOptions options)
    : loop_(loop),
      server_(std::move(server)),
      options_(options),
      tls_(std::make_shared<ssl::context>(ssl::context::tls_server)),
      alive_(std::make_shared<bool>(true)) {
  // With the older protocols switched off, TLS 1.2 is the lowest version a client can negotiate.
  tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // Both calls throw on PEM they cannot use, so a bad certificate or key fails the construction
  // and not the first handshake.
  tls_->use_certificate(asio::buffer(certificate_pem), ssl::context::pem);
  tls_->use_private_key(asio::buffer(private_key_pem), ssl::context::pem);
  tls_->set_verify_mode(ssl::verify_none);
}

HTTPSite::~HTTPSite() { stop(); }

void HTTPSite::handle_incoming(tcp::socket socket, Bytes prefix) {
  // After stop the socket goes out of scope here, which closes it.
  if (!*alive_) return;
  boost::system::error_code ignored;
  // Turns off Nagle's delay, so that small writes such as a response header go out at once. A
  // failure costs only speed and is ignored.
  socket.set_option(tcp::no_delay(true), ignored);
  auto connection =
      std::make_shared<Connection>(std::move(socket), *tls_);  // to a transport thread
  std::uint64_t id = next_id_++;
  // Stored weakly: the session's coroutine and its steps own the connection, and this entry only
  // lets stop find it and connection_count count it.
  connections_[id] = connection;
  auto alive = alive_;
  serve(connection, std::move(prefix))
      .then([] {},
            [](std::exception_ptr failure) {
              // A peer that breaks the protocol or goes away is dropped; the
              // node's log says so at a low level.
              util::msg("https storage: connection ended: %(why)s",
                        {{"why", failure_text(failure)}},
                        {.level = util::LogLevel::NOISY, .facility = "merva.storage"});
            })
      .add_finally([this, alive, id] {
        // Once the flag is false the site may be destroyed, so it is tested before any member is
        // touched.
        if (*alive) connections_.erase(id);
      });
}

// Runs one connection from handshake to close: read a header, let the server handle the request,
// write the answer, and repeat while keep-alive holds. Each step runs on the transport thread and
// is awaited here, so loop code and steps take turns with the parser.
Deferred<void> HTTPSite::serve(std::shared_ptr<Connection> connection, Bytes prefix) {
  auto alive = alive_;
  auto tls = tls_;  // the context outlives every stream made on it
  auto server = server_;
  {
    StepDeadline deadline(loop_, options_.handshake_timeout, connection);
    co_await rpc::to_deferred(
        loop_.io(), on_transport(loop_, connection, handshake(connection, std::move(prefix))));
  }
  while (*alive) {
    // Discards the previous request's parser. References into it, such as message and body below,
    // belong to one round of the loop only.
    connection->parser.emplace();
    auto& parser = *connection->parser;
    parser.header_limit(HEADER_LIMIT);
    // Beast's default limit of 1 MiB for request bodies would otherwise fail larger uploads.
    parser.body_limit(boost::none);  // each route sets its own limit
    bool more;
    {
      StepDeadline deadline(loop_, options_.header_timeout, connection);
      more = co_await rpc::to_deferred(loop_.io(),
                                       on_transport(loop_, connection, read_header(connection)));
    }
    if (!more || !*alive) break;
    auto& message = parser.get();
    HttpRequest request;
    // The parser hands out views into its own storage, so method, target and fields are copied
    // into strings that the request owns. Repeated fields stay separate entries in the order
    // received.
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    unsigned version = message.version();
    bool keep_alive = message.keep_alive();
    ConnectionBody body(loop_, connection, options_.body_silence_timeout);
    HttpResponse response = co_await server->handle(std::move(request), body);
    // The site was stopped while the request was being handled, so the answer is dropped.
    if (!*alive) break;
    // Unread body bytes would be taken for the next request.
    keep_alive = keep_alive && parser.is_done();
    if (response.read) {
      co_await write_streamed(loop_, connection, response, keep_alive, version,
                              options_.write_timeout);
    } else {
      auto plain =
          std::make_shared<PlainResponse>(static_cast<http::status>(response.status), version);
      add_headers(*plain, response);
      plain->body() = response.body;
      plain->keep_alive(keep_alive);
      // Sets the content length from the body, so it has to come after the body is assigned.
      plain->prepare_payload();
      StepDeadline deadline(loop_, options_.write_timeout, connection);
      co_await rpc::to_deferred(loop_.io(),
                                on_transport(loop_, connection, write_plain(connection, plain)));
    }
    if (!keep_alive) {
      // Happens when a request is answered before its body was read to the end, for example when
      // it is refused early. A body that was read fully needs no lingering.
      if (!parser.is_done()) {
        StepDeadline deadline(loop_, 2, connection);
        co_await rpc::to_deferred(loop_.io(), on_transport(loop_, connection, linger(connection)));
      }
      break;
    }
  }
  close_there(connection);
}

// The address has to be a numeric IP, since make_address resolves no names. A bad address or a
// port that cannot be bound throws.
std::uint16_t HTTPSite::listen(std::uint16_t port, std::string_view interface) {
  auto acceptor = std::make_shared<tcp::acceptor>(
      loop_.io(), tcp::endpoint(asio::ip::make_address(std::string(interface)), port));
  acceptors_.push_back(acceptor);
  auto alive = alive_;
  asio::co_spawn(
      loop_.io(),
      [this, acceptor, alive]() -> asio::awaitable<void> {
        while (*alive && acceptor->is_open()) {
          boost::system::error_code ec;
          tcp::socket socket =
              co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
          // stop may have run during the wait, and the site may be gone; this test comes before
          // any use of it.
          if (!*alive) co_return;
          if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            continue;
          }
          handle_incoming(std::move(socket));
        }
      },
      asio::detached);
  // Asks the socket, because with port 0 the system has picked the number.
  return acceptor->local_endpoint().port();
}

void HTTPSite::stop() {
  if (!*alive_) return;
  *alive_ = false;
  for (auto& acceptor : acceptors_) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
  acceptors_.clear();
  // Sessions that have already ended leave a weak pointer that no longer locks and are passed
  // over. The flag is already false, so their cleanup handlers do not erase from the map.
  auto connections = std::move(connections_);
  connections_.clear();
  for (auto& [_, weak] : connections) {
    if (auto c = weak.lock()) close_there(c);
  }
}

std::set<std::string> nurls_for_location(std::string_view location, std::string_view swissnum,
                                         BytesView certificate_der) {
  std::set<std::string> nurls;
  std::size_t pos = 0;
  // For "tcp:a:1,tcp:b:2" the first comma is at 7 and pos moves to 8; the second hint ends at 15
  // and pos becomes 16, past the end. An empty location or a trailing comma yields an empty hint,
  // which is skipped.
  while (pos <= location.size()) {
    std::size_t comma = location.find(',', pos);
    if (comma == std::string_view::npos) comma = location.size();
    std::string_view hint = location.substr(pos, comma - pos);
    pos = comma + 1;
    bool tcp_hint = hint.starts_with("tcp:"), tor_hint = hint.starts_with("tor:");
    if (!tcp_hint && !tor_hint) continue;
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      std::size_t colon = hint.find(':', start);
      // For the last field colon is npos, and substr cuts the huge count at the end of the hint.
      // An IPv6 host such as "tcp:[::1]:80" splits into five fields and is refused below.
      fields.push_back(hint.substr(start, colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fields.size() != 3) {
      throw std::invalid_argument("connection hint needs type:host:port: " + std::string(hint));
    }
    std::string_view host = fields[1], port_text = fields[2];
    unsigned port = 0;
    // At most five digits keep the value below 100000, so it cannot overflow. 70000 passes the
    // digit test and is refused by the range test after the loop.
    bool port_ok = !port_text.empty() && port_text.size() <= 5;
    for (char c : port_text) {
      port_ok = port_ok && c >= '0' && c <= '9';
      if (port_ok) port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (!port_ok || port == 0 || port > 65535 || host.empty()) {
      throw std::invalid_argument("connection hint with a bad host or port: " + std::string(hint));
    }
    if (tor_hint && !host.ends_with(".onion")) {
      throw std::invalid_argument("tor hint whose host is not an onion name: " + std::string(hint));
    }
    nurls.insert(build_nurl(host, static_cast<std::uint16_t>(port), swissnum, certificate_der,
                            tor_hint ? std::optional<std::string_view>("tor") : std::nullopt));
  }
  return nurls;
}

std::set<std::string> add_storage_server(RpcOrHttpForTub& tub_switch,
                                         std::shared_ptr<StorageServer> storage_server,
                                         Bytes swissnum) {
  rpc::Tub& tub = tub_switch.tub();
  const auto& certificate = tub.certificate();
  // Has to run before swissnum is moved into the server. A bad hint also throws here, while the
  // switch is still unchanged.
  auto nurls = nurls_for_location(tub.location(), to_text(swissnum), certificate.der());
  auto server =
      std::make_shared<HTTPServer>(tub.loop(), std::move(storage_server), std::move(swissnum));
  tub_switch.set_https_factory(std::make_shared<HTTPSite>(
      tub.loop(), server, certificate.certificate_pem(), certificate.private_key_pem()));
  return nurls;
}

}  // namespace merva::storage
