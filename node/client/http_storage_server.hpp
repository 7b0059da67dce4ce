// `HTTPNativeStorageServer`: the storage broker's object for one storage
// server whose announcement lists NURLs. It names the server for display and
// gives the ordering and lease inputs from the announcement's FURL, as the
// RPC object does, but "connected" means only that the last poll succeeded:
// it polls the server's version every second (also while connected, 5 s for
// each poll), races the announced NURLs once on the first poll and keeps one
// HTTPS client for the winner, and hands out the HTTPS adapter.
//
// A child service of the broker. Loop-thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/client/http_storage_adapter.hpp"
#include "node/client/native_storage_server.hpp"
#include "node/client/server_object.hpp"
#include "node/storage/http_client.hpp"
#include "node/util/eventloop.hpp"

namespace merva::client {

class HTTPNativeStorageServer final : public StorageServerObject {
 public:
  // Seconds between the starts of two polls, and the limit of one poll.
  static constexpr double POLL_INTERVAL = 1;
  static constexpr double POLL_TIMEOUT = 5;

  // AnnouncementError for an announcement without "anonymous-storage-FURL",
  // a malformed FURL, or a NURL that does not parse.
  HTTPNativeStorageServer(Bytes server_id, Value ann,
                          std::map<std::string, std::string> default_connection_handlers,
                          util::EventLoop& loop,
                          GridManagerVerifier grid_manager_verifier = nullptr,
                          std::shared_ptr<rpc::HintHandler> tor = nullptr);
  ~HTTPNativeStorageServer() override;

  // IDisplayableServer
  Bytes get_serverid() const override { return server_id_; }
  std::string get_nickname() const override { return nickname_; }
  std::string get_name() const override { return name_; }
  std::string get_longname() const override { return longname_; }
  // IServer
  // Starts polling; the trigger is not used.
  void start_connecting(std::function<void()> trigger_cb) override;
  bool upload_permitted() const override;
  // None while unstarted; else the adapter, which is none until a NURL won.
  std::shared_ptr<IStorageServer> get_storage_server() const override;

  const Value& get_announcement() const override { return announcement_; }
  Bytes get_permutation_seed() const override { return permutation_seed_; }
  // The tub id of the announced FURL, for all three: lease secrets and write
  // enablers for this server are the same over both protocols.
  Bytes get_tubid() const override { return tubid_; }
  Bytes get_lease_seed() const override { return tubid_; }
  Bytes get_rpc_write_enabler_seed() const override { return tubid_; }
  bool is_connected() const override { return status_.connected; }
  std::optional<Value> get_version() const override { return version_; }
  bool tolerates_immutable_read_overrun() const override {
    return version_ && merva::tolerates_immutable_read_overrun(*version_);
  }
  util::ConnectionStatus get_connection_status() const override { return status_; }
  void stop_connecting() override;
  // Starts a poll now, or joins the one in progress.
  void try_to_connect() override;
  Deferred<void> stop_service() override;

  // One poll; never fails (a failure becomes the status).
  Deferred<void> _connect();
  const std::vector<std::string>& nurls() const { return nurls_; }
  // The NURL that won the race, once one has.
  const std::optional<std::string>& chosen_nurl() const { return chosen_nurl_; }
  // "<HTTPNativeStorageServer for <name>>".
  std::string repr() const { return "<HTTPNativeStorageServer for " + name_ + ">"; }

 private:
  Deferred<Value> pick_server_and_get_version();
  Deferred<std::shared_ptr<_HTTPStorageServer>> pick_a_http_server();
  void got_version(Value version);
  void failed_to_connect(const std::string& reason);

  Bytes server_id_;
  Value announcement_;
  util::EventLoop& loop_;
  GridManagerVerifier grid_manager_verifier_;
  storage::StorageClientFactory factory_;

  std::string nickname_;
  Bytes permutation_seed_;
  Bytes tubid_;
  std::string name_;
  std::string longname_;
  std::vector<std::string> nurls_;

  std::optional<std::string> chosen_nurl_;
  std::shared_ptr<_HTTPStorageServer> storage_server_;
  util::ConnectionStatus status_ = util::ConnectionStatus::unstarted();
  std::optional<Value> version_;
  std::optional<double> last_connect_time_;
  // The poll in progress: its result (to cancel) and who waits for it.
  bool polling_now_ = false;
  std::optional<Deferred<Value>::Weak> attempt_;
  std::vector<Deferred<void>> waiters_;
  std::unique_ptr<util::LoopingCall> polling_;
  bool stopped_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace merva::client
