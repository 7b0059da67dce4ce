// The SOCKS5 client against the loopback stand-in: names go to the proxy,
// refusals and silent proxies fail.
#include "node/tor/socks5.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/awaitable_runner.hpp"
#include "tests/support/socks_standin.hpp"

namespace merva::tor {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string ONION = std::string(56, 'a') + ".onion";

// Serves one connection: it accepts once, reads exactly five bytes and sends them back. Port 0
// lets the system choose a free port, which callers read from the acceptor. The coroutine uses
// this object's members, so an Echo must stay in place while the io_context runs.
struct Echo {
  explicit Echo(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, serve(), [](std::exception_ptr) {});
  }
  asio::awaitable<void> serve() {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    char data[5];
    co_await asio::async_read(s, asio::buffer(data), asio::use_awaitable);
    co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
  }
  tcp::acceptor acceptor;
};

asio::awaitable<std::string> echo_through(std::uint16_t proxy, std::string host) {
  tcp::socket s = co_await socks5_connect("127.0.0.1", proxy, host, 3457, std::chrono::seconds(5));
  co_await asio::async_write(s, asio::buffer("hello", 5), asio::use_awaitable);
  std::string back(5, '\0');
  co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
  co_return back;
}

TEST(Socks5, ReachesANameThroughTheProxyWhichResolvesIt) {
  asio::io_context io;
  Echo echo(io);
  tests::SocksStandIn proxy({{ONION, echo.acceptor.local_endpoint().port()}});
  EXPECT_EQ(tests::run_awaitable(io, echo_through(proxy.port(), ONION)), "hello");
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{ONION + ":3457"});
}

TEST(Socks5, RefusalsAndEmptyAnswersAreErrors) {
  struct Case {
    bool silent;
    std::string error;
  } cases[] = {{false, "host unreachable"}, {true, "without an answer"}};
  for (const Case& c : cases) {
    asio::io_context io;
    tests::SocksStandIn proxy({}, c.silent);
    try {
      tests::run_awaitable(io, echo_through(proxy.port(), ONION));
      ADD_FAILURE() << "connected";
    } catch (const SocksError& e) {
      // The table separates a proxy that refuses from one that gives no answer; both must raise
      // SocksError, told apart by message.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(Socks5, ReplyFormats) {
  // Five bytes are already read. An IPv4 reply has 4 + 4 + 2 = 10, leaving 5; IPv6 has 22, leaving
  // 17; a 7-byte name has 4 + 1 + 7 + 2 = 14, leaving 9.
  EXPECT_EQ(socks5_reply_rest(Bytes{5, 0, 0, 1, 9}), 5u);
  EXPECT_EQ(socks5_reply_rest(Bytes{5, 0, 0, 4, 9}), 17u);
  EXPECT_EQ(socks5_reply_rest(Bytes{5, 0, 0, 3, 7}), 9u);
  // In order: wrong version, a nonzero reply code, an unknown address type, and too few bytes.
  for (Bytes bad : {Bytes{4, 0, 0, 1, 0}, Bytes{5, 1, 0, 1, 0}, Bytes{5, 0, 0, 9, 0}, Bytes{5, 0}}) {
    EXPECT_THROW(socks5_reply_rest(bad), SocksError);
  }
  // The name's length travels in one byte, so 255 is the limit.
  EXPECT_THROW(socks5_connect_request(std::string(256, 'a'), 1), SocksError);
  EXPECT_THROW(socks5_connect_request("", 1), SocksError);
}

}  // namespace
}  // namespace merva::tor
