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

// Usage errors for option values that go into merva.cfg or introducers.yaml
// as they stand: no line breaks anywhere, and a FURL holds no "#" and no
// blank (the node refuses the first, YAML splits on the second).
void check_config_value(std::string_view option, std::string_view value);
void check_furl_option(std::string_view option, std::string_view furl);

}  // namespace merva::cli
