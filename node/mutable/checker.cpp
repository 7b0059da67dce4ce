// The mutable checker. See checker.hpp.
#include "node/mutable/checker.hpp"

#include <algorithm>
#include <set>

#include "node/core/uri.hpp"
#include "node/immutable/happinessutil.hpp"
#include "node/mutable/repairer.hpp"
#include "node/mutable/servermap_updater.hpp"
#include "node/util/base32.hpp"
#include "node/util/log.hpp"

namespace merva::mutable_ {

namespace {

// Rethrowing is how C++ reaches the type behind an exception_ptr. A CorruptShareError yields its
// bare `reason`, since its what() also names the server and share number, which make_results
// prints itself; other exceptions go through describe_failure.
std::string reason_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CorruptShareError& e) {
    return e.reason;
  } catch (...) {
    return util::describe_failure(failure).message;
  }
}

// Cancellation is polled: check() asks after the map update and again before it builds its
// results, so a cancel during the verify loop takes effect only once that loop has ended. With a
// null monitor nothing is thrown.
void raise_if_cancelled(const std::shared_ptr<IMonitor>& monitor) {
  if (monitor && monitor->is_cancelled()) throw OperationCancelledError();
}

}  // namespace

// The mode arrives as a view but is copied into `mode_`, so the caller's characters need not
// outlive the constructor.
MutableChecker::MutableChecker(std::shared_ptr<MutableFileNode> node,
                               std::shared_ptr<IStorageBroker> broker,
                               std::shared_ptr<client::History> history,
                               std::shared_ptr<IMonitor> monitor, std::string_view mode)
    : node_(std::move(node)),
      broker_(std::move(broker)),
      history_(std::move(history)),
      monitor_(std::move(monitor)),
      mode_(mode) {}

// Leaves its findings in `servermap_`, `bad_shares_` and `need_repair_`, which make_results and
// MutableCheckAndRepairer then read. need_repair() is false until this has run to its end, so ask
// it only after the returned Deferred has succeeded. Bad shares are appended and not cleared at
// the start.
Deferred<std::shared_ptr<const CheckResults>> MutableChecker::check(bool verify, bool add_lease) {
  // The coroutine frame holds only a raw `this`; this copy keeps the checker alive across the
  // awaits even when the caller has dropped its pointer.
  auto self = shared_from_this();
  servermap_ = std::make_shared<ServerMap>();
  auto updater =
      std::make_shared<ServermapUpdater>(node_, broker_, nullptr, servermap_, mode_, add_lease);
  if (history_) history_->notify_mapupdate(updater->get_status());
  Deferred<std::shared_ptr<ServerMap>> updating = updater->update();
  co_await std::move(updating);
  raise_if_cancelled(monitor_);
  if (verify) {
    // A verify drops the shares that do not validate from the map, so a
    // version counts as recoverable only from shares that do; once the best
    // one falls short, the next best is verified in its turn.
    std::set<VersionInfo> verified;
    // Each round either puts a new version into `verified` or breaks, so the loop ends. If the
    // best version is still the best after its verify, the second insert fails and the loop stops;
    // if it lost too many shares, another version is now best and gets its own round.
    while (true) {
      const auto best = servermap_->best_recoverable_version();
      if (!best || !verified.insert(*best).second) break;
      auto r = std::make_shared<Retrieve>(node_, broker_, servermap_, *best, false, true);
      Deferred<std::vector<BadShare>> verifying = r->verify();
      std::vector<BadShare> bad = co_await std::move(verifying);
      bad_shares_.insert(bad_shares_.end(), bad.begin(), bad.end());
    }
  }
  const auto best = servermap_->best_recoverable_version();
  // Exactly one recoverable version, no unrecoverable ones, no bad shares and all N shares present
  // means no repair. A 3-of-10 file with 9 shares needs one, as 9 < 10. With nothing recoverable
  // the size is 0, which is also not 1; `best` is tested first so that at() is not asked for a
  // missing version.
  need_repair_ = !bad_shares_.empty() || !servermap_->unrecoverable_versions().empty() ||
                 servermap_->recoverable_versions().size() != 1 ||
                 (best && servermap_->shares_available().at(*best).shares < best->N);
  raise_if_cancelled(monitor_);
  co_return make_results(*servermap_);
}

// Gathers findings twice: `report` gets full lines, `summary` the short words that are joined at
// the end. `healthy` starts true and each failed test clears it; no later step sets it back.
std::shared_ptr<const CheckResults> MutableChecker::make_results(const ServerMap& map) const {
  std::vector<std::string> report, summary;
  bool healthy = true;
  const auto recoverable = map.recoverable_versions();
  const auto unrecoverable = map.unrecoverable_versions();
  const auto versionmap = map.make_versionmap();
  // Joins versions as count*version with slashes, such as 10*A/3*B. The count is of map entries,
  // so one share number held by two servers counts as two.
  auto listing = [&](const std::set<VersionInfo>& versions) {
    std::string out;
    for (const VersionInfo& v : versions) {
      if (!out.empty()) out += "/";
      out += std::to_string(versionmap.at(v).size()) + "*" + ServerMap::summarize_version(v);
    }
    return out;
  };
  if (!recoverable.empty()) report.push_back("Recoverable Versions: " + listing(recoverable));
  if (!unrecoverable.empty()) report.push_back("Unrecoverable Versions: " + listing(unrecoverable));
  if (!unrecoverable.empty()) {
    healthy = false;
    summary.push_back("some versions are unrecoverable");
    report.push_back("Unhealthy: some versions are unrecoverable");
  }
  if (recoverable.empty()) {
    healthy = false;
    summary.push_back("no versions are recoverable");
    report.push_back("Unhealthy: no versions are recoverable");
  }
  if (recoverable.size() > 1) {
    healthy = false;
    summary.push_back("multiple versions are recoverable");
    report.push_back("Unhealthy: there are multiple recoverable versions");
  }
  CheckResultsFields f;
  // These stand only when the map knows no version at all; otherwise the k and N of the counted
  // version replace them.
  f.count_shares_needed = 3;
  f.count_shares_expected = 10;
  std::optional<VersionInfo> counted;
  // The counts describe a single version: the best recoverable one or, failing that, the first
  // unrecoverable one, so that a lost file still shows how many shares are left.
  if (auto best = map.best_recoverable_version()) {
    counted = best;
    report.push_back("Best Recoverable Version: " + ServerMap::summarize_version(*best));
  } else if (!unrecoverable.empty()) {
    counted = *unrecoverable.begin();
  }
  if (counted) {
    const auto available = map.shares_available().at(*counted);
    f.count_shares_good = available.shares;
    f.count_shares_needed = counted->k;
    f.count_shares_expected = counted->N;
    f.count_good_share_hosts = map.all_servers_for_version(*counted).size();
    // Shares of each version other than the counted one are wrong shares, even if that version is
    // recoverable too.
    for (const auto& [v, shares] : versionmap) {
      if (v != *counted) f.count_wrong_shares += shares.size();
    }
    // The contains() test skips an unrecoverable counted version, which was reported above. With 8
    // shares of a 3-of-10 file the summary gains "8 shares (enc 3-of-10)".
    if (recoverable.contains(*counted) && available.shares < counted->N) {
      healthy = false;
      const std::string counts = std::to_string(available.shares);
      const std::string enc = std::to_string(counted->k) + "-of-" + std::to_string(counted->N);
      report.push_back("Unhealthy: best version has only " + counts + " shares (encoding is " +
                       enc + ")");
      summary.push_back(counts + " shares (enc " + enc + ")");
    }
  }
  const Bytes& si = node_->storage_index();
  // Corrupt shares do not clear `healthy` by themselves; the verify has dropped them from the map,
  // so they show in the share count tested above.
  if (!bad_shares_.empty()) {
    report.push_back("Corrupt Shares:");
    summary.push_back("Corrupt Shares:");
  }
  for (const BadShare& bad : bad_shares_) {
    f.list_corrupt_shares.push_back({bad.server, si, bad.shnum});
    const std::string name = bad.server->get_name() + "-sh" + std::to_string(bad.shnum);
    const std::string reason = reason_of(bad.failure);
    report.push_back(" " + name + ": " + reason);
    summary.push_back(name);
    f.share_problems.push_back({bad.server->get_serverid(), si, bad.shnum, bad.failure});
    util::msg(
        "CorruptShareError during mutable verify, serverid=%(serverid)s, si=%(si)s, "
        "shnum=%(shnum)d, where=%(where)s",
        {{"serverid", bad.server->get_name()},
         {"si", to_text(util::b2a(si))},
         {"shnum", bad.shnum},
         {"where", reason}},
        {.level = util::LogLevel::WEIRD, .facility = "merva.mutable.checker", .umid = "EkK8QA"});
  }
  f.count_corrupt_shares = f.list_corrupt_shares.size();
  // `index` runs on across versions, so share 0 of two versions gets two keys and the versions are
  // not merged: shares 0 and 1 of the first take 0 and 1, share 0 of the second takes 2. Servers
  // holding the same share of the same version join one set.
  immutable::ShareMap for_happiness;
  std::uint32_t index = 0;
  for (const auto& [v, shares] : versionmap) {
    std::map<std::uint32_t, std::vector<merva::ServerPtr>> by_share;
    for (const auto& [shnum, server, timestamp] : shares) by_share[shnum].push_back(server);
    for (auto& [shnum, servers] : by_share) {
      auto& ids = for_happiness[index++];
      for (const auto& s : servers) ids.insert(s->get_serverid());
      f.sharemap[ServerMap::summarize_version(v) + "-sh" + std::to_string(shnum)] = servers;
    }
  }
  std::string text = "Healthy";
  if (!healthy) {
    text = "Unhealthy:";
    for (const auto& word : summary) text += " " + word;
  }
  // Needs a node with a cap, since get_uri() is empty without one. The cast leaves a null `uri` if
  // the parsed cap is not an IURI.
  f.uri = std::dynamic_pointer_cast<const IURI>(from_string(*node_->get_uri()));
  f.storage_index = si;
  f.healthy = healthy;
  f.recoverable = !recoverable.empty();
  f.count_happiness = immutable::servers_of_happiness(for_happiness);
  f.count_recoverable_versions = recoverable.size();
  f.count_unrecoverable_versions = unrecoverable.size();
  for (const auto& s : map.get_reachable_servers()) f.servers_responding.push_back(s);
  f.summary = text;
  f.report = std::move(report);
  f.servermap = map.copy();
  return std::make_shared<const CheckResults>(std::move(f));
}

MutableCheckAndRepairer::MutableCheckAndRepairer(std::shared_ptr<MutableFileNode> node,
                                                 std::shared_ptr<IStorageBroker> broker,
                                                 std::shared_ptr<client::History> history,
                                                 std::shared_ptr<IMonitor> monitor)
    : node_(std::move(node)),
      broker_(std::move(broker)),
      history_(std::move(history)),
      monitor_(std::move(monitor)) {}

// Runs a first check, repairs if that asks for it, then checks again with a new checker, because
// the first still holds its old bad shares and map.
Deferred<std::shared_ptr<const CheckAndRepairResults>> MutableCheckAndRepairer::check(
    bool verify, bool add_lease) {
  auto self = shared_from_this();
  auto results = std::make_shared<CheckAndRepairResults>(node_->storage_index());
  auto checker = std::make_shared<MutableChecker>(node_, broker_, history_, monitor_, MODE_WRITE);
  Deferred<std::shared_ptr<const CheckResults>> checking = checker->check(verify, add_lease);
  auto pre = co_await std::move(checking);
  results->pre_repair_results = pre;
  raise_if_cancelled(monitor_);
  // No repair is tried on a healthy file or through a read-only node, so the state after equals
  // the state before and both fields share one record.
  if (!checker->need_repair() || node_->is_readonly()) {
    results->post_repair_results = pre;
    co_return results;
  }
  results->repair_attempted = true;
  std::exception_ptr failure;
  // The try covers the second check as well as the repair, so a recheck that throws, for instance
  // because it was cancelled, also counts as a failed repair.
  try {
    auto repairer = std::make_shared<Repairer>(node_, pre, broker_, history_, monitor_);
    Deferred<std::shared_ptr<RepairResults>> repairing = repairer->start(false);
    auto repaired = co_await std::move(repairing);
    results->repair_results = repaired;
    // The record after the repair comes from a fresh check (verifying when
    // the first did), so it shows what the grid holds now, not the shares
    // that were bad before.
    auto after = std::make_shared<MutableChecker>(node_, broker_, history_, monitor_, MODE_CHECK);
    Deferred<std::shared_ptr<const CheckResults>> rechecking = after->check(verify, false);
    auto post = co_await std::move(rechecking);
    results->post_repair_results = post;
    // The repairer's own verdict is not enough: the fresh check must also find the file healthy.
    results->repair_successful = repaired->get_successful() && post->is_healthy();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    results->repair_successful = false;
    results->repair_failure = failure;
    if (!results->post_repair_results) results->post_repair_results = pre;
    std::rethrow_exception(failure);
  }
  co_return results;
}

}  // namespace merva::mutable_
