// Client endpoint descriptions of local daemons, as merva.cfg and the
// creation commands write them: "tcp:HOST:PORT" (or "tcp:host=H:port=P")
// and "unix:PATH". Used for Tor's control and SOCKS ports and the I2P SAM
// bridge; connecting to one has a time limit.
//
// Callers: the Tor and I2P providers and their listener plug-ins.
// Loop-thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace merva::util {

struct EndpointDescription {
  bool is_unix = false;
  std::string host;        // tcp
  std::uint16_t port = 0;  // tcp
  std::string path;        // unix
};

// std::invalid_argument for anything else, naming the description.
EndpointDescription parse_endpoint_description(std::string_view text);

// A TCP connection to host:port, or a failure once `limit` has passed.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_tcp(std::string host,
                                                                 std::uint16_t port,
                                                                 std::chrono::milliseconds limit);

// A stream to the endpoint (TCP or a Unix socket) within `limit`.
boost::asio::awaitable<boost::asio::generic::stream_protocol::socket> connect_endpoint(
    EndpointDescription endpoint, std::chrono::milliseconds limit);

}  // namespace merva::util
