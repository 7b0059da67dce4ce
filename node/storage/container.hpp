// What the immutable and mutable share containers have in common: their lease
// operations, their type and their removal. The storage server's lease calls
// and the lease checker work through this interface, and `get_share_file`
// opens an existing share file as the right kind.
//
// Each operation opens and closes the file within the call. Loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/storage/lease.hpp"

namespace merva::storage {

class ShareContainer {
 public:
  virtual ~ShareContainer() = default;

  // "immutable" or "mutable".
  virtual std::string_view sharetype() const = 0;
  virtual const std::string& filename() const = 0;
  // The data length of the share.
  virtual std::uint64_t get_length() const = 0;
  // The stored leases in file order.
  virtual std::vector<LeasePtr> get_leases() const = 0;
  // Renews the lease whose renew secret matches (to a later time only, unless
  // `allow_backdate`); LookupError when none matches.
  virtual void renew_lease(BytesView renew_secret, double new_expire_time,
                           bool allow_backdate = false) = 0;
  // Renews the lease with `lease`'s renew secret, else adds `lease`; NoSpace
  // when a new record needs more than `available_space` (none: no limit).
  virtual void add_or_renew_lease(std::optional<std::uint64_t> available_space,
                                  const LeaseInfo& lease) = 0;
  // Removes every matching lease and answers the bytes freed; deletes the
  // file when no lease remains. LookupError when none matches.
  virtual std::uint64_t cancel_lease(const CancelSecret& cancel_secret) = 0;
  virtual void unlink() = 0;
};

// Opens an existing share file: a mutable container when its first 32 bytes
// are a mutable magic, else an immutable one (which fails with
// UnknownImmutableContainerVersionError on a version other than 1 or 2).
std::unique_ptr<ShareContainer> get_share_file(const std::string& filename);

}  // namespace merva::storage
