// The introducer's web page (`IntroducerRoot`): an HTML page describing the
// introducer ("introducer.xhtml": node id and version, announcement and
// subscription summaries, the announcements and the subscribers), a JSON
// summary with t=json, and the gateway's static files. Read afresh on every
// request. Loop-thread only.
#pragma once

#include <string>

#include "node/web/common.hpp"

namespace merva::introducer {
class _IntroducerNode;
}

namespace merva::web {

class IntroducerRoot final : public MultiFormatResource {
 public:
  explicit IntroducerRoot(introducer::_IntroducerNode& node);
  Deferred<std::shared_ptr<Resource>> get_dynamic_child(const std::string& segment,
                                                        Request& req) override;

 protected:
  std::optional<Deferred<Response>> render_format(const std::string& format, Request& req) override;

 private:
  Response render_HTML();
  Response render_JSON();
  introducer::_IntroducerNode& node_;
};

// `import_path` as the introducer page shows it: a blank after every "/".
std::string spaced_path(std::string_view path);

}  // namespace merva::web
