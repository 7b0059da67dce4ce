// The client's and the introducer's web servers; see webish.hpp.
#include "node/web/webish.hpp"

#include <chrono>
#include <filesystem>

#include "node/introducer/server.hpp"
#include "node/node/client.hpp"
#include "node/util/fileutil.hpp"
#include "node/web/common.hpp"
#include "node/web/introweb.hpp"
#include "node/web/root.hpp"

namespace merva::web {

namespace {

// An empty now_fn, the constructor's default, is replaced by the wall clock, so the root is handed
// a callable clock either way.
std::shared_ptr<Root> make_root(node::_Client& client, std::function<double()> now_fn) {
  return std::make_shared<Root>(client, now_fn ? std::move(now_fn) : wall_clock_now);
}

}  // namespace

// The base takes the root from make_root and is complete before operations_ is built, so the body
// can already hang children on root().
WebishServer::WebishServer(node::_Client& client, std::string webport,
                           TempFileFactory make_tempfile, std::optional<std::string> nodeurl_path,
                           std::optional<std::string> staticdir, std::function<double()> now_fn)
    : WebServerBase(client.loop(), make_root(client, std::move(now_fn)), std::move(webport),
                    std::move(make_tempfile), std::move(nodeurl_path), std::move(staticdir)),
      operations_(std::make_shared<OphandleTable>(client.loop())) {
  // One table serves as a child service of this server, as the "operations" resource and as what
  // get_operations() returns, so all three work on the same handles.
  add_service(operations_);
  root()->put_child("operations", operations_);
  root()->put_child("storage-plugins", std::make_shared<StoragePlugins>(client));
}

// temp_directory_path() throws when the system has no usable temporary directory, and then
// construction fails before the base exists.
IntroducerWebishServer::IntroducerWebishServer(introducer::_IntroducerNode& node,
                                               std::string webport,
                                               std::optional<std::string> nodeurl_path,
                                               std::optional<std::string> staticdir)
    : WebServerBase(node.loop(), std::make_shared<IntroducerRoot>(node), std::move(webport),
                    anonymous_tempfile_factory(std::filesystem::temp_directory_path().string()),
                    std::move(nodeurl_path), std::move(staticdir)) {}

// The lambdas capture nothing and read the configuration when called, so installing them needs no
// node, and each server gets its paths from the node it is made for.
void install_web_servers() {
  node::_Client::set_web_server_factory(
      [](node::_Client& client, const std::string& webport) -> std::shared_ptr<util::Service> {
        const NodeConfig& config = client.config();
        std::string tempdir = config.get_config_path(config.get_config("node", "tempdir", "tmp"));
        // Made before the server exists, so that no request can ask for a temporary file while its
        // directory is missing.
        util::make_dirs(tempdir);
        std::string staticdir =
            config.get_config_path(config.get_config("node", "web.static", "public_html"));
        // No clock is passed here, so make_root picks the wall clock.
        return std::make_shared<WebishServer>(client, webport, anonymous_tempfile_factory(tempdir),
                                              config.get_config_path("node.url"), staticdir);
      });
  introducer::_IntroducerNode::set_web_server_factory(
      [](introducer::_IntroducerNode& node,
         const std::string& webport) -> std::shared_ptr<util::Service> {
        const NodeConfig& config = node.config();
        std::string staticdir =
            config.get_config_path(config.get_config("node", "web.static", "public_html"));
        return std::make_shared<IntroducerWebishServer>(
            node, webport, config.get_config_path("node.url"), staticdir);
      });
}

}  // namespace merva::web
