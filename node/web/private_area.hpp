// /private: the part of the gateway that only a holder of the node's API
// token reaches. A guard in front of the private tree checks the request's
// "Authorization: merva-nusk <token>" against the token the node wrote
// (read anew for every request, compared in constant time) and answers 401
// with the "merva-nusk" challenge otherwise, the WebSocket handshake
// included. Behind it, /private/logs/v1 streams every structured log
// message of the node as one JSON text message while the connection is open.
// Loop-thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "node/util/bytes.hpp"
#include "node/web/resource.hpp"

namespace merva::web {

inline constexpr std::string_view SCHEME = "merva-nusk";

// The proposed token of an Authorization value with the scheme "merva-nusk"
// (in any case), or none.
std::optional<std::string> proposed_token(std::string_view authorization);

// The resource mounted as the root child "private"; `get_auth_token` gives
// the valid token (and throws when it cannot be read).
std::shared_ptr<Resource> create_private_tree(std::function<Bytes()> get_auth_token);

}  // namespace merva::web
