// The lease checker: the share crawler that looks at every lease of every
// share once per cycle, counts what it sees, works out how much space
// expiring leases would free under three rules (each lease's own expiration
// time, the configured rule, and what it really removes) and, when expiration
// is enabled, cancels the leases that the configured rule declares expired. A
// share whose last lease goes is deleted by its container.
//
// The statistics of the cycle in progress live in the state file; those of
// the last 10 finished cycles in "<historyfile>.json". Both are written
// atomically. An error on one share is logged, the share is listed as
// corrupt and kept, and the walk goes on.
//
// Loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/storage/crawler.hpp"

namespace merva::storage {

class LeaseCheckingCrawler final : public ShareCrawler {
 public:
  static constexpr Timing TIMING{360, 0.1, 1.0, 43200};
  static constexpr std::size_t HISTORY_LENGTH = 10;
  static constexpr double AGE_BUCKET = 86400;

  // Mode "age" (with an optional override of the lease duration, whole
  // seconds) or "cutoff-date" (with a cutoff time, whole seconds since the
  // epoch); any other mode is std::invalid_argument "GC mode '%s' must be
  // 'age' or 'cutoff-date'". `sharetypes` are "mutable" and/or "immutable".
  LeaseCheckingCrawler(std::string sharedir, const std::string& statefile,
                       const std::string& historyfile, util::EventLoop& loop,
                       bool expiration_enabled, std::string mode,
                       std::optional<std::int64_t> override_lease_duration,
                       std::optional<std::int64_t> cutoff_date,
                       std::vector<std::string> sharetypes);

  bool expiration_enabled() const { return expiration_enabled_; }
  const std::string& mode() const { return mode_; }
  std::optional<std::int64_t> override_lease_duration() const { return override_lease_duration_; }
  std::optional<std::int64_t> cutoff_date() const { return cutoff_date_; }
  const std::vector<std::string>& sharetypes_to_expire() const { return sharetypes_; }
  const std::string& history_path() const { return history_path_; }

  // The crawler state plus "history"; during a cycle also "cycle-to-date"
  // and the two estimates.
  Value get_state() const override;

 protected:
  void add_initial_state(const ValueMap* saved) override;
  void started_cycle(std::int64_t cycle) override;
  void process_bucket(std::int64_t cycle, const std::string& prefix, const std::string& prefixdir,
                      const std::string& storage_index_b32) override;
  void finished_cycle(std::int64_t cycle) override;

 private:
  struct CycleToDate {
    std::vector<std::pair<std::string, std::int64_t>> corrupt_shares;
    ValueMap space_recovered;  // counter name -> integer, in first-use order
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> lease_age_histogram;
    ValueMap leases_per_share_histogram;  // lease count as decimal text -> shares
  };
  // Whether a share counts as kept under the original, configured and actual
  // rules, and its type.
  struct Kept {
    bool original = true;
    bool configured = true;
    bool actual = true;
    std::string sharetype;
  };

  static CycleToDate empty_cycle();
  static CycleToDate parse_cycle(const Value& saved);
  Kept examine_share(const std::string& path);
  void increment(std::string_view counter, std::int64_t delta);
  void count_share(std::string_view rule, std::uint64_t sharebytes, std::uint64_t diskbytes,
                   const std::string& sharetype);
  void count_bucket(std::string_view rule, std::uint64_t diskbytes, const std::string& sharetype);
  Value configured_expiration_mode() const;
  Value histogram_triples() const;
  Value read_history() const;

  std::string history_path_;
  bool expiration_enabled_;
  std::string mode_;
  std::optional<std::int64_t> override_lease_duration_;
  std::optional<std::int64_t> cutoff_date_;
  std::vector<std::string> sharetypes_;
  CycleToDate cycle_to_date_;
};

}  // namespace merva::storage
