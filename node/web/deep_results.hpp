// The result pages of the slow walks started on a directory and kept by the
// operations table under their handles: `ManifestResults` (HTML, TEXT and
// JSON by `output`), `DeepSizeResults` and `DeepStatsResults`. Each reads the
// walk's monitor when it renders: the live results while the walk runs, the
// final ones once it finished. Loop-thread only.
#pragma once

#include <memory>

#include "node/core/monitor.hpp"
#include "node/util/value.hpp"
#include "node/web/common.hpp"
#include "node/web/template.hpp"

namespace merva::web {

// The walk's results as they stand (a mapping; empty before any).
Value walk_results(const IMonitor& monitor);

// `refresh` and `reload` of a page showing a walk that may still run: a
// reload every 60 s, a reload link and a cancel button, until it finishes.
void add_reload_renderers(TemplateElement& page, const IMonitor& monitor, const Request& req);

class ManifestResults final : public MultiFormatResource {
 public:
  explicit ManifestResults(std::shared_ptr<IMonitor> monitor) : monitor_(std::move(monitor)) {}

 protected:
  std::string format_argument() const override { return "output"; }
  std::optional<std::string> format_default() const override { return "html"; }
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  Response render_HTML(Request& req) const;
  Response render_TEXT() const;
  Response render_JSON() const;
  std::shared_ptr<IMonitor> monitor_;
};

class DeepSizeResults final : public MultiFormatResource {
 public:
  explicit DeepSizeResults(std::shared_ptr<IMonitor> monitor) : monitor_(std::move(monitor)) {}

 protected:
  std::string format_argument() const override { return "output"; }
  std::optional<std::string> format_default() const override { return "html"; }
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  std::shared_ptr<IMonitor> monitor_;
};

class DeepStatsResults final : public Resource {
 public:
  explicit DeepStatsResults(std::shared_ptr<IMonitor> monitor) : monitor_(std::move(monitor)) {}
  Deferred<Response> render(Request& req) override;

 private:
  std::shared_ptr<IMonitor> monitor_;
};

}  // namespace merva::web
