// The pages of one immutable upload (/status/up-<n>) and one download
// (/status/down-<n>, with its event timeline as JSON at .../event_json).
// Each page is made per request from the status record it shows and only
// reads it. Loop-thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/core/client_interfaces.hpp"
#include "node/immutable/downloader/status.hpp"
#include "node/web/resource.hpp"

namespace merva::web {

class UploadStatusPage final : public Resource {
 public:
  explicit UploadStatusPage(std::shared_ptr<IUploadStatus> status) : status_(std::move(status)) {}
  Deferred<Response> render(Request& req) override;

 private:
  std::shared_ptr<IUploadStatus> status_;
};

class DownloadStatusPage final : public Resource {
 public:
  explicit DownloadStatusPage(std::shared_ptr<IDownloadStatus> status);
  Deferred<Response> render(Request& req) override;

 private:
  std::shared_ptr<IDownloadStatus> status_;
};

// The timeline of a download: its events with the lane (`row`) of each.
Value download_event_json(const immutable::downloader::DownloadStatus& status);

// Lanes of events that may overlap, in list order: each event goes into the
// lowest lane whose last event finished strictly before it started (a
// running event keeps its lane closed), else into a new lane.
class LaneFinder {
 public:
  std::size_t place(double start, std::optional<double> finish);
  std::size_t lanes() const { return finishes_.size(); }

 private:
  std::vector<std::optional<double>> finishes_;
};

// "#rrggbb" with each of the first three bytes of SHA-256(server id) b as
// min(b / 2 + 128, 255).
std::string server_color(BytesView serverid);

}  // namespace merva::web
