// The "not available" Tor and I2P providers; see network_provider.hpp.
#include "node/core/network_provider.hpp"

#include <map>
#include <stdexcept>

namespace merva {

namespace {
// Adapts the RPC layer's handler, which is a plain HintHandler, to the ClientEndpoint type by
// passing both calls through to it.
class TcpClientEndpoint final : public ClientEndpoint {
 public:
  std::string name() const override { return tcp_->name(); }
  boost::asio::awaitable<boost::asio::ip::tcp::socket> connect(std::string hint) override {
    return tcp_->connect(std::move(hint));
  }

 private:
  std::shared_ptr<rpc::HintHandler> tcp_ = rpc::make_tcp_hint_handler();
};
}  // namespace

std::shared_ptr<ClientEndpoint> tcp_client_endpoint() {
  return std::make_shared<TcpClientEndpoint>();
}

std::string UnavailableProvider::get_listener() {
  throw std::runtime_error("tub.port uses listen:" + family_ + ", but this build of merva has no " +
                           (family_ == "tor" ? std::string("Tor") : std::string("I2P")) +
                           " support to listen on");
}

namespace {
// A function-local static is built on first use, so an installation made during static
// initialisation finds it ready. std::less<> lets find take a string_view without making a string.
std::map<std::string, NetworkSupport, std::less<>>& installed() {
  // Written once by the program's start, before the loop runs; read after.
  static std::map<std::string, NetworkSupport, std::less<>> supports;
  return supports;
}
}  // namespace

void install_network_support(const std::string& family, NetworkSupport support) {
  installed()[family] = std::move(support);
}

// The pointer goes into the map itself. It stays valid because map nodes do not move and entries
// are not erased here, but a later installation for the same family changes what it points at.
const NetworkSupport* installed_network_support(std::string_view family) {
  auto it = installed().find(family);
  return it == installed().end() ? nullptr : &it->second;
}

std::shared_ptr<NetworkProvider> create_tor_provider(const NodeConfig& config) {
  // Support installed without a create function, say with a listener alone, counts as absent here
  // and falls through to the checks below.
  if (auto* support = installed_network_support("tor"); support && support->create) {
    return support->create(util::EventLoop::current(), config);
  }
  // Reached when no factory is installed. An absent [tor]onion reads as false and passes; onion =
  // true stops the start-up, so the node does not run without the onion service it was told to
  // offer.
  if (config.get_config_bool("tor", "onion", false)) {
    throw std::invalid_argument(
        "Cannot create onion without the Tor controller: this build of merva has no Tor "
        "support. Use a build with it, or remove [tor]onion.");
  }
  return std::make_shared<UnavailableProvider>("tor");
}

std::shared_ptr<NetworkProvider> create_i2p_provider(const NodeConfig& config) {
  if (auto* support = installed_network_support("i2p"); support && support->create) {
    return support->create(util::EventLoop::current(), config);
  }
  // Mirrors the onion check: a requested destination is an error, anything else gets the
  // unavailable provider.
  if (config.get_config_bool("i2p", "dest", false)) {
    throw std::invalid_argument(
        "Cannot create I2P Destination without the I2P SAM client: this build of merva has no "
        "I2P support. Use a build with it, or remove [i2p]dest.");
  }
  return std::make_shared<UnavailableProvider>("i2p");
}

}  // namespace merva
