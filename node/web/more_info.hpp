// The more-info page of a file, directory or unknown node (GET t=info): its
// kind, storage index, size and caps, a link to its raw data, and the forms
// that check it, overwrite a mutable file and start the deep operations of
// a directory. Every cap shown is one of the node itself, so a page reached
// through a read-only cap never shows a write cap. Loop-thread only.
#pragma once

#include <memory>

#include "node/core/node_interfaces.hpp"
#include "node/web/common.hpp"

namespace merva::web {

class MoreInfo final : public MultiFormatResource {
 public:
  explicit MoreInfo(NodePtr node) : node_(std::move(node)) {}

 protected:
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  Deferred<Response> render_HTML(Request& req);
  NodePtr node_;
};

// The page of `node` (MoreInfo, rendered for this request).
Deferred<Response> render_more_info(Request& req, NodePtr node);

}  // namespace merva::web
