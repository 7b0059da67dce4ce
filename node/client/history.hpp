// The operation history: the status records of recent and running transfers,
// for the status pages. For each kind it keeps every record that is still
// alive somewhere (held weakly, so a running upload's record is listed while
// its uploader holds it) and the most recent ones (held strongly, so finished
// transfers stay listed until newer ones push them out).
//
// Callers: the uploader enters its upload statuses, the upload helper its
// helper-side ones, the immutable file nodes their download statuses, the
// mutable file nodes their map-update, publish and retrieve statuses; the
// status pages list them. Not a service. Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "node/core/client_interfaces.hpp"
#include "node/core/stats.hpp"

namespace merva::client {

inline constexpr std::size_t MAX_DOWNLOAD_STATUSES = 10;
inline constexpr std::size_t MAX_UPLOAD_STATUSES = 10;
inline constexpr std::size_t MAX_MAPUPDATE_STATUSES = 20;
inline constexpr std::size_t MAX_PUBLISH_STATUSES = 20;
inline constexpr std::size_t MAX_RETRIEVE_STATUSES = 40;

// The records of one kind: all live ones weakly, the newest `max_kept` strongly.
template <class Status>
class StatusList {
 public:
  explicit StatusList(std::size_t max_kept) : max_kept_(max_kept) {}

  void add(std::shared_ptr<Status> status) {
    if (!status) return;
    std::erase_if(all_, [](const auto& entry) { return entry.second.expired(); });
    all_[status.get()] = status;
    recent_.push_back(std::move(status));
    while (recent_.size() > max_kept_) recent_.pop_front();
  }

  // Every record still alive, each once, in no particular order.
  std::vector<std::shared_ptr<Status>> list_all() const {
    std::vector<std::shared_ptr<Status>> out;
    for (const auto& [key, weak] : all_) {
      if (auto status = weak.lock()) out.push_back(std::move(status));
    }
    return out;
  }

 private:
  std::size_t max_kept_;
  std::map<const Status*, std::weak_ptr<Status>> all_;
  std::deque<std::shared_ptr<Status>> recent_;
};

class History {
 public:
  static constexpr const char* name = "history";

  // The stats provider (may be null) is the client's; the history only hands
  // it on to those that count through it.
  explicit History(std::shared_ptr<StatsProvider> stats_provider = nullptr);

  void add_download(std::shared_ptr<IDownloadStatus> download_status);
  void add_upload(std::shared_ptr<IUploadStatus> upload_status);
  void notify_helper_upload(std::shared_ptr<IUploadStatus> upload_status);
  // The mutable operations. A publish counts "mutable.files_published" and
  // "mutable.bytes_published" (`size`, the new contents), a retrieve
  // "mutable.files_retrieved" and "mutable.bytes_retrieved" (`size`, the
  // version's length), when there is a stats provider.
  void notify_mapupdate(std::shared_ptr<IServermapUpdaterStatus> p);
  void notify_publish(std::shared_ptr<IPublishStatus> p, std::uint64_t size);
  void notify_retrieve(std::shared_ptr<IRetrieveStatus> r, std::uint64_t size);

  std::vector<std::shared_ptr<IDownloadStatus>> list_all_download_statuses() const;
  std::vector<std::shared_ptr<IUploadStatus>> list_all_upload_statuses() const;
  std::vector<std::shared_ptr<IUploadStatus>> list_all_helper_statuses() const;
  std::vector<std::shared_ptr<IServermapUpdaterStatus>> list_all_mapupdate_statuses() const;
  std::vector<std::shared_ptr<IPublishStatus>> list_all_publish_statuses() const;
  std::vector<std::shared_ptr<IRetrieveStatus>> list_all_retrieve_statuses() const;

  const std::shared_ptr<StatsProvider>& stats_provider() const { return stats_provider_; }

 private:
  std::shared_ptr<StatsProvider> stats_provider_;
  StatusList<IDownloadStatus> downloads_{MAX_DOWNLOAD_STATUSES};
  StatusList<IUploadStatus> uploads_{MAX_UPLOAD_STATUSES};
  StatusList<IUploadStatus> helper_uploads_{MAX_UPLOAD_STATUSES};
  StatusList<IServermapUpdaterStatus> mapupdates_{MAX_MAPUPDATE_STATUSES};
  StatusList<IPublishStatus> publishes_{MAX_PUBLISH_STATUSES};
  StatusList<IRetrieveStatus> retrieves_{MAX_RETRIEVE_STATUSES};
};

}  // namespace merva::client
