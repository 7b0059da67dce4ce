// The Tub: this node's RPC endpoint. It owns the certificate, listens on
// endpoint descriptions, connects to other tubs by the hints of their FURLs,
// and serves registered objects by swissnum.
//
// Negotiation (outgoing connections are never sniffed): the connecting side
// sends the plaintext request
//   GET /id/<target tub id> HTTP/1.1 / Upgrade: merva-rpc/1 /
//   Connection: Upgrade / X-Merva-Tub-Id: <own tub id>
// and the listener answers "HTTP/1.1 101 Switching Protocols" (or 404 for a
// tub it is not). Then both run TLS 1.3 with their own certificate, and each
// checks that the peer's certificate derives to the tub id it expects: the
// caller the FURL's, the listener the one the caller named. Certificates are
// self-signed and their dates ignored; only the derived id counts.
//
// The protocol switch sits between the listeners and negotiation: when a
// `ConnectionSwitch` is installed, every accepted socket goes to it, and it
// hands RPC connections back through `handle_incoming`, which takes an
// accepted socket whose first bytes were already read.
//
// Loop-thread only. Every network wait has a deadline (negotiation_timeout).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "node/rpc/certificate.hpp"
#include "node/rpc/connection.hpp"
#include "node/rpc/furl.hpp"
#include "node/rpc/remote.hpp"
#include "node/util/eventloop.hpp"

namespace merva::rpc {

class Reconnector;

struct TubOptions {
  // Send a keepalive after this many seconds of silence from the peer (0: never).
  double keepalive_timeout = 0;
  // Drop a connection after this many seconds of silence (0: never).
  double disconnect_timeout = 0;
  // Deadline of negotiation and TLS handshake, seconds.
  double negotiation_timeout = 30;
  // Log the failures of calls this tub answers, and of calls it makes. The
  // log names the operation, its interface, the peer and the failure, never
  // an argument value: arguments carry secrets.
  bool log_local_failures = false;
  bool log_remote_failures = false;
};

// What happened to each hint of a connection attempt.
struct ConnectionRecord {
  std::map<std::string, std::string> connection_status;    // hint -> status text
  std::map<std::string, std::string> connection_handlers;  // hint -> handler name
  std::optional<std::string> winning_hint;
  std::optional<std::string> listener_status;
  std::optional<double> established_at;
  std::optional<double> last_received_time;
};

// Makes the byte stream for one connection hint ("tcp" is built in; Tor
// and I2P providers install their own).
class HintHandler {
 public:
  virtual ~HintHandler() = default;
  virtual std::string name() const = 0;
  virtual boost::asio::awaitable<boost::asio::ip::tcp::socket> connect(std::string hint) = 0;
};

// The direct TCP handler every tub starts with for "tcp" hints.
std::shared_ptr<HintHandler> make_tcp_hint_handler();

// Takes every connection a tub accepts, before negotiation (the protocol
// switch). It returns RPC connections to the tub with `handle_incoming`.
class ConnectionSwitch {
 public:
  virtual ~ConnectionSwitch() = default;
  virtual void accepted(boost::asio::ip::tcp::socket socket) = 0;
  // The tub stops: drop the connections not yet handed on.
  virtual void stop() = 0;
};

class Tub {
 public:
  Tub(util::EventLoop& loop, NodeCertificate certificate, TubOptions options = {});
  // With a certificate file: loaded, or created when absent. Without one:
  // a fresh certificate that is never stored.
  static std::unique_ptr<Tub> create(util::EventLoop& loop,
                                     std::optional<std::string> certificate_file,
                                     TubOptions options = {});
  ~Tub();
  Tub(const Tub&) = delete;
  Tub& operator=(const Tub&) = delete;

  const std::string& tub_id() const { return certificate_.tub_id(); }
  const Bytes& node_id() const { return certificate_.node_id(); }
  const NodeCertificate& certificate() const { return certificate_; }
  util::EventLoop& loop() { return loop_; }

  // Listens on "tcp:N" or "tcp:N:interface=A" (N may be 0); answers the port.
  std::uint16_t listen_on(std::string_view endpoint);
  // Listens on an already bound and listening socket.
  std::uint16_t listen_on_acceptor(boost::asio::ip::tcp::acceptor acceptor);
  bool is_listening() const { return !listeners_.empty(); }
  void set_location(std::string location) { location_ = std::move(location); }
  const std::string& location() const { return location_; }

  // Installs (or with null removes) the handler of one hint type.
  void set_hint_handler(const std::string& type, std::shared_ptr<HintHandler> handler);
  std::shared_ptr<HintHandler> hint_handler(const std::string& type) const;

  // Serves `object` under a swissnum and answers its FURL. With a file, the
  // swissnum is kept in it (mode 0600) and reused on later registrations.
  std::string register_reference(std::shared_ptr<Referenceable> object,
                                 const std::string& furl_file = "");
  // One attempt to reach the object of a FURL.
  Deferred<std::shared_ptr<RemoteReference>> get_reference(std::string furl,
                                                           ConnectionRecord* record = nullptr);
  // Keeps a reference to the object of a FURL, reconnecting when lost;
  // `callback` runs on every new connection.
  std::shared_ptr<Reconnector> connect_to(
      std::string furl, util::UniqueFunction<void(std::shared_ptr<RemoteReference>)> callback);

  // The protocol switch's hook: serve an accepted connection whose first
  // bytes `prefix` were already read.
  void handle_incoming(boost::asio::ip::tcp::socket socket, Bytes prefix = {});

  // Installs the switch that takes accepted connections (null: negotiate
  // them directly). Set before the tub listens.
  void set_connection_switch(std::shared_ptr<ConnectionSwitch> connection_switch) {
    switch_ = std::move(connection_switch);
  }
  const std::shared_ptr<ConnectionSwitch>& connection_switch() const { return switch_; }

  // Stops listening and drops every connection.
  void stop();

  // Connections standing now (tests, status).
  std::size_t connection_count() const { return connections_.size(); }

  // The object registered under a swissnum (the tub root's lookup).
  std::shared_ptr<Referenceable> lookup(std::string_view swissnum) const;

 private:
  // The coroutines run on later turns of the loop, when the Tub may be gone:
  // each gets the Tub's alive flag as a parameter (copied into its frame when
  // it is made) and checks it before touching the Tub.
  boost::asio::awaitable<void> accept_loop(
      std::shared_ptr<bool> alive, std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);
  boost::asio::awaitable<void> negotiate_incoming(std::shared_ptr<bool> alive,
                                                  boost::asio::ip::tcp::socket socket,
                                                  Bytes prefix);
  boost::asio::awaitable<std::shared_ptr<Connection>> connect_hint(std::shared_ptr<bool> alive,
                                                                   std::string tub_id,
                                                                   std::string hint);
  Deferred<std::shared_ptr<Connection>> connection_to(const Furl& furl, ConnectionRecord* record);
  // `slot` is the stream's claim on its transport thread, which the
  // connection holds until it is lost.
  std::shared_ptr<Connection> adopt(std::unique_ptr<TlsStream> stream, util::TransportSlot slot,
                                    std::string peer);

  util::EventLoop& loop_;
  NodeCertificate certificate_;
  TubOptions options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<bool> alive_;
  std::string location_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listeners_;
  std::map<std::string, std::shared_ptr<HintHandler>> handlers_;
  std::shared_ptr<Referenceable> root_;
  std::shared_ptr<ConnectionSwitch> switch_;
  // By SHA-256 of the swissnum, so lookups take the same time for any guess.
  std::unordered_map<std::string, std::shared_ptr<Referenceable>> registry_;
  std::unordered_map<const Referenceable*, std::string> swissnums_;
  std::map<std::string, std::shared_ptr<Connection>> connections_;  // by peer tub id
  std::vector<std::weak_ptr<Connection>> incoming_;
};

// Listens `tub` on a port chosen by the system (or on `portnum` when given),
// sets its location to "localhost:<port>" and answers the port. The socket
// that the port was chosen with is the one that listens, so no other process
// can take the port in between. It listens on 127.0.0.1 only: the location
// names this host alone, so no other interface has a use for it (the node's
// log endpoint is its caller).
std::uint16_t listenOnUnused(Tub& tub, std::optional<std::uint16_t> portnum = std::nullopt);

}  // namespace merva::rpc
