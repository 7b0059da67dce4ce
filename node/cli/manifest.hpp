// The manifest and stats commands: everything reachable from a directory,
// listed from the gateway's stream of one JSON line per object, or counted
// and sized by a deep-statistics operation. Names and caps from the grid
// are escaped before they reach the terminal.
//
// Callers: the dispatch table. Runs on the command's thread.
#pragma once

#include <ostream>

#include "node/cli/filestore_options.hpp"
#include "node/util/value.hpp"

namespace merva::cli {

int manifest(ManifestOptions& options);
int stats(StatsOptions& options);

// The text report of a deep-statistics result.
void write_stats(const Value& data, std::ostream& out);

}  // namespace merva::cli
