// The server map and the map-update status. See servermap.hpp.
#include "node/mutable/servermap.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "node/util/base32.hpp"
#include "node/util/eventloop.hpp"

namespace merva::mutable_ {

// Holds what is known about one mutable file's shares and derives the answers about its versions
// from it. known_, keyed by server and share number, feeds those answers: shares_available counts
// distinct share numbers per version, and the tests for recoverable, newer and conflicting
// versions build on that count at each call, with nothing cached. Adding a share and marking it
// bad move its key between known_ and bad_shares_, so it is in at most one of them. An entry
// counter gives listings a stable order. Times come from servermap_now, which reads the system
// clock when no loop is current.
double servermap_now() {
  if (util::EventLoop::has_current()) return util::EventLoop::current().seconds();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// --- ServerMap ----------------------------------------------------------------------

std::shared_ptr<ServerMap> ServerMap::copy() const {
  auto out = std::make_shared<ServerMap>();
  out->known_ = known_;
  // The copy goes on with the same numbering, so shares entered in it later sort after the copied
  // ones in get_known_shares.
  out->next_order_ = next_order_;
  out->reachable_ = reachable_;
  out->unreachable_ = unreachable_;
  out->problems_ = problems_;
  out->bad_shares_ = bad_shares_;
  out->last_update_mode_ = last_update_mode_;
  out->last_update_time_ = last_update_time_;
  out->update_data_ = update_data_;  // values only: a deep copy
  return out;
}

void ServerMap::mark_bad_share(ServerPtr server, std::uint32_t shnum, Bytes checkstring) {
  ShareKey key(std::move(server), shnum);
  // Erased before the key is moved from below. The share drops out of the version counts at once,
  // since those walk known_ alone.
  known_.erase(key);
  bad_shares_[std::move(key)] = std::move(checkstring);
}

void ServerMap::add_new_share(ServerPtr server, std::uint32_t shnum, const VersionInfo& verinfo,
                              double timestamp) {
  // Tested before anything changes, so a refused share leaves the map as it was. With N=10 the
  // valid numbers are 0 to 9, and 10 throws.
  if (shnum >= verinfo.N) {
    throw LayoutInvalid("share number " + std::to_string(shnum) +
                        " of a version with N=" + std::to_string(verinfo.N));
  }
  ShareKey key(std::move(server), shnum);
  bad_shares_.erase(key);
  auto it = known_.find(key);
  // A share seen again keeps its order number and takes only the new version and time, so repeated
  // updates do not reshuffle the listings.
  if (it != known_.end()) {
    it->second.verinfo = verinfo;
    it->second.timestamp = timestamp;
  } else {
    known_.emplace(std::move(key), Entry{next_order_++, verinfo, timestamp});
  }
}

void ServerMap::set_last_update(std::string mode, double when) {
  last_update_mode_ = std::move(mode);
  last_update_time_ = when;
}

std::vector<ServerMap::KnownShare> ServerMap::get_known_shares() const {
  std::vector<std::pair<std::uint64_t, KnownShare>> ordered;
  ordered.reserve(known_.size());
  // known_ sorts by server pointer, which can differ from run to run, so the entries are put back
  // into the order they were entered. Order numbers are unique within a map, so an unstable sort
  // still gives one result.
  for (const auto& [key, entry] : known_) {
    ordered.emplace_back(entry.order,
                         KnownShare{key.first, key.second, entry.verinfo, entry.timestamp});
  }
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<KnownShare> out;
  out.reserve(ordered.size());
  for (auto& [order, share] : ordered) out.push_back(std::move(share));
  return out;
}

ServerSet ServerMap::all_servers() const {
  ServerSet out;
  for (const auto& [key, entry] : known_) out.insert(key.first);
  return out;
}

ServerSet ServerMap::all_servers_for_version(const VersionInfo& verinfo) const {
  ServerSet out;
  for (const auto& [key, entry] : known_) {
    if (entry.verinfo == verinfo) out.insert(key.first);
  }
  return out;
}

std::map<std::uint32_t, ServerSet> ServerMap::make_sharemap() const {
  std::map<std::uint32_t, ServerSet> out;
  for (const auto& [key, entry] : known_) out[key.second].insert(key.first);
  return out;
}

std::map<VersionInfo, std::set<ServerMap::VersionShare>> ServerMap::make_versionmap() const {
  std::map<VersionInfo, std::set<VersionShare>> out;
  for (const auto& [key, entry] : known_) {
    out[entry.verinfo].emplace(key.second, key.first, entry.timestamp);
  }
  return out;
}

std::set<std::uint32_t> ServerMap::debug_shares_on_server(const ServerPtr& server) const {
  std::set<std::uint32_t> out;
  for (const auto& [key, entry] : known_) {
    if (key.first == server) out.insert(key.second);
  }
  return out;
}

std::optional<VersionInfo> ServerMap::version_on_server(const ServerPtr& server,
                                                        std::uint32_t shnum) const {
  auto it = known_.find(ShareKey(server, shnum));
  if (it == known_.end()) return std::nullopt;
  return it->second.verinfo;
}

std::map<VersionInfo, ServerMap::Availability> ServerMap::shares_available() const {
  std::map<VersionInfo, std::set<std::uint32_t>> distinct;
  // A set, so copies of one share number on several servers count once. With k=3, share 0 on two
  // servers and share 1 on a third give 2 shares, not 3, and the version is unrecoverable.
  for (const auto& [key, entry] : known_) distinct[entry.verinfo].insert(key.second);
  std::map<VersionInfo, Availability> out;
  for (const auto& [verinfo, shnums] : distinct) {
    out.emplace(verinfo, Availability{shnums.size(), verinfo.k, verinfo.N});
  }
  return out;
}

std::uint64_t ServerMap::highest_seqnum() const {
  // Unrecoverable versions count as well, so the result can be higher than the sequence number of
  // the best recoverable version.
  std::uint64_t highest = 0;
  for (const auto& [key, entry] : known_) highest = std::max(highest, entry.verinfo.seqnum);
  return highest;
}

std::string ServerMap::summarize_version(const VersionInfo& verinfo) {
  const std::string root = to_text(util::b2a(verinfo.root_hash));
  // Four base32 characters carry 20 bits of the root hash. That is enough for a log line, but two
  // different versions can have the same summary, so it must not serve as a key.
  return "seq" + std::to_string(verinfo.seqnum) + "-" + root.substr(0, 4);
}

std::vector<VersionInfo> ServerMap::versions_in_order() const {
  std::vector<VersionInfo> out;
  for (const auto& share : get_known_shares()) {
    if (std::find(out.begin(), out.end(), share.verinfo) == out.end()) {
      out.push_back(share.verinfo);
    }
  }
  return out;
}

std::string ServerMap::summarize_versions() const {
  const auto available = shares_available();
  std::string out;
  for (const auto& verinfo : versions_in_order()) {
    if (!out.empty()) out += "/";
    // at() cannot miss, because both lists are built from known_. Three shares of one version and
    // one of another read like "3*seq5-abcd/1*seq4-efgh".
    out += std::to_string(available.at(verinfo).shares) + "*" + summarize_version(verinfo);
  }
  return out;
}

std::set<VersionInfo> ServerMap::recoverable_versions() const {
  std::set<VersionInfo> out;
  for (const auto& [verinfo, a] : shares_available()) {
    if (a.shares >= a.k) out.insert(verinfo);
  }
  return out;
}

std::set<VersionInfo> ServerMap::unrecoverable_versions() const {
  std::set<VersionInfo> out;
  for (const auto& [verinfo, a] : shares_available()) {
    if (a.shares < a.k) out.insert(verinfo);
  }
  return out;
}

std::optional<VersionInfo> ServerMap::best_recoverable_version() const {
  const auto recoverable = recoverable_versions();
  if (recoverable.empty()) return std::nullopt;
  // The last element is the greatest in VersionInfo's own ordering, so the choice is fixed even
  // when several versions are recoverable.
  return *recoverable.rbegin();
}

std::map<VersionInfo, std::pair<std::size_t, unsigned>> ServerMap::unrecoverable_newer_versions()
    const {
  const auto available = shares_available();
  // The highest recoverable sequence number has to be known before a version can be judged, hence
  // two passes. If seq 3 is recoverable, seq 4 with 2 shares of k=3 is returned as (2, 3), while
  // another unrecoverable version at seq 3 or below is left out.
  std::optional<std::uint64_t> highest_recoverable;
  for (const auto& [verinfo, a] : available) {
    if (a.shares >= a.k) {
      highest_recoverable = std::max(highest_recoverable.value_or(0), verinfo.seqnum);
    }
  }
  std::map<VersionInfo, std::pair<std::size_t, unsigned>> out;
  for (const auto& [verinfo, a] : available) {
    if (a.shares < a.k && (!highest_recoverable || verinfo.seqnum > *highest_recoverable)) {
      out.emplace(verinfo, std::pair(a.shares, a.k));
    }
  }
  return out;
}

bool ServerMap::needs_merge() const {
  std::set<std::uint64_t> seqnums;
  for (const auto& verinfo : recoverable_versions()) {
    // insert reports false when the number is already present. The versions in the set are
    // distinct, so a repeat means two different versions claim one sequence number and both have
    // enough shares.
    if (!seqnums.insert(verinfo.seqnum).second) return true;
  }
  return false;
}

void ServerMap::set_update_data_for_share_and_verinfo(std::uint32_t shnum,
                                                      const VersionInfo& verinfo, UpdateData data) {
  update_data_[shnum].emplace_back(verinfo, std::move(data));
}

// The reference points into a vector inside update_data_, so a later set call for the same share
// number can invalidate it.
const UpdateData& ServerMap::get_update_data_for_share_and_verinfo(
    std::uint32_t shnum, const VersionInfo& verinfo) const {
  auto it = update_data_.find(shnum);
  if (it != update_data_.end()) {
    for (const auto& [v, data] : it->second) {
      if (v == verinfo) return data;
    }
  }
  throw std::out_of_range("no update data for share " + std::to_string(shnum) + " of " +
                          summarize_version(verinfo));
}

std::ostream& ServerMap::dump(std::ostream& out) const {
  out << "servermap:\n";
  for (const auto& share : get_known_shares()) {
    const VersionInfo& v = share.verinfo;
    out << "[" << share.server->get_name() << "]: sh#" << share.shnum << " " << summarize_version(v)
        << " " << v.k << "-of-" << v.N << " len" << v.datalen << "\n";
  }
  if (!problems_.empty()) {
    out << problems_.size() << " PROBLEMS\n";
    for (const auto& problem : problems_) out << "  " << failure_text(problem) << "\n";
  }
  return out;
}

// --- UpdateStatus ---------------------------------------------------------------------

namespace {

std::uint64_t next_update_status_counter() {
  // One counter for the whole process, starting at 0. It is not atomic and relies on statuses
  // being made on the loop thread.
  static std::uint64_t counter = 0;
  return counter++;
}

}  // namespace

UpdateStatus::UpdateStatus() : counter_(next_update_status_counter()), started_(servermap_now()) {}

void UpdateStatus::add_per_server_time(ServerPtr server, std::string op, double sent,
                                       double elapsed) {
  // Tested before server and op are moved from, so an unknown operation leaves the timings
  // untouched.
  if (op != "query" && op != "late" && op != "privkey") {
    throw std::invalid_argument("per-server time of an unknown operation: " + op);
  }
  timings.per_server[std::move(server)].push_back(ServerTime{std::move(op), sent, elapsed});
}

}  // namespace merva::mutable_
