// The manifest and stats commands: everything reachable from a directory,
// listed from the gateway's stream of one JSON line per object, or counted
// and sized by a deep-statistics operation. Names and caps from the grid
// are escaped before they reach the terminal.
//
// Callers: the dispatch table. Runs on the command's thread.
#pragma once

#include <ostream>
#include <string>

#include "node/cli/filestore_options.hpp"
#include "node/cli/stream_lines.hpp"
#include "node/util/value.hpp"

namespace merva::cli {

// The report of a manifest stream: each line in turn. A line that is not
// JSON is reported and passed over.
class ManifestOutput {
 public:
  explicit ManifestOutput(ManifestOptions& options);
  void line(const std::string& text);
  // 1 once an "ERROR:" line was seen.
  int status() const { return errors_.seen() ? 1 : 0; }

 private:
  ManifestOptions& options_;
  std::ostream& out_;
  std::ostream& err_;
  ErrorReport errors_;
};

int manifest(ManifestOptions& options);
int stats(StatsOptions& options);

// The text report of a deep-statistics result.
void write_stats(const Value& data, std::ostream& out);

}  // namespace merva::cli
