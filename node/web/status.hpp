// /status: the active and recent file operations of the node's history, as
// HTML or JSON, and the per-operation pages below it (up-<n>, down-<n>,
// mapupdate-<n>, publish-<n>, retrieve-<n>). Answers every method alike,
// the format being chosen by `t` alone. Loop-thread only.
#pragma once

#include <memory>
#include <string>

#include "node/client/history.hpp"
#include "node/web/common.hpp"

namespace merva::web {

class Status final : public MultiFormatResource {
 public:
  explicit Status(std::shared_ptr<client::History> history) : history_(std::move(history)) {}
  Deferred<std::shared_ptr<Resource>> get_dynamic_child(const std::string& segment,
                                                        Request& req) override;

 protected:
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  std::shared_ptr<client::History> history_;
};

}  // namespace merva::web
