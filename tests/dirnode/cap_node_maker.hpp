// Test helper: the node maker's rule for turning caps into nodes, without
// the network or a client: a cap of a known kind becomes a `CapNode` that
// answers from the cap alone, anything else an `UnknownNode`. For the tests
// and the fuzz target of the directory contents format.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "node/core/client_interfaces.hpp"
#include "node/core/node_interfaces.hpp"
#include "node/core/unknown.hpp"
#include "node/core/uri.hpp"

namespace merva::dirnode::testing {

// A node for a cap of a known kind, as the node maker would make it, without
// the network: write cap for a writeable mutable cap, read cap always.
class CapNode final : public IFilesystemNode {
 public:
  explicit CapNode(std::shared_ptr<const IURI> cap) : cap_(std::move(cap)) {}
  std::shared_ptr<const ParsedURI> get_cap() const override { return cap_; }
  std::shared_ptr<const ParsedURI> get_readcap() const override { return cap_->get_readonly(); }
  std::shared_ptr<const IURI> get_repair_cap() const override { return nullptr; }
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override { return nullptr; }
  std::optional<Bytes> get_uri() const override { return cap_->to_string(); }
  std::optional<Bytes> get_write_uri() const override {
    if (cap_->is_readonly()) return std::nullopt;
    return cap_->to_string();
  }
  std::optional<Bytes> get_readonly_uri() const override {
    return cap_->get_readonly()->to_string();
  }
  std::optional<Bytes> get_storage_index() const override { return cap_->get_storage_index(); }
  bool is_readonly() const override { return cap_->is_readonly(); }
  bool is_mutable() const override { return cap_->is_mutable(); }
  bool is_unknown() const override { return false; }
  bool is_allowed_in_immutable_directory() const override { return !cap_->is_mutable(); }
  void raise_error() const override {}
  std::optional<std::uint64_t> get_size() const override { return std::nullopt; }
  Deferred<std::optional<std::uint64_t>> get_current_size() override {
    return succeed(std::optional<std::uint64_t>());
  }

 private:
  std::shared_ptr<const IURI> cap_;
};

// The node maker's cap-to-node rule: parse the stronger cap in the
// directory's context; what does not parse as a known cap is unknown.
class CapNodeMaker final : public INodeMaker {
 public:
  NodePtr create_from_cap(std::optional<Bytes> writecap,
                          std::optional<Bytes> readcap = std::nullopt, bool deep_immutable = false,
                          std::string_view name = UNKNOWN_CHILD_NAME) override {
    const std::optional<Bytes>& big = writecap ? writecap : readcap;
    if (big) {
      if (auto cap =
              std::dynamic_pointer_cast<const IURI>(from_string(*big, deep_immutable, name))) {
        return std::make_shared<CapNode>(cap);
      }
    }
    return std::make_shared<UnknownNode>(writecap, readcap, deep_immutable, name);
  }
  Deferred<std::shared_ptr<IMutableFileNode>> create_mutable_file(
      InitialContents, std::optional<int>, std::optional<MutableKeypair>) override {
    throw std::logic_error("not used");
  }
  Deferred<std::shared_ptr<IDirectoryNode>> create_new_mutable_directory(
      std::optional<Children>, std::optional<int>, std::optional<MutableKeypair>) override {
    throw std::logic_error("not used");
  }
  Deferred<std::shared_ptr<IDirectoryNode>> create_immutable_directory(
      Children, std::optional<Bytes>) override {
    throw std::logic_error("not used");
  }
};

}  // namespace merva::dirnode::testing
