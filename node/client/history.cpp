// Operation history: see history.hpp.
#include "node/client/history.hpp"

#include <utility>

namespace merva::client {

History::History(std::shared_ptr<StatsProvider> stats_provider)
    : stats_provider_(std::move(stats_provider)) {}

void History::add_download(std::shared_ptr<IDownloadStatus> download_status) {
  downloads_.add(std::move(download_status));
}

void History::add_upload(std::shared_ptr<IUploadStatus> upload_status) {
  uploads_.add(std::move(upload_status));
}

void History::notify_helper_upload(std::shared_ptr<IUploadStatus> upload_status) {
  helper_uploads_.add(std::move(upload_status));
}

std::vector<std::shared_ptr<IDownloadStatus>> History::list_all_download_statuses() const {
  return downloads_.list_all();
}

std::vector<std::shared_ptr<IUploadStatus>> History::list_all_upload_statuses() const {
  return uploads_.list_all();
}

std::vector<std::shared_ptr<IUploadStatus>> History::list_all_helper_statuses() const {
  return helper_uploads_.list_all();
}

}  // namespace merva::client
