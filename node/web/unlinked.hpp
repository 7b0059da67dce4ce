// The unlinked operations of /uri (module `unlinked`): files and
// directories made without linking them into any directory. Each answers
// the new cap (or a redirect). Loop-thread only.
#pragma once

#include "node/web/resource.hpp"

namespace merva::node {
class _Client;
}

namespace merva::web {

Deferred<Response> PUTUnlinkedCHK(Request& req, node::_Client& client);
Deferred<Response> POSTUnlinkedCHK(Request& req, node::_Client& client);
Deferred<Response> PUTUnlinkedSSK(Request& req, node::_Client& client, int version);
Deferred<Response> POSTUnlinkedSSK(Request& req, node::_Client& client, int version);
Deferred<Response> PUTUnlinkedCreateDirectory(Request& req, node::_Client& client);
Deferred<Response> POSTUnlinkedCreateDirectory(Request& req, node::_Client& client);
Deferred<Response> POSTUnlinkedCreateDirectoryWithChildren(Request& req, node::_Client& client);
Deferred<Response> POSTUnlinkedCreateImmutableDirectory(Request& req, node::_Client& client);

}  // namespace merva::web
