// The operator's access blacklist: storage indexes listed in
// `<node directory>/access.blacklist`, whose files and directories this node
// refuses to read or write.
//
// The node maker asks `check_storageindex` for every node it makes and wraps
// a listed one in a `ProhibitedNode`, which still tells its caps (it can be
// linked, listed and moved) but refuses every read and write with
// `FileProhibited`; the web gateway answers that with 403. The file is read
// again whenever its modification time advances, so edits need no restart.
// Loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "node/core/check_interfaces.hpp"
#include "node/core/node_interfaces.hpp"
#include "node/util/bytes.hpp"

namespace merva::dirnode {

// "Access Prohibited: <reason>".
class FileProhibited : public std::runtime_error {
 public:
  explicit FileProhibited(Bytes reason);
  const Bytes& reason() const { return reason_; }

 private:
  Bytes reason_;
};

// The file's format: one entry a line, "<base32 storage index> <reason>";
// blank lines and lines beginning "#" are skipped; a later line for a
// storage index replaces its reason.
class Blacklist {
 public:
  // Reads the file once; a malformed file raises (the node does not start).
  explicit Blacklist(std::string blacklist_fn);

  // Reads the file again when it changed. A missing file means no entries,
  // and a file that reappears is read whatever its time. A file that exists
  // but cannot be read keeps the entries read last (logged). A malformed
  // line raises std::invalid_argument after logging "unparseable blacklist
  // file"; the entries before it stay and the next call reads the file again.
  void read_blacklist();

  // The reason `si` is listed, or none; refreshes first. A storage index of
  // none (literal files, unknown caps) is never listed.
  std::optional<Bytes> check_storageindex(const std::optional<Bytes>& si);

 private:
  std::string blacklist_fn_;
  std::optional<std::int64_t> last_mtime_ns_;
  std::map<Bytes, Bytes> entries_;
};

// A node the blacklist forbids: its caps and kind are the wrapped node's;
// sizes and checks answer none; everything that reads or writes its
// contents raises FileProhibited at once.
class ProhibitedNode final : public IFileNode, public IReadable, public ICheckable {
 public:
  ProhibitedNode(NodePtr wrapped_node, Bytes reason);

  const NodePtr& wrapped_node() const { return wrapped_node_; }
  const Bytes& reason() const { return reason_; }

  std::shared_ptr<const ParsedURI> get_cap() const override { return wrapped_node_->get_cap(); }
  std::shared_ptr<const ParsedURI> get_readcap() const override {
    return wrapped_node_->get_readcap();
  }
  std::shared_ptr<const IURI> get_repair_cap() const override {
    return wrapped_node_->get_repair_cap();
  }
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override {
    return wrapped_node_->get_verify_cap();
  }
  std::optional<Bytes> get_uri() const override { return wrapped_node_->get_uri(); }
  std::optional<Bytes> get_write_uri() const override { return wrapped_node_->get_write_uri(); }
  std::optional<Bytes> get_readonly_uri() const override {
    return wrapped_node_->get_readonly_uri();
  }
  std::optional<Bytes> get_storage_index() const override {
    return wrapped_node_->get_storage_index();
  }
  bool is_readonly() const override { return wrapped_node_->is_readonly(); }
  bool is_mutable() const override { return wrapped_node_->is_mutable(); }
  bool is_unknown() const override { return wrapped_node_->is_unknown(); }
  bool is_allowed_in_immutable_directory() const override {
    return wrapped_node_->is_allowed_in_immutable_directory();
  }
  // The wrapped unknown node's answer; any other node is alleged immutable
  // when it is not mutable.
  bool is_alleged_immutable() const;
  void raise_error() const override {}

  std::optional<std::uint64_t> get_size() const override { return std::nullopt; }
  Deferred<std::optional<std::uint64_t>> get_current_size() override;
  Deferred<std::shared_ptr<const ICheckResults>> check(std::shared_ptr<IMonitor> monitor,
                                                       bool verify = false,
                                                       bool add_lease = false) override;
  Deferred<std::shared_ptr<const ICheckAndRepairResults>> check_and_repair(
      std::shared_ptr<IMonitor> monitor, bool verify = false, bool add_lease = false) override;

  // All of these raise FileProhibited before returning.
  Deferred<std::shared_ptr<IReadable>> get_best_readable_version() override;
  Deferred<Bytes> download_best_version() override;
  Deferred<std::uint64_t> get_size_of_best_version() override;
  Deferred<Bytes> download_to_data() override;
  Deferred<std::shared_ptr<IConsumer>> read(
      std::shared_ptr<IConsumer> consumer, std::uint64_t offset = 0,
      std::optional<std::uint64_t> size = std::nullopt) override;
  Deferred<std::shared_ptr<IMutableFileVersion>> get_best_mutable_version();
  Deferred<std::shared_ptr<IPublishStatus>> overwrite(std::shared_ptr<IMutableUploadable>);
  Deferred<std::shared_ptr<IPublishStatus>> modify(Modifier);
  Deferred<std::shared_ptr<mutable_::ServerMap>> get_servermap(std::string mode);
  Deferred<Bytes> download_version(std::shared_ptr<mutable_::ServerMap> servermap,
                                   const mutable_::VersionInfo& version);
  Deferred<std::shared_ptr<IPublishStatus>> upload(std::shared_ptr<IMutableUploadable> new_contents,
                                                   std::shared_ptr<mutable_::ServerMap> servermap);
  std::optional<Bytes> get_writekey() const;

 private:
  [[noreturn]] void prohibit() const;

  NodePtr wrapped_node_;
  Bytes reason_;
};

}  // namespace merva::dirnode
