// Operation history: see history.hpp.
#include "node/client/history.hpp"

#include <utility>

namespace merva::client {

// A null provider is allowed: the notify methods below then record the operation without counting
// it.
History::History(std::shared_ptr<StatsProvider> stats_provider)
    : stats_provider_(std::move(stats_provider)) {}

// StatusList::add ignores a null record. The eleventh download releases the list's strong hold on
// the first, which stays listed only while someone else owns it.
void History::add_download(std::shared_ptr<IDownloadStatus> download_status) {
  downloads_.add(std::move(download_status));
}

void History::add_upload(std::shared_ptr<IUploadStatus> upload_status) {
  uploads_.add(std::move(upload_status));
}

// Helper uploads have a list of their own, so they cannot push the node's own uploads out.
void History::notify_helper_upload(std::shared_ptr<IUploadStatus> upload_status) {
  helper_uploads_.add(std::move(upload_status));
}

void History::notify_mapupdate(std::shared_ptr<IServermapUpdaterStatus> p) {
  mapupdates_.add(std::move(p));
}

// The counters are running totals: a record leaving the list later takes nothing off them.
void History::notify_publish(std::shared_ptr<IPublishStatus> p, std::uint64_t size) {
  publishes_.add(std::move(p));
  if (stats_provider_) {
    stats_provider_->count("mutable.files_published", 1);
    // The counter takes a signed amount, hence the cast from the unsigned size.
    stats_provider_->count("mutable.bytes_published", static_cast<std::int64_t>(size));
  }
}

void History::notify_retrieve(std::shared_ptr<IRetrieveStatus> r, std::uint64_t size) {
  retrieves_.add(std::move(r));
  if (stats_provider_) {
    stats_provider_->count("mutable.files_retrieved", 1);
    stats_provider_->count("mutable.bytes_retrieved", static_cast<std::int64_t>(size));
  }
}

// The returned pointers are strong, so a caller keeps these records alive as long as it holds the
// vector. The order is unspecified, as for the other lists.
std::vector<std::shared_ptr<IDownloadStatus>> History::list_all_download_statuses() const {
  return downloads_.list_all();
}

std::vector<std::shared_ptr<IUploadStatus>> History::list_all_upload_statuses() const {
  return uploads_.list_all();
}

std::vector<std::shared_ptr<IUploadStatus>> History::list_all_helper_statuses() const {
  return helper_uploads_.list_all();
}

std::vector<std::shared_ptr<IServermapUpdaterStatus>> History::list_all_mapupdate_statuses()
    const {
  return mapupdates_.list_all();
}

std::vector<std::shared_ptr<IPublishStatus>> History::list_all_publish_statuses() const {
  return publishes_.list_all();
}

std::vector<std::shared_ptr<IRetrieveStatus>> History::list_all_retrieve_statuses() const {
  return retrieves_.list_all();
}

}  // namespace merva::client
