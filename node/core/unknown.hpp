// The file-system node that stands for a cap this node cannot use: a cap of a
// kind it does not know (written by newer software), or one that breaks a
// constraint of the place it was found in.
//
// Directories carry such caps without losing them and without using them:
// the node keeps the write and read cap strings in a normalised, prefixed
// form so they can be copied into other directories unchanged, answers the
// questions about size, storage index, verification and repair with none,
// and holds the constraint error, if any, which it raises only when someone
// stores or uses the child. Made by the node maker; consulted by the
// directory code. Loop-thread only (its asynchronous answers are Deferreds).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "node/core/cap_interfaces.hpp"
#include "node/core/check_interfaces.hpp"
#include "node/core/errors.hpp"
#include "node/core/node_interfaces.hpp"
#include "node/core/uri.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"

namespace merva {

class UnknownNode final : public IFilesystemNode, public ICheckable {
 public:
  // Never fails: every breach becomes the held error, and then both caps are
  // none. Empty strings count as absent caps.
  UnknownNode(std::optional<Bytes> given_rw_uri, std::optional<Bytes> given_ro_uri,
              bool deep_immutable = false, std::string_view name = UNKNOWN_CHILD_NAME);

  // The write cap, unchanged; always none in a deep-immutable context.
  const std::optional<Bytes>& rw_uri() const { return rw_uri_; }
  // The read cap, always prefixed: "ro." or "imm." outside a deep-immutable
  // context, "imm." inside one.
  const std::optional<Bytes>& ro_uri() const { return ro_uri_; }
  // Why the cap must not be used, or null.
  const std::shared_ptr<const CapConstraintError>& error() const { return error_; }

  // An UnknownURI holding get_uri() / the read cap; null when absent.
  std::shared_ptr<const ParsedURI> get_cap() const override;
  std::shared_ptr<const ParsedURI> get_readcap() const override;
  std::shared_ptr<const IURI> get_repair_cap() const override { return nullptr; }
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override { return nullptr; }
  // The write cap if present, else the read cap.
  std::optional<Bytes> get_uri() const override { return rw_uri_ ? rw_uri_ : ro_uri_; }
  std::optional<Bytes> get_write_uri() const override { return rw_uri_; }
  std::optional<Bytes> get_readonly_uri() const override { return ro_uri_; }
  std::optional<Bytes> get_storage_index() const override { return std::nullopt; }
  // Programming errors (std::logic_error): an unknown cap may be either, so
  // callers ask is_unknown first.
  bool is_readonly() const override;
  bool is_mutable() const override;
  bool is_unknown() const override { return true; }
  // No error and no write cap.
  bool is_allowed_in_immutable_directory() const override;
  // No error, no write cap, and the read cap absent or alleged immutable.
  bool is_alleged_immutable() const;
  // Raises the held error; nothing when there is none.
  void raise_error() const override;
  std::optional<std::uint64_t> get_size() const override { return std::nullopt; }
  // Already fired with none.
  Deferred<std::optional<std::uint64_t>> get_current_size() override;
  // Already fired with none: an unknown cap is neither checked nor counted.
  Deferred<std::shared_ptr<const ICheckResults>> check(std::shared_ptr<IMonitor> monitor,
                                                       bool verify = false,
                                                       bool add_lease = false) override;
  Deferred<std::shared_ptr<const ICheckAndRepairResults>> check_and_repair(
      std::shared_ptr<IMonitor> monitor, bool verify = false, bool add_lease = false) override;

  // Equal to another UnknownNode with the same write cap and read cap.
  bool operator==(const UnknownNode& other) const {
    return rw_uri_ == other.rw_uri_ && ro_uri_ == other.ro_uri_;
  }

 private:
  std::optional<Bytes> rw_uri_;
  std::optional<Bytes> ro_uri_;
  std::shared_ptr<const CapConstraintError> error_;
};

// The rule for writing a read cap into a directory entry: a leading "imm." is
// removed only in a deep-immutable context; a leading "ro." always; anything
// else is returned unchanged.
Bytes strip_prefix_for_ro(BytesView ro_uri, bool deep_immutable);

}  // namespace merva
