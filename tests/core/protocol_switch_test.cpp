// The protocol switch on one port of a real tub on 127.0.0.1: RPC clients
// reach negotiation, TLS clients reach the HTTPS server (a stub TLS server
// with the tub's certificate), other traffic is closed without one, and a
// peer that sends fewer than 8 bytes is dropped when the sniff timer runs
// out (test clock).
#include "node/core/protocol_switch.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "node/rpc/asio_deferred.hpp"

namespace merva {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Built once, on first use, and kept for the whole run, because Echo hands its address to
// Referenceable. Argument and answer are both limited to 0 to 100.
const rpc::RemoteInterface& RIEchoTest() {
  static const rpc::RemoteInterface interface(
      "RIEchoTest", "RIEchoTest.switch",
      {rpc::Operation{"echo",
                      {rpc::Argument{"x", rpc::Schema::integer(0, 100)}},
                      rpc::Schema::integer(0, 100)}});
  return interface;
}

class Echo final : public rpc::Referenceable {
 public:
  Echo() : Referenceable(&RIEchoTest()) {
    serve("echo", [](rpc::Payload& args) { return succeed(rpc::Payload(args.value.items()[0])); });
  }
};

// A TLS server with the tub's certificate: handshakes (starting from the
// sniffed bytes), writes "hello" and closes.
class StubTlsFactory final : public HttpsServerFactory {
 public:
  // Certificate and key come from the same NodeCertificate, so a client sees the tub's own
  // identity on the HTTPS side too.
  explicit StubTlsFactory(const rpc::NodeCertificate& certificate)
      : tls_(ssl::context::tls_server) {
    tls_.use_certificate(asio::buffer(certificate.certificate_pem()), ssl::context::pem);
    tls_.use_private_key(asio::buffer(certificate.private_key_pem()), ssl::context::pem);
  }
  void handle_incoming(tcp::socket socket, Bytes prefix) override {
    // Copied before the move below, so the tests can look at the bytes after the coroutine has
    // taken them.
    prefixes.push_back(prefix);
    // The completion handler drops exceptions: a failed handshake ends this connection quietly,
    // and the test notices by the missing "hello". The coroutine uses tls_, so the factory must
    // outlive it.
    asio::co_spawn(socket.get_executor(), serve(std::move(socket), std::move(prefix)),
                   [](std::exception_ptr) {});
  }
  // One entry for each connection handed over, so its size tells how many clients were taken for
  // TLS.
  std::vector<Bytes> prefixes;

 private:
  // Both parameters are taken by value and so live in the coroutine frame. The handshake reads
  // from the prefix's memory while it is suspended.
  asio::awaitable<void> serve(tcp::socket socket, Bytes prefix) {
    ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    // The switch has already taken these bytes off the socket. Passing them in lets the handshake
    // treat them as its first input; without them the client hello would lack its start.
    co_await stream.async_handshake(ssl::stream_base::server, asio::buffer(prefix),
                                    asio::use_awaitable);
    co_await asio::async_write(stream, asio::buffer(std::string_view("hello")),
                               asio::use_awaitable);
    // Closes at the TCP level without a TLS closing message, so the client's read ends with an
    // error after "hello", which tls_client() ignores.
    boost::system::error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }
  ssl::context tls_;
};

struct TlsAnswer {
  std::string text;
  Bytes peer_certificate;
};

class ProtocolSwitchTest : public ::testing::Test {
 protected:
  // The sniff timeout given to the tub, measured on the test clock.
  static constexpr double TIMEOUT = 5;

  void SetUp() override {
    // Listening comes first because it yields the port, which the location needs, and the furl is
    // made after both. A failed assertion at the end keeps the test body from running.
    server = create_tub_with_https_support(loop, std::nullopt, {}, TIMEOUT);
    port = server->listen_on("tcp:0:interface=127.0.0.1");
    server->set_location("tcp:127.0.0.1:" + std::to_string(port));
    furl = server->register_reference(echo);
    client = rpc::Tub::create(loop, std::nullopt);
    the_switch = protocol_switch_of(*server);
    ASSERT_NE(the_switch, nullptr);
  }

  template <class T>
  T wait(asio::awaitable<T> work) {
    // Bridges a coroutine to the loop: it runs as a Deferred on the loop's I/O context while the
    // loop is driven from here, and its result is returned.
    Deferred<T> d = rpc::to_deferred(loop.io(), std::move(work));
    loop.run_until(d, 20);
    return d.value();
  }
  // Polls until `done` (real I/O, test clock: time does not move).
  template <class F>
  void poll_until(F done) {
    // Bounded to about 10 seconds of real time. The second check of `done` saves the 5 ms wait
    // when the poll was enough. ASSERT_TRUE returns from this helper only, not from the calling
    // test.
    for (int i = 0; i < 2000 && !done(); ++i) {
      loop.poll();
      if (!done()) loop.io().run_one_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(done());
  }

  asio::awaitable<tcp::socket> connect() {
    tcp::socket socket(loop.io());
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  asio::use_awaitable);
    co_return socket;
  }
  // Writes `data` on a fresh connection and reads until the server closes.
  asio::awaitable<std::string> send_and_read(std::string data) {
    tcp::socket socket = co_await connect();
    // `data` is a by-value parameter, so the buffer stays valid in the coroutine frame until the
    // write is done.
    co_await asio::async_write(socket, asio::buffer(data), asio::use_awaitable);
    co_return co_await read_to_end(socket);
  }
  // Reads until an error ends the stream, normally the end of file, and returns whatever came
  // before it. An empty string therefore means the server closed without answering. The socket is
  // borrowed, so the caller's frame must keep it alive.
  static asio::awaitable<std::string> read_to_end(tcp::socket& socket) {
    std::string got;
    boost::system::error_code ec;
    co_await asio::async_read(socket, asio::dynamic_buffer(got),
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return got;
  }
  asio::awaitable<TlsAnswer> tls_client() {
    ssl::context context(ssl::context::tls_client);
    // No authority is consulted; the test compares the received certificate byte for byte instead.
    context.set_verify_mode(ssl::verify_none);
    ssl::stream<tcp::socket> stream(co_await connect(), context);
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    TlsAnswer answer;
    X509* cert = SSL_get1_peer_certificate(stream.native_handle());
    // The first i2d_X509 call only reports the DER length, the second writes. It moves the pointer
    // past what it wrote, hence the separate `p`. SSL_get1_peer_certificate hands over a reference
    // that must be freed.
    int n = i2d_X509(cert, nullptr);
    answer.peer_certificate.resize(static_cast<std::size_t>(n));
    unsigned char* p = answer.peer_certificate.data();
    i2d_X509(cert, &p);
    X509_free(cert);
    boost::system::error_code ec;
    co_await asio::async_read(stream, asio::dynamic_buffer(answer.text),
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return answer;
  }

  // Declared first and so destroyed last, after the tubs that run on it.
  util::EventLoop loop{util::ClockKind::test};
  std::unique_ptr<rpc::Tub> server, client;
  std::shared_ptr<RpcOrHttpForTub> the_switch;
  std::shared_ptr<Echo> echo = std::make_shared<Echo>();
  std::uint16_t port = 0;
  std::string furl;
};

TEST_F(ProtocolSwitchTest, RpcAndTlsClientsShareOnePort) {
  auto stub = std::make_shared<StubTlsFactory>(server->certificate());
  the_switch->set_https_factory(stub);

  TlsAnswer answer = wait(tls_client());
  EXPECT_EQ(answer.text, "hello");
  // The HTTPS side speaks with the tub's own certificate.
  EXPECT_EQ(answer.peer_certificate, server->certificate().der());
  ASSERT_EQ(stub->prefixes.size(), 1u);
  EXPECT_GE(stub->prefixes[0].size(), SNIFF_SIZE);
  EXPECT_EQ(stub->prefixes[0][0], 0x16);  // a TLS handshake record

  Deferred<std::shared_ptr<rpc::RemoteReference>> ref = client->get_reference(furl);
  loop.run_until(ref, 20);
  // 42 lies within the echo schema's 0 to 100, so it passes the checks in both directions.
  Deferred<Value> answered = ref.value()->call_remote("echo", {Value(42)});
  loop.run_until(answered, 20);
  EXPECT_EQ(answered.value().as_int64(), 42);
  EXPECT_EQ(stub->prefixes.size(), 1u);  // RPC never reached the HTTPS side
  EXPECT_EQ(the_switch->sniffing_count(), 0u);
}

// "GET" and " /id" make 7 bytes, one short of what the switch needs; the "/" that opens the rest
// completes "GET /id/". The posts between the writes let the loop run, so the pieces can arrive
// separately. No HTTPS factory is set, so traffic taken for anything but RPC would be closed
// unanswered: the 404 shows that negotiation got the whole request, including the sniffed bytes.
TEST_F(ProtocolSwitchTest, RpcRequestSplitIntoSmallPiecesIsRecognised) {
  auto exchange = [this]() -> asio::awaitable<std::string> {
    tcp::socket socket = co_await connect();
    co_await asio::async_write(socket, asio::buffer(std::string_view("GET")), asio::use_awaitable);
    co_await asio::post(socket.get_executor(), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(std::string_view(" /id")), asio::use_awaitable);
    co_await asio::post(socket.get_executor(), asio::use_awaitable);
    // A tub id that is not this tub's: negotiation answers 404 and closes.
    std::string rest = "/" + std::string(32, 'a') +
                       " HTTP/1.1\r\nX-Merva-Tub-Id: " + std::string(32, 'b') + "\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(rest), asio::use_awaitable);
    co_return co_await read_to_end(socket);
  };
  std::string answer = wait(exchange());
  EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
}

// The first string is given its length, 13, because it contains a NUL byte that would otherwise
// cut it short. The second is plain HTTP, but its first 8 bytes, "POST /st", are not an RPC
// request.
TEST_F(ProtocolSwitchTest, NonRpcTrafficWithoutHttpsServerIsClosed) {
  // A TLS client hello, NUL bytes and all.
  EXPECT_EQ(wait(send_and_read(std::string("\x16\x03\x01\x02\x00\x01\x00\x01 more", 13))), "");
  EXPECT_EQ(wait(send_and_read("POST /storage/v1 HTTP/1.1\r\n\r\n")), "");
  EXPECT_EQ(the_switch->sniffing_count(), 0u);
}

TEST_F(ProtocolSwitchTest, FewerThanEightBytesAreDroppedWhenTheTimerRunsOut) {
  auto stub = std::make_shared<StubTlsFactory>(server->certificate());
  the_switch->set_https_factory(stub);
  Deferred<std::string> answer = rpc::to_deferred(loop.io(), send_and_read("GET /id"));
  // The connection arrives by real I/O, so the clock may move only after the switch has it and its
  // timer is running.
  poll_until([&] { return the_switch->sniffing_count() == 1; });
  // At 4 of the 5 seconds the connection must still be held; the last second below drops it at
  // exactly 5.
  loop.advance(TIMEOUT - 1);
  loop.poll();
  EXPECT_EQ(the_switch->sniffing_count(), 1u);
  EXPECT_FALSE(answer.called());
  loop.advance(1);
  EXPECT_EQ(the_switch->sniffing_count(), 0u);
  loop.run_until(answer, 20);
  EXPECT_EQ(answer.value(), "");
  // The factory is set, yet 7 bytes are too few to decide on, so the connection is dropped and not
  // handed on.
  EXPECT_TRUE(stub->prefixes.empty());
  EXPECT_TRUE(loop.pending_calls().empty());
}

TEST_F(ProtocolSwitchTest, StoppingTheTubDropsConnectionsBeingSniffed) {
  Deferred<std::string> answer = rpc::to_deferred(loop.io(), send_and_read("GE"));
  poll_until([&] { return the_switch->sniffing_count() == 1; });
  // Dropping happens within stop() itself, with no turn of the loop. The empty list of pending
  // calls at the end shows that the sniff timer was cancelled too.
  server->stop();
  EXPECT_EQ(the_switch->sniffing_count(), 0u);
  loop.run_until(answer, 20);
  EXPECT_EQ(answer.value(), "");
  EXPECT_TRUE(loop.pending_calls().empty());
}

TEST(ProtocolSwitch, PlainTubsHaveNoSwitch) {
  util::EventLoop loop{util::ClockKind::test};
  auto tub = rpc::Tub::create(loop, std::nullopt);
  EXPECT_EQ(protocol_switch_of(*tub), nullptr);
  auto switched = create_tub_with_https_support(loop, std::nullopt);
  ASSERT_NE(protocol_switch_of(*switched), nullptr);
  // The switch refers back to the tub it was made for.
  EXPECT_EQ(&protocol_switch_of(*switched)->tub(), switched.get());
}

}  // namespace
}  // namespace merva
