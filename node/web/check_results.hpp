// The answers of a check of one file or directory (POST t=check): the JSON
// of a check result and of a check-and-repair result, the HTML pages of
// both and of a literal file (which has nothing to check), chosen by the
// `output` argument. The JSON builders, the HTML list of one result and the
// storage-index link of a deep-check page are shared with the deep-check
// pages and stream. Loop-thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "node/core/check_interfaces.hpp"
#include "node/util/value.hpp"
#include "node/web/common.hpp"
#include "node/web/html.hpp"
#include "node/web/template.hpp"

namespace merva::node {
class _Client;
}

namespace merva::web {

// [server long name, base32 storage index, share number] per share.
Value json_corrupt_shares(const std::vector<ShareLocator>& shares);
// The counts object of one result.
Value json_check_counts(const ICheckResults& results);
// {"storage-index", "summary", "results"}; for none (a literal file), just
// an empty storage index and a healthy result.
Value json_check_results(const ICheckResults* results);
// {"storage-index", "repair-attempted", "repair-successful",
// "pre-repair-results", "post-repair-results"}; for none, an empty storage
// index and no repair attempted.
Value json_check_and_repair_results(const ICheckAndRepairResults* results);
// A JSON answer: the writer's layout with a final newline, as text/plain.
Response json_answer(const Value& value);

// A path from the walk's root: the names joined by "/", "<root>" when empty.
std::string join_pathstring(const ChildPath& path);
// The link to one object's result below the operation's page.
html::Node render_si_link(const Request& req, const std::string& storage_index);
// The unordered list that describes one check result.
html::Node render_results(node::_Client& client, const ICheckResults& results);
// "Healthy", "Not Healthy!" or "Not Recoverable!", " : " and the summary.
std::string summary_text(const ICheckResults& results);
// The `return_to` renderer: a block linking back with `link_text` when the
// argument is a non-empty link on this gateway; nothing otherwise.
void add_return_to_renderer(TemplateElement& page, const Request& req, std::string link_text);

// POST t=check on a file or directory: `verify`, `repair` and `add-lease`
// (booleans, default false) choose the check, whose result is answered by
// the renderer that fits it, by `output`.
Deferred<Response> check_node(Request& req, node::_Client& client, NodePtr node);

// The page of a node that has nothing to check.
class LiteralCheckResultsRenderer final : public MultiFormatResource {
 public:
  explicit LiteralCheckResultsRenderer(node::_Client&) {}

 protected:
  std::string format_argument() const override { return "output"; }
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;
};

class CheckResultsRenderer final : public MultiFormatResource {
 public:
  CheckResultsRenderer(node::_Client& client, std::shared_ptr<const ICheckResults> results)
      : client_(client), results_(std::move(results)) {}

 protected:
  std::string format_argument() const override { return "output"; }
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  Response render_HTML(Request& req) const;
  node::_Client& client_;
  std::shared_ptr<const ICheckResults> results_;
};

class CheckAndRepairResultsRenderer final : public MultiFormatResource {
 public:
  // `results` may be null (nothing to check); the page then says so.
  CheckAndRepairResultsRenderer(node::_Client& client,
                                std::shared_ptr<const ICheckAndRepairResults> results)
      : client_(client), results_(std::move(results)) {}

 protected:
  std::string format_argument() const override { return "output"; }
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  Response render_HTML(Request& req) const;
  node::_Client& client_;
  std::shared_ptr<const ICheckAndRepairResults> results_;
};

}  // namespace merva::web
