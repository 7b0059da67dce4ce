// The resource of a node of unknown kind (`UnknownNodeHandler`): a cap this
// node does not know, or one unusable where it was found. It answers GET
// only: t=json describes the caps it holds; t=info is the more-info page.
// Loop-thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "node/core/node_interfaces.hpp"
#include "node/web/resource.hpp"

namespace merva::web {

class UnknownNodeHandler final : public Resource {
 public:
  UnknownNodeHandler(NodePtr node, std::shared_ptr<IDirectoryNode> parentnode = nullptr,
                     std::optional<std::string> name = std::nullopt)
      : node_(std::move(node)), parentnode_(std::move(parentnode)), name_(std::move(name)) {}
  Deferred<Response> render(Request& req) override;

 private:
  NodePtr node_;
  std::shared_ptr<IDirectoryNode> parentnode_;
  std::optional<std::string> name_;
};

}  // namespace merva::web
