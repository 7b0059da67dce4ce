// The Tor and I2P providers as the rest of the node sees them: a child
// service of the node that supplies the connection-hint handler of its
// network ("tor" or "i2p" hints) and the listener of a tub port element
// "listen:tor" or "listen:i2p".
//
// The providers live in their own packages (tor, i2p), to the right of
// everything that uses them; the program installs them here at start
// (`install_network_support`). Where none is installed the providers made
// here are the "not available" kind: no handler, no listener, and a
// start-up check that refuses a configuration asking for an onion service or
// an I2P destination. Tests derive their own providers from NetworkProvider.
//
// Callers: the node start-up (providers first, then the connection handlers
// and the main tub) and, later, the HTTPS storage client and the introducer.
// Loop-thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "node/core/listeners.hpp"
#include "node/core/node_config.hpp"
#include "node/core/storage_interfaces.hpp"
#include "node/rpc/tub.hpp"
#include "node/util/service.hpp"

namespace merva {

// The handler of one kind of connection hint for outgoing connections: the
// direct TCP one, or a provider's (through its SOCKS port or SAM bridge).
// Tubs install them per hint type (endpoint_config's create_tub).
class ClientEndpoint : public rpc::HintHandler {};

// The RPC layer's direct TCP handler, as a connection handler.
std::shared_ptr<ClientEndpoint> tcp_client_endpoint();

class NetworkProvider : public util::MultiService, public virtual IAddressFamily {
 public:
  // "tor" or "i2p": the hint type it serves and the name after "listen:".
  virtual std::string_view family() const = 0;
  // get_listener(): an endpoint description to listen on.
  // get_client_endpoint(): the handler for the family's hints, or null when
  // the network is disabled or not available.

  // Makes `tub` listen where get_listener() says (a tub port element
  // "listen:<family>"). A TCP description by default; a network whose
  // connections do not arrive on a TCP port (I2P) hands them to the tub
  // itself. REQUIRES: the tub outlives this provider's running time.
  virtual void listen(rpc::Tub& tub) { tub.listen_on(get_listener()); }
};

// A provider of a network this build cannot reach.
class UnavailableProvider final : public NetworkProvider {
 public:
  explicit UnavailableProvider(std::string family) : family_(std::move(family)) {}
  std::string_view family() const override { return family_; }
  // Raises std::runtime_error: there is nothing to listen on.
  std::string get_listener() override;
  // Null.
  std::shared_ptr<ClientEndpoint> get_client_endpoint() override { return nullptr; }

 private:
  std::string family_;
};

// A network's provider factory and listener plug-in, installed by the
// program before any node is made or created.
struct NetworkSupport {
  std::function<std::shared_ptr<NetworkProvider>(util::EventLoop&, const NodeConfig&)> create;
  std::shared_ptr<Listener> listener;
};
// `family` is "tor" or "i2p"; a later installation replaces an earlier one.
void install_network_support(const std::string& family, NetworkSupport support);
// The installed support, or null.
const NetworkSupport* installed_network_support(std::string_view family);

// The Tor provider of `config` (the installed one, else "not available"). With [tor]onion = true it fails at once with a
// std::invalid_argument beginning "Cannot create onion without" when
// none is installed.
std::shared_ptr<NetworkProvider> create_tor_provider(const NodeConfig& config);
// The I2P provider of `config`, the same way. Without one installed, [i2p]dest
// = true fails at once with a std::invalid_argument beginning "Cannot create
// I2P Destination without".
std::shared_ptr<NetworkProvider> create_i2p_provider(const NodeConfig& config);

}  // namespace merva
