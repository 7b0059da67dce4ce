// Client and status interfaces: what a client node offers to make files and
// directories, what the node maker offers to turn caps into nodes, and what
// every operation-status record offers to the status pages.
//
// The status pages tell the kinds of record apart by the first of these
// interfaces that a record provides: IUploadStatus ("upload"),
// IDownloadStatus ("download"), IPublishStatus ("publish"), IRetrieveStatus
// ("retrieve"), IServermapUpdaterStatus ("mapupdate"). Loop-thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "node/core/cap_interfaces.hpp"
#include "node/core/interfaces.hpp"
#include "node/core/node_interfaces.hpp"
#include "node/core/upload_interfaces.hpp"
#include "node/crypto/rsa.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"

namespace merva {

// The initial contents of a new mutable file: bytes used as they are, an
// uploadable read once, or a callable that receives the new node (its keys
// set, nothing published yet) and answers them (as a new directory does, to
// encrypt its children under the node's write key); none is empty.
using InitialContents =
    std::variant<std::monostate, Bytes, std::shared_ptr<IMutableUploadable>,
                 std::function<Deferred<Bytes>(std::shared_ptr<IMutableFileNode>)>>;

// (verification key, signing key) of a mutable file.
using MutableKeypair = std::pair<crypto::rsa::PublicKey, crypto::rsa::PrivateKey>;

// Declared; no class declares it, while the client node offers operations of
// these names.
class IClient : public virtual Interface {
 public:
  virtual Deferred<std::shared_ptr<IUploadResults>> upload(
      std::shared_ptr<IUploadable> uploadable) = 0;
  virtual Deferred<std::shared_ptr<IMutableFileNode>> create_mutable_file(
      InitialContents contents = {}) = 0;
  virtual Deferred<std::shared_ptr<IDirectoryNode>> create_dirnode(
      std::optional<Children> initial_children = std::nullopt) = 0;
  // When `uri` is none `rouri` is used; when `uri` is recognised `rouri` is
  // ignored.
  virtual NodePtr create_node_from_uri(std::optional<Bytes> uri,
                                       std::optional<Bytes> rouri = std::nullopt) = 0;
};

// The one object of a node that holds every authority nodes need, and makes them.
class INodeMaker : public virtual Interface {
 public:
  virtual NodePtr create_from_cap(std::optional<Bytes> writecap,
                                  std::optional<Bytes> readcap = std::nullopt,
                                  bool deep_immutable = false,
                                  std::string_view name = "<unknown name>") = 0;
  // `version` is SDMF_VERSION or MDMF_VERSION (none: the node's default);
  // without a key pair a fresh one is made.
  virtual Deferred<std::shared_ptr<IMutableFileNode>> create_mutable_file(
      InitialContents contents = {}, std::optional<int> version = std::nullopt,
      std::optional<MutableKeypair> keypair = std::nullopt) = 0;
  virtual Deferred<std::shared_ptr<IDirectoryNode>> create_new_mutable_directory(
      std::optional<Children> initial_children = std::nullopt,
      std::optional<int> version = std::nullopt,
      std::optional<MutableKeypair> keypair = std::nullopt) = 0;
  // Children must all be deeply immutable; `convergence` defaults to the
  // node's convergence secret.
  virtual Deferred<std::shared_ptr<IDirectoryNode>> create_immutable_directory(
      Children children = {}, std::optional<Bytes> convergence = std::nullopt) = 0;
};

// Declared; nothing provides or calls it.
class IClientStatus : public virtual Interface {
 public:
  virtual std::vector<std::shared_ptr<Interface>> list_all_uploads() const = 0;
  virtual std::vector<std::shared_ptr<Interface>> list_active_uploads() const = 0;
  virtual std::vector<std::shared_ptr<Interface>> list_recent_uploads() const = 0;
  virtual std::vector<std::shared_ptr<Interface>> list_all_downloads() const = 0;
  virtual std::vector<std::shared_ptr<Interface>> list_active_downloads() const = 0;
  virtual std::vector<std::shared_ptr<Interface>> list_recent_downloads() const = 0;
};

// The status record of one upload.
class IUploadStatus : public virtual Interface {
 public:
  // Seconds since the epoch.
  virtual double get_started() const = 0;
  // None while not yet computed.
  virtual std::optional<Bytes> get_storage_index() const = 0;
  // None until the size is learnt.
  virtual std::optional<std::uint64_t> get_size() const = 0;
  virtual bool using_helper() const = 0;
  virtual std::string get_status() const = 0;
  // Each 0.0 to 1.0: hashing for the convergent key, ciphertext produced or
  // fetched, encoding and pushing.
  virtual std::array<double, 3> get_progress() const = 0;
  virtual bool get_active() const = 0;
  // Null before the end.
  virtual std::shared_ptr<IUploadResults> get_results() const = 0;
  // Unique among the upload status records.
  virtual std::uint64_t get_counter() const = 0;
};

// The status record of one download.
class IDownloadStatus : public virtual Interface {
 public:
  virtual double get_started() const = 0;
  // None for literal files.
  virtual std::optional<Bytes> get_storage_index() const = 0;
  virtual std::optional<std::uint64_t> get_size() const = 0;
  virtual bool using_helper() const = 0;
  virtual std::string get_status() const = 0;
  // 0.0 until the first plaintext byte has been delivered.
  virtual double get_progress() const = 0;
  virtual bool get_active() const = 0;
  virtual std::uint64_t get_counter() const = 0;
};

// Markers of the status records of mutable-file server-map updates,
// publishes and retrieves.
class IServermapUpdaterStatus : public virtual Interface {};
class IPublishStatus : public virtual Interface {};
class IRetrieveStatus : public virtual Interface {};

}  // namespace merva
