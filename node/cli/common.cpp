// Node directory choice, aliases, path escaping and the introducers file
// (see common.hpp).
#include "node/cli/common.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "node/core/uri.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/fileutil.hpp"

namespace merva::cli {

namespace {

// Made on first use, so it does not depend on the order in which globals are initialised. Handing
// out a reference lets the getter and the setter share one value; nullopt means that there is no
// default.
std::optional<std::string>& default_nodedir_storage() {
  static std::optional<std::string> nodedir = util::abspath_expanduser_unicode("~/.merva");
  return nodedir;
}

std::string strip(std::string_view s) { return detail::strip(s); }

// Any system error counts as "no such text", so callers treat a file they may not read like one
// that is missing.
std::optional<std::string> read_text_or_none(const std::string& path) {
  try {
    return to_text(util::read(path));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

const std::optional<std::string>& get_default_nodedir() { return default_nodedir_storage(); }

// With nullopt, commands have to be given a directory. Call this before options objects are built:
// BasedirOptions copies the default into its help text when it is constructed.
void set_default_nodedir(std::optional<std::string> nodedir) {
  default_nodedir_storage() = std::move(nodedir);
}

std::string nodedir_help() {
  std::string help =
      "Specify which Merva node directory should be used. The directory should either contain a "
      "full Merva node, or a file named node.url that points to some other Merva node. It should "
      "also contain a file named '" +
      (std::filesystem::path("private") / "aliases").string() +
      "' which contains the mapping from alias name to root dirnode URI.";
  if (const auto& nodedir = get_default_nodedir()) {
    help += " [default for most commands: " + util::quote_local_unicode_path(*nodedir) + "]";
  }
  return help;
}

std::string basedir_help_same_as_global() {
  std::string help =
      "Specify which Merva base directory should be used. This has the same effect as the "
      "global --node-directory option.";
  if (const auto& nodedir = get_default_nodedir()) {
    help += " [default: " + util::quote_local_unicode_path(*nodedir) + "]";
  }
  return help;
}

// Counts the bytes that do not continue a UTF-8 sequence (those not of the form 10xxxxxx), which
// gives one per code point: "é" is C3 A9, and only C3 counts. Accents stored as separate code
// points add to the count.
std::size_t text_width(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

const BaseOptions& global_options(const BaseOptions& options) {
  const BaseOptions* top = &options;
  while (top->parent()) top = top->parent();
  return *top;
}

std::string global_node_directory(const BaseOptions& options) {
  if (auto global = global_options(options).get("node-directory")) {
    return util::argv_to_abspath(*global);
  }
  if (get_default_nodedir()) return *get_default_nodedir();
  throw UsageError("No default node directory available, use --node-directory");
}

std::string read_node_url(const std::string& node_directory) {
  std::string path = (std::filesystem::path(node_directory) / "node.url").string();
  std::string text;
  try {
    text = to_text(util::read(path));
  } catch (const std::system_error& e) {
    // Only a missing file gets the advice to start the node; other failures, such as denied
    // access, report the system's own reason.
    if (e.code() == std::errc::no_such_file_or_directory) {
      throw MervaError("Error: there is no " + util::quote_local_unicode_path(path) +
                       ", so the node's web gateway has not run there yet.\nStart the node "
                       "with 'merva run', or name a gateway with --node-url.");
    }
    throw MervaError("Error: cannot read " + util::quote_local_unicode_path(path) + ": " +
                     e.code().message() + ".");
  }
  return strip(text);
}

BasedirOptions::BasedirOptions() {
  std::string help = "Specify which Merva base directory should be used.";
  if (const auto& nodedir = get_default_nodedir()) {
    help += " [default: " + util::quote_local_unicode_path(*nodedir) + "]";
  }
  add_parameter("basedir", 'C', std::nullopt, help);
}

// Only stores the argument. post_options() resolves it and settles conflicts with the options.
void BasedirOptions::parse_args(const std::vector<std::string>& args) {
  if (args.size() > 1) throw UsageError("Wrong number of arguments.");
  if (!args.empty()) nodedir_argument_ = args.front();
}

void BasedirOptions::post_options() {
  // The global option is two levels up under admin: always the top's.
  std::optional<std::string> global = global_options(*this).get("node-directory");
  std::optional<std::string> basedir_option = get("basedir");
  if (global && basedir_option) {
    throw UsageError(
        "The --node-directory (or -d) and --basedir (or -C) options cannot both be used.");
  }
  if (global && nodedir_argument_) {
    throw UsageError(
        "The --node-directory (or -d) option and a basedir argument cannot both be used.");
  }
  if (basedir_option && nodedir_argument_) {
    throw UsageError("The --basedir (or -C) option and a basedir argument cannot both be used.");
  }
  // The three tests above leave at most one of argument, option and global option set, so the
  // order of the first branches decides nothing. The default comes last and only where
  // default_nodedir_allowed() agrees. The result is stored under both names, so later code can ask
  // for either one.
  std::optional<std::string> chosen;
  if (nodedir_argument_) {
    chosen = util::argv_to_abspath(*nodedir_argument_);
  } else if (basedir_option) {
    chosen = util::argv_to_abspath(*basedir_option);
  } else if (global) {
    chosen = util::argv_to_abspath(*global);
  } else if (default_nodedir_allowed() && get_default_nodedir()) {
    chosen = *get_default_nodedir();
  } else {
    throw UsageError(
        "No default basedir available, you must provide one with --node-directory, --basedir, "
        "or a basedir argument");
  }
  if (chosen->empty()) throw UsageError("A base directory for the node must be provided.");
  set("basedir", *chosen);
  set("node-directory", *chosen);
}

NoDefaultBasedirOptions::NoDefaultBasedirOptions() {
  // The base constructor has already run and may have put "[default: ...]" into this help text; it
  // is replaced because these commands take no default.
  set_help("basedir", "Specify which Merva base directory should be used.");
}

std::string NoDefaultBasedirOptions::synopsis() const {
  return "Usage:  " + command_name() + " [global-options] " + name() + " [options] NODEDIR";
}

// private/root_dir.cap supplies the default alias first, so a line of the same name in the aliases
// file overrides it, and of two lines with one name the later wins. Caps are stored as written and
// first parsed in get_alias(), so a bad cap does not disturb the use of other aliases.
std::map<std::string, std::string, std::less<>> get_aliases(const std::string& nodedir) {
  std::map<std::string, std::string, std::less<>> aliases;
  namespace fs = std::filesystem;
  if (auto root = read_text_or_none((fs::path(nodedir) / "private" / "root_dir.cap").string())) {
    std::string cap = strip(*root);
    if (!cap.empty()) aliases[std::string(DEFAULT_ALIAS)] = cap;
  }
  std::string path = (fs::path(nodedir) / "private" / "aliases").string();
  auto text = read_text_or_none(path);
  if (!text) return aliases;
  if (!is_valid_utf8(*text)) {
    throw MervaError("Error: the aliases file " + util::quote_local_unicode_path(path) +
                     " is not UTF-8 text; correct it with a text editor.");
  }
  std::size_t start = 0;
  while (start < text->size()) {
    auto nl = text->find('\n', start);
    // A last line without a newline ends at the end of the text; `start` then lies past the size
    // and the loop stops.
    if (nl == std::string::npos) nl = text->size();
    std::string line = strip(std::string_view(*text).substr(start, nl - start));
    start = nl + 1;
    if (line.empty() || line.starts_with('#')) continue;
    // The first colon ends the name, as caps contain colons themselves: "home: URI:DIR2:aa:bb"
    // gives the name "home" and the cap "URI:DIR2:aa:bb".
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      throw MervaError("Error: the aliases file " + util::quote_local_unicode_path(path) +
                       " has a line without ':' (" + util::quote_output(line) +
                       "); each line must be 'name: cap'.");
    }
    aliases[line.substr(0, colon)] = strip(std::string_view(line).substr(colon + 1));
  }
  return aliases;
}

// Splits an argument into a root and a path below it. A literal cap is tried first, since its own
// colons would otherwise read as an alias. Next comes "alias:path", and what has no alias falls to
// the default alias or, without one, to a DefaultAliasMarker with the path. Only blanks are
// trimmed from the ends.
std::pair<AliasTarget, Bytes> get_alias(
    const std::map<std::string, std::string, std::less<>>& aliases, std::string_view path_unicode,
    std::optional<std::string_view> default_alias) {
  std::string path(path_unicode);
  auto first = path.find_first_not_of(' ');
  path =
      first == std::string::npos ? "" : path.substr(first, path.find_last_not_of(' ') - first + 1);
  if (has_uri_prefix(path)) {
    // Must come before the search for a slash: "CAP:./sub/f" gives "CAP" and "sub/f" here, but
    // split at the slash it would leave "CAP:." as the cap.
    auto sep = path.find(":./");
    if (sep != std::string::npos)
      return {to_bytes(path.substr(0, sep)), to_bytes(path.substr(sep + 3))};
    auto slash = path.find('/');
    if (slash != std::string::npos) {
      return {to_bytes(path.substr(0, slash)), to_bytes(path.substr(slash + 1))};
    }
    return {to_bytes(path), Bytes{}};
  }
  // Parses the stored cap and writes it out again in its standard form. Both callers make sure
  // that the alias exists, because find() is dereferenced without a test.
  auto normalised = [&](const std::string& name) -> Bytes {
    return from_string_dirnode(to_bytes(aliases.find(name)->second))->to_string();
  };
  auto under_default = [&]() -> std::pair<AliasTarget, Bytes> {
    if (!default_alias) return {DefaultAliasMarker{}, to_bytes(path)};
    std::string name(*default_alias);
    if (!aliases.contains(name)) {
      throw UnknownAliasError("No alias specified, and the default " + util::quote_output(name) +
                              " alias doesn't exist. To create it, use 'merva create-alias " +
                              name + "'.");
    }
    return {normalised(name), to_bytes(path)};
  };
  auto colon = path.find(':');
  if (colon == std::string::npos) return under_default();
  // Where drives have letters, "c:file" is a local path, but only if the caller named no default
  // alias; otherwise "c" is looked up as an alias.
  if (colon == 1 && !default_alias && platform_uses_lettercolon_drivename()) {
    return {DefaultAliasMarker{}, to_bytes(path)};
  }
  std::string alias = path.substr(0, colon);
  // A colon after a slash belongs to a file name: "dir/a:b" goes whole to the default, while
  // "work:docs/a" gives the alias "work" and the path "docs/a".
  if (alias.find('/') != std::string::npos) return under_default();
  if (!aliases.contains(alias)) {
    throw UnknownAliasError("Unknown alias " + util::quote_output(alias) +
                            ", please create it with 'merva add-alias' or 'merva create-alias'.");
  }
  return {normalised(alias), to_bytes(path.substr(colon + 1))};
}

// Works byte by byte and keeps "/" as the separator: "a b/é" becomes "a%20b/%C3%A9". "%" is
// escaped as well, so a path must pass through here only once.
std::string escape_path(std::string_view path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // The bound of 0x80 matters because isalnum() follows the locale and may accept higher bytes,
    // which have to be escaped.
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '/' || c == '_' || c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

// Writes the whole file with this one introducer. Petname and furl go in unquoted, so both must
// already be plain YAML scalars; check_furl_option() tests a furl for that.
void write_introducer(const std::string& basedir, std::string_view petname, std::string_view furl) {
  namespace fs = std::filesystem;
  fs::path private_dir = fs::path(basedir) / "private";
  util::make_dirs(private_dir.string(), 0700);
  util::write_atomically(
      (private_dir / "introducers.yaml").string(),
      "introducers:\n  " + std::string(petname) + ":\n    furl: " + std::string(furl) + "\n", "");
}

// The configuration wins, and of several introducers the first is used. The separate furl file is
// read only when the configuration names none.
std::string get_introducer_furl(const std::string& nodedir, const NodeConfig& config) {
  auto introducers = config.get_introducer_configuration();
  if (!introducers.empty()) return introducers.front().furl;
  namespace fs = std::filesystem;
  if (auto furl = read_text_or_none((fs::path(nodedir) / "private" / "introducer.furl").string())) {
    return strip(*furl);
  }
  throw MervaError("Can't find introducer FURL in merva.cfg nor " + nodedir +
                   "/private/introducer.furl");
}

// The total is checked first because the other two are measured against it. Needed 3, happy 7,
// total 10 gives nullopt, while needed 4 with total 3 reports shares-needed. Happy is not compared
// with needed, so happy 1 with needed 3 passes.
std::optional<std::string> share_counts_problem(std::uint64_t needed, std::uint64_t happy,
                                                std::uint64_t total) {
  std::string rule = " (the share counts must satisfy 1 <= needed <= total <= " +
                     std::to_string(MAX_SHARES_TOTAL) + " and 1 <= happy <= total)";
  if (total < 1 || total > MAX_SHARES_TOTAL) {
    return "shares-total=" + std::to_string(total) + " is out of range" + rule;
  }
  if (needed < 1 || needed > total) {
    return "shares-needed=" + std::to_string(needed) + " is out of range" + rule;
  }
  if (happy < 1 || happy > total) {
    return "shares-happy=" + std::to_string(happy) + " is out of range" + rule;
  }
  return std::nullopt;
}

// The casts work on pointers, so a type that does not match gives null instead of throwing. Errors
// of other types are recognised by how their message begins.
bool is_configuration_error(const std::exception& e) {
  return dynamic_cast<const util::UnknownConfigError*>(&e) ||
         dynamic_cast<const util::ConfigParseError*>(&e) ||
         dynamic_cast<const util::NoSectionError*>(&e) ||
         dynamic_cast<const util::NoOptionError*>(&e) ||
         dynamic_cast<const util::InterpolationError*>(&e) ||
         std::string_view(e.what()).starts_with("config error:");
}

void check_config_value(std::string_view option, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw UsageError("--" + std::string(option) + " may not contain a line break");
  }
}

void check_furl_option(std::string_view option, std::string_view furl) {
  check_config_value(option, furl);
  // Tested on its own because "#" is printable and would pass the character test below.
  if (furl.find('#') != std::string_view::npos) {
    throw UsageError("--" + std::string(option) + " may not contain '#'");
  }
  // Also what keeps it a plain YAML scalar: no blank, a letter or digit
  // first, no ":" last.
  bool plain =
      !furl.empty() && std::isalnum(static_cast<unsigned char>(furl.front())) && furl.back() != ':';
  // Can only turn `plain` to false. The bounds shut out blanks, control characters, DEL and all
  // bytes beyond ASCII; an empty furl has failed already, before front() could be called on it.
  for (unsigned char c : furl) plain = plain && c > 0x20 && c < 0x7f;
  if (!plain) {
    throw UsageError("--" + std::string(option) +
                     " must be a FURL: printable ASCII without blanks");
  }
}

}  // namespace merva::cli
