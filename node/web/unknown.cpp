// The unknown-node handler; see unknown.hpp.
#include "node/web/unknown.hpp"

#include "node/web/common.hpp"
#include "node/web/more_info.hpp"
#include "node/web/node_json.hpp"

namespace merva::web {

Deferred<Response> UnknownNodeHandler::render(Request& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    // A wrong method is answered here as a plain 405 response, while an unsupported `t` is thrown
    // as a WebError.
    co_return text_response(405, "text/plain", "Method Not Allowed");
  }
  std::string t = get_t(req);
  if (t == "info") co_return co_await render_more_info(req, node_);
  if (t == "json") {
    std::optional<ValueMap> edge_metadata;
    bool parent_immutable = false;
    // Edge metadata belongs to the link from a directory, so it needs both the parent and the
    // name. A node reached directly by its cap is described without metadata and with
    // parent_immutable false.
    if (parentnode_ && name_) {
      edge_metadata = co_await parentnode_->get_metadata_for(*name_);
      parent_immutable = !parentnode_->is_mutable();
    }
    co_return text_plain(json_document(unknown_json(*node_, edge_metadata, parent_immutable)));
  }
  throw WebError("GET unknown URI type: can only do t=info and t=json, not t=" + t +
                     ".\nUsing a webapi server that supports a later version of Merva may help.",
                 400);
}

}  // namespace merva::web
