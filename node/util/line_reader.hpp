// Reading the answers of line-based local daemons (Tor's control port, the
// I2P SAM bridge): one "\n"-terminated line at a time, with a bound on its
// length and a time limit on the wait. A daemon that is silent, closes the
// connection or sends an endless line fails the read; none of them can make
// the caller wait without end or buffer without bound.
//
// Callers: the Tor controller and the SAM client. Loop-thread only; the
// caller keeps the stream and the buffer alive across the await.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace merva::util {

// The daemon answered nothing usable: silence past the limit, a closed
// connection, or a line past the length bound.
class LineProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Closes `stream` when `limit` passes before the wait ends, and says so.
template <class Stream>
class StreamDeadline {
 public:
  StreamDeadline(Stream& stream, std::chrono::milliseconds limit)
      : timer_(stream.get_executor()), expired_(std::make_shared<bool>(false)) {
    timer_.expires_after(limit);
    // The handler runs after this object is gone only when cancelled, and
    // then it touches nothing.
    timer_.async_wait([&stream, expired = expired_](const boost::system::error_code& ec) {
      if (ec) return;
      *expired = true;
      boost::system::error_code ignored;
      stream.close(ignored);
    });
  }
  ~StreamDeadline() { timer_.cancel(); }
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;
  bool expired() const { return *expired_; }

 private:
  boost::asio::steady_timer timer_;
  std::shared_ptr<bool> expired_;
};

// The next line of `stream` without its "\n" (and a "\r" before it).
// `buffer` keeps what arrived after the line for the next call. `what`
// names the daemon in the error texts.
template <class Stream>
boost::asio::awaitable<std::string> read_line(Stream& stream, std::string& buffer,
                                              std::size_t max_line,
                                              std::chrono::milliseconds limit,
                                              const std::string& what) {
  boost::system::error_code ec;
  std::size_t n = 0;
  bool expired = false;
  {
    StreamDeadline<Stream> deadline(stream, limit);
    n = co_await boost::asio::async_read_until(
        stream, boost::asio::dynamic_buffer(buffer, max_line), '\n',
        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    expired = deadline.expired();
  }
  if (expired) {
    throw LineProtocolError(what + ": no answer within " +
                            std::to_string(limit.count() / 1000.0).substr(0, 5) + " s");
  }
  if (ec == boost::asio::error::not_found) {
    throw LineProtocolError(what + ": answer line longer than " + std::to_string(max_line) +
                            " bytes");
  }
  if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) {
    throw LineProtocolError(what + ": connection closed before a complete answer");
  }
  if (ec) throw LineProtocolError(what + ": " + ec.message());
  std::string line = buffer.substr(0, n - 1);
  buffer.erase(0, n);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

}  // namespace merva::util
