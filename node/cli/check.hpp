// The check and deep-check commands: the gateway checks (optionally
// verifies, repairs and renews the leases of) one object per location, or
// everything reachable from a directory as a stream of one JSON line per
// object, and the commands turn the answers into short reports. Texts from
// the grid (summaries, server names, paths) are escaped before they reach
// the terminal.
//
// Callers: the dispatch table. Runs on the command's thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "node/cli/filestore_options.hpp"
#include "node/cli/stream_lines.hpp"
#include "node/util/value.hpp"

namespace merva::cli {

// The report of one location's deep-check stream: each line in turn, then
// the totals (none after an error report).
class DeepCheckOutput {
 public:
  explicit DeepCheckOutput(DeepCheckOptions& options);
  // A malformed object line fails (util::jsonbytes::JSONDecodeError).
  void line(const std::string& text);
  void totals();
  // 1 once an "ERROR:" line was seen.
  int status() const { return errors_.seen() ? 1 : 0; }

 private:
  static std::string path_of(const Value& object);
  void corrupt_lines(const Value* results);
  void checked(const Value& object);
  void repaired(const Value& object);

  DeepCheckOptions& options_;
  std::ostream& out_;
  std::ostream& err_;
  ErrorReport errors_;
  std::uint64_t objects_ = 0, healthy_ = 0, unhealthy_ = 0;
  std::uint64_t pre_healthy_ = 0, pre_unhealthy_ = 0, post_healthy_ = 0, post_unhealthy_ = 0;
  std::uint64_t repairs_attempted_ = 0, repairs_successful_ = 0;
};

int check(CheckOptions& options);
int deepcheck(DeepCheckOptions& options);

// The report of one check answer (a check result, or with `repair` a
// check-and-repair result), one line each, on `out`.
void write_check_report(const Value& result, bool repair, std::ostream& out);

}  // namespace merva::cli
