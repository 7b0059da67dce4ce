// The private area and the log stream; see private_area.hpp.
#include "node/web/private_area.hpp"

#include <mutex>
#include <set>

#include "node/util/eventlogutil.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/web/common.hpp"

namespace merva::web {

namespace {

// Puts a token check in front of a small resource tree and streams log records over WebSocket.
// create_private_tree mounts LogStream at logs/v1 and wraps the tree in TokenGuard, which tests
// the Authorization header before passing a request on. An accepted upgrade gets its own
// LogStreamHandler, which connects a LogDestination to the event log from opened until closed.
Response unauthorized() {
  Response response = text_response(401, "text/plain; charset=utf-8", "Unauthorized");
  response.set_header("WWW-Authenticate",
                      std::string(SCHEME) + " realm=\"" + std::string(SCHEME) + "\"");
  return response;
}

// Being a leaf, it answers for whatever path remains, so a refused request gets the same 401
// whether or not its path exists.
class Unauthorized final : public Resource {
 public:
  bool is_leaf() const override { return true; }
  Deferred<Response> render(Request&) override { return succeed(unauthorized()); }
};

// Sends each record to one WebSocket connection while it is open.
class LogDestination final : public util::Destination {
 public:
  explicit LogDestination(std::shared_ptr<WebSocketChannel> channel)
      : channel_(std::move(channel)) {}
  void write(const util::EventRecord& record) override {
    // Without this, a record logged by the send would itself be sent and log again, without end.
    if (sending_websocket_message()) return;  // what sending logs is not streamed
    channel_->send_text(to_text(util::jsonbytes::dumps_bytes(record, {}, true)));
  }

 private:
  std::shared_ptr<WebSocketChannel> channel_;
};

// Holds the state of one connection, so it cannot be shared between requests.
class LogStreamHandler final : public WebSocketHandler {
 public:
  void opened(std::shared_ptr<WebSocketChannel> channel) override {
    destination_ = std::make_shared<LogDestination>(std::move(channel));
    util::event_log().add_destination(destination_);
  }
  void closed() override {
    // The test covers a close without a preceding open, and the reset makes a second close do
    // nothing.
    if (destination_) util::event_log().remove_destination(destination_);
    destination_.reset();
  }

 private:
  std::shared_ptr<LogDestination> destination_;
};

class LogStream final : public Resource {
 public:
  Deferred<Response> render(Request& req) override {
    // The comparison ignores case, so "WebSocket" is accepted; a missing header counts as empty
    // and gets the 426.
    if (ascii_lower(req.header("upgrade").value_or("")) != "websocket") {
      Response response =
          text_response(426, "text/plain; charset=utf-8", "This is a WebSocket endpoint.");
      response.set_header("Upgrade", "websocket");
      return succeed(std::move(response));
    }
    Response response;
    response.status = 101;
    response.websocket = std::make_shared<LogStreamHandler>();
    return succeed(std::move(response));
  }
};

// Both entry points check the token, because a request for the guarded root itself is rendered
// without any child lookup.
class TokenGuard final : public Resource {
 public:
  TokenGuard(std::function<Bytes()> get_auth_token, std::shared_ptr<Resource> tree)
      : get_auth_token_(std::move(get_auth_token)), tree_(std::move(tree)) {}

  Deferred<std::shared_ptr<Resource>> get_dynamic_child(const std::string& segment,
                                                        Request& req) override {
    if (!authorized(req))
      return succeed(std::shared_ptr<Resource>(std::make_shared<Unauthorized>()));
    return tree_->get_child_with_default(segment, req);
  }
  Deferred<Response> render(Request& req) override {
    if (!authorized(req)) return succeed(unauthorized());
    return tree_->render(req);
  }

 private:
  bool authorized(const Request& req) const {
    auto header = req.header("authorization");
    if (!header) return false;
    auto proposed = proposed_token(*header);
    if (!proposed || proposed->empty()) return false;
    // The token is fetched for each check, so a changed one applies from the next request. Blanks
    // around it are stripped, but not those around the proposed token.
    Bytes valid = to_bytes(strip_blanks(to_text(get_auth_token_())));
    // An empty configured token refuses everyone instead of matching anything.
    if (valid.empty()) return false;
    // An ordinary comparison may stop at the first differing byte and reveal through its timing
    // how much of a guess was right.
    return util::timing_safe_compare(to_bytes(*proposed), valid);
  }

  std::function<Bytes()> get_auth_token_;
  std::shared_ptr<Resource> tree_;
};

// An inner node of the tree: it only carries children and answers "no resource" when requested
// itself.
class PlainResource final : public Resource {
 public:
  Deferred<Response> render(Request&) override { return succeed(no_resource_page()); }
};

}  // namespace

std::optional<std::string> proposed_token(std::string_view authorization) {
  std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // Only the proposed scheme is lowered, so SCHEME itself has to be lower case.
  if (ascii_lower(authorization.substr(0, space)) != SCHEME) return std::nullopt;
  // Everything after the first space is kept, so a second space becomes part of the token and
  // makes it fail to match.
  return std::string(authorization.substr(space + 1));
}

std::shared_ptr<Resource> create_private_tree(std::function<Bytes()> get_auth_token) {
  auto tree = std::make_shared<PlainResource>();
  auto logs = std::make_shared<PlainResource>();
  logs->put_child("v1", std::make_shared<LogStream>());
  tree->put_child("logs", logs);
  return std::make_shared<TokenGuard>(std::move(get_auth_token), tree);
}

}  // namespace merva::web
