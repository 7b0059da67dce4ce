// The records of checks, verifications and repairs: one object checked
// (`CheckResults`), one object checked and perhaps repaired
// (`CheckAndRepairResults`), and every object reached from a directory
// (`DeepCheckResults`, `DeepCheckAndRepairResults`).
//
// Filled by the immutable checker and file node, the mutable checker and
// repairer and the directory's deep checker; the web gateway turns them into
// pages and JSON. Loop-thread only: a deep results object grows while a
// status page may read it between two additions.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "node/core/cap_interfaces.hpp"
#include "node/core/check_interfaces.hpp"
#include "node/core/neighbour_types.hpp"
#include "node/util/bytes.hpp"
#include "node/util/value.hpp"

namespace merva {

// One per-share problem the mutable checker found.
struct ShareProblem {
  Bytes serverid;
  Bytes storage_index;
  ShareNumber shnum = 0;
  std::exception_ptr failure;
};

// The 22 named values a CheckResults is built from. Every field is meant to
// be given (designated initializers name them); the constructor checks the
// invariants.
struct CheckResultsFields {
  std::shared_ptr<const IURI> uri;  // the verify cap (immutable) or the node's cap (mutable)
  Bytes storage_index;
  bool healthy = false;
  bool recoverable = false;
  std::uint64_t count_happiness = 0;
  std::uint64_t count_shares_needed = 0;
  std::uint64_t count_shares_expected = 0;
  std::uint64_t count_shares_good = 0;
  std::uint64_t count_good_share_hosts = 0;
  std::uint64_t count_recoverable_versions = 0;
  std::uint64_t count_unrecoverable_versions = 0;
  std::vector<ServerPtr> servers_responding;
  ShareMap sharemap;
  std::uint64_t count_wrong_shares = 0;
  std::vector<ShareLocator> list_corrupt_shares;
  std::uint64_t count_corrupt_shares = 0;
  std::vector<ShareLocator> list_incompatible_shares;
  std::uint64_t count_incompatible_shares = 0;
  // Text, or UTF-8 bytes that are decoded; empty gets the default summary.
  std::variant<std::string, Bytes> summary;
  std::vector<std::string> report;
  std::vector<ShareProblem> share_problems;
  // The mutable-file server map the results came from; null for immutable files.
  std::shared_ptr<const mutable_::ServerMap> servermap;
};

// One check of one object. Does not change after construction.
class CheckResults final : public ICheckResults {
 public:
  // Breaking an invariant (no cap; healthy but not recoverable; a missing
  // server; a summary that is not UTF-8) is an assertion error and nothing
  // is built.
  explicit CheckResults(CheckResultsFields fields);

  const Bytes& get_storage_index() const override { return f_.storage_index; }
  std::string get_storage_index_string() const override;
  std::shared_ptr<const IURI> get_uri() const override { return f_.uri; }
  bool is_healthy() const override { return f_.healthy; }
  bool is_recoverable() const override { return f_.recoverable; }
  std::uint64_t get_happiness() const override { return f_.count_happiness; }
  std::uint64_t get_encoding_needed() const override { return f_.count_shares_needed; }
  std::uint64_t get_encoding_expected() const override { return f_.count_shares_expected; }
  std::uint64_t get_share_counter_good() const override { return f_.count_shares_good; }
  std::uint64_t get_share_counter_wrong() const override { return f_.count_wrong_shares; }
  const std::vector<ShareLocator>& get_corrupt_shares() const override {
    return f_.list_corrupt_shares;
  }
  const std::vector<ShareLocator>& get_incompatible_shares() const override {
    return f_.list_incompatible_shares;
  }
  const std::vector<ServerPtr>& get_servers_responding() const override {
    return f_.servers_responding;
  }
  std::uint64_t get_host_counter_good_shares() const override { return f_.count_good_share_hosts; }
  std::uint64_t get_version_counter_recoverable() const override {
    return f_.count_recoverable_versions;
  }
  std::uint64_t get_version_counter_unrecoverable() const override {
    return f_.count_unrecoverable_versions;
  }
  const ShareMap& get_sharemap() const override { return f_.sharemap; }
  const std::string& get_summary() const override { return summary_; }
  const std::vector<std::string>& get_report() const override { return f_.report; }

  const std::vector<ShareProblem>& get_share_problems() const { return f_.share_problems; }
  const std::shared_ptr<const mutable_::ServerMap>& get_servermap() const { return f_.servermap; }

  // The counters and share lists, servers by their ids, in a fixed key order:
  // "count-happiness", "count-shares-needed", "count-shares-expected",
  // "count-shares-good", "count-good-share-hosts", "count-recoverable-versions",
  // "count-unrecoverable-versions", "servers-responding", "sharemap",
  // "count-wrong-shares", "list-corrupt-shares", "count-corrupt-shares",
  // "list-incompatible-shares", "count-incompatible-shares".
  Value as_dict() const;

 private:
  CheckResultsFields f_;
  std::string summary_;
};

// One object checked and perhaps repaired. Made with the storage index; the
// checking and repairing code sets the other fields directly.
class CheckAndRepairResults final : public ICheckAndRepairResults {
 public:
  explicit CheckAndRepairResults(Bytes storage_index) : storage_index(std::move(storage_index)) {}

  Bytes storage_index;
  bool repair_attempted = false;
  // Meaningful only when a repair was attempted.
  bool repair_successful = false;
  // Always set before the record is handed out.
  std::shared_ptr<const ICheckResults> pre_repair_results;
  // The same object as pre_repair_results when no repair was attempted.
  std::shared_ptr<const ICheckResults> post_repair_results;
  // The failure of a repair that raised an error.
  std::exception_ptr repair_failure;
  // Set by the mutable repairing code.
  std::shared_ptr<const IRepairResults> repair_results;

  const Bytes& get_storage_index() const override { return storage_index; }
  std::string get_storage_index_string() const override;
  bool get_repair_attempted() const override { return repair_attempted; }
  // False whenever no repair was attempted.
  bool get_repair_successful() const override { return repair_attempted && repair_successful; }
  std::shared_ptr<const ICheckResults> get_pre_repair_results() const override {
    return pre_repair_results;
  }
  std::shared_ptr<const ICheckResults> get_post_repair_results() const override {
    return post_repair_results;
  }
};

// What both deep results share: counters, the corrupt shares found before
// any repair, the records by path and by storage index, and the deep stats.
// `Record` is the kind of record kept, `Base` the interface implemented.
template <class Record, class Base>
class DeepResultsBase : public Base {
 public:
  // The root's storage index, or none.
  explicit DeepResultsBase(std::optional<Bytes> root_storage_index);

  const std::optional<Bytes>& root_storage_index() const { return root_storage_index_; }
  // Base32 of the root's storage index, or "<none>".
  std::string get_root_storage_index_string() const override { return root_storage_index_s_; }
  std::uint64_t objects_checked() const { return objects_checked_; }
  std::uint64_t objects_healthy() const { return objects_healthy_; }
  std::uint64_t objects_unhealthy() const { return objects_unhealthy_; }
  std::uint64_t objects_unrecoverable() const { return objects_unrecoverable_; }

  // Merges a mapping into the stats; a key given again replaces its value.
  void update_stats(const ValueMap& new_stats);
  const ValueMap& get_stats() const override { return stats_; }
  // Before any repair.
  const std::vector<ShareLocator>& get_corrupt_shares() const override { return corrupt_shares_; }
  std::map<ChildPath, std::shared_ptr<const Record>> get_all_results() const override {
    return all_results_;
  }
  const std::vector<ChildPath>& get_paths_in_checking_order() const override {
    return checking_order_;
  }
  // The record stored last under that storage index; std::out_of_range for
  // one never added.
  std::shared_ptr<const Record> get_results_for_storage_index(
      BytesView storage_index) const override;

 protected:
  // Counts a pre-repair check into the counters and corrupt shares.
  void count_check(const ICheckResults& results);
  void store(const ChildPath& path, const Bytes& storage_index,
             std::shared_ptr<const Record> record);

 private:
  std::optional<Bytes> root_storage_index_;
  std::string root_storage_index_s_;
  std::uint64_t objects_checked_ = 0;
  std::uint64_t objects_healthy_ = 0;
  std::uint64_t objects_unhealthy_ = 0;
  std::uint64_t objects_unrecoverable_ = 0;
  std::vector<ShareLocator> corrupt_shares_;
  std::map<ChildPath, std::shared_ptr<const Record>> all_results_;
  std::vector<ChildPath> checking_order_;
  std::map<Bytes, std::shared_ptr<const Record>, BytesLess> all_results_by_storage_index_;
  ValueMap stats_;
};

extern template class DeepResultsBase<ICheckResults, IDeepCheckResults>;
extern template class DeepResultsBase<ICheckAndRepairResults, IDeepCheckAndRepairResults>;

// The outcome of a deep check.
class DeepCheckResults final : public DeepResultsBase<ICheckResults, IDeepCheckResults> {
 public:
  using DeepResultsBase::DeepResultsBase;

  // Adds one object's results under its path; null results (an object that
  // does not live on servers, such as a literal file) change nothing.
  void add_check(std::shared_ptr<const ICheckResults> results, const ChildPath& path);
  // "count-objects-checked", "count-objects-healthy", "count-objects-unhealthy",
  // "count-objects-unrecoverable", "count-corrupt-shares".
  Counters get_counters() const override;
};

// The outcome of a deep check with repair.
class DeepCheckAndRepairResults final
    : public DeepResultsBase<ICheckAndRepairResults, IDeepCheckAndRepairResults> {
 public:
  using DeepResultsBase::DeepResultsBase;

  // Adds one object's check-and-repair record under its path; null changes
  // nothing. The record's pre- and post-repair results must be set.
  void add_check_and_repair(std::shared_ptr<const ICheckAndRepairResults> results,
                            const ChildPath& path);
  // The pre-repair counters, the post-repair counters, the repair counters
  // (present even when nothing was repaired) and both corrupt-share counts.
  Counters get_counters() const override;
  // After repair.
  const std::vector<ShareLocator>& get_remaining_corrupt_shares() const override {
    return corrupt_shares_post_repair_;
  }

  std::uint64_t objects_healthy_post_repair() const { return objects_healthy_post_repair_; }
  std::uint64_t objects_unhealthy_post_repair() const { return objects_unhealthy_post_repair_; }
  std::uint64_t objects_unrecoverable_post_repair() const {
    return objects_unrecoverable_post_repair_;
  }
  std::uint64_t repairs_attempted() const { return repairs_attempted_; }
  std::uint64_t repairs_successful() const { return repairs_successful_; }
  std::uint64_t repairs_unsuccessful() const { return repairs_unsuccessful_; }

 private:
  std::uint64_t objects_healthy_post_repair_ = 0;
  std::uint64_t objects_unhealthy_post_repair_ = 0;
  std::uint64_t objects_unrecoverable_post_repair_ = 0;
  std::uint64_t repairs_attempted_ = 0;
  std::uint64_t repairs_successful_ = 0;
  std::uint64_t repairs_unsuccessful_ = 0;
  std::vector<ShareLocator> corrupt_shares_post_repair_;
};

}  // namespace merva
