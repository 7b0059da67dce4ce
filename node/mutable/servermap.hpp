// The server map of one mutable file: which shares of which versions lie on
// which servers, as far as the last map update found out, the shares found
// bad (kept with their old checkstrings, so a repair can overwrite them), and
// the share readers the update made, which retrieve reuses. It answers which
// versions are recoverable and which one is best, and it is the state a
// publish tests against: a publish writes only if the servers still hold what
// the map says.
//
// Also here: UpdateStatus, the status record of one map update.
//
// Made by whoever starts an update (the node keeps one per file, the checker
// and repairer fresh ones); changed in place by the updater, retrieve and
// publish. Loop-thread only.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "node/core/client_interfaces.hpp"
#include "node/core/storage_interfaces.hpp"
#include "node/mutable/layout.hpp"
#include "node/mutable/share_reader.hpp"

namespace merva::mutable_ {

using ServerPtr = std::shared_ptr<IServer>;
// A share on a server: servers compare by identity.
using ShareKey = std::pair<ServerPtr, std::uint32_t>;

// What an in-place MDMF update needs of one share: its block hash tree and
// the (block, salt) of the first and last segment it rewrites.
struct UpdateData {
  std::vector<Bytes> blockhashes;
  std::pair<Bytes, Bytes> start;
  std::pair<Bytes, Bytes> end;
};

class ServerMap {
 public:
  struct KnownShare {
    ServerPtr server;
    std::uint32_t shnum = 0;
    VersionInfo verinfo;
    double timestamp = 0;  // seconds since the epoch
  };
  struct Availability {
    std::size_t shares = 0;  // distinct share numbers
    unsigned k = 0;
    unsigned N = 0;
  };
  // (share number, server, timestamp).
  using VersionShare = std::tuple<std::uint32_t, ServerPtr, double>;
  // (verinfo, server id, storage index, share number).
  using ProxyKey = std::tuple<VersionInfo, Bytes, Bytes, std::uint32_t>;

  ServerMap() = default;

  // Everything but the reader cache, which stays empty; the servers and
  // failures are shared with this map.
  std::shared_ptr<ServerMap> copy() const;

  const ServerSet& get_reachable_servers() const { return reachable_; }
  const ServerSet& get_unreachable_servers() const { return unreachable_; }
  void mark_server_reachable(ServerPtr server) { reachable_.insert(std::move(server)); }
  void mark_server_unreachable(ServerPtr server) { unreachable_.insert(std::move(server)); }

  // Records the share as bad (no longer known) with its old checkstring.
  void mark_bad_share(ServerPtr server, std::uint32_t shnum, Bytes checkstring);
  const std::map<ShareKey, Bytes>& get_bad_shares() const { return bad_shares_; }
  // Records a share as known (clearing a bad mark, replacing an earlier
  // entry). A share number of the version's N or more is refused with
  // LayoutInvalid: no such share exists, so it must never count.
  void add_new_share(ServerPtr server, std::uint32_t shnum, const VersionInfo& verinfo,
                     double timestamp);

  void add_problem(std::exception_ptr failure) { problems_.push_back(std::move(failure)); }
  const std::vector<std::exception_ptr>& get_problems() const { return problems_; }

  void set_last_update(std::string mode, double when);
  // (mode, time): none and 0 before the first update.
  std::pair<std::optional<std::string>, double> get_last_update() const {
    return {last_update_mode_, last_update_time_};
  }

  // In the order the shares were first entered.
  std::vector<KnownShare> get_known_shares() const;
  ServerSet all_servers() const;
  ServerSet all_servers_for_version(const VersionInfo& verinfo) const;
  // Share number to the servers holding it, any version.
  std::map<std::uint32_t, ServerSet> make_sharemap() const;
  std::map<VersionInfo, std::set<VersionShare>> make_versionmap() const;
  std::set<std::uint32_t> debug_shares_on_server(const ServerPtr& server) const;
  std::optional<VersionInfo> version_on_server(const ServerPtr& server, std::uint32_t shnum) const;
  std::map<VersionInfo, Availability> shares_available() const;
  // 0 when no version is known.
  std::uint64_t highest_seqnum() const;
  // "seq%d-%s": the sequence number and 4 base32 characters of the root hash.
  static std::string summarize_version(const VersionInfo& verinfo);
  // "%d*%s" per version (distinct shares, summary), joined by "/".
  std::string summarize_versions() const;
  std::set<VersionInfo> recoverable_versions() const;
  std::set<VersionInfo> unrecoverable_versions() const;
  std::optional<VersionInfo> best_recoverable_version() const;
  static std::uint64_t size_of_version(const VersionInfo& verinfo) { return verinfo.datalen; }
  // The unrecoverable versions above the newest recoverable one (all of them
  // when none is recoverable): (distinct shares, k).
  std::map<VersionInfo, std::pair<std::size_t, unsigned>> unrecoverable_newer_versions() const;
  // Two recoverable versions with one sequence number.
  bool needs_merge() const;

  void set_update_data_for_share_and_verinfo(std::uint32_t shnum, const VersionInfo& verinfo,
                                             UpdateData data);
  // std::out_of_range when none was set for that share and version.
  const UpdateData& get_update_data_for_share_and_verinfo(std::uint32_t shnum,
                                                          const VersionInfo& verinfo) const;

  // "servermap:" and a line per known share, then the problems.
  std::ostream& dump(std::ostream& out) const;

  // Readers made by the updater, reused by retrieve.
  std::map<ProxyKey, std::shared_ptr<MDMFSlotReadProxy>> proxies;

 private:
  struct Entry {
    std::uint64_t order;  // when the share was first entered
    VersionInfo verinfo;
    double timestamp;
  };
  // Versions in the order their first share was entered.
  std::vector<VersionInfo> versions_in_order() const;

  std::map<ShareKey, Entry> known_;
  std::uint64_t next_order_ = 0;
  ServerSet reachable_;
  ServerSet unreachable_;
  std::vector<std::exception_ptr> problems_;
  std::map<ShareKey, Bytes> bad_shares_;
  std::optional<std::string> last_update_mode_;
  double last_update_time_ = 0;
  std::map<std::uint32_t, std::vector<std::pair<VersionInfo, UpdateData>>> update_data_;
};

// The status record of one map update, listed by the history and shown by the
// map-update status page.
class UpdateStatus : public IServermapUpdaterStatus {
 public:
  struct ServerTime {
    std::string op;  // "query", "late" or "privkey"
    double sent = 0;
    double elapsed = 0;
  };
  struct Timings {
    std::map<ServerPtr, std::vector<ServerTime>> per_server;
    std::optional<double> initial_queries;
    double cumulative_verify = 0.0;
    std::optional<double> total;
  };

  UpdateStatus();

  void add_per_server_time(ServerPtr server, std::string op, double sent, double elapsed);

  double get_started() const { return started_; }
  std::optional<double> get_finished() const { return finished_; }
  const std::optional<Bytes>& get_storage_index() const { return storage_index_; }
  const std::string& get_mode() const { return mode_; }
  const ServerPtr& get_privkey_from() const { return privkey_from_; }
  bool using_helper() const { return false; }
  std::string get_size() const { return "-NA-"; }
  const std::string& get_status() const { return status_; }
  double get_progress() const { return progress_; }
  bool get_active() const { return active_; }
  std::uint64_t get_counter() const { return counter_; }

  void set_storage_index(Bytes si) { storage_index_ = std::move(si); }
  void set_mode(std::string mode) { mode_ = std::move(mode); }
  void set_privkey_from(ServerPtr server) { privkey_from_ = std::move(server); }
  void set_status(std::string status) { status_ = std::move(status); }
  void set_progress(double progress) { progress_ = progress; }
  void set_active(bool active) { active_ = active; }
  void set_finished(double when) { finished_ = when; }

  // Read directly by the status page.
  Timings timings;
  std::map<Bytes, std::string> problems;

 private:
  std::uint64_t counter_;
  double started_;
  std::optional<double> finished_;
  std::optional<Bytes> storage_index_;
  std::string mode_ = "?";
  ServerPtr privkey_from_;
  std::string status_ = "Not started";
  double progress_ = 0.0;
  bool active_ = true;
};

// The time a map entry or status records: the current loop's clock, else the
// system clock.
double servermap_now();

}  // namespace merva::mutable_
