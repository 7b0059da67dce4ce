// The private area's guard: the Authorization scheme and token, the
// challenge of a refusal, and a token that changes between requests. The
// log stream: a copy of every record for each open connection and none once
// closed, nothing of what sending itself logs, and, over a real socket, a
// bounded send queue that closes a client which falls behind.
#include "node/web/private_area.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>

#include "node/util/eventlogutil.hpp"
#include "node/web/server.hpp"
#include "node/web/websocket_session.hpp"
#include "tests/util/temp_dir.hpp"
#include "tests/web/http_fetch.hpp"

namespace merva::web {
namespace {

TEST(PrivateArea, AuthorizationValues) {
  EXPECT_EQ(proposed_token("merva-nusk abc"), "abc");
  EXPECT_EQ(proposed_token("MERVA-NUSK abc def"), "abc def");  // further blanks kept
  EXPECT_EQ(proposed_token("merva-nusk "), "");
  EXPECT_EQ(proposed_token("Basic abc"), std::nullopt);
  EXPECT_EQ(proposed_token("merva-nusk"), std::nullopt);
}

Response fetch(const std::shared_ptr<Resource>& root, const std::string& target,
               std::optional<std::string> authorization) {
  Request req;
  req.method = "GET";
  req.uri = target;
  if (authorization) req.headers.emplace_back("Authorization", *authorization);
  req.parse_target();
  Response response;
  traverse(root, req).add_callback([&](const Response& r) { response = r; });
  return response;
}

TEST(PrivateArea, TheGuardReadsTheTokenForEveryRequest) {
  std::string token = "first-token";
  auto root = std::make_shared<NoResource>();
  root->put_child("private", create_private_tree([&token] { return to_bytes(token + "\n"); }));
  for (std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>("merva-nusk wrong"),
        std::optional<std::string>("merva-nusk "),
        std::optional<std::string>("Other first-token")}) {
    Response refused = fetch(root, "/private/logs/v1", bad);
    EXPECT_EQ(refused.status, 401u) << bad.value_or("(none)");
    EXPECT_EQ(refused.header("WWW-Authenticate"), "merva-nusk realm=\"merva-nusk\"");
  }
  EXPECT_EQ(fetch(root, "/private/logs/v1", "merva-nusk first-token").status, 426u);
  EXPECT_EQ(fetch(root, "/private/logs/nothing", "merva-nusk first-token").status, 404u);
  token = "second-token";  // the node restarted
  EXPECT_EQ(fetch(root, "/private/logs/v1", "merva-nusk first-token").status, 401u);
  EXPECT_EQ(fetch(root, "/private/logs/v1", "merva-nusk second-token").status, 426u);
}

// Upgrade requests to /private/logs/v1 with the valid token.
std::shared_ptr<WebSocketHandler> open_log_stream(const std::shared_ptr<Resource>& root) {
  Request req;
  req.method = "GET";
  req.uri = "/private/logs/v1";
  req.headers = {{"Authorization", "merva-nusk token"}, {"Upgrade", "websocket"}};
  req.parse_target();
  Response response;
  traverse(root, req).add_callback([&](const Response& r) { response = r; });
  EXPECT_EQ(response.status, 101u);
  return response.websocket;
}

// A channel that keeps what it is sent; sending logs a record of its own
// (once), as a transport that logs its writes would.
class RecordingChannel final : public WebSocketChannel {
 public:
  void send_text(std::string text) override {
    sent.push_back(std::move(text));
    if (logged_) return;
    logged_ = true;
    WebSocketSendingScope scope;
    util::log_message("test:sending", {});
  }
  void close() override {}
  std::vector<std::string> sent;

 private:
  bool logged_ = false;
};

bool mentions(const std::vector<std::string>& sent, const std::string& part) {
  for (const auto& text : sent) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(LogStream, EachConnectionGetsEveryRecordButNotWhatSendingLogs) {
  auto root = std::make_shared<NoResource>();
  root->put_child("private", create_private_tree([] { return to_bytes("token"); }));
  auto first = std::make_shared<RecordingChannel>();
  auto second = std::make_shared<RecordingChannel>();
  auto first_stream = open_log_stream(root);
  auto second_stream = open_log_stream(root);
  ASSERT_TRUE(first_stream && second_stream);
  util::log_message("test:before-open", {});
  first_stream->opened(first);
  second_stream->opened(second);
  util::log_message("test:both", {{"data", Bytes{'a', 0xff}}});
  first_stream->closed();
  util::log_message("test:second-only", {});
  second_stream->closed();
  util::log_message("test:after-close", {});

  ASSERT_EQ(first->sent.size(), 1u);
  EXPECT_NE(first->sent[0].find("\"message_type\": \"test:both\""), std::string::npos)
      << first->sent[0];
  EXPECT_NE(first->sent[0].find("\"data\": \"a\\\\xff\""), std::string::npos) << first->sent[0];
  ASSERT_EQ(second->sent.size(), 2u);
  EXPECT_EQ(second->sent[0], first->sent[0]);
  EXPECT_TRUE(mentions(second->sent, "test:second-only"));
  for (const auto* channel : {first.get(), second.get()}) {
    EXPECT_FALSE(mentions(channel->sent, "test:sending"));
    EXPECT_FALSE(mentions(channel->sent, "test:before-open"));
    EXPECT_FALSE(mentions(channel->sent, "test:after-close"));
  }
  EXPECT_FALSE(util::event_log().enabled()) << "a closed stream is still a destination";
}

namespace websocket = boost::beast::websocket;

// A WebSocket client of the log stream on its own io_context (run on the
// test's client thread).
class LogClient {
 public:
  explicit LogClient(std::uint16_t port) : socket_(io_), ws_(socket_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(boost::beast::http::field::authorization, "merva-nusk token");
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/private/logs/v1");
  }
  // The next message; none when the server closed the connection, or after
  // `seconds` without one.
  std::optional<std::string> next(int seconds = 30) {
    boost::beast::flat_buffer buffer;
    std::optional<std::string> got;
    bool ended = false;
    ws_.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
      ended = true;
      if (!e) got = boost::beast::buffers_to_string(buffer.data());
    });
    io_.restart();
    io_.run_for(std::chrono::seconds(seconds));
    if (!ended) {
      timed_out = true;
      boost::system::error_code ignored;
      socket_.close(ignored);
      io_.restart();
      io_.run();
    }
    return got;
  }
  bool timed_out = false;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  websocket::stream<boost::asio::ip::tcp::socket&> ws_;
};

class LogStreamSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "tmp");
    auto root = std::make_shared<NoResource>();
    root->put_child("private", create_private_tree([] { return to_bytes("token"); }));
    site = std::make_unique<MervaNUSKSite>(loop, anonymous_tempfile_factory((dir / "tmp").string()),
                                           root);
    port = site->listen("127.0.0.1", 0);
  }
  void TearDown() override { site->stop(); }

  // Opens a client, logs `count` records in one turn of the loop (faster than
  // any client can take them) and reads until the burst has arrived or the
  // server has closed; answers how many of the burst arrived, and whether
  // the connection was closed.
  std::pair<std::size_t, bool> burst(std::size_t count) {
    return tests::on_thread(loop, [&] {
      LogClient client(port);
      // The client's handshake may end before the server has opened its
      // side; the burst starts once the log has the stream as a destination.
      auto start = std::make_shared<std::function<void()>>();
      *start = [weak = std::weak_ptr(start), this, count] {
        if (!util::event_log().enabled()) {
          if (auto again = weak.lock()) boost::asio::post(loop.io(), *again);
          return;
        }
        for (std::size_t i = 0; i < count; ++i) util::log_message("test:burst", {});
      };
      boost::asio::post(loop.io(), *start);
      std::size_t received = 0;
      while (received < count) {
        auto message = client.next();
        if (!message) return std::make_pair(received, !client.timed_out);
        if (message->find("\"test:burst\"") != std::string::npos) ++received;
      }
      return std::make_pair(received, false);
    });
  }

  tests::TempDir tmp;
  std::filesystem::path dir{tmp.path()};
  util::EventLoop loop;
  std::unique_ptr<MervaNUSKSite> site;
  std::uint16_t port = 0;
};

TEST_F(LogStreamSocketTest, AClientThatFallsBehindTheBoundedQueueIsClosed) {
  ASSERT_FALSE(util::event_log().enabled())
      << "the burst waits for the stream to be the only destination";
  auto [within_bound, closed_within] = burst(WEBSOCKET_SEND_QUEUE_LIMIT / 2);
  EXPECT_EQ(within_bound, WEBSOCKET_SEND_QUEUE_LIMIT / 2);
  EXPECT_FALSE(closed_within);

  auto [beyond_bound, closed_beyond] = burst(WEBSOCKET_SEND_QUEUE_LIMIT * 2);
  EXPECT_TRUE(closed_beyond) << "the server buffered " << beyond_bound << " messages";
  EXPECT_LT(beyond_bound, WEBSOCKET_SEND_QUEUE_LIMIT * 2);
  // The closed connection is no longer a destination of the log.
  tests::on_thread(loop, [] { return 0; });
  EXPECT_FALSE(util::event_log().enabled());
}

}  // namespace
}  // namespace merva::web
