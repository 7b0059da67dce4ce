// File-system node interfaces: what every file or directory node offers,
// whatever its kind (immutable and literal files, mutable files and their
// versions, directories, nodes of unrecognised caps).
//
// Implemented by the immutable, mutable and directory packages and by
// UnknownNode (unknown.hpp); loop-thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "node/core/cap_interfaces.hpp"
#include "node/core/interfaces.hpp"
#include "node/core/neighbour_types.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"
#include "node/util/value.hpp"

namespace merva {

class IPublishStatus;      // client_interfaces.hpp
class IUploadable;         // upload_interfaces.hpp
class IMutableUploadable;  // upload_interfaces.hpp
class IDirectoryNode;

// One readable version: an immutable file or one version of a mutable file.
class IReadable : public virtual Interface {
 public:
  // Always true for the version `get_best_readable_version` gives.
  virtual bool is_readonly() const = 0;
  virtual bool is_mutable() const = 0;
  virtual std::optional<Bytes> get_storage_index() const = 0;
  // The length in bytes (known for every readable version).
  virtual std::optional<std::uint64_t> get_size() const = 0;
  virtual Deferred<Bytes> download_to_data() = 0;
  // Writes the range [offset, offset + size) (cut at the end; none means to
  // the end) to `consumer` through a registered producer; fires with the
  // consumer once the producer is unregistered.
  virtual Deferred<std::shared_ptr<IConsumer>> read(
      std::shared_ptr<IConsumer> consumer, std::uint64_t offset = 0,
      std::optional<std::uint64_t> size = std::nullopt) = 0;
};

// Writes into an MDMF file from `offset` on, appending past the end.
class IWriteable : public virtual Interface {
 public:
  virtual Deferred<void> update(std::shared_ptr<IMutableUploadable> data, std::uint64_t offset) = 0;
};

// The modifier of `modify`: (old contents, true on the first call only, the
// server map) -> the new contents, or none (or the input unchanged) for no
// change. It may run several times and must check whether its change is
// already present.
using Modifier = std::function<Deferred<std::optional<Bytes>>(
    const Bytes& old_contents, bool first_time, std::shared_ptr<mutable_::ServerMap> servermap)>;

// One version of a mutable file, read-write when its node came from a write cap.
class IMutableFileVersion : public virtual IReadable {
 public:
  virtual std::uint64_t get_sequence_number() const = 0;
  virtual std::shared_ptr<mutable_::ServerMap> get_servermap() const = 0;
  // None without write authority.
  virtual std::optional<Bytes> get_writekey() const = 0;
  virtual Deferred<std::shared_ptr<IPublishStatus>> overwrite(
      std::shared_ptr<IMutableUploadable> new_contents) = 0;
  virtual Deferred<std::shared_ptr<IPublishStatus>> modify(Modifier modifier_cb) = 0;
};

// Any file or directory node.
class IFilesystemNode : public virtual Interface {
 public:
  // The strongest cap: the write cap of a writeable mutable file or
  // directory, else the read cap. An UnknownURI for an unrecognised cap.
  virtual std::shared_ptr<const ParsedURI> get_cap() const = 0;
  virtual std::shared_ptr<const ParsedURI> get_readcap() const = 0;
  // Null for literal files and read-only mutable nodes.
  virtual std::shared_ptr<const IURI> get_repair_cap() const = 0;
  virtual std::shared_ptr<const IVerifierURI> get_verify_cap() const = 0;
  // The string of the strongest cap.
  virtual std::optional<Bytes> get_uri() const = 0;
  // None for a read-only node.
  virtual std::optional<Bytes> get_write_uri() const = 0;
  virtual std::optional<Bytes> get_readonly_uri() const = 0;
  // None for literal files and directories.
  virtual std::optional<Bytes> get_storage_index() const = 0;
  virtual bool is_readonly() const = 0;
  virtual bool is_mutable() const = 0;
  virtual bool is_unknown() const = 0;
  virtual bool is_allowed_in_immutable_directory() const = 0;
  // Raises the error attached to this node (an unusable or prohibited cap).
  virtual void raise_error() const = 0;
  // Known without network traffic, or none.
  virtual std::optional<std::uint64_t> get_size() const = 0;
  virtual Deferred<std::optional<std::uint64_t>> get_current_size() = 0;
};

using NodePtr = std::shared_ptr<IFilesystemNode>;

// A node whose contents are a sequence of bytes.
class IFileNode : public virtual IFilesystemNode {
 public:
  virtual Deferred<std::shared_ptr<IReadable>> get_best_readable_version() = 0;
  virtual Deferred<Bytes> download_best_version() = 0;
  virtual Deferred<std::uint64_t> get_size_of_best_version() = 0;
};

// Marker of immutable file nodes, which have exactly one version.
class IImmutableFileNode : public virtual IFileNode, public virtual IReadable {};

// A file whose identity stays while its contents change.
class IMutableFileNode : public virtual IFileNode {
 public:
  virtual Deferred<std::shared_ptr<IMutableFileVersion>> get_best_mutable_version() = 0;
  virtual Deferred<std::shared_ptr<IPublishStatus>> overwrite(
      std::shared_ptr<IMutableUploadable> new_contents) = 0;
  virtual Deferred<std::shared_ptr<IPublishStatus>> modify(Modifier modifier_cb) = 0;
  // `mode` is one of the mutable layer's server-map update modes.
  virtual Deferred<std::shared_ptr<mutable_::ServerMap>> get_servermap(std::string mode) = 0;
  virtual Deferred<Bytes> download_version(std::shared_ptr<mutable_::ServerMap> servermap,
                                           const mutable_::VersionInfo& version) = 0;
  virtual Deferred<std::shared_ptr<IPublishStatus>> upload(
      std::shared_ptr<IMutableUploadable> new_contents,
      std::shared_ptr<mutable_::ServerMap> servermap) = 0;
  virtual std::optional<Bytes> get_writekey() const = 0;
  // SDMF_VERSION or MDMF_VERSION.
  virtual int get_version() const = 0;
};

// The `overwrite` argument of directory operations: replace nothing, replace
// anything, or replace files but not directories.
enum class Overwrite { no, yes, only_files };

// A child as a directory lists it: the node and the metadata of its edge.
using ChildEntry = std::pair<NodePtr, ValueMap>;
using Children = std::map<std::string, ChildEntry>;

// A child given by its caps (write cap, read cap, and optional metadata).
struct ChildCaps {
  std::optional<Bytes> writecap;
  std::optional<Bytes> readcap;
  std::optional<ValueMap> metadata;
};

// A slash-separated text or a list of child names.
using PathArgument = std::variant<std::string, std::vector<std::string>>;

// A directory: child names (text) to child nodes, with metadata on each edge.
// `get_uri`, `get_readonly_uri`, `build_manifest` and `start_deep_stats`
// answer at once; everything else is asynchronous.
class IDirectoryNode : public virtual IFilesystemNode {
 public:
  virtual Deferred<Children> list() = 0;
  virtual Deferred<bool> has_child(std::string name) = 0;
  // NoSuchChildError when absent.
  virtual Deferred<NodePtr> get(std::string name) = 0;
  virtual Deferred<ValueMap> get_metadata_for(std::string name) = 0;
  virtual Deferred<std::shared_ptr<IDirectoryNode>> set_metadata_for(std::string name,
                                                                     ValueMap metadata) = 0;
  virtual Deferred<NodePtr> get_child_at_path(PathArgument path) = 0;
  // An empty path gives this directory and an empty mapping.
  virtual Deferred<ChildEntry> get_child_and_metadata_at_path(PathArgument path) = 0;
  // Adds a child by its caps; ExistingChildError for a name in use without
  // permission to overwrite.
  virtual Deferred<NodePtr> set_uri(std::string name, std::optional<Bytes> writecap,
                                    std::optional<Bytes> readcap = std::nullopt,
                                    std::optional<ValueMap> metadata = std::nullopt,
                                    Overwrite overwrite = Overwrite::yes) = 0;
  virtual Deferred<std::shared_ptr<IDirectoryNode>> set_children(
      std::map<std::string, ChildCaps> entries, Overwrite overwrite = Overwrite::yes) = 0;
  virtual Deferred<NodePtr> set_node(std::string name, NodePtr child,
                                     std::optional<ValueMap> metadata = std::nullopt,
                                     Overwrite overwrite = Overwrite::yes) = 0;
  // A metadata of none keeps the edge's existing metadata.
  virtual Deferred<std::shared_ptr<IDirectoryNode>> set_nodes(
      std::map<std::string, std::pair<NodePtr, std::optional<ValueMap>>> entries,
      Overwrite overwrite = Overwrite::yes) = 0;
  // Uploads the data as an immutable file, then attaches it.
  virtual Deferred<NodePtr> add_file(std::string name, std::shared_ptr<IUploadable> uploadable,
                                     std::optional<ValueMap> metadata = std::nullopt,
                                     Overwrite overwrite = Overwrite::yes) = 0;
  // The operation the directory layer calls `delete` (a C++ keyword): removes
  // the child and answers it.
  virtual Deferred<NodePtr> delete_child(std::string name, bool must_exist = true,
                                         bool must_be_directory = false,
                                         bool must_be_file = false) = 0;
  virtual Deferred<std::shared_ptr<IDirectoryNode>> create_subdirectory(
      std::string name, std::optional<Children> initial_children = std::nullopt,
      Overwrite overwrite = Overwrite::yes, bool is_mutable = true,
      std::optional<int> mutable_version = std::nullopt,
      std::optional<ValueMap> metadata = std::nullopt) = 0;
  // NoSuchChildError when absent.
  virtual Deferred<void> move_child_to(std::string current_child_name,
                                       std::shared_ptr<IDirectoryNode> new_parent,
                                       std::optional<std::string> new_child_name = std::nullopt,
                                       Overwrite overwrite = Overwrite::yes) = 0;
  virtual std::shared_ptr<IMonitor> build_manifest() = 0;
  virtual std::shared_ptr<IMonitor> start_deep_stats() = 0;
};

}  // namespace merva
