// The I2P provider: a node's way to and from I2P through a router's SAM
// bridge, made from its [i2p] section. One streaming session per node
// (with the node's destination key when [i2p]dest, else a transient one)
// carries both directions: the handler of "i2p" hints connects through it,
// and a tub port element "listen:i2p" accepts the destination's incoming
// streams and hands them to the tub.
//
// With [i2p]launch the node starts its own router on first need (every user
// waits for that one launch) and talks SAM to it; it stops with the
// provider.
//
// Callers: the node start-up (providers, handlers, main tub). Loop-thread
// only. Every SAM wait has a time limit; waiting for an incoming stream is
// renewed at the end of each limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "node/core/network_provider.hpp"
#include "node/core/node_config.hpp"
#include "node/i2p/launch.hpp"
#include "node/i2p/sam.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/shared_launch.hpp"

namespace merva::i2p {

// One SAM streaming session, created on first need and shared.
class SamSession {
 public:
  // Where the bridge is; asked once, when the session is first needed.
  using BridgeSource = std::function<boost::asio::awaitable<util::EndpointDescription>()>;
  // `private_key`: the destination's key, or none for a transient one.
  SamSession(BridgeSource bridge, std::optional<std::string> private_key);
  boost::asio::awaitable<void> ensure();
  // A stream to `host` (a .b32.i2p name or a base64 destination).
  boost::asio::awaitable<boost::asio::ip::tcp::socket> connect(std::string host);
  // The next incoming stream and the bytes that came with its header line;
  // none when `limit` passed without one.
  boost::asio::awaitable<std::optional<std::pair<boost::asio::ip::tcp::socket, std::string>>>
  accept(std::chrono::milliseconds limit);
  void close();

 private:
  BridgeSource bridge_source_;
  util::EndpointDescription bridge_;
  std::optional<std::string> private_key_;
  std::string id_;
  bool started_ = false;
  bool ready_ = false;
  std::exception_ptr failure_;
  std::unique_ptr<SamConnection> control_;  // the session lives as long as it
};

class I2PProvider final : public NetworkProvider {
 public:
  // Validates the destination settings (check_dest_config) at once.
  I2PProvider(util::EventLoop& loop, NodeConfig config);
  std::string_view family() const override { return "i2p"; }
  // "i2p:<key file>:<dest.port>:api=SAM:apiEndpoint=<sam.port, ':' as '\:'>".
  std::string get_listener() override;
  std::shared_ptr<ClientEndpoint> get_client_endpoint() override;
  // Accepts the destination's streams for `tub` while the provider runs.
  void listen(rpc::Tub& tub) override;

  void check_dest_config() const;
  // The SAM bridge this provider uses: the launched router's with
  // [i2p]launch (launching it when needed), else [i2p]sam.port or the
  // router's default.
  boost::asio::awaitable<util::EndpointDescription> sam_bridge();

  void start_service() override;
  Deferred<void> stop_service() override;

 private:
  std::shared_ptr<SamSession> session();
  std::shared_ptr<util::SharedLaunch<LaunchedI2P>> launcher();
  const SamSession::BridgeSource& bridge_source();
  boost::asio::awaitable<void> accept_loop(std::shared_ptr<bool> alive,
                                           std::shared_ptr<SamSession> session);

  util::EventLoop& loop_;
  NodeConfig config_;
  std::shared_ptr<util::SharedLaunch<LaunchedI2P>> launcher_;
  SamSession::BridgeSource bridge_source_;
  std::shared_ptr<SamSession> session_;
  std::shared_ptr<ClientEndpoint> handler_;
  bool handler_made_ = false;
  rpc::Tub* tub_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The I2P listener plug-in of the node-creation commands.
class I2PListener final : public AnonymousNetworkListener {
 public:
  // Reaches the SAM bridge, generates a destination, writes its key to
  // private/i2p_dest.privkey (owner-only) and answers the [i2p] section.
  Deferred<std::optional<ListenerConfig>> create_config(util::EventLoop& loop,
                                                        const ListenerOptions& options) override;
};

// Installs the provider factory and the plug-in (network_provider.hpp).
void install_i2p_support();

}  // namespace merva::i2p
