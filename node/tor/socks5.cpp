// The SOCKS5 client; see socks5.hpp.
#include "node/tor/socks5.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "node/util/endpoint_description.hpp"
#include "node/util/line_reader.hpp"

namespace merva::tor {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Opens a TCP stream to a named host through a SOCKS5 proxy. The request is built first, then the
// greeting and the request are each sent and answered in turn, with one deadline over the whole
// exchange. Reads take exact sizes: the first five reply bytes tell how many more follow, so no
// byte of the tunnelled stream is consumed. Handshake failures are held until the deadline has
// been consulted, so that a timeout is reported as one.
constexpr std::uint8_t VERSION = 5;
constexpr std::uint8_t NO_AUTHENTICATION = 0;
constexpr std::uint8_t CONNECT = 1;
constexpr std::uint8_t ATYP_IPV4 = 1, ATYP_DOMAIN = 3, ATYP_IPV6 = 4;

// Gives the RFC 1928 meaning of a refusal. Status 0 means success and is ruled out by the caller,
// so it has no case here.
std::string reply_text(std::uint8_t status) {
  switch (status) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown SOCKS error " + std::to_string(status);
  }
}

// Reads exactly `n` bytes; an early end of stream is the proxy's failure
// to answer, never a short success.
asio::awaitable<Bytes> read_exactly(tcp::socket& socket, std::size_t n, const char* what) {
  Bytes data(n);
  boost::system::error_code ec;
  std::size_t got = co_await asio::async_read(socket, asio::buffer(data),
                                              asio::redirect_error(asio::use_awaitable, ec));
  // End of stream and connection reset both count as the proxy hanging up; the count read so far
  // separates no answer from a truncated one.
  if (ec == asio::error::eof || ec == asio::error::connection_reset || (!ec && got != n)) {
    throw SocksError(std::string("SOCKS proxy closed the connection ") +
                     (got == 0 ? "without an answer to the " : "in the middle of the answer to the ") +
                     what);
  }
  if (ec) throw SocksError(std::string("SOCKS proxy, ") + what + ": " + ec.message());
  co_return data;
}

}  // namespace

// The length travels in one byte, hence the limit of 255. For "abc.onion" and port 3457 the
// request has 5 + 9 + 2 = 16 bytes: byte 4 holds 9 and the last two are 0x0d 0x81, high byte
// first.
Bytes socks5_connect_request(const std::string& host, std::uint16_t port) {
  if (host.empty() || host.size() > 255) {
    throw SocksError("SOCKS: host name of " + std::to_string(host.size()) +
                     " bytes (1 to 255 allowed)");
  }
  // Sized once and filled in place: GCC 12 at -O2 mistakes an insert after a
  // five-byte initializer list for a write past its end.
  Bytes request(5 + host.size() + 2);
  request[0] = VERSION;
  request[1] = CONNECT;
  request[2] = 0;
  request[3] = ATYP_DOMAIN;
  request[4] = static_cast<std::uint8_t>(host.size());
  std::copy(host.begin(), host.end(), request.begin() + 5);
  request[5 + host.size()] = static_cast<std::uint8_t>(port >> 8);
  request[6 + host.size()] = static_cast<std::uint8_t>(port & 0xff);
  return request;
}

std::size_t socks5_reply_rest(BytesView head) {
  if (head.size() < 5) throw SocksError("SOCKS reply too short");
  if (head[0] != VERSION) throw SocksError("SOCKS reply of version " + std::to_string(head[0]));
  if (head[1] != 0) throw SocksError("SOCKS proxy: " + reply_text(head[1]));
  // One address byte is already in head, so IPv4 leaves 3 + 2 port bytes = 5 and IPv6 leaves 15 +
  // 2 = 17. For a domain that byte is the length itself, so the whole name is still to come:
  // length 9 leaves 11.
  switch (head[3]) {
    case ATYP_IPV4: return 4 - 1 + 2;
    case ATYP_IPV6: return 16 - 1 + 2;
    case ATYP_DOMAIN: return std::size_t{head[4]} + 2;
    default: throw SocksError("SOCKS reply with address type " + std::to_string(head[3]));
  }
}

asio::awaitable<tcp::socket> socks5_connect(std::string proxy_host, std::uint16_t proxy_port,
                                            std::string host, std::uint16_t port,
                                            std::chrono::milliseconds limit) {
  // Built before connecting, so a bad host name fails without touching the network.
  Bytes request = socks5_connect_request(host, port);
  auto started = std::chrono::steady_clock::now();
  tcp::socket socket = co_await util::connect_tcp(proxy_host, proxy_port, limit);
  // The TCP connect has used part of the limit; the handshake gets the remainder. With a limit of
  // 120 s and a connect of 5 s, 115 s are left.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      limit - (std::chrono::steady_clock::now() - started));
  bool expired = false;
  std::exception_ptr failure;
  {
    // At least 1 ms, as the remainder can be zero or negative after a slow connect.
    util::StreamDeadline<tcp::socket> deadline(socket, std::max(left, std::chrono::milliseconds(1)));
    try {
      const std::uint8_t greeting[] = {VERSION, 1, NO_AUTHENTICATION};
      co_await asio::async_write(socket, asio::buffer(greeting), asio::use_awaitable);
      Bytes choice = co_await read_exactly(socket, 2, "greeting");
      if (choice[0] != VERSION) {
        throw SocksError("SOCKS proxy answered version " + std::to_string(choice[0]));
      }
      if (choice[1] != NO_AUTHENTICATION) {
        throw SocksError("SOCKS proxy wants an authentication method we do not offer");
      }
      co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
      Bytes head = co_await read_exactly(socket, 5, "connect request");
      std::size_t rest = socks5_reply_rest(head);
      // The proxy's bound address is of no use here, but it must be read off, or the caller would
      // see it as the first bytes from the host.
      co_await read_exactly(socket, rest, "connect request");
    } catch (...) {
      failure = std::current_exception();
    }
    expired = deadline.expired();
  }
  // Checked before the stored failure, so a handshake that ran out of time names the proxy and the
  // host instead of a bare socket error.
  if (expired) {
    throw SocksError("SOCKS proxy " + proxy_host + ":" + std::to_string(proxy_port) +
                     ": no answer in time for " + host);
  }
  if (failure) std::rethrow_exception(failure);
  socket.set_option(tcp::no_delay(true));
  co_return socket;
}

}  // namespace merva::tor
