// The web gateway's HTTP server (module `webish`).
//
// `MervaNUSKSite` is the HTTP/1.1 transport: an accept loop, one session per
// connection reading requests one after another, spooling each body to
// memory or a temporary file (body.hpp), handing the request to the resource
// tree (`traverse`) and writing the response, streamed ones piece by piece.
// It sets the two security headers on every answer and writes one access-log
// line per request with caps censored (request.hpp).
//
// Limits: 16 KiB of request header; multipart forms parsed with bounded
// fields (form.hpp); bodies of any size go to disk. Deadlines are idle
// limits, never total ones (downloads may run for hours): a request header
// or body piece must arrive, and a response piece be taken by the client,
// within `idle_timeout` seconds, and a kept-alive connection may wait that
// long for its next request.
//
// `WebishServer` (client node) and `IntroducerWebishServer` (introducer)
// are the services: they bind the configured endpoint on start, write
// node.url and own the site. Only "tcp:" endpoints are served here (a bare
// port number means "tcp:<port>", every interface).
//
// Loop-thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "node/util/deferred.hpp"
#include "node/util/endpoint_description.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/service.hpp"
#include "node/web/body.hpp"
#include "node/web/resource.hpp"

namespace merva::web {

struct SiteOptions {
  double idle_timeout = 60;
  std::uint32_t header_limit = 16384;
};

// The access-log line of a finished request.
std::string access_log_line(std::string_view client_ip, std::string_view method,
                            std::string_view target, unsigned code,
                            std::optional<std::uint64_t> length);

class MervaNUSKSite {
 public:
  // Makes (and closes) one temporary file at once, so an unusable temporary
  // directory fails here.
  MervaNUSKSite(util::EventLoop& loop, TempFileFactory make_tempfile,
                std::shared_ptr<Resource> root, SiteOptions options = {});
  ~MervaNUSKSite();
  MervaNUSKSite(const MervaNUSKSite&) = delete;
  MervaNUSKSite& operator=(const MervaNUSKSite&) = delete;

  // Binds and starts accepting; answers the bound port. Throws the bind error.
  std::uint16_t listen(const std::string& interface, std::uint16_t port);
  // Closes the listener and every connection.
  void stop();
  std::size_t connection_count() const;
  const TempFileFactory& make_tempfile() const { return make_tempfile_; }

 private:
  struct Impl;
  TempFileFactory make_tempfile_;
  std::unique_ptr<Impl> impl_;
};

// A "tcp:" endpoint string: the port and the interface (empty: every interface).
// The host of node.url: 127.0.0.1 for a listener on loopback or on every
// interface, else the bound address (IPv6 in brackets).
std::string url_host_for(const std::string& interface);

// What the two servers share: the site, the listener, node.url.
class WebServerBase : public util::MultiService {
 public:
  void start_service() override;
  Deferred<void> stop_service() override;

  // Both valid once started.
  std::string getURL() const;
  std::uint16_t getPortnum() const { return port_.value(); }
  // Fires with the URL once the port is bound.
  Deferred<std::string> started() const { return started_; }
  const std::shared_ptr<Resource>& root() const { return root_; }
  MervaNUSKSite& site() const { return *site_; }

 protected:
  WebServerBase(util::EventLoop& loop, std::shared_ptr<Resource> root, std::string webport,
                TempFileFactory make_tempfile, std::optional<std::string> nodeurl_path,
                std::optional<std::string> staticdir);

 private:
  std::shared_ptr<Resource> root_;
  std::string webport_;
  util::ListenEndpoint endpoint_;
  std::optional<std::string> nodeurl_path_;
  std::unique_ptr<MervaNUSKSite> site_;
  std::optional<std::uint16_t> port_;
  Deferred<std::string> started_;
};

}  // namespace merva::web
