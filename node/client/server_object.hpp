// What the storage broker needs of each of its server objects, whichever
// protocol they speak (RPC: native_storage_server.hpp; HTTPS:
// http_storage_server.hpp): identity and ordering inputs, connection
// control, the version record and status, and status-change notification.
//
// Loop-thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "node/core/storage_interfaces.hpp"
#include "node/util/bytes.hpp"
#include "node/util/connection_status.hpp"
#include "node/util/observer.hpp"
#include "node/util/service.hpp"
#include "node/util/value.hpp"

namespace merva::client {

// An announcement (or a static definition) that cannot become a server
// object: a FURL or NURL of the wrong form, a seed or tub id that does not
// decode to usable bytes, an empty server id.
class AnnouncementError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class StorageServerObject : public util::MultiService, public IServer {
 public:
  using StatusObserver = std::function<void(StorageServerObject&)>;

  virtual const Value& get_announcement() const = 0;
  // SHA-1(storage index + this) orders the servers of a file.
  virtual Bytes get_permutation_seed() const = 0;
  // The 20-byte id of the server's RPC endpoint.
  virtual Bytes get_tubid() const = 0;
  virtual Bytes get_rpc_write_enabler_seed() const = 0;
  virtual bool is_connected() const = 0;
  virtual util::ConnectionStatus get_connection_status() const = 0;
  virtual void stop_connecting() = 0;
  virtual void try_to_connect() = 0;

  // Space the server reports: "available-space" of its storage protocol
  // entry, else "maximum-immutable-share-size", else none.
  std::optional<std::uint64_t> get_available_space() const;

  void on_status_changed(StatusObserver callback) {
    status_observers_.subscribe(std::move(callback), "status observer");
  }

 protected:
  void notify_status_changed() { status_observers_.notify(*this); }

 private:
  util::ObserverList<StorageServerObject&> status_observers_;
};

// The available-space rule over a version record (none: unknown).
std::optional<std::uint64_t> available_space_from_version(const std::optional<Value>& version);

}  // namespace merva::client
