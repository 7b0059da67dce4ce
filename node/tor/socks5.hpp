// The SOCKS5 client (RFC 1928) that reaches onion services through Tor's
// SOCKS port: no authentication, CONNECT by domain name, so the proxy and
// never this host resolves the name (an onion name has no DNS record, and
// asking the system's resolver for one would tell the network about it).
//
// Callers: the Tor provider's connection-hint handler, which the tubs and
// the HTTPS storage client use. Loop-thread only. The whole handshake has
// one time limit; an empty, short or malformed answer is an error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "node/util/bytes.hpp"

namespace merva::tor {

class SocksError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connect request for host:port (host at most 255 bytes).
Bytes socks5_connect_request(const std::string& host, std::uint16_t port);

// How many more bytes the reply needs after its first 5 (the version, the
// status, the reserved byte, the address type and the address's first
// byte); SocksError for a refusal or a malformed reply.
std::size_t socks5_reply_rest(BytesView head);

// A stream to host:port through the SOCKS5 proxy at proxy_host:proxy_port.
boost::asio::awaitable<boost::asio::ip::tcp::socket> socks5_connect(
    std::string proxy_host, std::uint16_t proxy_port, std::string host, std::uint16_t port,
    std::chrono::milliseconds limit);

}  // namespace merva::tor
