// The web resource of one directory node (`DirectoryNodeHandler`), reached
// from /uri/<dircap> and from each directory on a path below it. It walks
// the path (creating missing directories, or a placeholder, when the request
// is going to write there) and serves the directory's operations by method
// and `t`: listings as HTML and JSON, its caps, new subdirectories, uploads,
// links, unlinks, renames and moves, and the slow walks, started under an
// operation handle or streamed as JSON lines. `make_handler_for` picks the
// handler of any node. The desktop app's sync and the command line drive
// this interface. Loop-thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "node/core/node_interfaces.hpp"
#include "node/web/resource.hpp"

namespace merva::node {
class _Client;
}

namespace merva::web {

class DirectoryNodeHandler final : public Resource {
 public:
  DirectoryNodeHandler(node::_Client& client, std::shared_ptr<IDirectoryNode> node,
                       std::shared_ptr<IDirectoryNode> parentnode = nullptr,
                       std::optional<std::string> name = std::nullopt);
  Deferred<std::shared_ptr<Resource>> get_dynamic_child(const std::string& segment,
                                                        Request& req) override;
  Deferred<Response> render(Request& req) override;

 private:
  Deferred<std::shared_ptr<Resource>> got_child(std::string name, Request& req);
  Deferred<Response> render_GET(Request& req, const std::string& t);
  Deferred<Response> render_PUT(Request& req, const std::string& t);
  Deferred<Response> render_POST(Request& req, const std::string& t);
  Deferred<Response> render_DELETE(Request& req);

  Deferred<Response> POST_mkdir(Request& req);
  Deferred<Response> POST_mkdir_with_children(Request& req, bool is_mutable);
  Deferred<Response> POST_upload(Request& req);
  Deferred<Response> POST_uri(Request& req);
  Deferred<Response> POST_unlink(Request& req);
  Deferred<Response> POST_relink(Request& req);
  Deferred<Response> POST_start(Request& req, const std::string& t);
  Deferred<Response> POST_stream_manifest(Request& req);
  Deferred<Response> POST_stream_deep_check(Request& req);
  Deferred<Response> POST_set_children(Request& req);

  Response own_cap() const;

  node::_Client& client_;
  std::shared_ptr<IDirectoryNode> node_;
  std::shared_ptr<IDirectoryNode> parentnode_;
  std::optional<std::string> name_;
};

// The handler of a node: files (prohibited ones included) get a
// FileNodeHandler, directories a DirectoryNodeHandler, anything else an
// UnknownNodeHandler.
std::shared_ptr<Resource> make_handler_for(NodePtr node, node::_Client& client,
                                           std::shared_ptr<IDirectoryNode> parentnode = nullptr,
                                           std::optional<std::string> name = std::nullopt);

}  // namespace merva::web
