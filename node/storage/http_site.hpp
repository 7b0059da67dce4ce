// HTTPSite: the TLS and HTTP/1.1 transport of the HTTPS storage protocol.
//
// It runs the TLS server side with the tub's certificate and key (no client
// certificate is asked for) and reads requests one after another on each
// connection, handing each to an HTTPServer and writing its response
// (streamed ones in pieces of 65536 bytes). The protocol switch hands it
// accepted sockets whose first bytes it has already read
// (`handle_incoming`); tests and benchmarks can let it listen by itself.
//
// Deadlines: 30 s for the TLS handshake, 60 s for a request header (and
// while a connection waits idle between requests), 60 s of silence while a
// body is read, 60 s for each piece written. A connection whose request
// body was not read to its end is closed after the response.
//
// Loop thread only; each connection's TLS records and socket calls run on a
// transport thread (util/transport_threads.hpp), in steps the loop awaits.
// `stop` closes the listeners and every connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "node/core/protocol_switch.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"
#include "node/util/eventloop.hpp"

namespace boost::asio::ssl {
class context;
}

namespace merva::storage {

class HTTPServer;
class StorageServer;

struct HTTPSiteOptions {
  double handshake_timeout = 30;
  double header_timeout = 60;
  double body_silence_timeout = 60;
  double write_timeout = 60;
};

class HTTPSite final : public HttpsServerFactory {
 public:
  // `certificate_pem` and `private_key_pem`: the tub's (private/node.pem).
  HTTPSite(util::EventLoop& loop, std::shared_ptr<HTTPServer> server,
           const std::string& certificate_pem, const std::string& private_key_pem,
           HTTPSiteOptions options = {});
  ~HTTPSite();
  HTTPSite(const HTTPSite&) = delete;
  HTTPSite& operator=(const HTTPSite&) = delete;

  // Serves an accepted connection whose first bytes `prefix` were already
  // read from it (they begin the TLS client hello).
  void handle_incoming(boost::asio::ip::tcp::socket socket, Bytes prefix = {}) override;
  // Listens on 127.0.0.1 (or `interface`) at `port` (0: any); answers the port.
  std::uint16_t listen(std::uint16_t port = 0, std::string_view interface = "127.0.0.1");
  void stop();

  std::size_t connection_count() const { return connections_.size(); }
  HTTPServer& server() const { return *server_; }

 private:
  struct Connection;
  Deferred<void> serve(std::shared_ptr<Connection> connection, Bytes prefix);

  util::EventLoop& loop_;
  std::shared_ptr<HTTPServer> server_;
  HTTPSiteOptions options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<bool> alive_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
};

// The NURLs of a tub location: one per "tcp:host:port" hint (scheme "pb")
// and per "tor:host.onion:port" hint ("pb+tor"), in a set; other hint types
// give none. std::invalid_argument for a tcp or tor hint without exactly
// three fields, a bad port, or a tor host not ending in ".onion".
std::set<std::string> nurls_for_location(std::string_view location, std::string_view swissnum,
                                         BytesView certificate_der);

// Attaches the node's storage server to the main tub's switch: an
// HTTPServer with `swissnum` (the secret of the storage server's RPC
// reference) behind an HTTPSite with the tub's certificate and key becomes
// the switch's HTTPS side. Answers the NURLs of the tub's location.
std::set<std::string> add_storage_server(RpcOrHttpForTub& tub_switch,
                                         std::shared_ptr<StorageServer> storage_server,
                                         Bytes swissnum);

}  // namespace merva::storage
