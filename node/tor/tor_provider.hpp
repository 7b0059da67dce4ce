// The Tor provider: a node's way to and from Tor, made from its [tor]
// section. It gives the connection-hint handler for "tor" hints (through a
// SOCKS port: the configured one, the one a control port names, the one of
// a Tor it launches, or Tor's default 127.0.0.1:9050), the listener of a tub
// port element "listen:tor" (127.0.0.1 at onion.local_port), and, with
// [tor]onion, the node's onion service: added to Tor with its stored key
// when the provider starts, removed before it stops.
//
// A Tor launched for the node ([tor]launch) is started once, on first need,
// and every user waits for that one launch; it stops with the provider.
//
// Callers: the node start-up (providers, handlers, main tub), the HTTPS
// storage client (through the handler). Loop-thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "node/core/network_provider.hpp"
#include "node/core/node_config.hpp"
#include "node/tor/control.hpp"
#include "node/tor/launch.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/shared_launch.hpp"

namespace merva::tor {

// The one launch of a private Tor shared by all its users.
class TorLauncher {
 public:
  explicit TorLauncher(LaunchOptions options);
  // The first call launches; later ones wait for the same result, failure
  // included (nothing retries a failed launch).
  boost::asio::awaitable<LaunchedTor> get() { return launch_.get(); }
  // Stops a launched Tor (if any).
  void stop();

 private:
  util::SharedLaunch<LaunchedTor> launch_;
};

// "tor-statedir" inside `private_dir`.
std::string data_directory(const std::string& private_dir);

class TorProvider final : public NetworkProvider {
 public:
  // Validates the onion settings (check_onion_config) at once.
  TorProvider(util::EventLoop& loop, NodeConfig config);
  std::string_view family() const override { return "tor"; }
  // "tcp:<onion.local_port>:interface=127.0.0.1"; MissingConfigEntry
  // without the key.
  std::string get_listener() override;
  // Null when [tor]enabled is false. The same handler on every call.
  std::shared_ptr<ClientEndpoint> get_client_endpoint() override;
  // The launched Tor's controller with [tor]launch, else a new controller
  // connection to [tor]control.port; fails without either.
  boost::asio::awaitable<std::shared_ptr<TorControl>> get_tor_instance();

  void check_onion_config() const;
  // The running onion service's id (its host name without ".onion").
  const std::optional<std::string>& onion_service_id() const { return onion_service_id_; }

  void start_service() override;
  Deferred<void> stop_service() override;

 private:
  boost::asio::awaitable<void> start_onion();
  boost::asio::awaitable<void> stop_onion();
  std::shared_ptr<TorLauncher> launcher();

  util::EventLoop& loop_;
  NodeConfig config_;
  std::shared_ptr<TorLauncher> launcher_;
  std::shared_ptr<ClientEndpoint> handler_;
  bool handler_made_ = false;
  // The running onion service and the connection that added it.
  std::shared_ptr<TorControl> onion_control_;
  std::optional<std::string> onion_service_id_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The Tor listener plug-in of the node-creation commands.
class TorListener final : public AnonymousNetworkListener {
 public:
  // Launches Tor or reaches its control port, allocates an onion service
  // (external port 3457 to a free local port), writes its key to
  // private/tor_onion.privkey (owner-only) and answers the [tor] section.
  Deferred<std::optional<ListenerConfig>> create_config(util::EventLoop& loop,
                                                        const ListenerOptions& options) override;
};

// Installs the provider factory and the plug-in (network_provider.hpp).
void install_tor_support();

}  // namespace merva::tor
