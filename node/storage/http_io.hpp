// I/O helpers shared by the HTTPS storage site and client: the TLS stream
// type, a connection whose socket a transport thread serves, its steps
// there and their deadlines, and a deadline that closes a socket of the
// loop. Internal to node/storage (only .cpp files include it: it pulls in
// Asio's TLS headers). Loop thread, except what the steps do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "node/util/eventloop.hpp"
#include "node/util/tls_writer.hpp"
#include "node/util/transport_threads.hpp"

namespace boost::beast::http {}

namespace merva::storage::detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
class Deadline;
struct TransportConnection;
class StepDeadline;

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
using detail::StepDeadline;
using detail::TlsStream;
using detail::TransportConnection;
}  // namespace aliases

// A connection whose socket a transport thread serves from its start (see
// util/transport_threads.hpp). Its I/O runs there in steps, one at a time
// (`on_transport`); between steps, with no step running, the loop may use
// it (to take it from a pool, or to close it).
struct TransportConnection {
  TransportConnection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls)
      : stream(util::to_transport(std::move(socket), slot), tls) {
    buffer.reserve(READ_ROOM);
  }
  void close() {
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
  }
  util::TransportSlot slot;  // before the stream, which it outlives
  TlsStream stream;
  boost::beast::flat_buffer buffer;
  // Transport thread only: a step runs; a deadline passed between steps,
  // and the next one closes the socket first.
  bool busy = false;
  bool overdue = false;
};

template <class T, class Connection>
boost::asio::awaitable<T> run_as_step(std::shared_ptr<Connection> connection,
                                      boost::asio::awaitable<T> work) {
  connection->busy = true;
  if (connection->overdue) connection->close();  // its operations fail at once
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      connection->busy = false;
    } else {
      T value = co_await std::move(work);
      connection->busy = false;
      co_return value;
    }
  } catch (...) {
    connection->busy = false;
    throw;
  }
}

// Runs `work` (which holds `connection`, and nothing of the loop's) as a
// step of `connection` on its transport thread; resumes on the loop.
template <class T, class Connection>
boost::asio::awaitable<T> on_transport(util::EventLoop& loop,
                                       std::shared_ptr<Connection> connection,
                                       boost::asio::awaitable<T> work) {
  const auto transport = connection->stream.get_executor();
  return util::async_on_transport(loop, transport,
                                  run_as_step(std::move(connection), std::move(work)),
                                  boost::asio::use_awaitable);
}

// Closes the connection's socket on its transport thread when `seconds` of
// the loop's clock pass first: at once while a step of it runs, else when
// the next one starts (the loop may be using the socket meanwhile).
class StepDeadline {
 public:
  StepDeadline(util::EventLoop& loop, double seconds,
               std::shared_ptr<TransportConnection> connection)
      : deadline_(loop, seconds, connection->stream.get_executor(), [connection] {
          if (connection->busy) {
            connection->close();
          } else {
            connection->overdue = true;
          }
        }) {}
  void reset(double seconds) { deadline_.reset(seconds); }
  // Whether it passed.
  bool expired() const { return deadline_.expired(); }

 private:
  util::TransportDeadline deadline_;
};

// Closes `socket` (of the loop) when `seconds` pass before the deadline is
// destroyed or reset.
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
