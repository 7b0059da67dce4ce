// The gateway's HTTP transport and the server services; see server.hpp.
#include "node/web/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "node/rpc/asio_deferred.hpp"
#include "node/util/cputhreadpool.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/log.hpp"
#include "node/util/transport_threads.hpp"
#include "node/web/common.hpp"
#include "node/web/form.hpp"
#include "node/web/static_files.hpp"
#include "node/web/websocket_session.hpp"

namespace merva::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using local_stream = boost::asio::local::stream_protocol;

namespace {

// Room for the body bytes handed on at once (one buffer per request):
// large pieces keep the per-piece work (write to the spool file) small
// beside the transfer.
constexpr std::uint64_t READ_PIECE = 1 << 20;
// Beast reads from the socket no more than 64 KiB at once and no more than
// the connection buffer's free room, which after a small request header is
// 512 bytes: a body would arrive in that many system calls.
constexpr std::size_t SOCKET_READ = 65536;

// Asio's async_write, left to its default completion condition, hands the
// socket at most 64 KiB per call: an answer's pieces gathered into one write
// would take a system call, and a turn of the transport thread, every
// 64 KiB. This lets each call take up to a megabyte, which goes into the
// kernel in a fraction of a millisecond, so the thread's other connections
// wait no longer than that; the write still goes on until all is written,
// or the first error.
constexpr std::size_t SOCKET_WRITE_CALL = 1 << 20;
std::size_t in_socket_calls(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : SOCKET_WRITE_CALL;
}

// Closes the socket when `seconds` pass without a `reset`: an idle limit.
class IdleTimer {
 public:
  IdleTimer(util::EventLoop& loop, double seconds, PlainStream& socket)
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

// Closes the socket once a body falls behind its minimum rate: after the
// grace period it must have delivered `rate` bytes for every second since
// it began. A total limit that grows with what arrived, where the idle
// limit alone would let a byte a minute hold the connection for ever.
class BodyRateDeadline {
 public:
  BodyRateDeadline(util::EventLoop& loop, const SiteOptions& options, PlainStream& socket)
      : loop_(loop),
        socket_(socket),
        rate_(options.min_body_rate),
        due_(loop.seconds() + options.body_grace) {
    if (rate_ > 0) arm();
  }
  ~BodyRateDeadline() {
    if (call_.active()) call_.cancel();
  }
  BodyRateDeadline(const BodyRateDeadline&) = delete;
  BodyRateDeadline& operator=(const BodyRateDeadline&) = delete;
  void received(std::uint64_t bytes) {
    if (rate_ > 0) due_ += static_cast<double>(bytes) / rate_;
  }

 private:
  void arm() {
    call_ = loop_.call_later(due_ - loop_.seconds(), [this] {
      if (loop_.seconds() < due_) return arm();
      util::msg("web: a request body arrived below %(rate)d bytes a second; connection closed",
                {{"rate", static_cast<std::int64_t>(rate_)}},
                {.level = util::LogLevel::UNUSUAL, .facility = "merva.webish"});
      boost::system::error_code ignored;
      socket_.close(ignored);
    });
  }

  util::EventLoop& loop_;
  PlainStream& socket_;
  double rate_;
  double due_;
  util::DelayedCall call_;
};

// The media type of a Content-Type value: its part before any ";", as sent.
std::string media_type(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  return std::string(type);
}

// What a listener tells its connections.
struct ListenerTraits {
  bool tls = false;
  bool loopback_only = false;
  bool unix_socket = false;
};

}  // namespace

std::string access_log_line(std::string_view client_ip, std::string_view method,
                            std::string_view target, unsigned code,
                            std::optional<std::uint64_t> length) {
  return "web: " + std::string(client_ip) + " " + std::string(method) + " " +
         censored_target(target) + " " + std::to_string(code) + " " +
         (length && *length ? std::to_string(*length) : std::string("-"));
}

struct MervaNUSKSite::Impl {
  struct ConnectionBase {
    virtual ~ConnectionBase() = default;
    virtual void close() = 0;
  };
  template <class Stream>
  struct Connection final : ConnectionBase {
    Connection(Stream s, std::string ip, ListenerTraits t)
        : stream(std::move(s)), client_ip(std::move(ip)), traits(t) {}
    PlainStream& socket() { return beast::get_lowest_layer(stream); }
    void close() override {
      boost::system::error_code ignored;
      // Shut first: a body being written from a transport thread holds
      // another descriptor of the socket, whose write must fail too.
      socket().shutdown(PlainStream::shutdown_both, ignored);
      socket().close(ignored);
    }
    Stream stream;
    beast::flat_buffer buffer;
    std::string client_ip;
    ListenerTraits traits;
  };
  using Parser = http::request_parser<http::buffer_body>;

  Impl(util::EventLoop& l, const TempFileFactory& f, std::shared_ptr<Resource> r, SiteOptions o)
      : loop(l), make_tempfile(f), root(std::move(r)), options(o) {}

  template <class Acceptor>
  void accept_loop(std::shared_ptr<Acceptor> acceptor, ListenerTraits traits,
                   std::shared_ptr<asio::ssl::context> tls);
  void handle_incoming(PlainStream socket, std::string client_ip, ListenerTraits traits,
                       std::shared_ptr<asio::ssl::context> tls);
  template <class Stream>
  void start_connection(std::shared_ptr<Connection<Stream>> connection);
  template <class Stream>
  Deferred<void> serve(std::shared_ptr<Connection<Stream>> connection);
  template <class Stream>
  Deferred<void> read_body(Connection<Stream>& connection, Parser& parser, RequestBody& body,
                           std::shared_ptr<BodyObserver> observer);
  template <class Stream>
  Deferred<Response> render_watched(Connection<Stream>& connection, Request& req);
  template <class Stream>
  Deferred<std::uint64_t> write_response(Connection<Stream>& connection, Request& req,
                                         Response& response, bool keep_alive);

  util::EventLoop& loop;
  const TempFileFactory& make_tempfile;
  std::shared_ptr<Resource> root;
  SiteOptions options;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::weak_ptr<ConnectionBase>> connections;
  // Each listener's way to close (and, for a UNIX socket, remove) itself.
  std::vector<std::function<void()>> listeners;
};

namespace {

// False when the peer closed the connection cleanly between requests.
template <class Stream>
asio::awaitable<bool> read_header(Stream& stream, beast::flat_buffer& buffer,
                                  http::request_parser<http::buffer_body>& parser) {
  boost::system::error_code ec;
  co_await http::async_read_header(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated) {
    co_return false;
  }
  if (ec) throw boost::system::system_error(ec, "read request header");
  co_return true;
}

// Fills `piece` (reused from one fill to the next) with body bytes, one
// socket read after another, until it is full or the body is complete;
// `progress` runs after each read with the bytes it brought. The number of
// bytes it holds.
template <class Stream, class Progress>
asio::awaitable<std::size_t> fill_piece(Stream& stream, beast::flat_buffer& buffer,
                                        http::request_parser<http::buffer_body>& parser,
                                        Bytes& piece, Progress progress) {
  std::size_t filled = 0;
  while (filled < piece.size() && !parser.is_done()) {
    parser.get().body().data = piece.data() + filled;
    parser.get().body().size = piece.size() - filled;
    boost::system::error_code ec;
    co_await http::async_read_some(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec, "read request body");
    std::size_t now = piece.size() - parser.get().body().size;
    progress(now - filled);
    filled = now;
  }
  co_return filled;
}

// On MervaCPU: shows the first `length` bytes of `piece` to `observer` and
// hands the buffer back to be filled again.
Bytes observe_piece(std::shared_ptr<BodyObserver> observer, Bytes piece, std::size_t length) {
  observer->observe(BytesView(piece).first(length));
  return piece;
}

template <class Stream>
asio::awaitable<void> write_text(Stream& stream, std::string text) {
  co_await asio::async_write(stream, asio::buffer(text), asio::use_awaitable);
}

asio::awaitable<void> tls_handshake(TlsStream& stream) {
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
}

asio::awaitable<void> tls_shutdown(TlsStream& stream) {
  boost::system::error_code ignored;
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
}

// True once the peer has closed its end while a request is being rendered;
// false when the watch is called off (`stopped`) or the peer sent more bytes
// (a pipelined request, a TLS record), which tell nothing of a departure and
// must stay unread for the next request.
asio::awaitable<bool> watch_for_departure(PlainStream& socket, std::shared_ptr<bool> stopped) {
  while (true) {
    boost::system::error_code ec;
    co_await socket.async_wait(PlainStream::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || *stopped) co_return false;
    char byte;
    ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) co_return true;
    if (got > 0) co_return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return true;
  }
}

// After an answer to a request whose body was left unread: the client may
// still be sending it, and closing with unread bytes would reset the
// connection and lose the answer on its way. So the sending side is shut,
// and what still arrives is read and dropped for a while (bounded in time
// and bytes) before the socket is closed.
constexpr std::size_t LINGER_BYTES = 4 << 20;
asio::awaitable<void> drain(PlainStream& socket) {
  boost::system::error_code ec;
  socket.shutdown(PlainStream::shutdown_send, ec);
  std::vector<char> scratch(SOCKET_READ);
  std::size_t dropped = 0;
  while (!ec && dropped < LINGER_BYTES) {
    dropped += co_await socket.async_read_some(asio::buffer(scratch),
                                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

template <class Message>
void add_headers(Message& message, const Response& response) {
  for (const auto& [name, value] : response.headers) message.insert(name, value);
}

// The streamed body's writer: each write completes once its bytes went to
// the socket, so a slow client slows the download instead of filling
// memory. A body of known length goes out as it is, the header with the
// first write and the pieces gathered from where they lie (no copy); a
// chunked or connection-delimited one through Beast's serializer, a chunk
// per piece.
template <class Stream>
class SocketBodyWriter final : public BodyWriter {
 public:
  using Serializer = http::response_serializer<http::buffer_body>;
  // `length`: the body's Content-Length, none for a chunked or
  // connection-delimited body.
  // Bodies of known length from this size on are written from a transport
  // thread: the hop there and back costs less than the copy it takes off
  // the loop.
  static constexpr std::uint64_t TRANSPORT_BODY = 1 << 20;

  SocketBodyWriter(util::EventLoop& loop, Stream& stream,
                   http::response<http::buffer_body>& message, Serializer& serializer,
                   double idle_timeout, std::optional<std::uint64_t> length)
      : loop_(loop),
        stream_(stream),
        message_(message),
        serializer_(serializer),
        idle_timeout_(idle_timeout),
        length_(length) {}
  ~SocketBodyWriter() override {
    // The transport's descriptor is closed on its thread; nothing of it
    // runs any more (each write is awaited).
    if (sender_) {
      auto transport = sender_->get_executor();
      asio::post(transport, [sender = std::move(sender_)] {
        boost::system::error_code ignored;
        sender->close(ignored);
      });
    }
  }

  bool header_sent() const { return header_sent_; }

  Deferred<void> send_header() {
    if (header_sent_) co_return;
    header_sent_ = true;
    IdleTimer timer(loop_, idle_timeout_, beast::get_lowest_layer(stream_));
    co_await rpc::to_deferred(loop_.io(), write_header_awaitable());
  }

  Deferred<void> write(Bytes data) override {
    auto owner = std::make_shared<const Bytes>(std::move(data));
    BytesView bytes(*owner);
    std::vector<BodyPiece> pieces;
    pieces.push_back({bytes, std::move(owner)});
    return write_pieces(std::move(pieces));
  }

  // The header goes out with the first write; the write that completes a
  // body of known length ends the message there, so finish() has nothing
  // left to write. A small file is one write.
  Deferred<void> write_pieces(std::vector<BodyPiece> pieces) override {
    std::erase_if(pieces, [](const BodyPiece& piece) { return piece.bytes.empty(); });
    std::uint64_t size = 0;
    for (const BodyPiece& piece : pieces) size += piece.bytes.size();
    if (size == 0) co_return;
    if (length_) {
      if (sent_ + size > *length_) throw std::runtime_error("response body longer than announced");
      std::string header;
      if (!header_sent_) header = header_bytes();
      header_sent_ = true;
      if (auto sender = transport_sender()) {
        // Closed there, so its write fails at once.
        util::TransportDeadline deadline(loop_, idle_timeout_, sender->get_executor(), [sender] {
          boost::system::error_code ignored;
          sender->close(ignored);
        });
        co_await rpc::to_deferred(
            loop_.io(),
            util::async_on_transport(loop_, sender->get_executor(),
                                     send_gathered(sender, std::move(header), std::move(pieces)),
                                     asio::use_awaitable));
      } else {
        IdleTimer timer(loop_, idle_timeout_, beast::get_lowest_layer(stream_));
        co_await rpc::to_deferred(loop_.io(),
                                  send_gathered(&stream_, std::move(header), std::move(pieces)));
      }
      sent_ += size;
      co_return;
    }
    for (const BodyPiece& piece : pieces) {
      if (serializer_.is_done()) throw std::runtime_error("response body longer than announced");
      header_sent_ = true;
      IdleTimer timer(loop_, idle_timeout_, beast::get_lowest_layer(stream_));
      co_await rpc::to_deferred(loop_.io(), write_piece_awaitable(piece.bytes, true));
      sent_ += piece.bytes.size();
    }
  }

  // The end of the body: for a body of known length nothing (its last write
  // ended it); else the serializer's close, the last chunk.
  Deferred<void> finish() {
    co_await send_header();
    if (length_ || serializer_.is_done()) co_return;
    IdleTimer timer(loop_, idle_timeout_, beast::get_lowest_layer(stream_));
    co_await rpc::to_deferred(loop_.io(), write_piece_awaitable({}, false));
  }

  std::uint64_t sent() const override { return sent_; }

 private:
  // The header as the serializer would write it, taken from it: a body of
  // known length is written past the serializer.
  std::string header_bytes() {
    serializer_.split(true);
    std::string header;
    boost::system::error_code ec;
    while (!serializer_.is_header_done()) {
      serializer_.next(ec, [&](boost::system::error_code& visit_ec, const auto& buffers) {
        visit_ec = {};
        header += beast::buffers_to_string(buffers);
        serializer_.consume(beast::buffer_bytes(buffers));
      });
      if (ec) throw boost::system::system_error(ec, "write response header");
    }
    return header;
  }

  asio::awaitable<void> write_header_awaitable() {
    co_await http::async_write_header(stream_, serializer_, asio::use_awaitable);
  }
  // `header` (may be empty) and `pieces` in one gathered write to `socket`;
  // it owns what it sends, so it may run on a transport thread.
  template <class SocketPointer>
  static asio::awaitable<void> send_gathered(SocketPointer socket, std::string header,
                                             std::vector<BodyPiece> pieces) {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size() + 1);
    if (!header.empty()) buffers.push_back(asio::buffer(header));
    for (const BodyPiece& piece : pieces) {
      buffers.push_back(asio::buffer(piece.bytes.data(), piece.bytes.size()));
    }
    boost::system::error_code ec;
    co_await asio::async_write(*socket, buffers, in_socket_calls,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw boost::system::system_error(ec, "write response body");
  }

  // A large body of a plain connection goes out from a transport thread
  // (see transport_threads.hpp), so the loop that feeds it from the
  // download does not also copy every byte into the socket: through a second
  // descriptor of the connection's socket, used there alone and closed there
  // once the body is out, while the loop leaves its own untouched meanwhile.
  // Null (the loop writes) for TLS, a small body, or no descriptor to spare.
  std::shared_ptr<PlainStream> transport_sender() {
    if constexpr (!std::is_same_v<Stream, PlainStream>) {
      return nullptr;
    } else {
      if (sender_ || sender_refused_) return sender_;
      sender_refused_ = true;
      if (*length_ < TRANSPORT_BODY) return nullptr;
      int fd = ::fcntl(stream_.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return nullptr;
      boost::system::error_code ec;
      auto protocol = stream_.local_endpoint(ec).protocol();
      if (ec) {
        ::close(fd);
        return nullptr;
      }
      sender_ = std::make_shared<PlainStream>(util::transport_context(), protocol, fd);
      return sender_;
    }
  }
  asio::awaitable<void> write_piece_awaitable(BytesView data, bool more) {
    message_.body().data = data.empty() ? nullptr : const_cast<std::uint8_t*>(data.data());
    message_.body().size = data.size();
    message_.body().more = more;
    boost::system::error_code ec;
    co_await http::async_write(stream_, serializer_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec, "write response body");
  }

  util::EventLoop& loop_;
  Stream& stream_;
  http::response<http::buffer_body>& message_;
  Serializer& serializer_;
  double idle_timeout_;
  std::optional<std::uint64_t> length_;
  bool header_sent_ = false;
  std::uint64_t sent_ = 0;
  std::shared_ptr<PlainStream> sender_;
  bool sender_refused_ = false;
};

template <class Stream>
asio::awaitable<void> write_whole(Stream& stream, http::response<http::string_body>& message) {
  co_await http::async_write(stream, message, asio::use_awaitable);
}

// The answer to a connection beyond the cap, sent without waiting: it is
// small enough for any socket buffer, and a client that cannot take it
// loses nothing but the reason.
constexpr std::string_view TOO_MANY_CONNECTIONS =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 42\r\n"
    "Connection: close\r\n\r\nToo many connections; try again in a while.";

// The bodies of refusals that are not failures of a resource.
Response plain_answer(unsigned status, std::string text) {
  return text_response(status, "text/plain;charset=utf-8", std::move(text));
}

}  // namespace

template <class Acceptor>
void MervaNUSKSite::Impl::accept_loop(std::shared_ptr<Acceptor> acceptor, ListenerTraits traits,
                                      std::shared_ptr<asio::ssl::context> tls) {
  auto alive_flag = alive;
  asio::co_spawn(
      loop.io(),
      [this, acceptor, alive_flag, traits, tls]() -> asio::awaitable<void> {
        while (*alive_flag && acceptor->is_open()) {
          boost::system::error_code ec;
          auto socket =
              co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (!*alive_flag) co_return;
          if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            continue;
          }
          std::string client_ip = "-";
          if constexpr (std::is_same_v<Acceptor, tcp::acceptor>) {
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto peer = socket.remote_endpoint(ignored);
            if (!ignored) client_ip = peer.address().to_string();
          }
          handle_incoming(PlainStream(std::move(socket)), std::move(client_ip), traits, tls);
        }
      },
      asio::detached);
}

void MervaNUSKSite::Impl::handle_incoming(PlainStream socket, std::string client_ip,
                                          ListenerTraits traits,
                                          std::shared_ptr<asio::ssl::context> tls) {
  if (connections.size() >= options.max_connections) {
    if (!traits.tls) {
      (void)::send(socket.native_handle(), TOO_MANY_CONNECTIONS.data(), TOO_MANY_CONNECTIONS.size(),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    util::msg("web: %(count)d connections are open; a new one from %(ip)s was refused",
              {{"count", static_cast<std::int64_t>(connections.size())}, {"ip", client_ip}},
              {.level = util::LogLevel::UNUSUAL, .facility = "merva.webish"});
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  if (tls) {
    start_connection(std::make_shared<Connection<TlsStream>>(TlsStream(std::move(socket), *tls),
                                                             std::move(client_ip), traits));
  } else {
    start_connection(
        std::make_shared<Connection<PlainStream>>(std::move(socket), std::move(client_ip), traits));
  }
}

template <class Stream>
void MervaNUSKSite::Impl::start_connection(std::shared_ptr<Connection<Stream>> connection) {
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

template <class Stream>
Deferred<void> MervaNUSKSite::Impl::read_body(Connection<Stream>& connection, Parser& parser,
                                              RequestBody& body,
                                              std::shared_ptr<BodyObserver> observer) {
  if (parser.is_done()) co_return;
  BodyRateDeadline deadline(loop, options, connection.socket());
  connection.buffer.reserve(SOCKET_READ);
  Bytes piece(READ_PIECE);
  // The piece being observed while the next one arrives; its buffer comes
  // back when the observer is done with it.
  std::optional<Deferred<Bytes>> observing;
  while (!parser.is_done()) {
    std::size_t got;
    {
      // The idle limit counts only the peer's silence: time spent writing
      // the spool or waiting for the observer is this side's, and a loaded
      // disk must not cut off a client that keeps sending.
      IdleTimer timer(loop, options.idle_timeout, connection.socket());
      got = co_await rpc::to_deferred(
          loop.io(), fill_piece(connection.stream, connection.buffer, parser, piece,
                                [&timer, &deadline](std::size_t bytes) {
                                  timer.reset();
                                  deadline.received(bytes);
                                }));
    }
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

template <class Stream>
Deferred<Response> MervaNUSKSite::Impl::render_watched(Connection<Stream>& connection,
                                                       Request& req) {
  Deferred<Response> rendering = traverse(root, req);
  if (rendering.called()) co_return co_await rendering;
  // A client that goes away while its answer is prepared cancels the work
  // (a long walk, an upload into a deep tree) instead of leaving it to run.
  auto stopped = std::make_shared<bool>(false);
  Deferred<bool> watching =
      rpc::to_deferred(loop.io(), watch_for_departure(connection.socket(), stopped));
  watching.add_callbacks(
      [rendering, stopped](bool gone) mutable {
        if (gone && !*stopped && !rendering.called()) rendering.cancel();
      },
      [](std::exception_ptr) {});
  std::optional<Response> response;
  std::exception_ptr failure;
  try {
    response = co_await rendering;
  } catch (...) {
    failure = std::current_exception();
  }
  *stopped = true;
  boost::system::error_code ignored;
  connection.socket().cancel(ignored);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*response);
}

template <class Stream>
Deferred<void> MervaNUSKSite::Impl::serve(std::shared_ptr<Connection<Stream>> connection) {
  auto alive_flag = alive;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    IdleTimer timer(loop, options.idle_timeout, connection->socket());
    co_await rpc::to_deferred(loop.io(), tls_handshake(connection->stream));
  }
  while (*alive_flag) {
    Parser parser;
    parser.header_limit(options.header_limit);
    parser.body_limit(boost::none);  // bodies are spooled to disk, not held
    bool more;
    {
      IdleTimer timer(loop, options.idle_timeout, connection->socket());
      more = co_await rpc::to_deferred(loop.io(),
                                       read_header(connection->stream, connection->buffer, parser));
    }
    if (!more || !*alive_flag) break;
    auto& message = parser.get();
    Request req;
    req.method = std::string(message.method_string());
    req.uri = std::string(message.target());
    req.version = message.version();
    req.client_ip = connection->client_ip;
    req.scheme = connection->traits.tls ? "https" : "http";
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
    Response response;
    bool gone = false;
    if (auto refusal = cross_site_refusal(req, connection->traits.loopback_only)) {
      response = plain_answer(refusal->first, std::move(refusal->second));
    } else {
      try {
        req.parse_target();
        req.body = RequestBody::for_length(declared, make_tempfile);
        if (req.body->spooled()) {
          FixedStep step = walk_fixed_children(root, req);
          req.body_observer = step.resource->observe_body(req, step.rest, declared);
        }
        if (!parser.is_done() && ascii_lower(req.header("expect").value_or("")) == "100-continue") {
          co_await rpc::to_deferred(
              loop.io(), write_text(connection->stream, "HTTP/1.1 100 Continue\r\n\r\n"));
        }
        co_await read_body(*connection, parser, *req.body, req.body_observer);
        std::string content_type = req.header("content-type").value_or("");
        std::string type = media_type(content_type.substr(0, content_type.find(',')));
        if (req.method == "POST" &&
            (type == "multipart/form-data" || type == "application/x-www-form-urlencoded")) {
          req.fields = parse_form(content_type, *req.body);
        }
        req.processing_started_timestamp = wall_clock_now();
        response = co_await render_watched(*connection, req);
      } catch (const boost::system::system_error&) {
        throw;  // the connection broke while the body was read
      } catch (const CancelledError&) {
        gone = true;  // the client went away while its answer was rendered
      } catch (const SpoolError& e) {
        response = e.disk_full()
                       ? plain_answer(507, "Insufficient Storage: " + std::string(e.what()))
                       : plain_answer(500, e.what());
      } catch (...) {
        response = render_failure(req, std::current_exception());
      }
    }
    if (gone || !*alive_flag) break;
    // Bytes of a body left unread would be taken for the next request.
    bool body_unread = !parser.is_done();
    if (body_unread) keep_alive = false;
    if (response.websocket) {
      // The connection now belongs to the WebSocket until it ends.
      util::framework_log().msg(access_log_line(req.client_ip, req.method, req.uri, 101, 0));
      co_await serve_websocket(connection->stream, connection->buffer, message,
                               std::move(response.websocket));
      co_return;
    }
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Referrer-Policy", "no-referrer");
    if (req.method == "HEAD") response.headers_only = true;
    std::uint64_t sent = co_await write_response(*connection, req, response, keep_alive);
    util::framework_log().msg(
        access_log_line(req.client_ip, req.method, req.uri, response.status, sent));
    if (body_unread) {
      IdleTimer timer(loop, 2.0, connection->socket());
      co_await rpc::to_deferred(loop.io(), drain(connection->socket()));
      co_return;
    }
    if (!keep_alive) break;
  }
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (connection->socket().is_open()) {
      IdleTimer timer(loop, 1.0, connection->socket());
      co_await rpc::to_deferred(loop.io(), tls_shutdown(connection->stream));
    }
  }
}

template <class Stream>
Deferred<std::uint64_t> MervaNUSKSite::Impl::write_response(Connection<Stream>& connection,
                                                            Request& req, Response& response,
                                                            bool keep_alive) {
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
    IdleTimer timer(loop, options.idle_timeout, connection.socket());
    co_await rpc::to_deferred(loop.io(), write_whole(connection.stream, message));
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
  SocketBodyWriter<Stream> writer(loop, connection.stream, message, serializer,
                                  options.idle_timeout, response.content_length);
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

namespace {

std::shared_ptr<asio::ssl::context> tls_context(const WebEndpoint& endpoint) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  try {
    context->use_certificate_chain_file(endpoint.cert_key);
    context->use_private_key_file(endpoint.private_key, asio::ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("web.port: cannot load the TLS certificate " + endpoint.cert_key +
                             " and key " + endpoint.private_key + ": " + e.code().message());
  }
  return context;
}

// A socket file left by a node that is gone is taken over; one that still
// answers, or a path that is no socket, is not.
void clear_stale_socket(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return;
  if (!std::filesystem::is_socket(status)) {
    throw std::runtime_error("web.port: " + path + " exists and is not a socket");
  }
  asio::io_context io;
  local_stream::socket probe(io);
  boost::system::error_code refused;
  probe.connect(local_stream::endpoint(path), refused);
  if (!refused) throw std::runtime_error("web.port: " + path + " is in use by another server");
  std::filesystem::remove(path, ec);
}

}  // namespace

std::uint16_t MervaNUSKSite::listen(const std::string& interface, std::uint16_t port) {
  WebEndpoint endpoint;
  endpoint.interface = interface;
  endpoint.port = port;
  return listen(endpoint);
}

std::uint16_t MervaNUSKSite::listen(const WebEndpoint& endpoint) {
  if (!*impl_->alive) impl_->alive = std::make_shared<bool>(true);  // started again
  ListenerTraits traits{.tls = endpoint.kind == WebEndpoint::Kind::ssl,
                        .loopback_only = endpoint.loopback_only(),
                        .unix_socket = endpoint.kind == WebEndpoint::Kind::unix_socket};
  if (traits.unix_socket) {
    clear_stale_socket(endpoint.path);
    auto acceptor = std::make_shared<local_stream::acceptor>(impl_->loop.io());
    acceptor->open();
    acceptor->bind(local_stream::endpoint(endpoint.path));
    if (endpoint.mode) ::chmod(endpoint.path.c_str(), static_cast<mode_t>(*endpoint.mode));
    acceptor->listen();
    impl_->listeners.push_back([acceptor, path = endpoint.path] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      ::unlink(path.c_str());
    });
    impl_->accept_loop(acceptor, traits, nullptr);
    return 0;
  }
  std::shared_ptr<asio::ssl::context> tls;
  if (traits.tls) tls = tls_context(endpoint);
  asio::ip::address address = endpoint.interface.empty()
                                  ? asio::ip::address(asio::ip::address_v6::any())
                                  : asio::ip::make_address(endpoint.interface);
  auto acceptor = std::make_shared<tcp::acceptor>(impl_->loop.io());
  tcp::endpoint bound(address, endpoint.port);
  acceptor->open(bound.protocol());
  acceptor->set_option(tcp::acceptor::reuse_address(true));
  if (endpoint.interface.empty()) {
    boost::system::error_code ignored;
    acceptor->set_option(asio::ip::v6_only(false), ignored);
  }
  acceptor->bind(bound);
  acceptor->listen();
  impl_->listeners.push_back([acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
  impl_->accept_loop(acceptor, traits, tls);
  return acceptor->local_endpoint().port();
}

void MervaNUSKSite::stop() {
  if (!impl_ || !*impl_->alive) return;
  *impl_->alive = false;
  for (auto& close_listener : impl_->listeners) close_listener();
  impl_->listeners.clear();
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
      endpoint_(parse_web_endpoint(webport_, "web.port")),
      nodeurl_path_(std::move(nodeurl_path)) {
  if (staticdir) root_->put_child("static", make_static_directory(*staticdir));
  site_ = std::make_unique<MervaNUSKSite>(loop, std::move(make_tempfile), root_);
}

void WebServerBase::start_service() {
  util::MultiService::start_service();
  try {
    port_ = site_->listen(endpoint_);
  } catch (const boost::system::system_error& e) {
    // Mostly a port that another program holds: the user's to choose again.
    throw std::runtime_error("config error: cannot listen on web.port " + webport_ + ": " +
                             e.code().message());
  }
  if (endpoint_.kind == WebEndpoint::Kind::unix_socket) {
    // Only local processes that may open the socket file reach it; it has
    // no URL for node.url, so "started" stays unfired.
    util::msg(
        "web gateway listens on the UNIX socket %(path)s; node.url is not written: "
        "couldn't find out the scheme or port for the web-API server",
        {{"path", endpoint_.path}}, {.level = util::LogLevel::UNUSUAL, .facility = "merva.webish"});
    return;
  }
  if (!endpoint_.loopback_only()) {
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
  if (endpoint_.kind == WebEndpoint::Kind::unix_socket) {
    throw std::logic_error("a web gateway on a UNIX socket has no URL");
  }
  std::string scheme = endpoint_.kind == WebEndpoint::Kind::ssl ? "https" : "http";
  return scheme + "://" + url_host_for(endpoint_.interface) + ":" + std::to_string(port_.value()) +
         "/";
}

}  // namespace merva::web
