// Declarations of types that the interfaces name but that other packages
// define: the operation monitor, the event loop's consumer contract and the
// mutable-file layer's server map and version tuple, the storage server, web
// resources, the node configuration and client endpoints. Only their names are
// needed here (the interfaces hold them by pointer), so the core does not
// depend on those packages. Header only.
#pragma once

namespace merva {

// The operation monitor (monitor.hpp): cancellation flag, status and
// completion of a long-running operation.
class IMonitor;

// The event loop's consumer, to which a read writes the bytes of a file
// through a registered producer.
class IConsumer;

// The node's configuration object, handed to storage plug-ins.
class NodeConfig;

// An endpoint for outgoing connections (the connection handlers).
class ClientEndpoint;

}  // namespace merva

namespace merva::storage {
// The node's own storage server.
class StorageServer;
}  // namespace merva::storage

namespace merva::web {
// A page or API of the web gateway.
class Resource;
}  // namespace merva::web

// The mutable-file package (node/mutable/; its namespace cannot be the folder
// name, a C++ keyword).
namespace merva::mutable_ {

// The map of which servers hold which versions of a mutable file's shares.
class ServerMap;

// The tuple that names one version of a mutable file (sequence number, root
// hash, salt, segment size, data length, k, N, signed prefix, offsets).
struct VersionInfo;

}  // namespace merva::mutable_
