// The web servers of the two node kinds: `WebishServer` (a client node's
// gateway: `Root`, the operations table, "storage-plugins", the node's
// static directory) and `IntroducerWebishServer` (an introducer's page), and
// `install_web_servers`, which lets both node kinds make them from
// [node]web.port. Loop-thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "node/web/operations.hpp"
#include "node/web/server.hpp"

namespace merva::node {
class _Client;
}
namespace merva::introducer {
class _IntroducerNode;
}

namespace merva::web {

class WebishServer final : public WebServerBase {
 public:
  WebishServer(node::_Client& client, std::string webport, TempFileFactory make_tempfile,
               std::optional<std::string> nodeurl_path = std::nullopt,
               std::optional<std::string> staticdir = std::nullopt,
               std::function<double()> now_fn = {});
  const std::shared_ptr<OphandleTable>& get_operations() const { return operations_; }

 private:
  std::shared_ptr<OphandleTable> operations_;
};

class IntroducerWebishServer final : public WebServerBase {
 public:
  IntroducerWebishServer(introducer::_IntroducerNode& node, std::string webport,
                         std::optional<std::string> nodeurl_path = std::nullopt,
                         std::optional<std::string> staticdir = std::nullopt);
};

// Installs the factories with which client and introducer nodes make their
// web servers: temporary files in [node]tempdir (default "tmp" in the node
// directory, made when missing; the system's for the introducer), node.url
// in the node directory, the static directory [node]web.static (default
// "public_html").
void install_web_servers();

}  // namespace merva::web
