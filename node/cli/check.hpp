// The check and deep-check commands: the gateway checks (optionally
// verifies, repairs and renews the leases of) one object per location, or
// everything reachable from a directory as a stream of one JSON line per
// object, and the commands turn the answers into short reports. Texts from
// the grid (summaries, server names, paths) are escaped before they reach
// the terminal.
//
// Callers: the dispatch table. Runs on the command's thread.
#pragma once

#include <ostream>
#include <string_view>

#include "node/cli/filestore_options.hpp"
#include "node/util/value.hpp"

namespace merva::cli {

int check(CheckOptions& options);
int deepcheck(DeepCheckOptions& options);

// The report of one check answer (a check result, or with `repair` a
// check-and-repair result), one line each, on `out`.
void write_check_report(const Value& result, bool repair, std::ostream& out);

}  // namespace merva::cli
