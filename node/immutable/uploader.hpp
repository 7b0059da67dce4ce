// The uploader service: stores one immutable file on the grid and hands back
// its results with the read cap. Files of at most 55 bytes become literal
// caps and touch no server; larger ones are encrypted, encoded and pushed by a
// CHKUploader over the client's storage broker.
//
// With a helper FURL configured, the service keeps a reconnecting connection
// to the upload helper through the client's main tub and holds the helper's
// reference while it is connected and its version record names the helper
// protocol; uploads started while it is held go through the helper
// (assisted_uploader.hpp), the others go direct.
//
// The client node makes it a child service named "uploader" and provides
// IUploaderClient (encoding parameters, broker, secret holder, main tub).
// Loop thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "node/client/history.hpp"
#include "node/client/secret_holder.hpp"
#include "node/core/stats.hpp"
#include "node/immutable/server_selection.hpp"
#include "node/immutable/upload.hpp"
#include "node/immutable/upload_results.hpp"
#include "node/rpc/reconnector.hpp"
#include "node/rpc/tub.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/observer.hpp"
#include "node/util/service.hpp"

namespace merva::immutable {

// What the uploader takes from the client node it is attached to.
class IUploaderClient : public virtual Interface {
 public:
  virtual DefaultEncodingParameters get_encoding_parameters() const = 0;
  virtual std::shared_ptr<IStorageBroker> get_storage_broker() const = 0;
  virtual std::shared_ptr<client::SecretHolder> get_secret_holder() const = 0;
  // The node's main RPC endpoint, which reaches the helper (null: none, and
  // a configured helper is never contacted).
  virtual rpc::Tub* get_tub() const { return nullptr; }
};

// A file of at most 55 bytes: its cap carries the data.
class LiteralUploader {
 public:
  LiteralUploader();
  Deferred<std::shared_ptr<UploadResults>> start(std::shared_ptr<IUploadable> uploadable);
  void close() {}
  std::shared_ptr<UploadStatus> get_upload_status() const { return status_; }

 private:
  std::shared_ptr<UploadStatus> status_ = std::make_shared<UploadStatus>();
};

class Uploader : public util::MultiService, public IUploader {
 public:
  static constexpr std::uint64_t URI_LIT_SIZE_THRESHOLD = 55;

  // `server_query_timeout` (seconds) bounds each query of server selection;
  // only tests shorten it.
  Uploader(std::optional<std::string> helper_furl = std::nullopt,
           std::shared_ptr<StatsProvider> stats_provider = nullptr,
           std::shared_ptr<client::History> history = nullptr,
           double server_query_timeout = SERVER_QUERY_TIMEOUT);
  ~Uploader() override;

  // Starts the children, then connects to the helper when one is configured.
  void start_service() override;
  // Stops connecting to the helper and lets its reference go.
  Deferred<void> stop_service() override;

  // (the configured helper FURL, whether a versioned helper is held).
  std::pair<std::optional<std::string>, bool> get_helper_info() const {
    return {helper_furl_, helper_ != nullptr};
  }

  Deferred<std::shared_ptr<IUploadResults>> upload(
      std::shared_ptr<IUploadable> uploadable) override;
  // `clock` times server selection (the current loop when null).
  Deferred<std::shared_ptr<UploadResults>> upload(std::shared_ptr<IUploadable> uploadable,
                                                  util::EventLoop* clock);

 private:
  Deferred<std::shared_ptr<UploadResults>> upload_inner(std::shared_ptr<IUploadable> uploadable,
                                                        util::EventLoop* clock);
  // Uploads of one storage index go one at a time: a server refuses a share
  // another upload is still writing, so a second upload of a file started
  // meanwhile would find every server "full". After its turn it finds the
  // shares the first one placed.
  Deferred<void> take_turn(const Bytes& storage_index);
  void end_turn(const Bytes& storage_index);
  // Runs on every (re)connection to the helper: adopts it when its version
  // record names the helper protocol.
  Deferred<void> got_helper(std::shared_ptr<rpc::RemoteReference> helper);

  std::optional<std::string> helper_furl_;
  std::shared_ptr<StatsProvider> stats_provider_;
  std::shared_ptr<client::History> history_;
  double server_query_timeout_;
  std::shared_ptr<rpc::Reconnector> helper_reconnector_;
  // The versioned helper while its connection stands.
  std::shared_ptr<rpc::RemoteReference> helper_;
  // One entry per storage index being uploaded, fired when its upload ends.
  std::map<Bytes, std::shared_ptr<util::OneShotObserverList<>>> uploading_;
  // Cleared when the service goes: the helper's callbacks may run later.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace merva::immutable
