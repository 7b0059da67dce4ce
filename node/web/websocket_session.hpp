// The site's WebSocket connections: completes the opening handshake of a
// request whose resource answered with a WebSocketHandler, then sends the
// handler's messages and reads (and drops) the client's until either side
// closes. Each connection's send queue is bounded: a client that falls that
// far behind is disconnected rather than buffered without end.
//
// Only server.cpp (and the tests) include this (it carries Beast types).
// Loop-thread only, except WebSocketChannel::send_text.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <memory>

#include "node/util/deferred.hpp"
#include "node/web/resource.hpp"

namespace merva::web {

inline constexpr std::size_t WEBSOCKET_SEND_QUEUE_LIMIT = 1000;

// The site's connections: TCP or UNIX-domain sockets, bare or under TLS.
using PlainStream = boost::asio::generic::stream_protocol::socket;
using TlsStream = boost::asio::ssl::stream<PlainStream>;

// Marks, on this thread, code that sends WebSocket messages: while one
// lives, sending_websocket_message() is true, so what that code logs is not
// streamed back to the log's clients (each such record would be sent and
// could log again, without end).
class WebSocketSendingScope {
 public:
  WebSocketSendingScope();
  ~WebSocketSendingScope();
  WebSocketSendingScope(const WebSocketSendingScope&) = delete;
  WebSocketSendingScope& operator=(const WebSocketSendingScope&) = delete;

 private:
  bool was_;
};

// Fires when the connection has ended; the stream must outlive it.
Deferred<void> serve_websocket(
    PlainStream& stream, boost::beast::flat_buffer& buffer,
    const boost::beast::http::request<boost::beast::http::buffer_body>& request,
    std::shared_ptr<WebSocketHandler> handler);
Deferred<void> serve_websocket(
    TlsStream& stream, boost::beast::flat_buffer& buffer,
    const boost::beast::http::request<boost::beast::http::buffer_body>& request,
    std::shared_ptr<WebSocketHandler> handler);

}  // namespace merva::web
