// The pages of a deep check kept under an operation handle: the counters,
// problems, corrupt shares and every object's result gathered so far (HTML
// or JSON by `output`), and below them each object's own result page,
// named by its storage index. Each fetch reads the walk's monitor afresh.
// Loop-thread only.
#pragma once

#include <memory>

#include "node/core/monitor.hpp"
#include "node/web/common.hpp"

namespace merva::node {
class _Client;
}

namespace merva::web {

class DeepCheckResultsRenderer final : public MultiFormatResource {
 public:
  DeepCheckResultsRenderer(node::_Client& client, std::shared_ptr<IMonitor> monitor)
      : client_(client), monitor_(std::move(monitor)) {}
  Deferred<std::shared_ptr<Resource>> get_dynamic_child(const std::string& segment,
                                                        Request& req) override;

 protected:
  std::string format_argument() const override { return "output"; }
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  node::_Client& client_;
  std::shared_ptr<IMonitor> monitor_;
};

class DeepCheckAndRepairResultsRenderer final : public MultiFormatResource {
 public:
  DeepCheckAndRepairResultsRenderer(node::_Client& client, std::shared_ptr<IMonitor> monitor)
      : client_(client), monitor_(std::move(monitor)) {}
  Deferred<std::shared_ptr<Resource>> get_dynamic_child(const std::string& segment,
                                                        Request& req) override;

 protected:
  std::string format_argument() const override { return "output"; }
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  node::_Client& client_;
  std::shared_ptr<IMonitor> monitor_;
};

}  // namespace merva::web
