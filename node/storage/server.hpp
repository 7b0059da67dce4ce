// The storage server: a node's protocol-neutral storage service over one
// storage directory.
//
// It keeps immutable shares through upload writers and readers, mutable
// shares through their containers, attaches and renews leases, records
// corruption reports, keeps per-operation latencies and counters, reports
// statistics, and runs the bucket counter and the lease checker as child
// services. The RPC object and the HTTPS storage server both call the
// operations below; failures are exceptions raised to them.
//
// Loop thread only, no locks: every operation runs to completion within one
// call and opens and closes the share files it needs, so no two operations on
// one storage index interleave. Owned through std::shared_ptr (it is a
// service, and its writers and readers keep a weak reference to it).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/core/storage_interfaces.hpp"
#include "node/storage/immutable.hpp"
#include "node/storage/mutable.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/service.hpp"
#include "node/util/value.hpp"

namespace merva {
class StatsProvider;
}

namespace merva::storage {

class BucketCountingCrawler;
class LeaseCheckingCrawler;

// The test, writes and new length of one share of a test-and-write.
struct SlotTestAndWriteVectors {
  TestVector test;
  DataVector write;
  std::optional<std::uint64_t> new_length;
};

struct StorageServerOptions {
  // Whole bytes to keep free on the file system.
  std::uint64_t reserved_space = 0;
  // Discard mode: uploads are accepted and their data dropped.
  bool discard_storage = false;
  bool readonly_storage = false;
  // Measures the free bytes of the shares directory's file system for an
  // unprivileged user; none when it cannot be measured. Unset: the file
  // system's statistics. Tests substitute a fixed figure.
  std::function<std::optional<std::uint64_t>()> free_space = {};
  // The node's statistics provider, or none.
  std::shared_ptr<StatsProvider> stats_provider = {};
  bool expiration_enabled = false;
  std::string expiration_mode = "age";
  std::optional<std::int64_t> expiration_override_lease_duration = {};
  std::optional<std::int64_t> expiration_cutoff_date = {};
  std::vector<std::string> expiration_sharetypes = {"mutable", "immutable"};
};

class StorageServer : public util::MultiService, public IStatsProducer {
 public:
  // Latency samples kept per category.
  static constexpr std::size_t MAX_LATENCY_SAMPLES = 1000;

  // Makes shares/ and corruption-advisories/, empties shares/incoming/, and
  // creates the two crawlers (MigratePickleFileError while an older-format
  // crawler file exists; std::invalid_argument for an unknown expiration
  // mode or a node id that is not 20 bytes). `clock` times leases,
  // latencies and upload idle timers.
  StorageServer(std::string storedir, Bytes nodeid, StorageServerOptions options = {},
                util::EventLoop& clock = util::EventLoop::current());
  ~StorageServer() override;

  // Starts the crawlers.
  void start_service() override;
  // Aborts every open upload, then stops the crawlers (which save state).
  Deferred<void> stop_service() override;

  // "<StorageServer xxxxxxxx>" with the first 8 base32 characters of the node id.
  std::string repr() const;

  // --- Operations ---
  Value get_version() const;

  struct AllocateResult {
    std::set<unsigned> alreadygot;
    std::map<unsigned, std::shared_ptr<BucketWriter>> allocated;
  };
  AllocateResult allocate_buckets(BytesView storage_index, BytesView renew_secret,
                                  BytesView cancel_secret, const std::set<std::int64_t>& sharenums,
                                  std::uint64_t allocated_size, std::uint32_t owner_num = 0,
                                  bool renew_leases = true);
  void add_lease(BytesView storage_index, BytesView renew_secret, BytesView cancel_secret,
                 std::uint32_t owner_num = 1);
  // Served to no remote caller.
  void renew_lease(BytesView storage_index, BytesView renew_secret);
  std::map<unsigned, std::shared_ptr<BucketReader>> get_buckets(BytesView storage_index);
  std::map<unsigned, std::vector<Bytes>> slot_readv(BytesView storage_index,
                                                    const std::vector<std::int64_t>& shares,
                                                    const ReadVector& readv);
  using SlotSecrets = merva::SlotSecrets;
  // (whether every test passed and the writes were made, the data read
  // before any write).
  std::pair<bool, std::map<unsigned, std::vector<Bytes>>> slot_testv_and_readv_and_writev(
      BytesView storage_index, const SlotSecrets& secrets,
      const std::map<std::int64_t, SlotTestAndWriteVectors>& test_and_write_vectors,
      const ReadVector& read_vector, bool renew_leases = true);
  // `share_type` must be "immutable" or "mutable"; the reason may hold any
  // bytes and is escaped before it reaches the report file or the log.
  void advise_corrupt_share(BytesView share_type, BytesView storage_index, std::int64_t shnum,
                            BytesView reason);

  // --- Local queries ---
  std::vector<std::pair<unsigned, std::string>> get_shares(BytesView storage_index) const;
  std::set<unsigned> enumerate_mutable_shares(BytesView storage_index) const;
  std::uint64_t get_immutable_share_length(BytesView storage_index, std::int64_t share_number);
  std::uint64_t get_mutable_share_length(BytesView storage_index, std::int64_t share_number);
  std::vector<LeasePtr> get_leases(BytesView storage_index) const;
  std::vector<LeasePtr> get_slot_leases(BytesView storage_index) const;

  using CloseHandler = std::function<void(BucketWriter&)>;
  void register_bucket_writer_close_handler(CloseHandler handler);
  // Called by a writer that closes (the stored file's size) or aborts (0).
  void bucket_writer_closed(BucketWriter& bw, std::uint64_t consumed_size);

  // Adds to the provider's counter "storage_server." + name.
  void count(std::string_view name, std::int64_t delta = 1);
  void add_latency(std::string_view category, double latency);
  // Per category: "samplesize", "mean" and the percentile keys.
  Value get_latencies() const;
  ValueMap get_stats() const override;
  // 0 in read-only mode; else free space for unprivileged users minus the
  // reserve, not below 0; none when it cannot be measured.
  std::optional<std::uint64_t> get_available_space() const;
  // The sum of the allocated sizes of the open uploads.
  std::uint64_t allocated_size() const;
  bool have_shares() const;

  const Bytes& my_nodeid() const { return my_nodeid_; }
  const std::string& storedir() const { return storedir_; }
  const std::string& sharedir() const { return sharedir_; }
  const std::string& incomingdir() const { return incomingdir_; }
  const std::string& corruption_advisory_dir() const { return corruption_advisory_dir_; }
  std::uint64_t reserved_space() const { return options_.reserved_space; }
  util::EventLoop& clock() const { return clock_; }
  BucketCountingCrawler& bucket_counter() const { return *bucket_counter_; }
  LeaseCheckingCrawler& lease_checker() const { return *lease_checker_; }

 private:
  std::string bucket_dir(BytesView storage_index) const;
  LeaseInfo make_lease(BytesView renew_secret, BytesView cancel_secret,
                       std::uint32_t owner_num) const;
  // The share files of a bucket that open as a known container kind.
  std::vector<std::unique_ptr<ShareContainer>> lease_containers(BytesView storage_index) const;

  std::string storedir_;
  std::string sharedir_;
  std::string incomingdir_;
  std::string corruption_advisory_dir_;
  Bytes my_nodeid_;
  StorageServerOptions options_;
  util::EventLoop& clock_;
  // Constant after construction.
  std::shared_ptr<BucketCountingCrawler> bucket_counter_;
  std::shared_ptr<LeaseCheckingCrawler> lease_checker_;

  std::map<std::string, std::shared_ptr<BucketWriter>> open_writers_;  // by incoming path
  std::vector<CloseHandler> close_handlers_;
  std::map<std::string, std::deque<double>, std::less<>> latencies_;
};

}  // namespace merva::storage
