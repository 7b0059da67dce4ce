// I/O helpers shared by the HTTPS storage site and client: the TLS stream
// type, a deadline that closes a socket, and conversion of Asio errors.
// Internal to node/storage (only .cpp files include it: it pulls in Asio's
// TLS headers). Loop thread only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

#include "node/util/eventloop.hpp"
#include "node/util/tls_writer.hpp"

namespace boost::beast::http {}

namespace merva::storage::detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
class Deadline;

// Room kept free in a connection's read buffer. Beast reads no more than
// the buffer's free room, which after a message header is 512 bytes: a
// share body would arrive in that many TLS reads.
inline constexpr std::size_t READ_ROOM = 65536;

// The short names the site and the client use.
namespace aliases {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using detail::Deadline;
using detail::READ_ROOM;
using detail::TlsStream;
}  // namespace aliases

// Closes `socket` when `seconds` pass before the deadline is destroyed or reset.
class Deadline {
 public:
  Deadline(util::EventLoop& loop, double seconds, boost::asio::ip::tcp::socket& socket)
      : socket_(socket), call_(loop.call_later(seconds, [&socket = socket_] {
          boost::system::error_code ignored;
          socket.close(ignored);
        })) {}
  ~Deadline() {
    if (call_.active()) call_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  void reset(double seconds) {
    if (call_.active()) call_.reset(seconds);
  }
  // Whether it fired.
  bool expired() const { return !call_.active(); }

 private:
  boost::asio::ip::tcp::socket& socket_;
  util::DelayedCall call_;
};

}  // namespace merva::storage::detail
