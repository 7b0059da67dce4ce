// The connection-status record of a reconnector: what a status page shows
// for a link kept up by the RPC layer (the introducer client's, the RPC
// storage servers').
//
// Loop-thread only (it reads the reconnector's record).
#pragma once

#include <optional>

#include "node/rpc/reconnector.hpp"
#include "node/util/connection_status.hpp"

namespace merva::rpc {

// The record of `rc` (none: never started) with `last_received` as the time
// data last arrived; `now` is the clock the reconnector's times are read by.
util::ConnectionStatus from_rpc_reconnector(const Reconnector* rc,
                                            std::optional<double> last_received, double now);

}  // namespace merva::rpc
