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
// fields (form.hpp); bodies of any size go to disk, as far as its free
// space goes (507 beyond it). A request header or body piece must arrive,
// and a response piece be taken by the client, within `idle_timeout`
// seconds, and a kept-alive connection may wait that long for its next
// request; a body must also arrive at `min_body_rate` bytes a second on the
// whole after its first `body_grace` seconds, so a trickle cannot hold a
// connection for ever (downloads have no total limit: they may run for
// hours). At most `max_connections` connections are served at once; newer
// ones get 503 and are closed.
//
// A request whose body was not read to its end (refused or failed before
// the body was read) closes its connection after the answer: the unread
// bytes are never parsed as a next request. A render still pending when
// its client closes the connection is cancelled.
//
// `WebishServer` (client node) and `IntroducerWebishServer` (introducer)
// are the services: they bind the configured endpoint on start (TCP, TLS
// or a UNIX-domain socket, web_endpoint.hpp), write node.url and own the
// site. A UNIX socket has no URL: node.url is not written for it.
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
#include "node/util/eventloop.hpp"
#include "node/util/service.hpp"
#include "node/web/body.hpp"
#include "node/web/resource.hpp"
#include "node/web/web_endpoint.hpp"

namespace merva::web {

struct SiteOptions {
  double idle_timeout = 60;
  std::uint32_t header_limit = 16384;
  std::size_t max_connections = 256;
  // Bytes a second; 1 KiB/s keeps even a slow link's upload going.
  double min_body_rate = 1024;
  double body_grace = 60;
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

  // Binds and starts accepting; answers the bound port (0 for a UNIX
  // socket). Throws the bind error, or a TLS key that does not load.
  std::uint16_t listen(const WebEndpoint& endpoint);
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

  // Both valid once started; a UNIX socket has neither (std::logic_error).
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
  WebEndpoint endpoint_;
  std::optional<std::string> nodeurl_path_;
  std::unique_ptr<MervaNUSKSite> site_;
  std::optional<std::uint16_t> port_;
  Deferred<std::string> started_;
};

}  // namespace merva::web
