// The client's storage settings; see storage_client_config.hpp.
#include "node/client/storage_client_config.hpp"

namespace merva::client {

namespace {

// A function-local static is built on first use, so plug-in code may register from its own static
// initializers, whatever order the program's translation units start in.
std::vector<std::shared_ptr<IRpcStoragePlugin>>& registry() {
  static std::vector<std::shared_ptr<IRpcStoragePlugin>> plugins;
  return plugins;
}

// Entries of a comma-separated list, stripped, empty ones dropped.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is inclusive because start may equal the size, as for empty text or after a trailing
  // comma; that pass yields an empty entry, which is dropped. The last entry sets start to size +
  // 1 and ends the loop. "a, ,b" gives "a" and "b".
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string entry = detail::strip(std::string_view(text).substr(start, comma - start));
    if (!entry.empty()) out.push_back(std::move(entry));
    start = comma + 1;
  }
  return out;
}

}  // namespace

void register_storage_plugin(std::shared_ptr<IRpcStoragePlugin> plugin) {
  registry().push_back(std::move(plugin));
}

void unregister_storage_plugin(const std::string& name) {
  std::erase_if(registry(), [&](const auto& plugin) { return plugin->name() == name; });
}

std::vector<std::shared_ptr<IRpcStoragePlugin>> installed_storage_plugins() { return registry(); }

StorageClientConfig StorageClientConfig::from_node_config(const NodeConfig& config) {
  StorageClientConfig out;
  out.preferred_peers = split_list(config.get_config("client", "peers.preferred", ""));
  for (const std::string& name : split_list(config.get_config("client", "storage.plugins", ""))) {
    // Indexing creates the entry before any option is read, so a plug-in without options still
    // counts as enabled.
    auto& options = out.storage_plugins[name];
    for (const auto& [option, value] : config.enumerate_section("storageclient.plugins." + name)) {
      options[option] = value;
    }
  }
  for (const auto& [name, key] : config.enumerate_section("grid_managers")) {
    out.grid_manager_keys.push_back(crypto::ed25519::verifying_key_from_string(to_bytes(key)));
  }
  return out;
}

std::map<std::string, std::shared_ptr<IRpcStoragePlugin>>
StorageClientConfig::get_configured_storage_plugins() const {
  std::map<std::string, std::shared_ptr<IRpcStoragePlugin>> out;
  for (const auto& [name, options] : storage_plugins) {
    std::shared_ptr<IRpcStoragePlugin> found;
    for (const auto& plugin : registry()) {
      // The scan does not stop at a match, so of several plug-ins with one name the last
      // registered wins.
      if (plugin->name() == name) found = plugin;
    }
    if (!found) throw MissingPlugin(name);
    out[name] = found;
  }
  return out;
}

}  // namespace merva::client
