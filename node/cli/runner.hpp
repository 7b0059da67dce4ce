// The node program's entry: `merva [global options] <command> [options]`.
// Parses the global options and the command table, dispatches the command,
// and turns its result into the exit status. Usage errors print the
// innermost command's help and "merva:  <message>" on standard output and
// exit 1; an exception that escapes a command prints its kind and text on
// standard error and exits 1.
//
// Callers: main(), and tests with their own streams. Runs the one event
// loop of the process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "node/cli/options.hpp"

namespace merva::cli {

// The global options.
class Options final : public BaseOptions {
 public:
  Options();
  std::string synopsis() const override;
  std::string help_text() const override;
  // --version or --version-and-path was given: no command is needed.
  bool no_command_needed() const { return no_command_needed_; }

 protected:
  std::vector<SubCommand> subcommands() const override;
  void opt_version() override;
  void opt_parameter(std::string_view name, const std::string& value) override;
  void post_options() override;

 private:
  bool no_command_needed_ = false;
};

// Parses `argv` (argument 0 is the program) and runs the command; the exit
// status (a negative result as the system shows it: -1 is 255).
int run_command_line(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                     std::istream& in);

}  // namespace merva::cli
