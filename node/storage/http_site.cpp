// HTTPSite: TLS and HTTP/1.1 sessions of the HTTPS storage protocol (see http_site.hpp).
#include "node/storage/http_site.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
}  // namespace

struct HTTPSite::Connection {
  Connection(tcp::socket socket, ssl::context& tls) : stream(std::move(socket), tls) {
    buffer.reserve(READ_ROOM);
  }
  tcp::socket& socket() { return stream.next_layer(); }
  void close() {
    boost::system::error_code ignored;
    socket().close(ignored);
  }
  TlsStream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::buffer_body>> parser;
};

namespace {

asio::awaitable<void> handshake(TlsStream& stream, Bytes prefix) {
  co_await stream.async_handshake(ssl::stream_base::server, asio::buffer(prefix),
                                  asio::use_awaitable);
}

// False when the peer closed the connection cleanly between requests.
asio::awaitable<bool> read_header(TlsStream& stream, beast::flat_buffer& buffer,
                                  http::request_parser<http::buffer_body>& parser) {
  boost::system::error_code ec;
  co_await http::async_read_header(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated ||
      ec == asio::error::eof) {
    co_return false;
  }
  if (ec) throw boost::system::system_error(ec, "read request header");
  co_return true;
}

// Up to `max` body bytes (fewer only at the end of the body).
asio::awaitable<Bytes> read_piece(TlsStream& stream, beast::flat_buffer& buffer,
                                  http::request_parser<http::buffer_body>& parser,
                                  std::uint64_t max) {
  Bytes piece(max);
  std::size_t got = 0;
  while (got < max && !parser.is_done()) {
    parser.get().body().data = piece.data() + got;
    parser.get().body().size = max - got;
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec, "read request body");
    got = max - parser.get().body().size;
  }
  piece.resize(got);
  co_return piece;
}

template <class Message>
void add_headers(Message& message, const HttpResponse& response) {
  if (response.content_type) message.set(http::field::content_type, *response.content_type);
  for (const auto& [name, value] : response.headers) message.set(name, value);
}

asio::awaitable<void> write_plain(TlsStream& stream, const HttpResponse& response, bool keep_alive,
                                  unsigned version) {
  http::response<http::vector_body<std::uint8_t>> message{
      static_cast<http::status>(response.status), version};
  add_headers(message, response);
  message.body() = response.body;
  message.keep_alive(keep_alive);
  message.prepare_payload();
  util::TlsWriter writer(stream);
  co_await http::async_write(writer, message, asio::use_awaitable);
}

// The streamed answer: `stream_length` bytes pulled in pieces of at most
// STREAM_PIECE_SIZE. A read that comes back empty while bytes remain ends
// the connection (the client sees a short body and refuses it).
asio::awaitable<void> write_streamed(TlsStream& stream, const HttpResponse& response,
                                     bool keep_alive, unsigned version, util::EventLoop& loop,
                                     double piece_timeout) {
  http::response<http::buffer_body> message{static_cast<http::status>(response.status), version};
  add_headers(message, response);
  message.keep_alive(keep_alive);
  message.content_length(response.stream_length);
  message.body().data = nullptr;
  message.body().more = response.stream_length > 0;
  http::response_serializer<http::buffer_body> serializer{message};
  Deadline deadline(loop, piece_timeout, stream.next_layer());
  util::TlsWriter writer(stream);
  co_await http::async_write_header(writer, serializer, asio::use_awaitable);
  std::uint64_t position = response.stream_start;
  std::uint64_t remaining = response.stream_length;
  while (remaining > 0) {
    std::uint64_t want = std::min(remaining, STREAM_PIECE_SIZE);
    Bytes piece = response.read(position, want);
    if (piece.size() > want) piece.resize(want);
    if (piece.empty()) {
      throw std::runtime_error("Should be " + std::to_string(remaining) +
                               " bytes left, but we got an empty read");
    }
    position += piece.size();
    remaining -= piece.size();
    message.body().data = piece.data();
    message.body().size = piece.size();
    message.body().more = remaining > 0;
    deadline.reset(piece_timeout);
    boost::system::error_code ec;
    co_await http::async_write(writer, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec, "write response body");
  }
  if (!serializer.is_done()) {
    message.body().data = nullptr;
    message.body().more = false;
    co_await http::async_write(writer, serializer, asio::use_awaitable);
  }
}

// After an answer that left the request body unread: stop sending, then
// read and drop what the peer still sends (at most 1 MiB), so that closing
// does not reset the connection before the peer has read the answer.
asio::awaitable<void> linger(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::vector<char> sink(16384);
  std::size_t total = 0;
  while (!ec && total < (1u << 20)) {
    total += co_await socket.async_read_some(asio::buffer(sink),
                                             asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The body of the request in progress, read from the connection on demand.
class ConnectionBody final : public RequestBody {
 public:
  ConnectionBody(util::EventLoop& loop, TlsStream& stream, beast::flat_buffer& buffer,
                 http::request_parser<http::buffer_body>& parser, double silence)
      : loop_(loop), stream_(stream), buffer_(buffer), parser_(parser), silence_(silence) {}

  std::optional<std::uint64_t> content_length() const override {
    auto length = parser_.content_length();
    if (!length) return std::nullopt;
    return *length;
  }

  Deferred<Bytes> read_some(std::uint64_t max) override {
    if (parser_.is_done() || max == 0) co_return Bytes();
    Deadline deadline(loop_, silence_, stream_.next_layer());
    Bytes piece = co_await rpc::to_deferred(loop_.io(), read_piece(stream_, buffer_, parser_, max));
    co_return piece;
  }

  Deferred<Bytes> read_all(std::uint64_t limit) override {
    Bytes all;
    while (!parser_.is_done()) {
      Bytes piece = co_await read_some(STREAM_PIECE_SIZE);
      if (piece.empty()) break;
      if (all.size() + piece.size() > limit) throw BodyTooLarge("request body too large");
      append(all, piece);
    }
    co_return all;
  }

 private:
  util::EventLoop& loop_;
  TlsStream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  double silence_;
};

}  // namespace

HTTPSite::HTTPSite(util::EventLoop& loop, std::shared_ptr<HTTPServer> server,
                   const std::string& certificate_pem, const std::string& private_key_pem,
                   HTTPSiteOptions options)
    : loop_(loop),
      server_(std::move(server)),
      options_(options),
      tls_(std::make_shared<ssl::context>(ssl::context::tls_server)),
      alive_(std::make_shared<bool>(true)) {
  tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls_->use_certificate(asio::buffer(certificate_pem), ssl::context::pem);
  tls_->use_private_key(asio::buffer(private_key_pem), ssl::context::pem);
  tls_->set_verify_mode(ssl::verify_none);
}

HTTPSite::~HTTPSite() { stop(); }

void HTTPSite::handle_incoming(tcp::socket socket, Bytes prefix) {
  if (!*alive_) return;
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_shared<Connection>(std::move(socket), *tls_);
  std::uint64_t id = next_id_++;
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
        if (*alive) connections_.erase(id);
      });
}

Deferred<void> HTTPSite::serve(std::shared_ptr<Connection> connection, Bytes prefix) {
  auto alive = alive_;
  auto tls = tls_;  // the context outlives every stream made on it
  auto server = server_;
  {
    Deadline deadline(loop_, options_.handshake_timeout, connection->socket());
    co_await rpc::to_deferred(loop_.io(), handshake(connection->stream, std::move(prefix)));
  }
  while (*alive) {
    connection->parser.emplace();
    auto& parser = *connection->parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(boost::none);  // each route sets its own limit
    bool more;
    {
      Deadline deadline(loop_, options_.header_timeout, connection->socket());
      more = co_await rpc::to_deferred(loop_.io(),
                                       read_header(connection->stream, connection->buffer, parser));
    }
    if (!more || !*alive) break;
    auto& message = parser.get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    unsigned version = message.version();
    bool keep_alive = message.keep_alive();
    ConnectionBody body(loop_, connection->stream, connection->buffer, parser,
                        options_.body_silence_timeout);
    HttpResponse response = co_await server->handle(std::move(request), body);
    if (!*alive) break;
    // Unread body bytes would be taken for the next request.
    keep_alive = keep_alive && parser.is_done();
    if (response.read) {
      co_await rpc::to_deferred(loop_.io(), write_streamed(connection->stream, response, keep_alive,
                                                           version, loop_, options_.write_timeout));
    } else {
      Deadline deadline(loop_, options_.write_timeout, connection->socket());
      co_await rpc::to_deferred(loop_.io(),
                                write_plain(connection->stream, response, keep_alive, version));
    }
    if (!keep_alive) {
      if (!parser.is_done()) {
        Deadline deadline(loop_, 2, connection->socket());
        co_await rpc::to_deferred(loop_.io(), linger(connection->socket()));
      }
      break;
    }
  }
  connection->close();
}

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
          if (!*alive) co_return;
          if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            continue;
          }
          handle_incoming(std::move(socket));
        }
      },
      asio::detached);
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
  auto connections = std::move(connections_);
  connections_.clear();
  for (auto& [_, weak] : connections) {
    if (auto c = weak.lock()) c->close();
  }
}

std::set<std::string> nurls_for_location(std::string_view location, std::string_view swissnum,
                                         BytesView certificate_der) {
  std::set<std::string> nurls;
  std::size_t pos = 0;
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
      fields.push_back(hint.substr(start, colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fields.size() != 3) {
      throw std::invalid_argument("connection hint needs type:host:port: " + std::string(hint));
    }
    std::string_view host = fields[1], port_text = fields[2];
    unsigned port = 0;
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
  auto nurls = nurls_for_location(tub.location(), to_text(swissnum), certificate.der());
  auto server =
      std::make_shared<HTTPServer>(tub.loop(), std::move(storage_server), std::move(swissnum));
  tub_switch.set_https_factory(std::make_shared<HTTPSite>(
      tub.loop(), server, certificate.certificate_pem(), certificate.private_key_pem()));
  return nurls;
}

}  // namespace merva::storage
