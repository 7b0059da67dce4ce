// The storage broker (`StorageFarmBroker`): the client's one table of
// storage servers, one server object per server id, filled from the static
// definitions of private/servers.yaml and from the storage announcements
// that introducer clients deliver. The file layers ask it for the connected
// servers of a storage index in the permuted order: preferred servers
// first, then by SHA-1 of the storage index followed by each server's
// permutation seed; for uploads, servers without a valid grid-manager
// certificate (when grid managers are configured) are left out.
//
// A child service of the client node; every server object is its child.
// Loop-thread only; threshold listeners and the connection trigger run on a
// later turn of the loop.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "node/client/http_storage_server.hpp"
#include "node/client/native_storage_server.hpp"
#include "node/client/server_object.hpp"
#include "node/client/storage_client_config.hpp"
#include "node/introducer/interfaces.hpp"
#include "node/util/deferred.hpp"
#include "node/util/service.hpp"

namespace merva::client {

// A display object for a server id the broker does not know.
class StubServer final : public IDisplayableServer {
 public:
  explicit StubServer(Bytes serverid) : serverid_(std::move(serverid)) {}
  Bytes get_serverid() const override { return serverid_; }
  // The first 8 characters of the id's base32 form.
  std::string get_name() const override;
  std::string get_longname() const override;
  std::string get_nickname() const override { return "?"; }

 private:
  Bytes serverid_;
};

class StorageFarmBroker final : public util::MultiService, public IStorageBroker {
 public:
  // `permute_peers` must be true (the only ordering there is). The
  // default handlers and `tor` serve the HTTPS server objects, which run on
  // the loop that is current now.
  StorageFarmBroker(bool permute_peers, TubMaker tub_maker, const NodeConfig* node_config,
                    StorageClientConfig storage_client_config = {},
                    std::map<std::string, std::string> default_connection_handlers = {},
                    std::shared_ptr<rpc::HintHandler> tor = nullptr);

  // Static servers: server id (text) -> {"ann": ..., "connections": {...}}.
  // A definition that cannot become a server object is logged and skipped.
  void set_static_servers(const Value& servers);
  void use_introducer(introducer::IIntroducerClient& introducer_client);
  // What an introducer client delivers for each accepted storage announcement.
  void got_announcement(const Bytes& key_s, const Value& ann);

  // IStorageBroker
  std::vector<std::shared_ptr<IServer>> get_servers_for_psi(
      BytesView peer_selection_index) const override {
    return get_servers_for_psi(peer_selection_index, false);
  }
  std::vector<std::shared_ptr<IServer>> get_servers_for_psi(BytesView peer_selection_index,
                                                            bool for_upload) const;
  ServerSet get_connected_servers() const override;
  ServerSet get_known_servers() const override;
  std::set<Bytes> get_all_serverids() const override;
  std::optional<std::string> get_nickname_for_serverid(BytesView serverid) const override;

  std::shared_ptr<IDisplayableServer> get_stub_server(BytesView serverid) const;
  // Fires (with nothing, on a later turn) once at least `threshold` servers
  // have been connected at the same time.
  Deferred<void> when_connected_enough(std::size_t threshold);
  const std::vector<std::string>& preferred_peers() const {
    return storage_client_config_.preferred_peers;
  }
  // The server object of an id, or null.
  std::shared_ptr<StorageServerObject> server(BytesView serverid) const;
  // Each enabled client plug-in's web resource for `config`, by plug-in name.
  std::map<std::string, std::shared_ptr<web::Resource>> get_client_storage_plugin_web_resources(
      const NodeConfig& config) const;

 private:
  std::shared_ptr<StorageServerObject> make_storage_server(const Bytes& server_id,
                                                           const Value& definition);
  std::shared_ptr<StorageServerObject> make_http_server(const Bytes& server_id, const Value& ann,
                                                        GridManagerVerifier verifier);
  void add_server(const Bytes& server_id, std::shared_ptr<StorageServerObject> server);
  void trigger_connections();
  void check_connected_high_water_mark();

  util::EventLoop& loop_;
  TubMaker tub_maker_;
  const NodeConfig* node_config_;
  StorageClientConfig storage_client_config_;
  std::map<std::string, std::string> default_connection_handlers_;
  std::shared_ptr<rpc::HintHandler> tor_;
  std::map<Bytes, std::shared_ptr<StorageServerObject>> servers_;
  std::set<Bytes> static_server_ids_;
  std::vector<std::pair<std::size_t, Deferred<void>>> threshold_listeners_;
  std::size_t connected_high_water_mark_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace merva::client
