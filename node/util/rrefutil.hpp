// Learning the version record of a remote reference.
//
// Declared here, defined with the RPC layer (node/rpc), which owns remote
// references and their failure kinds: it calls the remote `get_version`
// without arguments and stores the answer as the reference's version; on a
// schema violation or an exception raised by the remote side it stores
// `default_version` instead; any other failure (a lost connection) passes on
// unchanged. The result is the reference itself. Loop-thread only.
#pragma once

#include <memory>

#include "node/util/deferred.hpp"
#include "node/util/value.hpp"

namespace merva::rpc {
class RemoteReference;
}

namespace merva::util {

Deferred<std::shared_ptr<rpc::RemoteReference>> add_version_to_remote_reference(
    std::shared_ptr<rpc::RemoteReference> rref, Value default_version);

}  // namespace merva::util
