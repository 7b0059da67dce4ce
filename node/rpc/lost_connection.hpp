// Telling a peer that went away from a peer that failed.
#pragma once

#include <exception>

namespace merva::rpc {

// Whether `failure` is a DeadReferenceError: the connection was lost (or
// never made), which callers log as news rather than as a fault.
bool is_lost_connection(const std::exception_ptr& failure);

}  // namespace merva::rpc
