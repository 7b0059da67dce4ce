// The server map updater: brings a ServerMap up to date for one mutable file.
//
// It asks the storage servers, in the permuted order of the file's storage
// index, for the first bytes of every share they hold (one slot_readv each),
// parses each share with a reader, checks the verification key against the
// cap's fingerprint and every version's signature once, fetches and checks
// the encrypted signing key when a writer lacks it, fetches and validates the
// blocks and trees an in-place MDMF update needs, reports corrupt shares to
// their servers, and stops as soon as the rule of its mode holds. Every read,
// write, check and repair of a mutable file starts with one update; retrieve
// reuses the readers it leaves in the map.
//
// Each query, and each further read of one share, has a time-out (the
// node's MutableTimeouts): a query that times out is a failed query. An
// answer that arrives after the update has finished, or after its query
// timed out, changes nothing: every pending step holds the updater alive, so
// nothing it touches is ever freed under it.
//
// Loop-thread only; an updater serves one update.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "node/core/monitor.hpp"
#include "node/mutable/filenode.hpp"
#include "node/mutable/servermap.hpp"
#include "node/util/log.hpp"

namespace merva::mutable_ {

class ServermapUpdater : public std::enable_shared_from_this<ServermapUpdater> {
 public:
  // Queries outstanding at most once the first round is out.
  static constexpr std::size_t MAX_IN_FLIGHT = 5;

  // `update_range` (start segment, end segment) in MODE_WRITE also fetches
  // the update data of an in-place MDMF update. The monitor is not consulted.
  ServermapUpdater(std::shared_ptr<MutableFileNode> filenode,
                   std::shared_ptr<IStorageBroker> storage_broker, std::shared_ptr<Monitor> monitor,
                   std::shared_ptr<ServerMap> servermap, std::string_view mode = MODE_READ,
                   bool add_lease = false,
                   std::optional<std::pair<std::uint64_t, std::uint64_t>> update_range = {});

  const std::shared_ptr<UpdateStatus>& get_status() const { return status_; }

  // The same map, once the update is done (on a later turn). Fails only on
  // a fault outside the handling of servers and shares.
  Deferred<std::shared_ptr<ServerMap>> update();

  // advise_corrupt_share("mutable", ...) on the server; not waited for.
  void notify_server_corruption(const ServerPtr& server, std::uint32_t shnum,
                                const std::string& reason);

 private:
  Deferred<void> query(ServerPtr server, std::uint64_t read_size);
  void send_query(ServerPtr server);
  Deferred<void> handle_share(ServerPtr server, std::shared_ptr<IStorageServer> storage,
                              std::uint32_t shnum, Bytes data);
  Deferred<void> fetch_privkey(ServerPtr server, std::shared_ptr<MDMFSlotReadProxy> reader);
  Deferred<void> fetch_update_data(ServerPtr server, std::shared_ptr<MDMFSlotReadProxy> reader,
                                   VersionInfo verinfo);
  void accept_share(const ServerPtr& server, std::uint32_t shnum, const VersionInfo& verinfo,
                    const Bytes& signature);
  void mark_bad(const ServerPtr& server, std::uint32_t shnum, const Bytes& data,
                std::exception_ptr failure);
  void query_failed(const ServerPtr& server, std::exception_ptr failure);
  void count_answered(const ServerPtr& server);
  void check_for_done();
  void check_write_boundary();
  void send_more_queries(std::size_t limit);
  void done();
  void fatal_error(std::exception_ptr failure);
  template <class T>
  Deferred<T> timed(Deferred<T> d, double seconds);
  util::MessageId log(std::string_view text, util::LogFields fields = {},
                      util::LogLevel level = util::LogLevel::NOISY, util::Umid umid = {});

  std::shared_ptr<MutableFileNode> node_;
  std::shared_ptr<IStorageBroker> broker_;
  std::shared_ptr<ServerMap> servermap_;
  std::string mode_;
  bool add_lease_;
  Bytes storage_index_;
  std::shared_ptr<UpdateStatus> status_;
  std::uint64_t read_size_;
  bool need_privkey_;
  bool fetch_update_data_ = false;
  std::uint64_t start_segment_ = 0;
  std::uint64_t end_segment_ = 0;
  bool running_ = true;
  util::MessageId log_parent_;

  // Set up by update().
  double started_ = 0;
  std::vector<ServerPtr> full_serverlist_;
  std::deque<ServerPtr> extra_servers_;
  unsigned k_ = 3;
  unsigned N_ = 10;
  std::size_t epsilon_ = 3;
  std::size_t servers_to_query_ = 6;
  ServerSet must_query_, outstanding_;
  std::size_t queries_completed_ = 0;
  ServerSet good_servers_, empty_servers_, servers_with_shares_, bad_servers_;
  std::set<VersionInfo> valid_versions_;
  std::exception_ptr last_failure_;
  Deferred<std::shared_ptr<ServerMap>> done_;
};

}  // namespace merva::mutable_
