// What the commands share: the default node directory, the option bases that
// choose a node directory, the aliases file and the alias-and-path grammar of
// the file-store commands, percent-escaping of grid paths, the writer of
// private/introducers.yaml, and the command-line errors.
//
// Callers: every command's options. Synchronous.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "node/cli/options.hpp"
#include "node/core/node_config.hpp"
#include "node/util/bytes.hpp"

namespace merva::cli {

// The alias of paths that name none.
inline constexpr std::string_view DEFAULT_ALIAS = "merva";

// The base of command-line errors; display() prints the message.
class MervaError : public std::runtime_error {
 public:
  explicit MervaError(std::string msg) : std::runtime_error(std::move(msg)) {}
  void display(std::ostream& err) const { err << what() << "\n"; }
};

class UnknownAliasError : public MervaError {
 public:
  explicit UnknownAliasError(std::string_view msg) : MervaError("error: " + std::string(msg)) {}
};

// "~/.merva" expanded, absolute; fixed when the program starts.
const std::optional<std::string>& get_default_nodedir();
// Tests point the default somewhere else (or to none).
void set_default_nodedir(std::optional<std::string> nodedir);

// The global --node-directory help (NODEDIR_HELP).
std::string nodedir_help();

// The --basedir help of the commands where it means the same as the global
// --node-directory.
std::string basedir_help_same_as_global();

// The width of text in a table column: its code points.
std::size_t text_width(std::string_view text);

// The top level of `options` (the global options).
const BaseOptions& global_options(const BaseOptions& options);

// The node directory of a command that has no --basedir and no NODEDIR: the
// global --node-directory made absolute, else the default. UsageError when
// there is neither.
std::string global_node_directory(const BaseOptions& options);

// The gateway's URL that a running node leaves in node.url, stripped; a
// MervaError that says what to do when it cannot be read.
std::string read_node_url(const std::string& node_directory);

// Options that choose a node directory: --basedir/-C and one optional
// NODEDIR argument, against the global --node-directory. After parsing,
// "basedir" and "node-directory" hold the absolute path.
class BasedirOptions : public BaseOptions {
 public:
  BasedirOptions();
  // The chosen node directory (after parsing).
  std::string basedir() const { return get("basedir").value_or(""); }

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  void post_options() override;
  std::string synopsis_args() const override { return "[options] [NODEDIR]"; }
  // Whether a default node directory may be used.
  virtual bool default_nodedir_allowed() const { return true; }
  // The NODEDIR argument, when one was given.
  std::optional<std::string> nodedir_argument_;
};

// The same without a default: NODEDIR, -C or -d must be given.
class NoDefaultBasedirOptions : public BasedirOptions {
 public:
  NoDefaultBasedirOptions();
  std::string synopsis() const override;

 protected:
  bool default_nodedir_allowed() const override { return false; }
};

// The aliases of the node directory: private/root_dir.cap as "merva", then
// the lines of private/aliases ("name: cap"). A line without ":" fails
// (std::runtime_error); missing files are skipped.
std::map<std::string, std::string, std::less<>> get_aliases(const std::string& nodedir);

// get_alias's answer for a local (non-grid) path.
struct DefaultAliasMarker {
  friend bool operator==(DefaultAliasMarker, DefaultAliasMarker) = default;
};
using AliasTarget = std::variant<Bytes, DefaultAliasMarker>;

// (directory cap or the marker, path) of an alias-and-path argument; `default_alias`
// names the alias of a path without one. UnknownAliasError.
std::pair<AliasTarget, Bytes> get_alias(
    const std::map<std::string, std::string, std::less<>>& aliases, std::string_view path_unicode,
    std::optional<std::string_view> default_alias);

// A grid path percent-escaped segment by segment.
std::string escape_path(std::string_view path);

// Writes private/introducers.yaml with one introducer (private/ is made when
// missing). The FURL becomes a plain YAML scalar, so the caller has checked
// it (check_furl_option).
void write_introducer(const std::string& basedir, std::string_view petname, std::string_view furl);

// The first introducer of the node, else private/introducer.furl;
// MervaError when neither exists.
std::string get_introducer_furl(const std::string& nodedir, const NodeConfig& config);

// Windows and Cygwin paths begin with a drive letter.
constexpr bool platform_uses_lettercolon_drivename() { return false; }

// The most shares a file may have: N is one byte in mutable share headers.
inline constexpr unsigned MAX_SHARES_TOTAL = 255;

// What is wrong with share counts that a client node would refuse at start
// or upload (the rule is 1 <= needed <= total <= 255 and 1 <= happy <=
// total); none when they fit.
std::optional<std::string> share_counts_problem(std::uint64_t needed, std::uint64_t happy,
                                                std::uint64_t total);

// A fault of merva.cfg that the user mends: what the reader of the file
// raises, and the node's checks of its values, which say "config error:".
bool is_configuration_error(const std::exception& e);

// Usage errors for option values that go into merva.cfg or introducers.yaml
// as they stand: no line breaks anywhere, and a FURL holds no "#" and no
// blank (the node refuses the first, YAML splits on the second).
void check_config_value(std::string_view option, std::string_view value);
void check_furl_option(std::string_view option, std::string_view furl);

}  // namespace merva::cli
