// The command line's option parser: every command's options are a table of
// flags and parameters, an optional table of sub-commands, and hooks for the
// positional arguments and the checks after parsing. Options of a level stop
// at its first positional argument; with sub-commands that argument names
// the sub-command, which parses the rest.
//
// The help layout is fixed here for every command: the synopsis, the option
// lines ("  -s, --long=      help [default: d]"), the sub-command lines and
// the description, so all commands read alike.
//
// Callers: the runner and each command's options. Synchronous, any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "node/util/encodingutil.hpp"

namespace merva::util {
class EventLoop;
}

namespace merva::cli {

// A usage error: the runner prints the innermost command's help and the
// message, and exits 1.
using util::UsageError;

// Raised by parsing when --help was given: `options` is the level whose help
// is wanted.
class BaseOptions;
struct HelpRequested {
  const BaseOptions* options;
};

// One option of a table (the `Flags` and `Parameters` entries).
struct OptionSpec {
  std::string long_name;
  char short_name = 0;  // 0: none
  bool takes_value = false;
  std::optional<std::string> default_value;
  std::string help;
  bool repeatable = false;  // each use adds one value
};

class BaseOptions;
// A sub-command: name, options factory, one-line description, and the
// function that runs it on the options the factory made (none for a level
// that only parses).
struct SubCommand {
  std::string name;
  std::function<std::unique_ptr<BaseOptions>()> make_options;
  std::string description;
  std::function<int(BaseOptions&, util::EventLoop&)> run;
};

// The sub-command whose options are a T, run by `handler` (taking the T,
// and the event loop when it needs one); T is named, so the options the
// handler gets are always of its kind.
template <class T, class Handler>
SubCommand command(std::string name, std::string description, Handler handler) {
  return {std::move(name), [] { return std::make_unique<T>(); }, std::move(description),
          [handler](BaseOptions& options, util::EventLoop& loop) -> int {
            T& own = static_cast<T&>(options);  // made by the factory beside
            if constexpr (std::is_invocable_v<Handler, T&, util::EventLoop&>) {
              return handler(own, loop);
            } else {
              return handler(own);
            }
          }};
}

// The program name used in synopses and error lines ("merva"); the runner
// sets it from argument 0.
const std::string& command_name();
void set_command_name(std::string_view argv0);

// Fills `text` into lines of at most `width` columns (words split at blanks;
// a longer word stands alone).
std::vector<std::string> fill_lines(std::string_view text, std::size_t width);
// Removes common indentation, drops one leading newline, splits into
// paragraphs at empty lines, fills each to `width`, joins them with an empty
// line.
std::string wrap_paragraphs(std::string_view text, std::size_t width);
// $COLUMNS when it is a positive number, else 80.
std::size_t terminal_width();

class BaseOptions {
 public:
  BaseOptions();
  virtual ~BaseOptions() = default;
  BaseOptions(const BaseOptions&) = delete;
  BaseOptions& operator=(const BaseOptions&) = delete;

  // Parses `args` (the arguments after this level's name): options, then
  // positionals or a sub-command, then post_options(). UsageError or
  // HelpRequested.
  void parse_options(const std::vector<std::string>& args);

  // --- Values ---
  bool flag(std::string_view name) const;
  // A parameter's value: the last given, else its default.
  std::optional<std::string> get(std::string_view name) const;
  // Every value a repeatable parameter was given, in order.
  std::vector<std::string> get_all(std::string_view name) const;
  void set(std::string_view name, std::optional<std::string> value);
  void set_flag(std::string_view name, bool on);

  // --- Levels ---
  BaseOptions* parent() const { return parent_; }
  // The chosen sub-command: empty and null before parsing or without one.
  const std::string& subcommand() const { return subcommand_; }
  BaseOptions* sub_options() const { return sub_options_.get(); }
  // Runs the chosen sub-command, its streams this level's; a logic_error
  // for a level without a chosen, runnable one.
  int run_subcommand(util::EventLoop& loop);
  // The level below which parsing recognised nothing more (for usage errors).
  const BaseOptions& innermost() const;
  // This level's name as its parent knows it (empty at the top).
  const std::string& name() const { return name_; }

  // --- Text ---
  virtual std::string synopsis() const;
  // "Options:" with one line per option, then "Commands:" with one per
  // sub-command when there are any.
  std::string usage_text(std::size_t width = 0) const;
  // The whole help (the BaseOptions text form).
  virtual std::string help_text() const;

  // Streams the command writes to (the runner sets them; default the
  // process's own).
  std::ostream* out;
  std::ostream* err;
  std::istream* in;

 public:
  // Table building (constructors, and helpers that add a group of options).
  void add_flag(std::string long_name, char short_name, std::string help);
  void add_parameter(std::string long_name, char short_name,
                     std::optional<std::string> default_value, std::string help,
                     bool repeatable = false);
  // Replaces an inherited option's help text.
  void set_help(std::string_view long_name, std::string help);

 protected:
  // Positional arguments of a level without sub-commands; by default none
  // are allowed.
  virtual void parse_args(const std::vector<std::string>& args);
  virtual void post_options() {}
  virtual std::vector<SubCommand> subcommands() const { return {}; }
  // The synopsis's tail after the command name ("[options]" by default).
  virtual std::string synopsis_args() const { return "[options]"; }
  // Text after the option list: wrapped to the terminal, or as it stands.
  virtual std::optional<std::string> description() const { return std::nullopt; }
  virtual std::optional<std::string> description_unwrapped() const { return std::nullopt; }
  // --version and --version-and-path; a usage error below the top.
  virtual void opt_version();
  // Called as each parameter value is parsed, to check it at once.
  virtual void opt_parameter(std::string_view /*name*/, const std::string& /*value*/) {}

 private:
  const OptionSpec* find_long(std::string_view name) const;
  const OptionSpec* find_short(char c) const;
  void apply(const OptionSpec& spec, std::optional<std::string> value);

  std::vector<OptionSpec> specs_;
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
  std::map<std::string, bool, std::less<>> flags_;
  BaseOptions* parent_ = nullptr;
  std::string name_;
  std::string subcommand_;
  std::unique_ptr<BaseOptions> sub_options_;
  std::function<int(BaseOptions&, util::EventLoop&)> sub_run_;
};

// A level that only chooses a sub-command (admin, debug, debug logtool):
// without one, the usage error `missing`.
class CommandGroupOptions : public BaseOptions {
 protected:
  explicit CommandGroupOptions(std::string missing) : missing_(std::move(missing)) {}
  void post_options() override {
    if (subcommand().empty()) throw UsageError(missing_);
  }

 private:
  std::string missing_;
};

}  // namespace merva::cli
