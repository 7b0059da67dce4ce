// The directory node: a directory stored as the contents of a file (a mutable
// file for a mutable directory, an immutable or literal file for an
// immutable one), read through the contents format of dirnode_format.hpp.
//
// A directory node caches no children: every read downloads and unpacks the
// contents anew, and every change is one read-modify-publish cycle of the
// backing mutable file (its `modify`), which re-runs the change on fresh
// contents after an uncoordinated write. The node maker hands out one node
// per mutable cap while it is in use, so the changes made through it never
// interleave.
//
// Names given to any operation are NFC-normalised first. A name under which
// a child is added must not be empty, ".", "..", nor hold "/" or NUL (such a
// child would escape a local directory where the command line, SFTP or the
// app copies it); directories written by others that hold such names still
// list.
//
// Made by the node maker; used by the web gateway, the SFTP frontend and the
// deep traversals. Loop-thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/core/check_interfaces.hpp"
#include "node/core/client_interfaces.hpp"
#include "node/core/errors.hpp"
#include "node/core/monitor.hpp"
#include "node/core/node_interfaces.hpp"
#include "node/core/upload_interfaces.hpp"
#include "node/dirnode/dirnode_format.hpp"

namespace merva::dirnode {

// A move of a directory into itself or into one of its own subdirectories,
// which would unlink it from everywhere it can be reached from.
class MoveIntoOwnSubtreeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class DirectoryNode final : public IDirectoryNode,
                            public ICheckable,
                            public IDeepCheckable,
                            public std::enable_shared_from_this<DirectoryNode> {
 public:
  // `filenode` holds the contents and must not itself be a directory node.
  DirectoryNode(std::shared_ptr<IFileNode> filenode, std::shared_ptr<INodeMaker> nodemaker,
                std::shared_ptr<IUploader> uploader);

  // --- Identity and caps ---
  std::shared_ptr<const ParsedURI> get_cap() const override { return uri_; }
  std::shared_ptr<const ParsedURI> get_readcap() const override { return uri_->get_readonly(); }
  // The directory cap, or null when the backing file is read-only.
  std::shared_ptr<const IURI> get_repair_cap() const override;
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override {
    return uri_->get_verify_cap();
  }
  std::optional<Bytes> get_uri() const override { return uri_->to_string(); }
  std::optional<Bytes> get_write_uri() const override;
  std::optional<Bytes> get_readonly_uri() const override {
    return uri_->get_readonly()->to_string();
  }
  std::optional<Bytes> get_storage_index() const override { return node_->get_storage_index(); }
  bool is_readonly() const override { return node_->is_readonly(); }
  bool is_mutable() const override { return node_->is_mutable(); }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return !node_->is_mutable(); }
  void raise_error() const override {}
  std::optional<std::uint64_t> get_size() const override { return node_->get_size(); }
  Deferred<std::optional<std::uint64_t>> get_current_size() override {
    return node_->get_current_size();
  }
  const std::shared_ptr<IFileNode>& get_filenode() const { return node_; }
  // "<DirectoryNode RW-MUT abcde>".
  std::string repr() const;

  // --- Checks (of the backing file) ---
  Deferred<std::shared_ptr<const ICheckResults>> check(std::shared_ptr<IMonitor> monitor,
                                                       bool verify = false,
                                                       bool add_lease = false) override;
  Deferred<std::shared_ptr<const ICheckAndRepairResults>> check_and_repair(
      std::shared_ptr<IMonitor> monitor, bool verify = false, bool add_lease = false) override;

  // --- Reading ---
  Deferred<Children> list() override;
  Deferred<bool> has_child(std::string name) override;
  Deferred<NodePtr> get(std::string name) override;
  Deferred<ChildEntry> get_child_and_metadata(std::string name);
  Deferred<ValueMap> get_metadata_for(std::string name) override;
  // Inner steps are `get`, the last one `get_child_and_metadata`; a missing
  // component, or one below a file, fails with NoSuchChildError.
  Deferred<NodePtr> get_child_at_path(PathArgument path) override;
  Deferred<ChildEntry> get_child_and_metadata_at_path(PathArgument path) override;
  // Every node the walk of get_child_at_path reaches: this directory first,
  // then one node per path component. The same errors.
  Deferred<std::vector<NodePtr>> get_nodes_along_path(PathArgument path);

  // --- Writing: each fails with mutable_::NotWriteableError, touching
  // nothing, on a read-only directory. Overwrite::no makes an existing child
  // an ExistingChildError, Overwrite::only_files an existing directory. ---
  Deferred<NodePtr> set_uri(std::string name, std::optional<Bytes> writecap,
                            std::optional<Bytes> readcap = std::nullopt,
                            std::optional<ValueMap> metadata = std::nullopt,
                            Overwrite overwrite = Overwrite::yes) override;
  Deferred<std::shared_ptr<IDirectoryNode>> set_children(
      std::map<std::string, ChildCaps> entries, Overwrite overwrite = Overwrite::yes) override;
  Deferred<NodePtr> set_node(std::string name, NodePtr child,
                             std::optional<ValueMap> metadata = std::nullopt,
                             Overwrite overwrite = Overwrite::yes) override;
  Deferred<std::shared_ptr<IDirectoryNode>> set_nodes(
      std::map<std::string, std::pair<NodePtr, std::optional<ValueMap>>> entries,
      Overwrite overwrite = Overwrite::yes) override;
  Deferred<NodePtr> add_file(std::string name, std::shared_ptr<IUploadable> uploadable,
                             std::optional<ValueMap> metadata = std::nullopt,
                             Overwrite overwrite = Overwrite::yes) override;
  // The removed child, or null when it was absent and need not exist.
  // ChildOfWrongTypeError when the child is not of the kind required.
  Deferred<NodePtr> delete_child(std::string name, bool must_exist = true,
                                 bool must_be_directory = false,
                                 bool must_be_file = false) override;
  Deferred<std::shared_ptr<IDirectoryNode>> set_metadata_for(std::string name,
                                                             ValueMap metadata) override;
  // Creates the new directory first, then links it; when the link fails the
  // new directory stays unlinked.
  Deferred<std::shared_ptr<IDirectoryNode>> create_subdirectory(
      std::string name, std::optional<Children> initial_children = std::nullopt,
      Overwrite overwrite = Overwrite::yes, bool is_mutable = true,
      std::optional<int> mutable_version = std::nullopt,
      std::optional<ValueMap> metadata = std::nullopt) override;
  // Links the child in the new parent (one publish there), then unlinks it
  // here (a second publish); a failed unlink leaves it linked in both. The
  // same name in the same directory changes nothing. A directory child is
  // never moved into itself or below itself (MoveIntoOwnSubtreeError,
  // nothing published): a rename within this directory reads nothing of the
  // child's tree, a move elsewhere searches the child's mutable tree for the
  // new parent.
  Deferred<void> move_child_to(std::string current_child_name,
                               std::shared_ptr<IDirectoryNode> new_parent,
                               std::optional<std::string> new_child_name = std::nullopt,
                               Overwrite overwrite = Overwrite::yes) override;
  // The same move to the last node of `new_parent_path`, a path by which the
  // caller reached it (as get_nodes_along_path answers it). It reads
  // nothing of the child's tree: the move is refused when the child is on
  // that path. The path survives the move, so the child stays reachable
  // from its top.
  Deferred<void> move_child_along(std::string current_child_name,
                                  std::vector<NodePtr> new_parent_path,
                                  std::optional<std::string> new_child_name = std::nullopt,
                                  Overwrite overwrite = Overwrite::yes);

  // --- Deep traversal: each answers its monitor at once ---
  std::shared_ptr<IMonitor> build_manifest() override;
  std::shared_ptr<IMonitor> start_deep_stats() override;
  std::shared_ptr<IMonitor> start_deep_check(bool verify = false, bool add_lease = false) override;
  std::shared_ptr<IMonitor> start_deep_check_and_repair(bool verify = false,
                                                        bool add_lease = false) override;

  // Stored contents to children, as this directory reads them.
  ChildrenWithEntries _unpack_contents(BytesView data) const;

 private:
  Deferred<ChildrenWithEntries> read_children();
  // One modify of the backing file; fails at once on a read-only directory.
  Deferred<void> modify(Modifier modifier);
  // The child itself when it is a known read-only node, else a node of its
  // read-only cap alone.
  NodePtr create_readonly_node(const NodePtr& child, const std::string& name) const;
  // One child an Adder links: its node, the metadata the caller gave (none
  // keeps an existing link's), and whether that metadata is of a link being
  // moved, whose creation time goes with it.
  struct AddEntry {
    std::string name;
    NodePtr child;
    std::optional<ValueMap> metadata;
    bool moved_link = false;
  };
  // One modify that adds or replaces every entry, in order.
  Deferred<void> add_entries(std::vector<AddEntry> entries, Overwrite overwrite);
  // The directories a path's walk passes through (this one first, the last
  // component's parent last) and the last component's entry.
  struct PathWalk {
    std::vector<std::shared_ptr<DirectoryNode>> directories;
    ChildEntry last;
  };
  Deferred<PathWalk> walk_path(std::vector<std::string> names);
  Deferred<void> relink(std::string current_child_name, std::shared_ptr<IDirectoryNode> new_parent,
                        std::optional<std::string> new_child_name, Overwrite overwrite,
                        std::optional<std::vector<NodePtr>> new_parent_path);
  Deferred<void> refuse_move_into_own_subtree(std::shared_ptr<IDirectoryNode> child,
                                              std::shared_ptr<IDirectoryNode> new_parent);
  ContentsOwner contents_owner() const;

  std::shared_ptr<IFileNode> node_;
  std::shared_ptr<IMutableFileNode> mutable_node_;  // null for an immutable directory
  std::shared_ptr<const IURI> uri_;
  std::shared_ptr<INodeMaker> nodemaker_;
  std::shared_ptr<IUploader> uploader_;
};

}  // namespace merva::dirnode
