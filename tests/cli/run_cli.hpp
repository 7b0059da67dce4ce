// Runs the command line in this process with captured streams, the default
// node directory pointed into the test's own directory.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "node/cli/common.hpp"
#include "node/cli/runner.hpp"

namespace merva::tests {

struct CliResult {
  int status = 0;
  std::string out;
  std::string err;
};

inline CliResult run_cli(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "merva");
  std::ostringstream out, err;
  std::istringstream in(input);
  int status = cli::run_command_line(args, out, err, in);
  return {status, out.str(), err.str()};
}

}  // namespace merva::tests
