// The listener plug-ins (see listeners.hpp).
#include "node/core/listeners.hpp"

#include "node/core/network_provider.hpp"
#include "node/util/iputil.hpp"

namespace merva {

// Works out how a new node will be reached: listeners turn the creation options into a
// ListenerConfig, and merge_config joins two such answers. default_listeners supplies the table of
// kinds, using an installed network's own listener where there is one. A missing hostname or
// network comes back from create_config as a failed Deferred, whereas merge_config reports
// overlapping sections by throwing. An empty optional means the node does not listen, and merging
// it with anything gives an empty result.
Deferred<std::optional<ListenerConfig>> TCPProvider::create_config(util::EventLoop&,
                                                                   const ListenerOptions& options) {
  ListenerConfig config;
  // An explicit port takes precedence: the hostname is then not looked at and no port is drawn.
  if (options.port) {
    // The command demands --location together with --port.
    config.tub_ports.push_back(*options.port);
    config.tub_locations.push_back(options.location.value_or(""));
    return succeed(std::optional<ListenerConfig>(std::move(config)));
  }
  if (!options.hostname) {
    return fail<std::optional<ListenerConfig>>(
        std::invalid_argument("--listen=tcp requires --hostname="));
  }
  // Drawn once and used in both entries, so they agree: port 4000 and hostname h give "tcp:4000"
  // and "tcp:h:4000".
  std::string port = std::to_string(util::allocate_tcp_port());
  config.tub_ports.push_back("tcp:" + port);
  config.tub_locations.push_back("tcp:" + *options.hostname + ":" + port);
  return succeed(std::optional<ListenerConfig>(std::move(config)));
}

std::shared_ptr<IAddressFamily> TCPProvider::create(util::EventLoop&, const ListenerConfig&) {
  throw std::logic_error("TCPProvider.create is not implemented");
}

Deferred<std::optional<ListenerConfig>> StaticProvider::create_config(util::EventLoop&,
                                                                      const ListenerOptions&) {
  // A plain answer is wrapped in a new Deferred on each call; otherwise the one given at
  // construction is returned.
  if (auto* value = std::get_if<std::optional<ListenerConfig>>(&config_)) return succeed(*value);
  return std::get<Deferred<std::optional<ListenerConfig>>>(config_);
}

std::shared_ptr<IAddressFamily> AnonymousNetworkListener::create(util::EventLoop&,
                                                                const ListenerConfig&) {
  throw std::logic_error("a network provider is made from the node's configuration");
}

Deferred<std::optional<ListenerConfig>> UnavailableListener::create_config(util::EventLoop&,
                                                                           const ListenerOptions&) {
  return fail<std::optional<ListenerConfig>>(
      std::runtime_error("the " + kind_ + " listener is not available in this build"));
}

std::shared_ptr<IAddressFamily> UnavailableListener::create(util::EventLoop&,
                                                            const ListenerConfig&) {
  throw std::runtime_error("the " + kind_ + " listener is not available in this build");
}

std::optional<ListenerConfig> merge_config(const std::optional<ListenerConfig>& left,
                                           const std::optional<ListenerConfig>& right) {
  if (!left || !right) return std::nullopt;
  // Collects every clashing name before throwing, so the message lists them all, in the map's
  // sorted order.
  std::string overlap;
  for (const auto& [name, items] : right->node_config) {
    if (left->node_config.contains(name)) overlap += (overlap.empty() ? "'" : ", '") + name + "'";
  }
  if (!overlap.empty()) throw std::invalid_argument("Node configs overlap: {" + overlap + "}");
  ListenerConfig merged = *left;
  merged.tub_ports.insert(merged.tub_ports.end(), right->tub_ports.begin(), right->tub_ports.end());
  merged.tub_locations.insert(merged.tub_locations.end(), right->tub_locations.begin(),
                              right->tub_locations.end());
  // Cannot overwrite a section of the left side, since shared names were refused above.
  for (const auto& [name, items] : right->node_config) merged.node_config[name] = items;
  return merged;
}

// Looks up the installed networks at the time of the call, so a provider installed later is
// missing from a table already made.
Listeners default_listeners() {
  auto network = [](const char* family) -> std::shared_ptr<Listener> {
    auto* support = installed_network_support(family);
    // Support may be installed without a listener; that case also falls through to
    // UnavailableListener.
    if (support && support->listener) return support->listener;
    return std::make_shared<UnavailableListener>(family);
  };
  return {
      {"tor", network("tor")},
      {"i2p", network("i2p")},
      {"tcp", std::make_shared<TCPProvider>()},
      {"none",
       std::make_shared<StaticProvider>(true, false, std::optional<ListenerConfig>(), nullptr)},
  };
}

}  // namespace merva
