// A SOCKS5 proxy stand-in on 127.0.0.1 for tests: the real Tor of the test
// machine runs without network, so its SOCKS port reaches nothing. This one
// maps names (".onion" hosts) to local ports and splices the streams; it
// never connects anywhere but 127.0.0.1. A name it does not know gets
// "host unreachable". With `silent`, it closes every connection without an
// answer (a proxy that fails in the worst way).
//
// It runs its own io_context on its own thread, so it serves tests that
// block their thread and grid tests of separate processes alike.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace merva::tests {

class SocksStandIn {
 public:
  explicit SocksStandIn(std::map<std::string, std::uint16_t> names, bool silent = false)
      : names_(std::move(names)),
        silent_(silent),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SocksStandIn() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // The names asked for, in order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(boost::asio::use_awaitable));
      boost::asio::co_spawn(io_, serve(socket), boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                           std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buffer;
    try {
      for (;;) {
        std::size_t n = co_await from->async_read_some(boost::asio::buffer(buffer),
                                                       boost::asio::use_awaitable);
        co_await boost::asio::async_write(*to, boost::asio::buffer(buffer.data(), n),
                                          boost::asio::use_awaitable);
      }
    } catch (...) {
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }
  boost::asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    using boost::asio::buffer;
    using boost::asio::use_awaitable;
    try {
      if (silent_) co_return;
      std::uint8_t head[2];
      co_await boost::asio::async_read(*client, buffer(head), use_awaitable);
      std::vector<std::uint8_t> methods(head[1]);
      co_await boost::asio::async_read(*client, buffer(methods), use_awaitable);
      const std::uint8_t choice[] = {5, 0};
      co_await boost::asio::async_write(*client, buffer(choice), use_awaitable);
      std::uint8_t request[5];
      co_await boost::asio::async_read(*client, buffer(request), use_awaitable);
      if (request[3] != 3) co_return;  // names only: an address means we were bypassed
      std::string host(request[4], '\0');
      co_await boost::asio::async_read(*client, buffer(host), use_awaitable);
      std::uint8_t port_bytes[2];
      co_await boost::asio::async_read(*client, buffer(port_bytes), use_awaitable);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(host + ":" + std::to_string(port_bytes[0] * 256 + port_bytes[1]));
      }
      auto it = names_.find(host);
      std::uint8_t reply[10] = {5, 4, 0, 1, 0, 0, 0, 0, 0, 0};
      if (it == names_.end()) {
        co_await boost::asio::async_write(*client, buffer(reply), use_awaitable);
        co_return;
      }
      auto server = std::make_shared<tcp::socket>(io_);
      co_await server->async_connect({boost::asio::ip::make_address("127.0.0.1"), it->second},
                                     use_awaitable);
      reply[1] = 0;
      co_await boost::asio::async_write(*client, buffer(reply), use_awaitable);
      boost::asio::co_spawn(io_, pump(client, server), boost::asio::detached);
      boost::asio::co_spawn(io_, pump(server, client), boost::asio::detached);
    } catch (...) {
    }
  }

  std::map<std::string, std::uint16_t> names_;
  bool silent_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace merva::tests
