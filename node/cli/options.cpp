// The option parser and help layout (see options.hpp).
#include "node/cli/options.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace merva::cli {

namespace {

// A local static is built at first use, so the name is ready even for code that runs before main.
// Reader and setter share this one string.
std::string& command_name_storage() {
  static std::string name = "merva";
  return name;
}

// Where option help starts: long enough for most option names, so the help
// column lines up across commands.
constexpr std::size_t HELP_COLUMN = 26;

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The bound includes size() so that text ending in a newline yields a last empty line: "a\n"
  // gives "a" and "". Empty text gives one empty line.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

const std::string& command_name() { return command_name_storage(); }

void set_command_name(std::string_view argv0) {
  auto slash = argv0.rfind('/');
  std::string base(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
  // "/usr/bin/merva.exe" ends up as "merva". The size test keeps a file named just ".exe" from
  // becoming empty.
  if (base.size() > 4 && base.ends_with(".exe")) base.resize(base.size() - 4);
  // An empty argument 0, or one ending in a slash, leaves no base name and falls back to the
  // default.
  command_name_storage() = base.empty() ? "merva" : base;
}

std::vector<std::string> fill_lines(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t pos = 0;
  while (true) {
    pos = text.find_first_not_of(" \t\n", pos);
    // Runs of blanks and newlines count as one break, and text without a word gives no lines at
    // all, a case usage_text() handles.
    if (pos == std::string_view::npos) break;
    auto end = text.find_first_of(" \t\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    // The 1 is the blank between words: at width 10, "hello" and "world" need 11 and are split.
    // The test for an empty line keeps an overlong first word from pushing an empty line ahead of
    // it.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    pos = end;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string wrap_paragraphs(std::string_view text, std::size_t width) {
  if (text.starts_with('\n')) text.remove_prefix(1);
  auto lines = split_lines(text);
  // npos is the largest value, so the first non-blank line replaces it. If every line is blank it
  // stays, but substr(indent) below is then never reached.
  std::size_t indent = std::string::npos;
  for (const auto& line : lines) {
    if (blank(line)) continue;
    indent = std::min(indent, line.find_first_not_of(" \t"));
  }
  std::vector<std::string> paragraphs;
  std::string current;
  auto flush = [&] {
    // Several blank lines in a row, or blank lines at the start, therefore make no empty
    // paragraphs.
    if (current.empty()) return;
    std::string filled;
    for (const auto& l : fill_lines(current, width)) filled += (filled.empty() ? "" : "\n") + l;
    paragraphs.push_back(std::move(filled));
    current.clear();
  };
  for (const auto& line : lines) {
    if (blank(line)) {
      flush();
      continue;
    }
    current += (current.empty() ? "" : " ") + line.substr(indent);
  }
  // The last paragraph has no blank line after it to end it.
  flush();
  std::string out;
  for (const auto& p : paragraphs) out += (out.empty() ? "" : "\n\n") + p;
  return out;
}

std::size_t terminal_width() {
  const char* columns = std::getenv("COLUMNS");
  if (columns == nullptr) return 80;
  char* end = nullptr;
  long n = std::strtol(columns, &end, 10);
  // Refuses an empty value, trailing text as in "80x", zero, negatives and anything above 10000.
  // An overflowing number comes back from strtol as the largest or smallest long and is refused
  // too.
  if (end == columns || *end != '\0' || n <= 0 || n > 10000) return 80;
  return static_cast<std::size_t>(n);
}

// The streams are borrowed, not owned, and must outlive this object. parse_options() hands them
// down to the sub-command's options.
BaseOptions::BaseOptions() : out(&std::cout), err(&std::cerr), in(&std::cin) {}

void BaseOptions::add_flag(std::string long_name, char short_name, std::string help) {
  specs_.push_back({std::move(long_name), short_name, false, std::nullopt, std::move(help), false});
}

void BaseOptions::add_parameter(std::string long_name, char short_name,
                                std::optional<std::string> default_value, std::string help,
                                bool repeatable) {
  specs_.push_back({std::move(long_name), short_name, true, std::move(default_value),
                    std::move(help), repeatable});
}

// A name that is not in the table changes nothing, so the inherited option must be added before
// this is called.
void BaseOptions::set_help(std::string_view long_name, std::string help) {
  for (auto& spec : specs_) {
    if (spec.long_name == long_name) spec.help = std::move(help);
  }
}

// The first entry wins if a name was added twice. The pointer goes into specs_, so adding an
// option can invalidate it.
const OptionSpec* BaseOptions::find_long(std::string_view name) const {
  for (const auto& spec : specs_) {
    if (spec.long_name == name) return &spec;
  }
  return nullptr;
}

const OptionSpec* BaseOptions::find_short(char c) const {
  for (const auto& spec : specs_) {
    if (spec.short_name == c) return &spec;
  }
  return nullptr;
}

// `value` must be set for an option that takes one, as it is dereferenced unchecked;
// parse_options() sees to that.
void BaseOptions::apply(const OptionSpec& spec, std::optional<std::string> value) {
  if (spec.long_name == "version" || spec.long_name == "version-and-path") {
    // Set before the hook runs, so an override of opt_version() can tell by the flag which of the
    // two was given.
    flags_[spec.long_name] = true;
    opt_version();
    return;
  }
  if (!spec.takes_value) {
    flags_[spec.long_name] = true;
    return;
  }
  // The hook sees the value before it is stored, so one it refuses by throwing leaves the earlier
  // values as they were.
  opt_parameter(spec.long_name, *value);
  auto& stored = values_[spec.long_name];
  // The last use wins for a plain parameter: "-d a -d b" keeps only "b", while a repeatable one
  // keeps both in order.
  if (!spec.repeatable) stored.clear();
  stored.push_back(std::move(*value));
}

void BaseOptions::opt_version() { throw UsageError("--version not allowed on subcommands"); }

void BaseOptions::parse_options(const std::vector<std::string>& args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Drops the marker itself; what follows is positional even when it starts with a dash.
    if (arg == "--") {
      ++i;
      break;
    }
    // A lone "-" and an empty argument count as positionals too.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first positional ends the options
    if (arg.starts_with("--")) {
      std::string_view body = std::string_view(arg).substr(2);
      // Without a "=", eq is npos and the name is the whole body. "--pidfile=" gives an empty
      // value, which is not the same as a missing one.
      auto eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      // Tested before the table, so no level can redefine it. The throw ends parsing at once, and
      // later arguments are not checked.
      if (name == "help") throw HelpRequested{this};
      const OptionSpec* spec = find_long(name);
      if (spec == nullptr) {
        if (name == "version") {
          opt_version();
          continue;
        }
        throw UsageError("option --" + std::string(name) + " not recognized");
      }
      if (!spec->takes_value) {
        if (eq != std::string_view::npos) {
          throw UsageError("option --" + std::string(name) + " must not have an argument");
        }
        apply(*spec, std::nullopt);
      } else if (eq != std::string_view::npos) {
        apply(*spec, std::string(body.substr(eq + 1)));
      } else {
        if (i + 1 >= args.size()) {
          throw UsageError("option --" + std::string(name) + " requires argument");
        }
        // The next argument is taken as it stands, even if it looks like an option, and the
        // increment keeps the loop from reading it again.
        apply(*spec, args[++i]);
      }
      continue;
    }
    // One or more short options: "-qV", "-dDIR", "-d DIR".
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const OptionSpec* spec = find_short(arg[j]);
      if (spec == nullptr) throw UsageError(std::string("option -") + arg[j] + " not recognized");
      if (!spec->takes_value) {
        apply(*spec, std::nullopt);
        continue;
      }
      // What is left of the argument is the value, with no special meaning for "=": "-d=x" gives
      // "=x".
      if (j + 1 < arg.size()) {
        apply(*spec, arg.substr(j + 1));
      } else if (i + 1 < args.size()) {
        apply(*spec, args[++i]);
      } else {
        throw UsageError(std::string("option -") + arg[j] + " requires argument");
      }
      // The value has used up the rest of this argument, so no more letters are read from it.
      break;
    }
  }
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  auto commands = subcommands();
  // A level with sub-commands but no positional takes neither branch. subcommand_ stays empty, and
  // post_options() decides whether that is an error.
  if (!commands.empty() && !rest.empty()) {
    auto it = std::find_if(commands.begin(), commands.end(),
                           [&](const SubCommand& c) { return c.name == rest.front(); });
    if (it == commands.end()) throw UsageError("Unknown command: " + rest.front());
    subcommand_ = it->name;
    sub_run_ = it->run;
    sub_options_ = it->make_options();
    // The links and names are set before the sub-command parses, because an error there makes
    // innermost() and synopsis() walk them to print its help.
    sub_options_->parent_ = this;
    sub_options_->out = out;
    sub_options_->err = err;
    sub_options_->in = in;
    sub_options_->name_ = it->name;
    // The inner level's post_options() runs before this level's own.
    sub_options_->parse_options(std::vector<std::string>(rest.begin() + 1, rest.end()));
  } else if (commands.empty()) {
    parse_args(rest);
  }
  post_options();
}

int BaseOptions::run_subcommand(util::EventLoop& loop) {
  if (!sub_options_ || !sub_run_) throw std::logic_error("no command to run under " + name_);
  // Copied again because the caller may have changed this level's streams since parsing.
  sub_options_->out = out;
  sub_options_->err = err;
  sub_options_->in = in;
  return sub_run_(*sub_options_, loop);
}

void BaseOptions::parse_args(const std::vector<std::string>& args) {
  if (!args.empty()) throw UsageError("Wrong number of arguments.");
}

bool BaseOptions::flag(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second;
}

// An entry with an empty list comes from set() with no value and hides the default. Only a
// parameter without an entry falls back to the default.
std::optional<std::string> BaseOptions::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it != values_.end()) {
    if (it->second.empty()) return std::nullopt;
    return it->second.back();
  }
  const OptionSpec* spec = find_long(name);
  return spec ? spec->default_value : std::nullopt;
}

// Defaults are not included: a parameter that was never given yields an empty list here, while
// get() returns its default.
std::vector<std::string> BaseOptions::get_all(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

void BaseOptions::set(std::string_view name, std::optional<std::string> value) {
  auto& stored = values_[std::string(name)];
  stored.clear();
  if (value) stored.push_back(std::move(*value));
}

void BaseOptions::set_flag(std::string_view name, bool on) { flags_[std::string(name)] = on; }

const BaseOptions& BaseOptions::innermost() const {
  const BaseOptions* level = this;
  while (level->sub_options_) level = level->sub_options_.get();
  return *level;
}

std::string BaseOptions::synopsis() const {
  std::string s = "Usage: " + command_name() + " [global-options]";
  // The chain of command names from the top.
  std::vector<const BaseOptions*> chain;
  // The top level has no parent and is left out, as command_name() stands for it. The walk goes
  // upwards, hence the reverse loop: "merva [global-options] admin migrate-crawler".
  for (const BaseOptions* level = this; level->parent_; level = level->parent_)
    chain.push_back(level);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) s += " " + (*it)->name_;
  std::string tail = synopsis_args();
  if (!tail.empty()) s += " " + tail;
  return s;
}

std::string BaseOptions::usage_text(std::size_t width) const {
  if (width == 0) width = terminal_width();
  // At 80 columns the help gets 54. From 46 columns down it stays at 20, so lines may then run
  // past the terminal's edge.
  std::size_t help_width = width > HELP_COLUMN + 20 ? width - HELP_COLUMN : 20;
  auto column = [&](std::string left, const std::string& help) {
    std::string out;
    left = "  " + left;
    auto lines = fill_lines(help, help_width);
    // At least one blank must separate the columns: 25 characters still fit beside the help, 26 go
    // on a line of their own.
    if (left.size() + 1 > HELP_COLUMN) {
      out += left + "\n";
      left.clear();
    }
    if (lines.empty()) return out + left + "\n";
    for (auto line : lines) {
      // Undone only after filling, since fill_lines() does not break at this character and so
      // keeps the default beside its label.
      std::replace(line.begin(), line.end(), '\x01', ' ');
      // Pads the option text on the first line; after the clear below, it makes a blank margin for
      // the lines that follow.
      left.resize(HELP_COLUMN, ' ');
      out += left + line + "\n";
      left.clear();
    }
    return out;
  };
  std::string out = "Options:\n";
  std::vector<OptionSpec> all = specs_;
  // Added to the copy only: parse_options() handles --help itself, without a table entry.
  all.push_back({"help", 0, false, std::nullopt, "Display this help and exit.", false});
  for (const auto& spec : all) {
    std::string left = spec.short_name ? std::string("-") + spec.short_name + ", " : "    ";
    left += "--" + spec.long_name + (spec.takes_value ? "=" : "");
    std::string help = spec.help;
    if (spec.default_value && !spec.default_value->empty()) {
      // Kept on one line: the blank inside is not a break.
      help += " [default:\x01" + *spec.default_value + "]";
    }
    out += column(left, help);
  }
  auto commands = subcommands();
  if (!commands.empty()) {
    out += "\nCommands:\n";
    for (const auto& c : commands) out += column("  " + c.name, c.description);
  }
  return out;
}

std::string BaseOptions::help_text() const {
  std::string out = synopsis() + "\n";
  out += "(use 'merva --help' to view global options)\n\n";
  out += usage_text();
  if (auto d = description()) out += "\n" + wrap_paragraphs(*d, terminal_width()) + "\n";
  if (auto d = description_unwrapped()) {
    // Common indentation removed, one leading newline dropped; lines kept.
    std::string_view text = *d;
    if (text.starts_with('\n')) text.remove_prefix(1);
    auto lines = split_lines(text);
    std::size_t indent = std::string::npos;
    for (const auto& line : lines) {
      if (!blank(line)) indent = std::min(indent, line.find_first_not_of(" \t"));
    }
    std::string body;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      // Blank lines become empty, and the others are at least as long as the indent, so substr
      // stays within them.
      body += blank(lines[k]) ? "" : lines[k].substr(indent == std::string::npos ? 0 : indent);
      if (k + 1 < lines.size()) body += "\n";
    }
    out += "\n" + body + "\n";
  }
  return out;
}

}  // namespace merva::cli
