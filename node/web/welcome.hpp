// The welcome page of a client node's gateway (`RootElement`, template
// "welcome.xhtml"): identity and version, introducer and helper
// connections, the known storage servers and their connections, this
// node's own services, and the incident form. Read afresh on every request.
// Loop-thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "node/util/connection_status.hpp"
#include "node/web/resource.hpp"
#include "node/web/template.hpp"

namespace merva::node {
class _Client;
}

namespace merva::web {

// The slots of one connection status (`_describe_connection_status`).
Slots describe_connection_status(const util::ConnectionStatus& status, double now);
// "None", or the helper FURL with its secret last segment "[censored]".
std::string helper_furl_prefix(const std::optional<std::string>& furl);

Response render_welcome_page(Request& req, node::_Client& client,
                             const std::function<double()>& now_fn);

}  // namespace merva::web
