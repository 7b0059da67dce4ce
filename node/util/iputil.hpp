// The process's network surroundings and resources: the IPv4 addresses of the
// local interfaces (connection hints) and the limit on open files.
//
// Callers: the main endpoint (local addresses for "AUTO" locations) and the
// node's start (increase_rlimits). Synchronous, a few system calls each.
#pragma once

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

}  // namespace merva::util
