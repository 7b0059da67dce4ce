// `NativeStorageServer`: the storage broker's object for one storage server
// reached over the RPC protocol. It names the server for display, gives the
// ordering and lease inputs (permutation seed, tub id), keeps a reconnecting
// connection to the server's storage object on a tub of its own, learns the
// server's version record on every connection, and hands out the RPC
// adapter. It chooses the storage protocol once: a configured plug-in the
// server offers, else the anonymous RPC storage service, else none.
//
// Also here: the announcement parsing and the version defaults that the
// HTTPS server object shares. Loop-thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "node/client/server_object.hpp"
#include "node/client/storage_client_config.hpp"
#include "node/rpc/reconnector.hpp"
#include "node/rpc/tub.hpp"

namespace merva::client {

// Makes a fresh outbound tub with per-server handler overrides (hint type -> handler name).
using TubMaker =
    std::function<std::unique_ptr<rpc::Tub>(const std::map<std::string, std::string>& overrides)>;
// The grid-manager upload-permission predicate.
using GridManagerVerifier = std::function<bool()>;

struct ParsedAnnouncement {
  std::string nickname;
  Bytes permutation_seed;
  Bytes tubid;  // 20 bytes
  std::string short_description;
  std::string long_description;
};

// AnnouncementError for a FURL not of the form pb://<tubid>@..., a tub id
// that is not 20 bytes of base32, a "permutation-seed-base32" that is not
// base32 of at least one byte, or an empty server id.
ParsedAnnouncement parse_announcement(BytesView server_id, std::string_view furl, const Value& ann);

// The version record assumed for a server that refuses get_version.
Value storage_version_defaults();

class NativeStorageServer final : public StorageServerObject {
 public:
  NativeStorageServer(Bytes server_id, Value ann, TubMaker tub_maker,
                      std::map<std::string, std::string> handler_overrides,
                      const NodeConfig* node_config = nullptr,
                      const StorageClientConfig& config = {},
                      GridManagerVerifier grid_manager_verifier = nullptr);
  ~NativeStorageServer() override;

  // IDisplayableServer
  Bytes get_serverid() const override { return server_id_; }
  std::string get_nickname() const override { return nickname_; }
  std::string get_name() const override { return name_; }
  std::string get_longname() const override { return longname_; }
  // IServer
  void start_connecting(std::function<void()> trigger_cb) override;
  bool upload_permitted() const override;
  std::shared_ptr<IStorageServer> get_storage_server() const override;

  const Value& get_announcement() const override { return announcement_; }
  Bytes get_permutation_seed() const override { return permutation_seed_; }
  Bytes get_tubid() const override { return tubid_; }
  Bytes get_lease_seed() const override { return tubid_; }
  Bytes get_rpc_write_enabler_seed() const override { return tubid_; }
  bool is_connected() const override { return connected_; }
  std::optional<Value> get_version() const override { return version_; }
  bool tolerates_immutable_read_overrun() const override {
    return version_ && merva::tolerates_immutable_read_overrun(*version_);
  }
  util::ConnectionStatus get_connection_status() const override;
  void stop_connecting() override;
  void try_to_connect() override;
  Deferred<void> stop_service() override;

  std::shared_ptr<rpc::RemoteReference> get_rref() const { return rref_; }
  // "<NativeStorageServer for <name>>".
  std::string repr() const { return "<NativeStorageServer for " + name_ + ">"; }

 private:
  Deferred<void> got_connection(std::shared_ptr<rpc::RemoteReference> rref);
  void lost_connection();

  Bytes server_id_;
  Value announcement_;
  TubMaker tub_maker_;
  std::map<std::string, std::string> handler_overrides_;
  GridManagerVerifier grid_manager_verifier_;

  // The storage system chosen in the constructor.
  std::string nickname_;
  Bytes permutation_seed_;
  Bytes tubid_;
  std::string name_;
  std::string longname_;
  std::optional<std::string> furl_;  // none: nothing this client can use (never connects)
  std::shared_ptr<IStorageServer> storage_server_;

  std::unique_ptr<rpc::Tub> tub_;
  std::shared_ptr<rpc::Reconnector> reconnector_;
  std::shared_ptr<rpc::RemoteReference> rref_;
  std::optional<Value> version_;
  bool connected_ = false;
  std::function<void()> trigger_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace merva::client
