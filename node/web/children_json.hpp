// Children given as JSON in a request body: an object mapping each child
// name to [type, properties] (the shape of a directory's JSON; the type is
// not read), whose "rw_uri", "ro_uri" and "metadata" properties make the
// child. Used by mkdir-with-children, mkdir-immutable and set_children.
// Every name is one the request adds, so each must be a good new name.
// Loop-thread only.
#pragma once

#include <map>
#include <string>

#include "node/core/client_interfaces.hpp"
#include "node/core/node_interfaces.hpp"
#include "node/web/request.hpp"

namespace merva::web {

// The request body as JSON children; an empty body gives none. A body that
// is not a JSON object of that shape fails unmapped (500).
std::map<std::string, ChildCaps> children_caps_from_body(const Request& req);

// `convert_children_json`: the same children made into nodes.
Children convert_children_json(INodeMaker& nodemaker, const Request& req);

}  // namespace merva::web
