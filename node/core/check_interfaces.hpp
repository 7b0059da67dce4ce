// Check, verify and repair contracts: what can be checked, and the records of
// the outcome (implemented in check_results.hpp and by the mutable layer).
//
// Records are created, filled and read on the loop thread only.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "node/core/cap_interfaces.hpp"
#include "node/core/interfaces.hpp"
#include "node/core/neighbour_types.hpp"
#include "node/core/storage_interfaces.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"
#include "node/util/value.hpp"

namespace merva {

using ServerPtr = std::shared_ptr<const IDisplayableServer>;

// Where a share is: (server, storage index, share number).
struct ShareLocator {
  ServerPtr server;
  Bytes storage_index;
  ShareNumber shnum = 0;
};

// Identifies a good share in a sharemap: an immutable file's share number, or
// for a mutable file "<version summary>-sh<number>".
using ShareIdentifier = std::variant<ShareNumber, std::string>;
using ShareMap = std::map<ShareIdentifier, std::vector<ServerPtr>>;

// A path from a root directory: the child names in order (the root itself is
// the empty path).
using ChildPath = std::vector<std::string>;

// Named counters in a fixed order.
using Counters = std::vector<std::pair<std::string, std::uint64_t>>;

// The outcome of one check of one object.
class ICheckResults : public virtual Interface {
 public:
  virtual const Bytes& get_storage_index() const = 0;
  // Base32 of the storage index.
  virtual std::string get_storage_index_string() const = 0;
  virtual std::shared_ptr<const IURI> get_uri() const = 0;
  virtual bool is_healthy() const = 0;
  virtual bool is_recoverable() const = 0;
  virtual std::uint64_t get_happiness() const = 0;
  virtual std::uint64_t get_encoding_needed() const = 0;
  virtual std::uint64_t get_encoding_expected() const = 0;
  virtual std::uint64_t get_share_counter_good() const = 0;
  virtual std::uint64_t get_share_counter_wrong() const = 0;
  virtual const std::vector<ShareLocator>& get_corrupt_shares() const = 0;
  virtual const std::vector<ShareLocator>& get_incompatible_shares() const = 0;
  virtual const std::vector<ServerPtr>& get_servers_responding() const = 0;
  virtual std::uint64_t get_host_counter_good_shares() const = 0;
  virtual std::uint64_t get_version_counter_recoverable() const = 0;
  virtual std::uint64_t get_version_counter_unrecoverable() const = 0;
  virtual const ShareMap& get_sharemap() const = 0;
  virtual const std::string& get_summary() const = 0;
  virtual const std::vector<std::string>& get_report() const = 0;
};

// The outcome of one check of one object and of its repair, if any.
class ICheckAndRepairResults : public virtual Interface {
 public:
  virtual const Bytes& get_storage_index() const = 0;
  virtual std::string get_storage_index_string() const = 0;
  virtual bool get_repair_attempted() const = 0;
  virtual bool get_repair_successful() const = 0;
  virtual std::shared_ptr<const ICheckResults> get_pre_repair_results() const = 0;
  virtual std::shared_ptr<const ICheckResults> get_post_repair_results() const = 0;
};

// The outcome of a deep check: every object reached from a directory.
class IDeepCheckResults : public virtual Interface {
 public:
  virtual std::string get_root_storage_index_string() const = 0;
  virtual Counters get_counters() const = 0;
  // Locators of all corrupt shares.
  virtual const std::vector<ShareLocator>& get_corrupt_shares() const = 0;
  virtual std::map<ChildPath, std::shared_ptr<const ICheckResults>> get_all_results() const = 0;
  // The paths of get_all_results in the order they were checked.
  virtual const std::vector<ChildPath>& get_paths_in_checking_order() const = 0;
  // std::out_of_range for a storage index that was never added.
  virtual std::shared_ptr<const ICheckResults> get_results_for_storage_index(
      BytesView storage_index) const = 0;
  // The deep-stats mapping.
  virtual const ValueMap& get_stats() const = 0;
};

// The outcome of a deep check with repair.
class IDeepCheckAndRepairResults : public virtual Interface {
 public:
  virtual std::string get_root_storage_index_string() const = 0;
  virtual Counters get_counters() const = 0;
  virtual const ValueMap& get_stats() const = 0;
  // Before repair.
  virtual const std::vector<ShareLocator>& get_corrupt_shares() const = 0;
  // After repair.
  virtual const std::vector<ShareLocator>& get_remaining_corrupt_shares() const = 0;
  virtual std::map<ChildPath, std::shared_ptr<const ICheckAndRepairResults>> get_all_results()
      const = 0;
  // The paths of get_all_results in the order they were checked.
  virtual const std::vector<ChildPath>& get_paths_in_checking_order() const = 0;
  virtual std::shared_ptr<const ICheckAndRepairResults> get_results_for_storage_index(
      BytesView storage_index) const = 0;
};

class IRepairResults : public virtual Interface {
 public:
  // True when the repair left the object healthy.
  virtual bool get_successful() const = 0;
};

// Declared only: the mutable file node offers a repair of this shape without
// declaring the interface.
class IRepairable : public virtual Interface {
 public:
  virtual Deferred<std::shared_ptr<const IRepairResults>> repair(
      std::shared_ptr<const ICheckResults> check_results) = 0;
};

// An object that can be checked, verified and repaired. `check` answers null
// for an object that does not live on servers (a literal file).
class ICheckable : public virtual Interface {
 public:
  virtual Deferred<std::shared_ptr<const ICheckResults>> check(std::shared_ptr<IMonitor> monitor,
                                                               bool verify = false,
                                                               bool add_lease = false) = 0;
  // An unhealthy object is repaired at once; the result arrives after the repair.
  virtual Deferred<std::shared_ptr<const ICheckAndRepairResults>> check_and_repair(
      std::shared_ptr<IMonitor> monitor, bool verify = false, bool add_lease = false) = 0;
};

// A directory whose whole tree can be checked; the monitors' final status is
// the deep results.
class IDeepCheckable : public virtual Interface {
 public:
  virtual std::shared_ptr<IMonitor> start_deep_check(bool verify = false,
                                                     bool add_lease = false) = 0;
  virtual std::shared_ptr<IMonitor> start_deep_check_and_repair(bool verify = false,
                                                                bool add_lease = false) = 0;
};

}  // namespace merva
