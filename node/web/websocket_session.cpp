// WebSocket connections of the site; see websocket_session.hpp.
#include "node/web/websocket_session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <string>

namespace merva::web {

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// Kept per thread, so a send on the loop thread does not affect what other threads log meanwhile.
thread_local bool sending = false;

// Kept alive by the shared_ptr in its pending handlers: a read is outstanding from the handshake
// on, until the connection fails or end() closes the socket. The stream is only referenced.
template <class Stream>
class Session final : public WebSocketChannel,
                      public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream& stream, std::shared_ptr<WebSocketHandler> handler)
      : stream_(stream),
        ws_(stream),
        executor_(stream.get_executor()),
        handler_(std::move(handler)) {}

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object.
  void start(boost::beast::flat_buffer& buffer,
             const boost::beast::http::request<boost::beast::http::buffer_body>& request) {
    // Bytes the HTTP parser read past the request belong to the WebSocket.
    if (buffer.size()) {
      read_buffer_.commit(asio::buffer_copy(read_buffer_.prepare(buffer.size()), buffer.data()));
      buffer.consume(buffer.size());
    }
    // Set before the accept so that it also limits the handshake. Later a silent peer makes the
    // pending read fail, which leads to end().
    ws_.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
    ws_.async_accept(request, [self = this->shared_from_this()](boost::system::error_code ec) {
      // After a failed handshake open_ is still false, so end() fires done_ without calling
      // closed() on a handler that never saw opened().
      if (ec) return self->end();
      self->open_ = true;
      self->ws_.text(true);
      self->handler_->opened(self);
      self->read_next();
    });
  }

  void send_text(std::string text) override {
    // Posting lets other threads call this while the queue is touched on the executor only.
    asio::post(executor_, [self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->enqueue(std::move(text));
    });
  }

  void close() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (!self->open_ || self->ended_) return;
      // The pending read may fail first and call end() too; ended_ makes the second call do
      // nothing.
      self->ws_.async_close(websocket::close_code::normal,
                            [self](boost::system::error_code) { self->end(); });
    });
  }

  Deferred<void> done() const { return done_; }

 private:
  void enqueue(std::string text) {
    if (!open_ || ended_) return;
    // The message being written still counts, as it is popped on completion: with 1000 held, one
    // in flight and 999 waiting, the next one ends the connection.
    if (queue_.size() >= WEBSOCKET_SEND_QUEUE_LIMIT) return end();  // too far behind
    queue_.push_back(std::move(text));
    // Beast allows one pending write per stream, so while writing_ is set the completion handler
    // picks up what was queued.
    if (!writing_) write_next();
  }

  void write_next() {
    WebSocketSendingScope scope;
    writing_ = true;
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                      // The scope in write_next ended when that call returned, so the completion
                      // needs its own.
                      WebSocketSendingScope scope;
                      self->writing_ = false;
                      // end() empties the queue, so ended_ is checked before pop_front, which must
                      // not run on an empty deque.
                      if (ec || self->ended_) return self->end();
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write_next();
                    });
  }

  // The data is dropped, but a read must stay pending for Beast to answer pings and close frames
  // and to notice that the client left.
  void read_next() {
    ws_.async_read(read_buffer_,
                   [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                     if (ec) return self->end();
                     self->read_buffer_.consume(self->read_buffer_.size());
                     self->read_next();
                   });
  }

  // Failed reads, writes and handshakes, a finished close and a full queue all come here. The
  // first call wins: ended_ is set before the callbacks, so a re-entrant call returns at once.
  void end() {
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream_).close(ignored);
    if (open_) handler_->closed();
    done_.callback();
  }

  Stream& stream_;
  websocket::stream<Stream&> ws_;
  asio::any_io_executor executor_;
  std::shared_ptr<WebSocketHandler> handler_;
  boost::beast::flat_buffer read_buffer_;
  std::deque<std::string> queue_;
  bool open_ = false;
  bool writing_ = false;
  bool ended_ = false;
  Deferred<void> done_;
};

}  // namespace

bool sending_websocket_message() { return sending; }

// Restoring the former value rather than false lets scopes nest, as when a write's completion
// handler calls write_next.
WebSocketSendingScope::WebSocketSendingScope() : was_(sending) { sending = true; }
WebSocketSendingScope::~WebSocketSendingScope() { sending = was_; }

namespace {

// The local pointer goes away on return; the handlers that start() left pending hold the session
// from then on.
template <class Stream>
Deferred<void> serve_on(Stream& stream, boost::beast::flat_buffer& buffer,
                        const boost::beast::http::request<boost::beast::http::buffer_body>& request,
                        std::shared_ptr<WebSocketHandler> handler) {
  auto session = std::make_shared<Session<Stream>>(stream, std::move(handler));
  session->start(buffer, request);
  return session->done();
}

}  // namespace

Deferred<void> serve_websocket(
    PlainStream& stream, boost::beast::flat_buffer& buffer,
    const boost::beast::http::request<boost::beast::http::buffer_body>& request,
    std::shared_ptr<WebSocketHandler> handler) {
  return serve_on(stream, buffer, request, std::move(handler));
}

Deferred<void> serve_websocket(
    TlsStream& stream, boost::beast::flat_buffer& buffer,
    const boost::beast::http::request<boost::beast::http::buffer_body>& request,
    std::shared_ptr<WebSocketHandler> handler) {
  return serve_on(stream, buffer, request, std::move(handler));
}

}  // namespace merva::web
