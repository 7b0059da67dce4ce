// The status command: what the running node has transferred since it
// started and which operations are active or recent, as tables drawn with
// box-drawing characters, from the JSON of the gateway's status and
// statistics pages. Both pages are public: the API token is never sent.
// Every field read from the answers is checked for its kind (a record of
// another shape shows "???"), percentages are held to 0..100 before a bar
// is drawn, and texts are escaped before they reach the terminal.
//
// Callers: the dispatch table. Runs on the command's thread.
#pragma once

#include <string>

#include "node/cli/filestore_options.hpp"
#include "node/util/value.hpp"

namespace merva::cli {

int do_status(MervaStatusCommand& options);

// A bar of `size` character cells for `percent` (0..100), in eighths.
std::string pretty_progress(double percent, int size);

// The report of a status and a statistics answer.
std::string render_status(const Value& status, const Value& statistics, bool verbose);

}  // namespace merva::cli
