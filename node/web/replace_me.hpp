// The three ways of putting a new child under a handler's name in its
// parent directory (`ReplaceMeMixin`), shared by the file handler, the
// placeholder of a missing name and the directory handler: the request body
// as a new file, the body as a cap to link, or the form's "file" field as a
// new file. Each answers the new child's cap. Loop-thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "node/core/client_interfaces.hpp"
#include "node/core/node_interfaces.hpp"
#include "node/web/resource.hpp"

namespace merva::node {
class _Client;
}

namespace merva::web {

// Where the new child goes.
struct ReplaceTarget {
  std::shared_ptr<IDirectoryNode> parentnode;
  std::string name;
  // A placeholder stands for a missing name: its upload answers 201.
  bool is_placeholder = false;
};

// The `private-key` argument (URL-safe base64 of a DER RSA key), or none.
// A value that does not decode or load fails unmapped (500).
std::optional<MutableKeypair> get_keypair(const Request& req);

Deferred<Response> replace_me_with_a_child(Request& req, node::_Client& client,
                                           ReplaceTarget target, Overwrite replace);
Deferred<Response> replace_me_with_a_childcap(Request& req, node::_Client& client,
                                              ReplaceTarget target, Overwrite replace);
Deferred<Response> replace_me_with_a_formpost(Request& req, node::_Client& client,
                                              ReplaceTarget target, Overwrite replace);

// The contents of the form field "file"; a form without it fails unmapped.
std::shared_ptr<RequestBody> form_file(const Request& req);

}  // namespace merva::web
