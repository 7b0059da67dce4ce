// The resource tree of the web gateway: every URL is walked one decoded
// path segment at a time from the root (`get_child`), and the resource
// reached renders a `Response`. A resource never touches a socket: the site
// (server.hpp) writes what it answers, streaming a body when the response
// carries a `stream` producer.
//
// `traverse` is the one router: it walks the path, turns a failing path step
// into the error page of `exception_to_child` and a failing render into the
// answer of `render_exception` (common.hpp), so no resource can leave a
// request without an answer. Loop-thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"
#include "node/web/request.hpp"

namespace merva::web {

// A piece of a streamed body: bytes that stay where they are, in `owner`,
// until they are written.
struct BodyPiece {
  BytesView bytes;
  std::shared_ptr<const Bytes> owner;
};

// Where a streamed body goes. `write` completes once the bytes are on their
// way (the site applies back-pressure by completing it later).
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual Deferred<void> write(Bytes data) = 0;
  // `pieces` in order, in one gathered write where the connection allows
  // (by default, one `write` of a copy each).
  virtual Deferred<void> write_pieces(std::vector<BodyPiece> pieces);
  // Body bytes handed to the connection so far.
  virtual std::uint64_t sent() const = 0;
};

// A connection upgraded to WebSocket, as its handler sees it. `send_text`
// may be called from any thread; messages go out in the order given.
class WebSocketChannel {
 public:
  virtual ~WebSocketChannel() = default;
  virtual void send_text(std::string text) = 0;
  virtual void close() = 0;
};

// Serves one WebSocket connection: `opened` once the handshake is accepted,
// `closed` once the connection has ended (either side). Loop thread.
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  virtual void opened(std::shared_ptr<WebSocketChannel> channel) = 0;
  virtual void closed() = 0;
};

// True on a thread while it is sending a WebSocket message: what is
// logged then is not streamed back to the log's WebSocket clients.
bool sending_websocket_message();

struct Response {
  unsigned status = 200;
  // In order; names as they are sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A streamed body: the site sends the headers with `content_length`
  // (without one, chunked; on HTTP/1.0 ended by closing the connection),
  // then runs `stream`. When it fails after bytes went out the connection
  // is aborted, so a client never takes a cut body for a whole one.
  std::function<Deferred<void>(BodyWriter&)> stream;
  std::optional<std::uint64_t> content_length;
  // HEAD: headers only (Content-Length still as for GET).
  bool headers_only = false;
  // Set by a resource that accepts a WebSocket opening handshake: the site
  // completes the handshake and hands the connection to it.
  std::shared_ptr<WebSocketHandler> websocket;

  void set_header(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
};

Response text_response(unsigned status, std::string content_type, std::string body);

class Resource : public std::enable_shared_from_this<Resource> {
 public:
  virtual ~Resource() = default;

  // The child for one path segment: a fixed child when one was put there,
  // else `get_dynamic_child`. Null answers 404.
  Deferred<std::shared_ptr<Resource>> get_child_with_default(const std::string& segment,
                                                             Request& req);
  virtual Deferred<std::shared_ptr<Resource>> get_dynamic_child(const std::string& segment,
                                                                Request& req);
  virtual Deferred<Response> render(Request& req) = 0;
  // A leaf takes the rest of the path itself (rendered with it in postpath).
  virtual bool is_leaf() const { return false; }
  // What should see the body of `req` as it arrives, before the request is
  // rendered (none by default). Asked of the resource that the request's
  // path reaches through fixed children alone, with the segments still to
  // walk from it (`rest`), the request's head (the body not read yet) and
  // the declared length (none: chunked); only for a body large enough to
  // be spooled.
  virtual std::shared_ptr<BodyObserver> observe_body(const Request& req,
                                                     std::span<const std::string> rest,
                                                     std::optional<std::uint64_t> declared_length);

  void put_child(std::string segment, std::shared_ptr<Resource> child);
  std::shared_ptr<Resource> fixed_child(const std::string& segment) const;

 private:
  std::map<std::string, std::shared_ptr<Resource>> children_;
};

// The HTTP layer's page for a missing resource.
Response no_resource_page();
class NoResource final : public Resource {
 public:
  Deferred<Response> render(Request&) override { return succeed(no_resource_page()); }
};

// How far req.postpath leads from `root` through fixed children alone: the
// resource reached, and the segments still to walk from it (through a
// dynamic child, or a leaf's own).
struct FixedStep {
  std::shared_ptr<Resource> resource;
  std::span<const std::string> rest;
};
FixedStep walk_fixed_children(std::shared_ptr<Resource> root, const Request& req);

// Walks req.postpath from `root` and renders what it reaches.
Deferred<Response> traverse(std::shared_ptr<Resource> root, Request& req);

}  // namespace merva::web
