// The protocol switch: one listening port of the main tub serves both the
// RPC protocol and the HTTPS storage protocol. The switch takes every
// connection the tub accepts, reads until it holds the first 8 bytes and
// decides: "GET /id/" (how RPC negotiation always begins) goes to the tub's
// negotiation, anything else to the HTTPS server once one is attached; with
// none attached the connection is closed. A peer that sends fewer than 8
// bytes within the sniff timeout (30 s) is aborted. Outgoing connections
// never pass through the switch.
//
// The decision hands the socket itself, with the bytes already read, to the
// chosen side: no forwarding layer stays in the data path.
//
// Callers: `create_tub` (endpoint_config) makes every tub without force_rpc
// through `create_tub_with_https_support`; the client node finds the main
// tub's switch with `protocol_switch_of` and attaches its HTTPS storage
// server there (the HTTPS storage module builds the server and the NURLs).
// Loop-thread only; the switch's fields are set during start-up.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "node/rpc/tub.hpp"
#include "node/util/bytes.hpp"
#include "node/util/eventloop.hpp"

namespace merva {

// Seconds a new connection has to send its first 8 bytes.
inline constexpr double SNIFF_TIMEOUT = 30;
// How many bytes decide between RPC and HTTPS.
inline constexpr std::size_t SNIFF_SIZE = 8;

// The TLS server around the HTTP storage site: serves one accepted
// connection whose first bytes `prefix` (the start of the TLS client hello)
// were already read from `socket`; the TLS handshake must begin with them
// (boost::asio::ssl::stream's handshake takes such buffered bytes).
class HttpsServerFactory {
 public:
  virtual ~HttpsServerFactory() = default;
  virtual void handle_incoming(boost::asio::ip::tcp::socket socket, Bytes prefix) = 0;
};

// The switch of one tub (installed as its ConnectionSwitch).
class RpcOrHttpForTub final : public rpc::ConnectionSwitch,
                              public std::enable_shared_from_this<RpcOrHttpForTub> {
 public:
  // `sniff_timeout` is shortened only by tests.
  explicit RpcOrHttpForTub(rpc::Tub& tub, double sniff_timeout = SNIFF_TIMEOUT);
  ~RpcOrHttpForTub() override;

  rpc::Tub& tub() const { return tub_; }

  // The HTTPS server; none until the storage server is attached. A later
  // call replaces it (connections already handed over stay where they are).
  void set_https_factory(std::shared_ptr<HttpsServerFactory> factory) {
    https_factory_ = std::move(factory);
  }
  const std::shared_ptr<HttpsServerFactory>& https_factory() const { return https_factory_; }

  void accepted(boost::asio::ip::tcp::socket socket) override;
  void stop() override;

  // Connections still being sniffed (tests, status).
  std::size_t sniffing_count() const { return sniffing_.size(); }

 private:
  struct Sniff;
  void read_more(const std::shared_ptr<Sniff>& sniff);
  void decide(std::uint64_t id);
  void abort(std::uint64_t id);

  rpc::Tub& tub_;
  util::EventLoop& loop_;
  double sniff_timeout_;
  std::shared_ptr<HttpsServerFactory> https_factory_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Sniff>> sniffing_;
};

// A tub (certificate file as rpc::Tub::create takes it) whose accepted
// connections go through a switch of its own.
std::unique_ptr<rpc::Tub> create_tub_with_https_support(util::EventLoop& loop,
                                                        std::optional<std::string> certificate_file,
                                                        rpc::TubOptions options = {},
                                                        double sniff_timeout = SNIFF_TIMEOUT);

// The tub's switch, or null for a tub made without one (force_rpc).
std::shared_ptr<RpcOrHttpForTub> protocol_switch_of(const rpc::Tub& tub);

}  // namespace merva
