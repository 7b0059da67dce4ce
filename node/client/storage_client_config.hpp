// The client's storage settings (`StorageClientConfig`): preferred servers,
// the enabled client-side storage plug-ins with their options, and the
// grid-manager keys; and the registry through which installed storage
// plug-ins are found (no plug-in comes with the node).
//
// Read once at start-up from the node configuration. Loop-thread only.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "node/core/node_config.hpp"
#include "node/core/storage_interfaces.hpp"
#include "node/crypto/ed25519.hpp"

namespace merva::client {

// An enabled plug-in that is not installed.
class MissingPlugin : public std::runtime_error {
 public:
  explicit MissingPlugin(std::string plugin_name)
      : std::runtime_error("Missing plugin '" + plugin_name + "'"),
        plugin_name_(std::move(plugin_name)) {}
  const std::string& plugin_name() const { return plugin_name_; }

 private:
  std::string plugin_name_;
};

// Installed plug-ins: a plug-in's code registers its object when it is
// linked into the program.
void register_storage_plugin(std::shared_ptr<IRpcStoragePlugin> plugin);
void unregister_storage_plugin(const std::string& name);
std::vector<std::shared_ptr<IRpcStoragePlugin>> installed_storage_plugins();

struct StorageClientConfig {
  // Server ids, in configured order.
  std::vector<std::string> preferred_peers;
  // Plug-in name -> its options.
  std::map<std::string, std::map<std::string, std::string>> storage_plugins;
  std::vector<crypto::ed25519::PublicKey> grid_manager_keys;

  // [client]peers.preferred, [client]storage.plugins with their
  // [storageclient.plugins.<name>] sections, and [grid_managers].
  static StorageClientConfig from_node_config(const NodeConfig& config);
  // Each enabled plug-in's installed object; MissingPlugin for one that is not.
  std::map<std::string, std::shared_ptr<IRpcStoragePlugin>> get_configured_storage_plugins() const;
};

}  // namespace merva::client
