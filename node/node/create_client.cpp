// The client node's creation from a node directory; see client.hpp.
#include <algorithm>
#include <set>

#include "node/client/storage_client_config.hpp"
#include "node/node/client.hpp"
#include "node/util/version.hpp"

namespace merva::node {

namespace {

constexpr std::string_view PORTNUM_FILE = "client.port";

// The handler names chosen per hint type, without the types that are not used.
std::map<std::string, std::string> used_handlers(const HandlerMap& handlers) {
  std::map<std::string, std::string> out;
  for (const auto& [hint, name] : handlers) {
    // The values are optional names: an absent one is skipped, since the returned map cannot
    // express "none".
    if (name) out.emplace(hint, *name);
  }
  return out;
}

// [storage]plugins: split at ",", empty names dropped, blanks kept as given.
std::vector<std::string> enabled_storage_plugins(const NodeConfig& config) {
  std::vector<std::string> names;
  std::string value = config.get_config("storage", "plugins", "");
  std::size_t start = 0;
  // A missing comma gives npos, clamped to the text's end, so the last name is taken too and start
  // then passes the size and ends the loop. "a,,b" (size 4) is cut at 1, 2 and 4: "a" is kept, the
  // empty piece dropped, "b" kept, and start ends at 5.
  while (start <= value.size()) {
    std::size_t comma = std::min(value.find(',', start), value.size());
    if (comma > start) names.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

// The set iterates in sorted order, so the text does not depend on the order in the configuration.
// A size above 1 means a name already follows the brace: b and a give {'a', 'b'}.
std::string set_text(const std::set<std::string>& names) {
  std::string out = "{";
  for (const std::string& name : names) {
    if (out.size() > 1) out += ", ";
    out += "'" + name + "'";
  }
  return out + "}";
}

}  // namespace

// The merva:: qualifier matters: an unqualified call would look up this namespace's own
// read_config first. Callers here need not pass client_valid_config themselves.
NodeConfig read_config(std::string_view basedir, std::string_view portnumfile,
                       const std::vector<std::string>& generated_files) {
  return merva::read_config(basedir, portnumfile, generated_files, client_valid_config());
}

NodeConfig config_from_string(std::string_view basedir, std::string_view portnumfile,
                              std::string_view config_str) {
  return merva::config_from_string(basedir, portnumfile, config_str, client_valid_config());
}

// Makes one client per configured introducer, all on the one tub; no introducers give an empty
// list. The numbering callback captures the configuration by value, because
// create_client_from_config moves its own into the node while these clients live on.
std::vector<std::shared_ptr<introducer::IntroducerClient>> create_introducer_clients(
    const NodeConfig& config, rpc::Tub& main_tub) {
  std::vector<std::shared_ptr<introducer::IntroducerClient>> clients;
  for (const IntroducerConfiguration& introducer : config.get_introducer_configuration()) {
    clients.push_back(std::make_shared<introducer::IntroducerClient>(
        main_tub, introducer.furl, config.nickname(), std::string(full_app_version),
        std::string(_Client::OLDEST_SUPPORTED_VERSION),
        // Each publication takes the next number of this node directory.
        [config] { return client::_sequencer(config); }, introducer.cache_path));
  }
  return clients;
}

std::shared_ptr<client::StorageFarmBroker> create_storage_farm_broker(
    util::EventLoop& loop, const NodeConfig& config, const ConnectionHandlers& handlers,
    const NodeTubOptions& tub_options,
    const std::vector<std::shared_ptr<introducer::IntroducerClient>>& introducer_clients,
    const std::shared_ptr<NetworkProvider>& tor_provider) {
  client::StorageClientConfig storage_client_config =
      client::StorageClientConfig::from_node_config(config);
  // Refuses a configured client plug-in that is not installed.
  storage_client_config.get_configured_storage_plugins();
  // The broker reads the configuration for as long as it lives; its tub
  // maker, which it owns, keeps this copy for it.
  auto broker_config = std::make_shared<const NodeConfig>(config);
  // Options and handlers are captured by value, as the references passed in may end before the
  // broker does; the loop is held by reference and must outlive it. The body does not use
  // broker_config: dropping that capture would leave the broker's raw pointer dangling.
  client::TubMaker tub_maker = [&loop, tub_options, handlers, broker_config](
                                   const std::map<std::string, std::string>& overrides) {
    HandlerMap handler_overrides(overrides.begin(), overrides.end());
    return create_tub(loop, tub_options, handlers.default_connection_handlers, handlers.handlers,
                      handler_overrides);
  };
  auto broker = std::make_shared<client::StorageFarmBroker>(
      true, std::move(tub_maker), broker_config.get(), std::move(storage_client_config),
      used_handlers(handlers.default_connection_handlers),
      tor_provider ? tor_provider->get_client_endpoint() : nullptr);
  for (const auto& ic : introducer_clients) broker->use_introducer(*ic);
  return broker;
}

// Holds config by reference across its suspensions, so the caller must keep it alive until the
// result fires; create_client_from_config does so through its client pointer. Plug-ins are asked
// for their servers one at a time, in name order.
Deferred<_StoragePlugins> _StoragePlugins::from_config(
    std::function<std::shared_ptr<storage::StorageServer>()> get_anonymous_storage_server,
    const NodeConfig& config) {
  std::vector<std::string> enabled = enabled_storage_plugins(config);
  // Starts as all enabled names and loses each one an installed plug-in answers to; what remains
  // is the error. With a and b enabled and a and c installed, plugins holds a and the message
  // names {'b'}. A name enabled twice counts once.
  std::set<std::string> unknown(enabled.begin(), enabled.end());
  std::map<std::string, std::shared_ptr<IRpcStoragePlugin>> plugins;  // by name
  for (auto& plugin : client::installed_storage_plugins()) {
    // erase gives 0 for a plug-in that is not enabled, and also for a second one of the same name,
    // so the first installed wins.
    if (unknown.erase(plugin->name()) > 0) plugins.emplace(plugin->name(), plugin);
  }
  if (!unknown.empty()) {
    throw UnknownConfigError("Storage plugins " + set_text(unknown) +
                             " are enabled but not known on this system.");
  }
  _StoragePlugins result;
  for (const auto& [name, plugin] : plugins) {
    std::map<std::string, std::string> options;
    for (const auto& [option, value] : config.enumerate_section("storageserver.plugins." + name)) {
      options[option] = value;
    }
    std::shared_ptr<IAnnounceableStorageServer> server =
        co_await plugin->get_storage_server(options, get_anonymous_storage_server);
    auto referenceable = std::dynamic_pointer_cast<rpc::Referenceable>(server->storage_server());
    if (!referenceable) {
      throw std::invalid_argument("storage plug-in '" + name +
                                  "' gave a server that cannot be registered on the tub");
    }
    result.announceable_storage_servers.push_back(
        _add_to_announcement(Value::map({{Value("name"), Value(name)}}),
                             {server->announcement(), std::move(referenceable)}));
  }
  co_return result;
}

Deferred<std::shared_ptr<_Client>> create_client_from_config(NodeConfig config) {
  util::EventLoop& loop = util::EventLoop::current();
  std::shared_ptr<NetworkProvider> i2p_provider = create_i2p_provider(config);
  std::shared_ptr<NetworkProvider> tor_provider = create_tor_provider(config);
  ConnectionHandlers handlers =
      create_connection_handlers(config, *i2p_provider, *tor_provider, tcp_client_endpoint());
  NodeTubOptions tub_options = create_tub_options(config);
  std::unique_ptr<rpc::Tub> main_tub =
      create_main_tub(loop, config, tub_options, handlers.default_connection_handlers,
                      handlers.handlers, *i2p_provider, *tor_provider);
  auto introducer_clients = create_introducer_clients(config, *main_tub);
  auto broker = create_storage_farm_broker(loop, config, handlers, tub_options, introducer_clients,
                                           tor_provider);
  // config is moved from here, so later steps read client->config(). Moving the tub's unique_ptr
  // leaves the Tub itself in place, and the reference given to the introducer clients stays valid.
  auto client = std::make_shared<_Client>(loop, std::move(config), std::move(main_tub),
                                          i2p_provider, tor_provider, introducer_clients, broker);
  // A plug-in may keep the callback; a shared pointer inside it would then keep the node alive.
  std::weak_ptr<_Client> weak = client;
  _StoragePlugins plugins = co_await _StoragePlugins::from_config(
      [weak] {
        auto node = weak.lock();
        if (!node) throw std::logic_error("the client node is gone");
        return node->get_anonymous_storage_server();
      },
      client->config());
  // Waits for the plug-ins because their servers are passed in; should one fail, the coroutine
  // leaves before this and none of the services below has been added.
  client->init_storage(std::move(plugins.announceable_storage_servers));
  client->add_service(i2p_provider);
  client->add_service(tor_provider);
  for (const auto& ic : introducer_clients) client->add_service(ic);
  client->add_service(broker);
  co_return client;
}

Deferred<std::shared_ptr<_Client>> create_client(std::string basedir) {
  // A coroutine: whatever fails while creating becomes the result's failure.
  create_node_dir(basedir, PRIVATE_README);
  NodeConfig config = read_config(basedir, PORTNUM_FILE);
  co_return co_await create_client_from_config(std::move(config));
}

}  // namespace merva::node
