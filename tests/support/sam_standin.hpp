// An I2P SAM v3 bridge stand-in on 127.0.0.1 for tests: the test machine's
// i2pd answers HELLO and DEST GENERATE but, without a network, never
// creates a session. This one keeps sessions and destinations in memory and
// joins a STREAM CONNECT to a waiting STREAM ACCEPT of the destination's
// session, so two sides on loopback talk as over I2P. With `silent` it
// accepts connections and never answers (a bridge that hangs). It listens
// on `port`, or on a free one.
//
// Its own io_context on its own thread. Destinations are random bytes of a
// plausible size; `destination_host` names them as the real ones.
#pragma once

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "node/i2p/sam.hpp"

namespace merva::tests {

// Each connection gets its own serve() coroutine, which answers request lines until a STREAM
// request turns the connection into a stream. All coroutines run on the one thread inside
// io_.run(), so the maps need no lock as long as nothing else touches them.
class SamStandIn {
 public:
  explicit SamStandIn(bool silent = false, std::uint16_t port = 0)
      : silent_(silent), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), port}) {
    // With port 0 the kernel chooses the port, so it is read back from the bound socket.
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when io_ has no work.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SamStandIn() {
    // stop() makes run() return without waiting for pending reads or the silent timer. The join
    // must come before the members that the coroutines use are destroyed.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

 private:
  using tcp = boost::asio::ip::tcp;
  // Shared by whichever of serve(), a queue in acceptors_ and the two pumps hold it; the socket
  // closes when the last one lets go. `buffer` keeps bytes read beyond the last request line.
  struct Client {
    explicit Client(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string buffer;
  };

  // `n` counts characters, not decoded bytes. 64 divides 256, so the remainder favours no letter:
  // byte 200 gives index 8, 'I'.
  static std::string i2p_base64(std::size_t n) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";
    std::string out;
    std::array<unsigned char, 1> b;
    for (std::size_t i = 0; i < n; ++i) {
      RAND_bytes(b.data(), 1);
      out.push_back(alphabet[b[0] % 64]);
    }
    return out;
  }

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto client = std::make_shared<Client>(
          co_await acceptor_.async_accept(boost::asio::use_awaitable));
      boost::asio::co_spawn(io_, serve(client), boost::asio::detached);
    }
  }
  // Copies one direction only; a joined stream runs two of these.
  static boost::asio::awaitable<void> pump(std::shared_ptr<Client> from, std::shared_ptr<Client> to) {
    std::array<char, 16384> data;
    try {
      // Stream data that arrived together with the request line is already here and must go out
      // before anything newly read.
      if (!from->buffer.empty()) {
        co_await boost::asio::async_write(to->socket, boost::asio::buffer(from->buffer),
                                          boost::asio::use_awaitable);
        from->buffer.clear();
      }
      for (;;) {
        std::size_t n = co_await from->socket.async_read_some(boost::asio::buffer(data),
                                                              boost::asio::use_awaitable);
        co_await boost::asio::async_write(to->socket, boost::asio::buffer(data.data(), n),
                                          boost::asio::use_awaitable);
      }
    } catch (...) {
    }
    // End of stream also arrives here, as an exception. Only the sending side is shut, so the
    // opposite pump can still deliver its data.
    boost::system::error_code ignored;
    to->socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  // `line` is taken by value because the coroutine must own the text until the write completes.
  static boost::asio::awaitable<void> say(std::shared_ptr<Client> c, std::string line) {
    line += "\n";
    co_await boost::asio::async_write(c->socket, boost::asio::buffer(line), boost::asio::use_awaitable);
  }
  boost::asio::awaitable<void> serve(std::shared_ptr<Client> c) {
    try {
      if (silent_) {
        // The waiting coroutine holds `c`, which keeps the socket open; returning now would close
        // it.
        boost::asio::steady_timer forever(io_, std::chrono::hours(1));
        co_await forever.async_wait(boost::asio::use_awaitable);
        co_return;
      }
      for (;;) {
        // The read may go past the newline, and `n` counts up to and including it. For "HELLO
        // VERSION\nDEST", n is 14, the line is the first 13 characters and "DEST" stays for the
        // next round.
        std::size_t n = co_await boost::asio::async_read_until(
            c->socket, boost::asio::dynamic_buffer(c->buffer), '\n', boost::asio::use_awaitable);
        std::string line = c->buffer.substr(0, n - 1);
        c->buffer.erase(0, n);
        i2p::SamReply r = i2p::parse_sam_reply(line);
        std::string request = r.topic + " " + r.kind;
        if (request == "HELLO VERSION") {
          co_await say(c, "HELLO REPLY RESULT=OK VERSION=3.1");
        } else if (request == "DEST GENERATE") {
          // The private key starts with its public destination: 516 + 100 = 616 characters.
          std::string pub = i2p_base64(516), priv = pub + i2p_base64(100);
          keys_[priv] = pub;
          co_await say(c, "DEST REPLY PUB=" + pub + " PRIV=" + priv);
        } else if (request == "SESSION CREATE") {
          std::string priv = r.values["DESTINATION"];
          if (priv == "TRANSIENT") {
            std::string pub = i2p_base64(516);
            priv = pub + i2p_base64(100);
            keys_[priv] = pub;
          }
          // Only keys made by this object are known; a TRANSIENT one has just been added.
          if (!keys_.contains(priv)) {
            co_await say(c, "SESSION STATUS RESULT=INVALID_KEY");
            continue;
          }
          sessions_[r.values["ID"]] = keys_[priv];
          co_await say(c, "SESSION STATUS RESULT=OK DESTINATION=" + priv);
        } else if (request == "NAMING LOOKUP") {
          std::string name = r.values["NAME"], found;
          // Only destinations that have a session can be found by name.
          for (const auto& [id, pub] : sessions_) {
            if (i2p::destination_host(pub) == name) found = pub;
          }
          // (A conditional expression inside co_await is miscompiled by GCC 12.)
          std::string answer = "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=" + name;
          if (!found.empty()) answer = "NAMING REPLY RESULT=OK NAME=" + name + " VALUE=" + found;
          co_await say(c, answer);
        } else if (request == "STREAM ACCEPT") {
          auto session = sessions_.find(r.values["ID"]);
          if (session == sessions_.end()) {
            co_await say(c, "STREAM STATUS RESULT=INVALID_ID");
            continue;
          }
          co_await say(c, "STREAM STATUS RESULT=OK");
          // Queued after the OK is written, so that a STREAM CONNECT cannot put its line on this
          // socket first. The queue then keeps the connection alive, and nothing reads it until a
          // pump does.
          acceptors_[session->second].push_back(c);
          co_return;
        } else if (request == "STREAM CONNECT") {
          auto session = sessions_.find(r.values["ID"]);
          // An unknown destination gets an empty queue here and is refused below like one with no
          // acceptor waiting.
          auto& waiting = acceptors_[r.values["DESTINATION"]];
          if (session == sessions_.end() || waiting.empty()) {
            co_await say(c, "STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"no acceptor\"");
            continue;
          }
          auto peer = waiting.front();
          // Removed before the next co_await, where another STREAM CONNECT could run and take the
          // same acceptor.
          waiting.pop_front();
          // The acceptor first receives the caller's destination. The pumps start after both lines
          // are written, so stream data cannot overtake them.
          co_await say(peer, session->second + " FROM_PORT=0 TO_PORT=0");
          co_await say(c, "STREAM STATUS RESULT=OK");
          boost::asio::co_spawn(io_, pump(c, peer), boost::asio::detached);
          boost::asio::co_spawn(io_, pump(peer, c), boost::asio::detached);
          co_return;
        } else {
          co_await say(c, r.topic + " STATUS RESULT=I2P_ERROR MESSAGE=\"unknown request\"");
        }
      }
    } catch (...) {
    }
  }

  bool silent_;
  // Declared before acceptor_ and acceptors_, whose sockets depend on it, so it is built first and
  // destroyed after them.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::map<std::string, std::string> keys_;      // private -> public destination
  std::map<std::string, std::string> sessions_;  // session id -> public destination
  std::map<std::string, std::deque<std::shared_ptr<Client>>> acceptors_;  // by destination
};

}  // namespace merva::tests
