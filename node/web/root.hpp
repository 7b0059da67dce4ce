// The top of the client node's resource tree: `Root` ("/": the welcome page
// or its JSON, and the fixed children), `URIHandler` (/uri and /cap: the
// unlinked operations, the redirect of GET /uri?uri=, and caps as path
// segments), `FileHandler` (/file and /named: downloads under a chosen
// name), `IncidentReporter` and `StoragePlugins`; the status, statistics,
// storage and private pages are mounted here too. Loop-thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "node/web/common.hpp"

namespace merva::node {
class _Client;
}

namespace merva::web {

class Root final : public MultiFormatResource {
 public:
  Root(node::_Client& client, std::function<double()> now_fn);
  Deferred<std::shared_ptr<Resource>> get_dynamic_child(const std::string& segment,
                                                        Request& req) override;

 protected:
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  Response render_JSON();
  node::_Client& client_;
  std::function<double()> now_fn_;
};

class URIHandler final : public Resource {
 public:
  explicit URIHandler(node::_Client& client) : client_(client) {}
  Deferred<std::shared_ptr<Resource>> get_dynamic_child(const std::string& segment,
                                                        Request& req) override;
  Deferred<Response> render(Request& req) override;
  // A PUT that uploads an immutable file (unlinked, or under a directory
  // below the cap) hashes its convergent key as the body arrives.
  std::shared_ptr<BodyObserver> observe_body(const Request& req, std::span<const std::string> rest,
                                             std::optional<std::uint64_t> declared_length) override;

 private:
  node::_Client& client_;
};

class FileHandler final : public Resource {
 public:
  explicit FileHandler(node::_Client& client) : client_(client) {}
  Deferred<std::shared_ptr<Resource>> get_dynamic_child(const std::string& segment,
                                                        Request& req) override;
  Deferred<Response> render(Request& req) override;

 private:
  node::_Client& client_;
};

class IncidentReporter final : public Resource {
 public:
  Deferred<Response> render(Request& req) override;
};

class StoragePlugins final : public Resource {
 public:
  explicit StoragePlugins(node::_Client& client) : client_(client) {}
  Deferred<std::shared_ptr<Resource>> get_dynamic_child(const std::string& segment,
                                                        Request& req) override;
  Deferred<Response> render(Request&) override { return succeed(no_resource_page()); }

 private:
  node::_Client& client_;
};

}  // namespace merva::web
