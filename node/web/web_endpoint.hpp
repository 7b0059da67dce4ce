// The endpoint of `web.port`: what the gateway listens on.
//   "3456" or "tcp:3456[:interface=ADDR]"  TCP (every interface unless named);
//   "ssl:PORT:privateKey=FILE[:certKey=FILE][:interface=ADDR]"  TLS over
//       TCP with a PEM key and certificate chain (certKey defaults to the
//       key's file, which then holds both);
//   "unix:PATH[:mode=0600]" (or "unix:address=PATH")  a UNIX-domain socket.
// Fields are separated by ":", "\:" standing for a colon inside one; a
// "backlog" option is accepted and ignored. Anything else is
// std::invalid_argument naming the setting and the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace merva::web {

struct WebEndpoint {
  enum class Kind { tcp, ssl, unix_socket };
  Kind kind = Kind::tcp;
  std::uint16_t port = 0;             // tcp, ssl
  std::string interface;              // tcp, ssl; empty: every interface
  std::string private_key, cert_key;  // ssl: PEM files
  std::string path;                   // unix_socket
  std::optional<unsigned> mode;       // unix_socket: the socket file's permissions

  // A TCP or TLS listener bound to loopback addresses only.
  bool loopback_only() const;
};

WebEndpoint parse_web_endpoint(std::string_view text, std::string_view setting = "web.port");

}  // namespace merva::web
