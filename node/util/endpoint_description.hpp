// Endpoint descriptions as merva.cfg and the creation commands write them.
// Client side, for local daemons: "tcp:HOST:PORT" (or "tcp:host=H:port=P")
// and "unix:PATH", used for Tor's control and SOCKS ports and the I2P SAM
// bridge; connecting to one has a time limit. Server side, for the
// gateway's and the SFTP server's listeners: "tcp:PORT[:interface=ADDR]".
//
// Callers: the Tor and I2P providers and their listener plug-ins, the web
// and SFTP servers. Loop-thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace merva::util {

struct EndpointDescription {
  bool is_unix = false;
  std::string host;        // tcp
  std::uint16_t port = 0;  // tcp
  std::string path;        // unix
};

// std::invalid_argument for anything else, naming the description.
EndpointDescription parse_endpoint_description(std::string_view text);

// Where a server listens.
struct ListenEndpoint {
  std::uint16_t port = 0;
  std::string interface;  // empty: every interface
};
// "3456" is "tcp:3456"; "tcp:3456:interface=127.0.0.1" (with "\:" for a
// colon inside a value) names the interface; a "backlog" option is allowed.
// std::invalid_argument for anything else, naming `setting` and the text.
ListenEndpoint parse_listen_endpoint(std::string_view text, std::string_view setting);

// Splits an endpoint text into its ":"-separated fields, "\:" standing for a
// colon inside a field (a path or an address).
std::vector<std::string> split_endpoint_fields(std::string_view text);

// A TCP connection to host:port, or a failure once `limit` has passed.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_tcp(std::string host,
                                                                 std::uint16_t port,
                                                                 std::chrono::milliseconds limit);

// A stream to the endpoint (TCP or a Unix socket) within `limit`.
boost::asio::awaitable<boost::asio::generic::stream_protocol::socket> connect_endpoint(
    EndpointDescription endpoint, std::chrono::milliseconds limit);

}  // namespace merva::util
