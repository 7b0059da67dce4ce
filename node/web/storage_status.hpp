// /storage: the node's own storage server (disk space, whether it accepts
// immutable shares, the bucket counter's count and progress, the lease
// checker's configuration, progress and space-recovered figures), as HTML
// or raw as JSON. Made per request; everything is read from the server
// while rendering. Loop-thread only.
#pragma once

#include <memory>
#include <string>

#include "node/web/common.hpp"

namespace merva::storage {
class StorageServer;
}

namespace merva::web {

// The progress text of a crawler from its `get_progress()` mapping.
std::string format_crawler_progress(const Value& progress);
// One kind's line ("actual", "configured", ...) of a space-recovered mapping.
std::string format_recovered(const Value& space_recovered, const std::string& kind);

class StorageStatus final : public MultiFormatResource {
 public:
  // `storage` is null when the node runs no storage server.
  StorageStatus(std::shared_ptr<storage::StorageServer> storage, std::string nickname)
      : storage_(std::move(storage)), nickname_(std::move(nickname)) {}

 protected:
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  Response render_HTML() const;
  Response render_JSON() const;
  std::shared_ptr<storage::StorageServer> storage_;
  std::string nickname_;
};

}  // namespace merva::web
