// LiteralFileNode: the file node of a literal cap, whose bytes are inside
// the cap. Nothing is fetched, and a check has no results. Reads go to the
// consumer through a pull producer that writes a chunk each time it is
// asked. Made by the node maker; loop-thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "node/core/check_interfaces.hpp"
#include "node/core/node_interfaces.hpp"
#include "node/core/uri.hpp"
#include "node/util/consumer.hpp"

namespace merva::immutable {

// The fixed answers and the equality shared by immutable file nodes.
class ImmutableFileNodeBase : public virtual IFilesystemNode {
 public:
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return true; }
  void raise_error() const override {}
  virtual std::shared_ptr<const IURI> cap() const = 0;

  // Equal to any node of this base with an equal cap, never to anything else.
  bool operator==(const Interface& other) const;
  std::size_t hash() const { return ParsedURIHash{}(*cap()); }
};

class LiteralFileNode : public ImmutableFileNodeBase,
                        public IImmutableFileNode,
                        public ICheckable,
                        public std::enable_shared_from_this<LiteralFileNode> {
 public:
  // Bytes per write of a read.
  static constexpr std::uint64_t CHUNK_SIZE = 65536;

  explicit LiteralFileNode(std::shared_ptr<const LiteralFileURI> filecap);

  std::shared_ptr<const IURI> cap() const override { return u_; }

  // IReadable.
  Deferred<std::shared_ptr<IConsumer>> read(
      std::shared_ptr<IConsumer> consumer, std::uint64_t offset = 0,
      std::optional<std::uint64_t> size = std::nullopt) override;
  Deferred<Bytes> download_to_data() override { return succeed(u_->data()); }
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  std::optional<Bytes> get_storage_index() const override { return std::nullopt; }
  std::optional<std::uint64_t> get_size() const override { return u_->data().size(); }

  // IFileNode.
  Deferred<std::shared_ptr<IReadable>> get_best_readable_version() override;
  Deferred<Bytes> download_best_version() override { return download_to_data(); }
  Deferred<std::uint64_t> get_size_of_best_version() override {
    return succeed(std::uint64_t{u_->data().size()});
  }

  // IFilesystemNode.
  std::shared_ptr<const ParsedURI> get_cap() const override { return u_; }
  std::shared_ptr<const ParsedURI> get_readcap() const override { return u_; }
  std::shared_ptr<const IURI> get_repair_cap() const override { return nullptr; }
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override { return nullptr; }
  std::optional<Bytes> get_uri() const override { return u_->to_string(); }
  std::optional<Bytes> get_write_uri() const override { return std::nullopt; }
  std::optional<Bytes> get_readonly_uri() const override { return u_->to_string(); }
  Deferred<std::optional<std::uint64_t>> get_current_size() override {
    return succeed(std::optional<std::uint64_t>(u_->data().size()));
  }

  // ICheckable: literal files have no check results.
  Deferred<std::shared_ptr<const ICheckResults>> check(std::shared_ptr<IMonitor> monitor,
                                                       bool verify = false,
                                                       bool add_lease = false) override;
  Deferred<std::shared_ptr<const ICheckAndRepairResults>> check_and_repair(
      std::shared_ptr<IMonitor> monitor, bool verify = false, bool add_lease = false) override;

 private:
  std::shared_ptr<const LiteralFileURI> u_;
};

}  // namespace merva::immutable
