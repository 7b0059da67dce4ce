// The gateway's HTTP transport and the server services; see server.hpp.
#include "node/web/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <map>
#include <optional>

#include "node/rpc/asio_deferred.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/log.hpp"
#include "node/web/common.hpp"
#include "node/web/form.hpp"
#include "node/web/static_files.hpp"
#include "node/web/websocket_session.hpp"

namespace merva::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Room for the body bytes handed on at once (one buffer per request):
// large pieces keep the per-piece work (write to the spool file) small
// beside the transfer.
constexpr std::uint64_t READ_PIECE = 1 << 20;
// Beast reads from the socket no more than 64 KiB at once and no more than
// the connection buffer's free room, which after a small request header is
// 512 bytes: a body would arrive in that many system calls.
constexpr std::size_t SOCKET_READ = 65536;

double wall_clock_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Closes the socket when `seconds` pass without a `reset`: an idle limit.
class IdleTimer {
 public:
  IdleTimer(util::EventLoop& loop, double seconds, tcp::socket& socket)
      : seconds_(seconds), call_(loop.call_later(seconds, [&socket] {
          boost::system::error_code ignored;
          socket.close(ignored);
        })) {}
  ~IdleTimer() {
    if (call_.active()) call_.cancel();
  }
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;
  void reset() {
    if (call_.active()) call_.reset(seconds_);
  }

 private:
  double seconds_;
  util::DelayedCall call_;
};

// The media type of a Content-Type value: its part before any ";", as sent.
std::string media_type(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  return std::string(type);
}

}  // namespace

std::string access_log_line(std::string_view client_ip, std::string_view method,
                            std::string_view target, unsigned code,
                            std::optional<std::uint64_t> length) {
  return "web: " + std::string(client_ip) + " " + std::string(method) + " " +
         censored_target(target) + " " + std::to_string(code) + " " +
         (length && *length ? std::to_string(*length) : std::string("-"));
}

struct MervaNUSKSite::Impl {
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    void close() {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
    tcp::socket socket;
    beast::flat_buffer buffer;
    std::string client_ip;
  };
  using Parser = http::request_parser<http::buffer_body>;

  Impl(util::EventLoop& l, const TempFileFactory& f, std::shared_ptr<Resource> r, SiteOptions o)
      : loop(l), make_tempfile(f), root(std::move(r)), options(o) {}

  void accept_loop(std::shared_ptr<tcp::acceptor> acceptor);
  void handle_incoming(tcp::socket socket);
  Deferred<void> serve(std::shared_ptr<Connection> connection);
  Deferred<void> read_body(Connection& connection, Parser& parser, RequestBody& body,
                           std::shared_ptr<BodyObserver> observer);
  Deferred<std::uint64_t> write_response(Connection& connection, Request& req, Response& response,
                                         bool keep_alive);

  util::EventLoop& loop;
  const TempFileFactory& make_tempfile;
  std::shared_ptr<Resource> root;
  SiteOptions options;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
};

namespace {

// False when the peer closed the connection cleanly between requests.
asio::awaitable<bool> read_header(tcp::socket& socket, beast::flat_buffer& buffer,
                                  http::request_parser<http::buffer_body>& parser) {
  boost::system::error_code ec;
  co_await http::async_read_header(socket, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset) {
    co_return false;
  }
  if (ec) throw boost::system::system_error(ec, "read request header");
  co_return true;
}

// Fills `piece` (reused from one fill to the next) with body bytes, one
// socket read after another, until it is full or the body is complete;
// `progress` runs after each read. The number of bytes it holds.
template <class Progress>
asio::awaitable<std::size_t> fill_piece(tcp::socket& socket, beast::flat_buffer& buffer,
                                        http::request_parser<http::buffer_body>& parser,
                                        Bytes& piece, Progress progress) {
  std::size_t filled = 0;
  while (filled < piece.size() && !parser.is_done()) {
    parser.get().body().data = piece.data() + filled;
    parser.get().body().size = piece.size() - filled;
    boost::system::error_code ec;
    co_await http::async_read_some(socket, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec, "read request body");
    filled = piece.size() - parser.get().body().size;
    progress();
  }
  co_return filled;
}

// On MervaCPU: shows the first `length` bytes of `piece` to `observer` and
// hands the buffer back to be filled again.
Bytes observe_piece(std::shared_ptr<BodyObserver> observer, Bytes piece, std::size_t length) {
  observer->observe(BytesView(piece).first(length));
  return piece;
}

asio::awaitable<void> write_text(tcp::socket& socket, std::string text) {
  co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
}

template <class Message>
void add_headers(Message& message, const Response& response) {
  for (const auto& [name, value] : response.headers) message.insert(name, value);
}

// The streamed body's writer: each piece is written before the producer
// may hand over the next, so a slow client slows the download instead of
// filling memory.
class SocketBodyWriter final : public BodyWriter {
 public:
  using Serializer = http::response_serializer<http::buffer_body>;
  SocketBodyWriter(util::EventLoop& loop, tcp::socket& socket,
                   http::response<http::buffer_body>& message, Serializer& serializer,
                   double idle_timeout)
      : loop_(loop),
        socket_(socket),
        message_(message),
        serializer_(serializer),
        idle_timeout_(idle_timeout) {}

  bool header_sent() const { return header_sent_; }

  Deferred<void> send_header() {
    if (header_sent_) co_return;
    header_sent_ = true;
    IdleTimer timer(loop_, idle_timeout_, socket_);
    co_await rpc::to_deferred(loop_.io(), write_header_awaitable());
  }

  Deferred<void> write(Bytes data) override {
    if (data.empty()) co_return;
    co_await send_header();
    IdleTimer timer(loop_, idle_timeout_, socket_);
    co_await rpc::to_deferred(loop_.io(), write_piece_awaitable(std::move(data), true));
    sent_ += last_size_;
  }

  // The end of a chunk-free body: nothing more to send but the serializer's close.
  Deferred<void> finish() {
    co_await send_header();
    if (serializer_.is_done()) co_return;
    IdleTimer timer(loop_, idle_timeout_, socket_);
    co_await rpc::to_deferred(loop_.io(), write_piece_awaitable(Bytes(), false));
  }

  std::uint64_t sent() const override { return sent_; }

 private:
  asio::awaitable<void> write_header_awaitable() {
    co_await http::async_write_header(socket_, serializer_, asio::use_awaitable);
  }
  asio::awaitable<void> write_piece_awaitable(Bytes data, bool more) {
    last_size_ = data.size();
    message_.body().data = data.empty() ? nullptr : data.data();
    message_.body().size = data.size();
    message_.body().more = more;
    boost::system::error_code ec;
    co_await http::async_write(socket_, serializer_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec, "write response body");
  }

  util::EventLoop& loop_;
  tcp::socket& socket_;
  http::response<http::buffer_body>& message_;
  Serializer& serializer_;
  double idle_timeout_;
  bool header_sent_ = false;
  std::uint64_t sent_ = 0;
  std::size_t last_size_ = 0;
};

asio::awaitable<void> write_whole(tcp::socket& socket, http::response<http::string_body>& message) {
  co_await http::async_write(socket, message, asio::use_awaitable);
}

}  // namespace

void MervaNUSKSite::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
  auto alive_flag = alive;
  asio::co_spawn(
      loop.io(),
      [this, acceptor, alive_flag]() -> asio::awaitable<void> {
        while (*alive_flag && acceptor->is_open()) {
          boost::system::error_code ec;
          tcp::socket socket =
              co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (!*alive_flag) co_return;
          if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            continue;
          }
          handle_incoming(std::move(socket));
        }
      },
      asio::detached);
}

void MervaNUSKSite::Impl::handle_incoming(tcp::socket socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto connection = std::make_shared<Connection>(std::move(socket));
  auto peer = connection->socket.remote_endpoint(ec);
  connection->client_ip = ec ? std::string("-") : peer.address().to_string();
  std::uint64_t id = next_id++;
  connections[id] = connection;
  auto alive_flag = alive;
  serve(connection)
      .then([] {},
            [](std::exception_ptr failure) {
              util::msg("web: connection ended: %(why)s", {{"why", failure_text(failure)}},
                        {.level = util::LogLevel::NOISY, .facility = "merva.webish"});
            })
      .add_finally([this, alive_flag, id, connection] {
        connection->close();
        if (*alive_flag) connections.erase(id);
      });
}

Deferred<void> MervaNUSKSite::Impl::read_body(Connection& connection, Parser& parser,
                                              RequestBody& body,
                                              std::shared_ptr<BodyObserver> observer) {
  if (parser.is_done()) co_return;
  IdleTimer timer(loop, options.idle_timeout, connection.socket);
  connection.buffer.reserve(SOCKET_READ);
  Bytes piece(READ_PIECE);
  // The piece being observed while the next one arrives; its buffer comes
  // back when the observer is done with it.
  std::optional<Deferred<Bytes>> observing;
  while (!parser.is_done()) {
    std::size_t got = co_await rpc::to_deferred(
        loop.io(), fill_piece(connection.socket, connection.buffer, parser, piece,
                              [&timer] { timer.reset(); }));
    body.append(BytesView(piece).first(got));
    if (!observer) continue;
    Bytes next;
    if (observing) {
      // Not inside ?:, where GCC 12 frees the other branch's temporary.
      next = co_await std::move(*observing);
    } else {
      next = Bytes(READ_PIECE);
    }
    observing = util::defer_to_thread(observe_piece, observer, std::move(piece), got);
    piece = std::move(next);
  }
  if (observing) co_await std::move(*observing);
}

Deferred<void> MervaNUSKSite::Impl::serve(std::shared_ptr<Connection> connection) {
  auto alive_flag = alive;
  auto root_resource = root;
  while (*alive_flag) {
    Parser parser;
    parser.header_limit(options.header_limit);
    parser.body_limit(boost::none);  // bodies are spooled to disk, not held
    bool more;
    {
      IdleTimer timer(loop, options.idle_timeout, connection->socket);
      more = co_await rpc::to_deferred(loop.io(),
                                       read_header(connection->socket, connection->buffer, parser));
    }
    if (!more || !*alive_flag) break;
    auto& message = parser.get();
    Request req;
    req.method = std::string(message.method_string());
    req.uri = std::string(message.target());
    req.version = message.version();
    req.client_ip = connection->client_ip;
    req.make_tempfile = make_tempfile;
    for (const auto& field : message) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    bool keep_alive = message.keep_alive();
    // Chunked bodies have no declared length and are spooled; a request
    // with neither framing has no body.
    std::optional<std::uint64_t> declared;
    if (auto length = parser.content_length()) {
      declared = *length;
    } else if (!parser.chunked()) {
      declared = 0;
    }
    if (!parser.is_done() && ascii_lower(req.header("expect").value_or("")) == "100-continue") {
      co_await rpc::to_deferred(loop.io(),
                                write_text(connection->socket, "HTTP/1.1 100 Continue\r\n\r\n"));
    }
    Response response;
    try {
      req.parse_target();
      req.body = RequestBody::for_length(declared, make_tempfile);
      if (req.body->spooled()) {
        FixedStep step = walk_fixed_children(root_resource, req);
        req.body_observer = step.resource->observe_body(req, step.rest, declared);
      }
      co_await read_body(*connection, parser, *req.body, req.body_observer);
      std::string content_type = req.header("content-type").value_or("");
      std::string type = media_type(content_type.substr(0, content_type.find(',')));
      if (req.method == "POST" &&
          (type == "multipart/form-data" || type == "application/x-www-form-urlencoded")) {
        req.fields = parse_form(content_type, *req.body, make_tempfile);
      }
      req.processing_started_timestamp = wall_clock_now();
      response = co_await traverse(root_resource, req);
    } catch (const boost::system::system_error&) {
      throw;  // the connection broke while the body was read
    } catch (...) {
      response = render_failure(req, std::current_exception());
    }
    if (!*alive_flag) break;
    if (response.websocket) {
      // The connection now belongs to the WebSocket until it ends.
      util::framework_log().msg(access_log_line(req.client_ip, req.method, req.uri, 101, 0));
      co_await serve_websocket(connection->socket, connection->buffer, message,
                               std::move(response.websocket));
      break;
    }
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Referrer-Policy", "no-referrer");
    if (req.method == "HEAD") response.headers_only = true;
    std::uint64_t sent = co_await write_response(*connection, req, response, keep_alive);
    util::framework_log().msg(
        access_log_line(req.client_ip, req.method, req.uri, response.status, sent));
    if (!keep_alive) break;
  }
}

Deferred<std::uint64_t> MervaNUSKSite::Impl::write_response(Connection& connection, Request& req,
                                                            Response& response, bool keep_alive) {
  if (!response.stream || response.headers_only) {
    http::response<http::string_body> message{static_cast<http::status>(response.status),
                                              req.version};
    add_headers(message, response);
    message.keep_alive(keep_alive);
    std::uint64_t length =
        response.stream ? response.content_length.value_or(0) : response.body.size();
    if (response.headers_only) {
      message.set(http::field::content_length, std::to_string(length));
    } else {
      message.body() = std::move(response.body);
      message.prepare_payload();
    }
    IdleTimer timer(loop, options.idle_timeout, connection.socket);
    co_await rpc::to_deferred(loop.io(), write_whole(connection.socket, message));
    co_return response.headers_only ? 0 : length;
  }

  http::response<http::buffer_body> message{static_cast<http::status>(response.status),
                                            req.version};
  add_headers(message, response);
  bool close_at_end = false;
  if (response.content_length) {
    message.content_length(*response.content_length);
  } else if (req.version >= 11) {
    // A body whose length is known only at its end (a walk's JSON lines).
    message.chunked(true);
  } else {
    // HTTP/1.0 has no chunks: the end of the connection ends the body.
    keep_alive = false;
    close_at_end = true;
  }
  message.keep_alive(keep_alive);
  message.body().data = nullptr;
  message.body().more = true;
  http::response_serializer<http::buffer_body> serializer{message};
  SocketBodyWriter writer(loop, connection.socket, message, serializer, options.idle_timeout);
  std::exception_ptr failure;
  try {
    co_await response.stream(writer);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !writer.header_sent()) {
    // Nothing went out yet: the failure can still be the answer.
    Response error = render_failure(req, failure);
    error.set_header("X-Frame-Options", "DENY");
    error.set_header("Referrer-Policy", "no-referrer");
    response.status = error.status;
    co_return co_await write_response(connection, req, error, keep_alive);
  }
  if (failure || (response.content_length && writer.sent() != *response.content_length)) {
    // The status and a Content-Length are out; a body cut short must not
    // look complete, so the connection is aborted rather than finished.
    util::msg("web: download failed after %(sent)d bytes, aborting the connection: %(why)s",
              {{"sent", static_cast<std::int64_t>(writer.sent())},
               {"why", failure ? failure_text(failure) : std::string("short body")}},
              {.level = util::LogLevel::UNUSUAL, .facility = "merva.webish"});
    connection.close();
    throw std::runtime_error("download aborted");
  }
  co_await writer.finish();
  if (close_at_end) connection.close();
  co_return writer.sent();
}

MervaNUSKSite::MervaNUSKSite(util::EventLoop& loop, TempFileFactory make_tempfile,
                             std::shared_ptr<Resource> root, SiteOptions options)
    : make_tempfile_(std::move(make_tempfile)) {
  make_tempfile_();  // fails here when the temporary directory is unusable
  impl_ = std::make_unique<Impl>(loop, make_tempfile_, std::move(root), options);
}

MervaNUSKSite::~MervaNUSKSite() { stop(); }

std::uint16_t MervaNUSKSite::listen(const std::string& interface, std::uint16_t port) {
  if (!*impl_->alive) impl_->alive = std::make_shared<bool>(true);  // started again
  asio::ip::address address = interface.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                                : asio::ip::make_address(interface);
  auto acceptor = std::make_shared<tcp::acceptor>(impl_->loop.io());
  tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol());
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  if (interface.empty()) {
    boost::system::error_code ignored;
    acceptor->set_option(asio::ip::v6_only(false), ignored);
  }
  acceptor->bind(endpoint);
  acceptor->listen();
  impl_->acceptors.push_back(acceptor);
  impl_->accept_loop(acceptor);
  return acceptor->local_endpoint().port();
}

void MervaNUSKSite::stop() {
  if (!impl_ || !*impl_->alive) return;
  *impl_->alive = false;
  for (auto& acceptor : impl_->acceptors) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
  impl_->acceptors.clear();
  auto connections = std::move(impl_->connections);
  impl_->connections.clear();
  for (auto& [_, weak] : connections) {
    if (auto c = weak.lock()) c->close();
  }
}

std::size_t MervaNUSKSite::connection_count() const { return impl_->connections.size(); }

// --- Endpoints and the services ----------------------------------------------------

std::string url_host_for(const std::string& interface) {
  if (interface.empty()) return "127.0.0.1";
  asio::ip::address address = asio::ip::make_address(interface);
  if (address.is_unspecified() || address == asio::ip::make_address("127.0.0.1")) {
    return "127.0.0.1";
  }
  if (address.is_v6()) return "[" + address.to_string() + "]";
  return address.to_string();
}

WebServerBase::WebServerBase(util::EventLoop& loop, std::shared_ptr<Resource> root,
                             std::string webport, TempFileFactory make_tempfile,
                             std::optional<std::string> nodeurl_path,
                             std::optional<std::string> staticdir)
    : root_(std::move(root)),
      webport_(std::move(webport)),
      endpoint_(util::parse_listen_endpoint(webport_, "web.port")),
      nodeurl_path_(std::move(nodeurl_path)) {
  if (staticdir) root_->put_child("static", make_static_directory(*staticdir));
  site_ = std::make_unique<MervaNUSKSite>(loop, std::move(make_tempfile), root_);
}

void WebServerBase::start_service() {
  util::MultiService::start_service();
  port_ = site_->listen(endpoint_.interface, endpoint_.port);
  bool loopback_only =
      !endpoint_.interface.empty() && asio::ip::make_address(endpoint_.interface).is_loopback();
  if (!loopback_only) {
    util::msg(
        "web gateway listens beyond loopback (%(webport)s): anyone who can reach this "
        "port can use it; set web.port to tcp:PORT:interface=127.0.0.1 to keep it local",
        {{"webport", webport_}},
        {.level = util::LogLevel::UNUSUAL, .facility = "merva.webish", .umid = "Wb3lPb"});
  }
  std::string url = getURL();
  if (nodeurl_path_) util::write_atomically(*nodeurl_path_, url + "\n", "t");
  if (!started_.called()) started_.callback(url);
}

Deferred<void> WebServerBase::stop_service() {
  site_->stop();
  return util::MultiService::stop_service();
}

std::string WebServerBase::getURL() const {
  return "http://" + url_host_for(endpoint_.interface) + ":" + std::to_string(port_.value()) + "/";
}

}  // namespace merva::web
