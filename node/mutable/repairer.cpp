// The mutable repairer. See repairer.hpp.
#include "node/mutable/repairer.hpp"

#include "node/mutable/servermap_updater.hpp"
#include "node/mutable/uploadable.hpp"

namespace merva::mutable_ {

// Reads a file's best version through a freshly updated map and publishes the same contents back
// over that map. The one map object links the steps: the update fills it, the read finds its
// shares through it, and the publish is handed it as the state to write over. Each refusal comes
// between the map update and the read, so a refused repair has written nothing. A null
// `check_results` is accepted, while results for another storage index are rejected here, before
// any work starts.
Repairer::Repairer(std::shared_ptr<MutableFileNode> node,
                   std::shared_ptr<const ICheckResults> check_results,
                   std::shared_ptr<IStorageBroker> storage_broker,
                   std::shared_ptr<client::History> history, std::shared_ptr<IMonitor> monitor)
    : node_(std::move(node)),
      check_results_(std::move(check_results)),
      broker_(std::move(storage_broker)),
      history_(std::move(history)),
      monitor_(std::move(monitor)) {
  if (check_results_ && check_results_->get_storage_index() != node_->storage_index()) {
    throw std::invalid_argument("check results of another file");
  }
}

Deferred<std::shared_ptr<RepairResults>> Repairer::start(bool force) {
  auto self = shared_from_this();
  auto map = std::make_shared<ServerMap>();
  auto updater = std::make_shared<ServermapUpdater>(node_, broker_, nullptr, map, MODE_REPAIR);
  if (history_) history_->notify_mapupdate(updater->get_status());
  Deferred<std::shared_ptr<ServerMap>> updating = updater->update();
  co_await std::move(updating);
  auto results = std::make_shared<RepairResults>(map);
  const auto best = map->best_recoverable_version();
  if (!best) co_return results;  // nothing to republish: not successful, nothing written
  // `force` skips this test and the next, but neither the need for a recoverable version nor the
  // one for a writecap.
  if (!force && !map->unrecoverable_newer_versions().empty()) {
    throw MustForceRepairError(
        "There were unrecoverable newer versions, so force=True must be passed to the repair() "
        "operation");
  }
  if (!force && map->needs_merge()) {
    throw MustForceRepairError(
        "There were multiple recoverable versions with identical seqnums, so force=True must be "
        "passed to the repair() operation");
  }
  if (node_->is_readonly()) throw RepairRequiresWritecapError();
  Deferred<std::pair<VersionInfo, Bytes>> reading = node_->download_newest_readable(map, true);
  auto [version, contents] = co_await std::move(reading);
  Deferred<std::shared_ptr<IPublishStatus>> publishing =
      node_->publish_now(std::make_shared<MutableData>(std::move(contents)), map);
  co_await std::move(publishing);
  // Reached only when the publish did not throw; a failed read or publish leaves start() as an
  // exception, not as an unsuccessful result.
  results->set_successful(true);
  co_return results;
}

}  // namespace merva::mutable_
