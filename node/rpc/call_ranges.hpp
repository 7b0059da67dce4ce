// Which served operations take their share-sized byte string arguments as
// ranges of the frame they came in (util::SourcedBytes), not as copies. An
// operation opts in because its handler reads such an argument where it
// lies (a share write); every other handler gets byte strings in memory.
// Any thread.
#pragma once

#include <string_view>

#include "node/rpc/schema.hpp"

namespace merva::rpc {

void take_large_bytes_as_ranges(const RemoteInterface& interface, std::string_view operation);
bool takes_large_bytes_as_ranges(const RemoteInterface& interface, std::string_view operation);

}  // namespace merva::rpc
