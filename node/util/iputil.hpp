// The process's network surroundings and resources: the IPv4 addresses of the
// local interfaces (connection hints), free TCP ports and the limit on open
// files. (Listening a tub on a free port is `rpc::listenOnUnused`, beside the
// Tub, since this package does not know tubs.)
//
// Callers: the main endpoint (local addresses for "AUTO" locations, a port
// for a node without tub.port) and the node's start (increase_rlimits).
// Synchronous, a few system calls each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace merva::util {

// Raises the soft limit on open files when it is below 1024: to the hard limit
// when that is below 1000000, else as high as the system lets it go. Never
// raises; a refusal is logged.
void increase_rlimits();

// The IPv4 addresses of all local interfaces, as dotted quads, in
// the order the system lists them (127.0.0.1 included).
std::vector<std::string> get_local_addresses_sync();

// A TCP port that is free on every interface at the moment of the call: the
// system's choice for a socket bound to port 0 on all interfaces, which is
// closed again without ever listening. Another process may take the port
// before the caller listens on it; where that matters, hold the bound socket
// instead (rpc::listenOnUnused does). std::system_error when no socket can
// be bound.
std::uint16_t allocate_tcp_port();

}  // namespace merva::util
