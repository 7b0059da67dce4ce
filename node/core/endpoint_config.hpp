// What the node's tubs are made of, decided from the configuration before any
// tub exists: the options every tub gets, the connection-hint handler chosen
// for each hint type, and the main tub's listening ports and advertised
// location (tub.port / tub.location, with AUTO, client.port and the privacy
// checks of reveal-IP-address = false).
//
// Also the making of tubs from those choices: `create_tub` (the main tub and
// the storage broker's per-server tubs) and `create_main_tub`, which listens
// where tub.port says and advertises tub.location.
//
// Callers: the node start-up of both node kinds, in this order: providers,
// handlers, tub options, main tub; the storage broker's per-server tubs reuse
// the handler choice. Pure apart from client.port, which
// `_tub_portlocation` writes when it draws a port, and the tubs' listeners.
// Loop-thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/network_provider.hpp"
#include "node/core/node_config.hpp"
#include "node/rpc/tub.hpp"
#include "node/util/eventloop.hpp"

namespace merva {

// The main tub's port was given as 0: the operator must choose one, or the
// node's FURLs would change with every start.
class PortAssignmentRequired : public std::runtime_error {
 public:
  PortAssignmentRequired() : std::runtime_error("tub.port cannot be 0: you must choose.") {}
};

// Options applied to every tub this node makes.
struct NodeTubOptions {
  bool log_local_failures = true;   // failures of calls this node answers
  bool log_remote_failures = true;  // failures returned by remote calls
  // Off: a remote failure reaches the caller as the generic remote failure,
  // never as a local exception type named by the peer.
  bool expose_remote_exception_types = false;
  // Off: references to other tubs' objects inside arguments are refused.
  bool accept_gifts = false;
  // Whole seconds; none: the RPC layer's default.
  std::optional<std::uint64_t> keepalive_timeout;
  std::optional<std::uint64_t> disconnect_timeout;
  friend bool operator==(const NodeTubOptions&, const NodeTubOptions&) = default;
};

// Handler names: "tcp", "tor", "i2p".
using HandlerObjects = std::map<std::string, std::shared_ptr<ClientEndpoint>, std::less<>>;
// Hint type -> handler name, or none for a hint type not used.
using HandlerMap = std::map<std::string, std::optional<std::string>, std::less<>>;

struct ConnectionHandlers {
  HandlerMap default_connection_handlers;
  HandlerObjects handlers;
};

// [node]timeout.keepalive and timeout.disconnect, when set and not empty;
// std::invalid_argument for a value that is not a whole number of seconds.
NodeTubOptions create_tub_options(const NodeConfig& config);

// The handler objects ("tcp": `tcp_handler`, the RPC layer's direct handler;
// "tor" and "i2p": the providers' client endpoints), logged by name, and the
// default map chosen from them.
ConnectionHandlers create_connection_handlers(const NodeConfig& config,
                                              NetworkProvider& i2p_provider,
                                              NetworkProvider& tor_provider,
                                              std::shared_ptr<ClientEndpoint> tcp_handler);

// Each handler name for its own hint type, with [connections]tcp (any case)
// choosing the handler of "tcp" hints: "tcp", "tor", "i2p" or "disabled".
// std::invalid_argument for an unknown or unavailable handler; PrivacyError
// when reveal-IP-address is false and tcp hints would go out directly.
HandlerMap create_default_connection_handlers(const NodeConfig& config,
                                              const HandlerObjects& handlers);

// The handler a tub installs per hint type: the default map with the tub's
// overrides laid over it (an override replaces the default entry, also with
// none), keeping the hint types whose handler name has a handler object.
std::map<std::string, std::shared_ptr<ClientEndpoint>, std::less<>> choose_hint_handlers(
    const HandlerMap& default_connection_handlers, const HandlerObjects& handlers,
    const HandlerMap& handler_overrides = {});

// A listening main tub: its listening descriptions (comma-separated) and the
// connection hints it advertises (comma-separated, UTF-8).
struct TubPortLocation {
  std::string port;
  std::string location;
  friend bool operator==(const TubPortLocation&, const TubPortLocation&) = default;
};

// The main tub's port and location, or none when both are "disabled". An
// absent tub.port is the port-number file's, or a port drawn from
// `allocate_tcp_port` and written there. An absent tub.location is AUTO: a
// tcp hint on the port of tub.port's tcp element for every local address.
std::optional<TubPortLocation> _tub_portlocation(
    const NodeConfig& config,
    const std::function<std::vector<std::string>()>& get_local_addresses_sync,
    const std::function<std::uint16_t()>& allocate_tcp_port);

// "3457" -> "tcp:3457" (leading zeros dropped); anything else unchanged.
std::string _convert_tub_port(std::string_view s);

// A new tub with `tub_options`, the hint handlers `choose_hint_handlers`
// picks (every other handler removed: a hint type without one is not used
// for outgoing connections) and, unless `force_rpc`, the protocol switch on
// its port. Without a certificate file the tub's identity is fresh and lasts
// only as long as the tub.
std::unique_ptr<rpc::Tub> create_tub(util::EventLoop& loop, const NodeTubOptions& tub_options,
                                     const HandlerMap& default_connection_handlers,
                                     const HandlerObjects& handlers,
                                     const HandlerMap& handler_overrides = {},
                                     bool force_rpc = false,
                                     std::optional<std::string> certificate_file = std::nullopt);

// Listens on each comma-separated element of `tubport` in order ("listen:i2p"
// and "listen:tor" on the providers' listeners, anything else as an endpoint
// description of the tub), then sets the location.
void tub_listen_on(NetworkProvider& i2p_provider, NetworkProvider& tor_provider, rpc::Tub& tub,
                   std::string_view tubport, std::string location);

// The main tub: private/node.pem as its certificate (made on first start),
// force_rpc from [storage]force_rpc, listening as tub.port / tub.location
// resolve (or not at all when both are "disabled"). `get_local_addresses_sync`
// and `allocate_tcp_port` default to the system's.
std::unique_ptr<rpc::Tub> create_main_tub(
    util::EventLoop& loop, const NodeConfig& config, const NodeTubOptions& tub_options,
    const HandlerMap& default_connection_handlers, const HandlerObjects& handlers,
    NetworkProvider& i2p_provider, NetworkProvider& tor_provider,
    const HandlerMap& handler_overrides = {},
    std::function<std::vector<std::string>()> get_local_addresses_sync = nullptr,
    std::function<std::uint16_t()> allocate_tcp_port = nullptr);

}  // namespace merva
