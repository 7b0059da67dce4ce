// The file-store commands' options and dispatch (see filestore_options.hpp).
#include "node/cli/filestore_options.hpp"

#include <fnmatch.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "node/cli/add_alias.hpp"
#include "node/cli/backup.hpp"
#include "node/cli/check.hpp"
#include "node/cli/cp.hpp"
#include "node/cli/filestore_commands.hpp"
#include "node/cli/manifest.hpp"
#include "node/cli/status.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/fileutil.hpp"

namespace merva::cli {

namespace {

// Works byte by byte on its own copy, so the caller's string keeps its case. The cast to unsigned
// char is needed because toupper is undefined for negative values, which a plain char holds for
// non-ASCII bytes on many platforms.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string strip(std::string_view s) { return detail::strip(s); }

// Both bounds are inclusive: 1 and 2 accept one or two arguments, while none or three throw
// UsageError. The parse_args methods call this before they index args, so it is also what keeps
// args[0] and args[1] within range. If a limit changes, check the indexing that follows it.
void check_count(const std::vector<std::string>& args, std::size_t min, std::size_t max) {
  if (args.size() < min || args.size() > max) throw UsageError("Wrong number of arguments.");
}

// Lets the user write an alias with or without its colon: "home:" and "home" both give "home".
// Only the last colon goes, so "home::" becomes "home:". An empty string is returned unchanged, as
// ends_with is false for it.
std::string without_one_colon(std::string alias) {
  if (alias.ends_with(':')) alias.pop_back();
  return alias;
}

// Compares without regard to case by raising only the user's value, so the allowed names must be
// given in upper case. For example, "sdmf" becomes "SDMF" and matches. The stored option is not
// rewritten: code that reads "format" later still gets the user's spelling and must handle the
// case itself.
void check_format(const std::optional<std::string>& format,
                  std::initializer_list<std::string_view> allowed) {
  // An absent option is valid and leaves the choice of format to the command. An option given with
  // an empty value is not absent: it matches no allowed name and is refused below.
  if (!format) return;
  std::string wanted = upper(*format);
  for (auto a : allowed) {
    if (wanted == a) return;
  }
  // The message shows the format as typed, not the upper-case copy used for comparing.
  throw UsageError(*format + " is an invalid format");
}

}  // namespace

// Registered in the base constructor, so each command class derived from this one accepts both
// options, and derived constructors only add their own. Neither has a default, which lets
// post_options tell an option that was not given from one that was.
FileStoreOptions::FileStoreOptions() {
  add_parameter("node-url", 'u', std::nullopt,
                "Specify the URL of the Merva gateway node, such as 'http://127.0.0.1:3456'. "
                "This overrides the URL found in the --node-directory .");
  add_parameter("dir-cap", 0, std::nullopt,
                "Specify which dirnode URI should be used as the 'merva' alias.");
}

// Completes the options once the command line has been read. The order matters: the command's own
// checks come first, then the node directory, which both the URL lookup and the alias lookup need,
// and last the --dir-cap override on top of the loaded aliases. A derived class should hook in
// through check_options, since replacing this method would lose all the steps below.
void FileStoreOptions::post_options() {
  // Runs before anything is looked up in the node directory, so a bad --format is reported even
  // where no node is set up. For the same reason an override of check_options cannot use
  // node_directory, node_url or aliases, which are not filled in yet.
  check_options();
  const BaseOptions* global = parent();
  // The flag belongs to the parent options, not to this command. Without a parent, quiet is false.
  quiet = global && global->flag("quiet");
  node_directory = global_node_directory(*this);
  if (auto url = get("node-url")) {
    // Only the beginning is checked: what follows a matching start is the
    // user's business.
    static const std::regex NODEURL_RE("http(s?)://([^:]*)(:([1-9][0-9]*))?");
    if (!std::regex_search(*url, NODEURL_RE, std::regex_constants::match_continuous)) {
      throw UsageError(
          "--node-url is required to be a string and look like \"http://HOSTNAMEORADDR:PORT\", "
          "not: " +
          util::quote_output(*url));
    }
    // An explicit URL wins, and the one in the node directory is then not read at all. This also
    // holds for commands that do not use the gateway: if the option is given, it is checked and
    // stored.
    node_url = *url;
  } else if (uses_gateway()) {
    // Reached only without --node-url. Commands whose uses_gateway is false, such as add-alias and
    // list-aliases, skip this step and so do not depend on a recorded gateway URL.
    node_url = read_node_url(node_directory);
  }
  if (!node_url.ends_with('/')) node_url += '/';
  aliases = get_aliases(node_directory);
  dir_cap = get("dir-cap");
  // Must follow the loading of the aliases, which would otherwise replace this entry. It inserts
  // the default alias or overrides a configured one, in this run's map only.
  if (dir_cap) aliases[std::string(DEFAULT_ALIAS)] = *dir_cap;
}

MakeDirectoryOptions::MakeDirectoryOptions() {
  add_parameter("format", 0, std::nullopt,
                "Create a directory with the given format: SDMF or MDMF (case-insensitive)");
}

// The directory is optional. Leaving it out is recorded as an empty string, not as an absent
// value, so the command has to test for emptiness.
void MakeDirectoryOptions::parse_args(const std::vector<std::string>& args) {
  check_count(args, 0, 1);
  where = args.empty() ? "" : util::argv_to_unicode(args[0]);
}

// Narrower than the list for put: directories accept only the two mutable formats, so "CHK" is an
// error here.
void MakeDirectoryOptions::check_options() { check_format(get("format"), {"SDMF", "MDMF"}); }

std::optional<std::string> MakeDirectoryOptions::description() const {
  return "Create a new directory, either unlinked or as a subdirectory.";
}

// The two arguments are treated differently: the alias is converted to text and loses one trailing
// colon, while the cap is stored exactly as it was given. No form of the cap is checked at this
// point.
void AddAliasOptions::parse_args(const std::vector<std::string>& args) {
  check_count(args, 2, 2);
  alias = without_one_colon(util::argv_to_unicode(args[0]));
  cap = args[1];
}

std::optional<std::string> AddAliasOptions::description() const {
  return "Add a new alias for an existing directory.";
}

// Normalises the name as add-alias does, so both commands store "home:" and "home" under the same
// name. Unlike add-alias it keeps the default uses_gateway, because a new directory has to be
// created, and therefore needs a gateway URL.
void CreateAliasOptions::parse_args(const std::vector<std::string>& args) {
  check_count(args, 1, 1);
  alias = without_one_colon(util::argv_to_unicode(args[0]));
}

std::optional<std::string> CreateAliasOptions::description() const {
  return "Create a new directory and add an alias for it.";
}

ListAliasesOptions::ListAliasesOptions() {
  add_flag("readonly-uri", 0, "Show read-only dircaps instead of readwrite");
  add_flag("json", 0, "Show JSON output");
}

std::optional<std::string> ListAliasesOptions::description() const {
  return "Display a table of all configured aliases.";
}

ListOptions::ListOptions() {
  add_flag("long", 'l', "Use long format: show file sizes, and timestamps.");
  add_flag("uri", 0, "Show file/directory URIs.");
  add_flag("readonly-uri", 0, "Show read-only file/directory URIs.");
  add_flag("classify", 'F', "Append '/' to directory names, and '*' to mutable.");
  add_flag("json", 0, "Show the raw JSON output.");
}

void ListOptions::parse_args(const std::vector<std::string>& args) {
  check_count(args, 0, 1);
  where = args.empty() ? "" : util::argv_to_unicode(args[0]);
}

std::optional<std::string> ListOptions::description() const {
  return "List the contents of some portion of the grid.\n\n"
         "If PATH is omitted, \"merva:\" is assumed.\n\n"
         "When the -l or --long option is used, each line is shown in the following format:\n\n"
         "drwx <size> <date/time> <name in this directory>\n\n"
         "where each of the letters on the left may be replaced by '-'. If 'd' is present, it "
         "indicates that the object is a directory. If the 'd' is replaced by a '?', the object "
         "type is unknown. 'rwx' is a Unix-like permissions mask: if the mask includes 'w', "
         "then the object is writeable through its link in this directory (note that the link "
         "might be replaceable even if the object is not writeable through the current link). "
         "The 'x' is a legacy of Unix filesystems. In Merva it is used only to indicate that "
         "the contents of a directory can be listed.\n\n"
         "Directories have no size, so their size field is shown as '-'. Otherwise the size of "
         "the file, when known, is given in bytes. The size of mutable files or unknown objects "
         "is shown as '?'.\n\n"
         "The date/time shows when this link in the Merva filesystem was last modified.";
}

// The remote name stays text, while the local name is made absolute.
void GetOptions::parse_args(const std::vector<std::string>& args) {
  check_count(args, 1, 2);
  from_file = util::argv_to_unicode(args[0]);
  // Both a missing second argument and "-" leave to_file unset, which means standard output. The
  // comparison comes before the path conversion, so the dash is not turned into a file name. It is
  // exact: "./-" still names a local file.
  if (args.size() == 2 && args[1] != "-") to_file = util::argv_to_abspath(args[1]);
}

std::optional<std::string> GetOptions::description() const {
  return "Retrieve a file from the grid and write it to the local filesystem. If LOCAL_FILE "
         "is omitted or '-', the contents of the file will be written to stdout.";
}

// This text carries its own line breaks and aligned columns, so it is supplied apart from
// description(), whose strings break only between paragraphs. Keep the alignment when adding an
// example.
std::optional<std::string> GetOptions::description_unwrapped() const {
  return "\n"
         "Examples:\n"
         "  % merva get FOO |less            # write to stdout\n"
         "  % merva get merva:FOO |less      # same\n"
         "  % merva get FOO bar              # write to local file\n"
         "  % merva get merva:FOO bar        # same\n";
}

// No default is registered for --format, although the help names CHK as one. The command can
// therefore tell "no format given" from an explicit CHK.
PutOptions::PutOptions() {
  add_flag("mutable", 'm',
           "Create a mutable file instead of an immutable one (like --format=SDMF)");
  add_parameter("format", 0, std::nullopt,
                "Create a file with the given format: SDMF and MDMF for mutable, CHK (default) "
                "for immutable. (case-insensitive)");
  add_parameter(
      "private-key-path", 0, std::nullopt,
      "***Warning*** It is possible to use this option to spoil the normal security "
      "properties of mutable objects. It is also possible to corrupt or destroy data with "
      "this option. Most users will not need this option and can ignore it. For mutables "
      "only, this gives a file containing a PEM-encoded 2048 bit RSA private key to use as "
      "the signature key for the mutable. The private key must be handled at least as "
      "strictly as the resulting capability string. A single private key must not be used "
      "for more than one mutable.");
}

// A single argument is always the local side. "put bar" sets from_file and leaves to_file unset,
// giving an unlinked upload; "put - FOO" leaves from_file unset for standard input and sets
// to_file to "FOO". Naming a remote target for piped data therefore needs the dash as a
// placeholder.
void PutOptions::parse_args(const std::vector<std::string>& args) {
  check_count(args, 0, 2);
  if (!args.empty() && args[0] != "-") from_file = util::argv_to_abspath(args[0]);
  if (args.size() == 2) to_file = util::argv_to_unicode(args[1]);
}

void PutOptions::check_options() { check_format(get("format"), {"SDMF", "MDMF", "CHK"}); }

std::optional<std::string> PutOptions::description() const {
  return "Put a file into the grid, copying its contents from the local filesystem. If "
         "REMOTE_FILE is missing, upload the file but do not link it into a directory; also "
         "print the new filecap to stdout. If LOCAL_FILE is missing or '-', data will be "
         "copied from stdin. REMOTE_FILE is assumed to start with merva: unless otherwise "
         "specified.\n\n"
         "If the destination file already exists and is mutable, it will be modified in-place, "
         "whether or not --mutable is specified. (--mutable only affects creation of new "
         "files.)";
}

std::optional<std::string> PutOptions::description_unwrapped() const {
  return "\n"
         "Examples:\n"
         "  % cat FILE | merva put                # create unlinked file from stdin\n"
         "  % cat FILE | merva put -              # same\n"
         "  % merva put bar                       # create unlinked file from local 'bar'\n"
         "  % cat FILE | merva put - FOO          # create merva:FOO from stdin\n"
         "  % merva put bar FOO                   # copy local 'bar' to merva:FOO\n"
         "  % merva put bar merva:FOO             # same\n"
         "  % merva put bar MUTABLE-FILE-WRITECAP # modify the mutable file in-place\n";
}

CpOptions::CpOptions() {
  add_flag("recursive", 'r', "Copy source directory recursively.");
  add_flag("verbose", 'v', "Be noisy about what is happening.");
  add_flag("caps-only", 0,
           "When copying to local files, write out filecaps instead of actual data (only "
           "useful for debugging and tree-comparison purposes).");
}

// The last argument is the destination and all before it are sources, in the order given: "cp a b
// home:" gives the sources a and b and the destination "home:". All are kept as text, because
// either side may be local or on the grid and that is not decided here.
void CpOptions::parse_args(const std::vector<std::string>& args) {
  if (args.size() < 2) throw UsageError("cp requires at least two arguments");
  // Stops one short of the end to leave out the destination. Writing the bound as i + 1 avoids
  // subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    sources.push_back(util::argv_to_unicode(args[i]));
  }
  destination = util::argv_to_unicode(args.back());
}

std::optional<std::string> CpOptions::description() const {
  return "Use 'merva cp' to copy files between a local filesystem and a Merva grid. Any "
         "FROM/TO arguments that begin with an alias indicate Merva-side files or non-file "
         "arguments. Directories will be copied recursively. New Merva-side directories will "
         "be created when necessary. Assuming that you have previously set up an alias 'home' "
         "with 'merva create-alias home', here are some examples:\n\n"
         "merva cp ~/foo.txt home:  # creates merva-side home/foo.txt\n\n"
         "merva cp ~/foo.txt /tmp/bar.txt home:  # copies two files to home/\n\n"
         "merva cp ~/Pictures home:stuff/my-pictures  # copies directory recursively\n\n"
         "You can also use a dircap as either FROM or TO target:\n\n"
         "merva cp URI:DIR2-RO:ixqhc4kdbjxc7o65xjnveoewym:5x6lwoxghrd5rxhwunzavft2qygfkt27oj3"
         "fbxlq4c6p45z5uneq/blog.html ./   # copy Zooko's wiki page to a local file\n\n"
         "This command still has some limitations: symlinks and special files (device nodes, "
         "named pipes) are not handled very well. Arguments should probably not have trailing "
         "slashes. 'merva cp' does not behave as much like /bin/cp as you would wish, "
         "especially with respect to trailing slashes.\n\n"
         "Trailing slashes are ignored on directory arguments and are an error on file "
         "arguments. A named source directory is copied as a whole under the target; an "
         "unnamed one (a bare directory cap) is copied by its contents.";
}

void UnlinkOptions::parse_args(const std::vector<std::string>& args) {
  check_count(args, 1, 1);
  where = util::argv_to_unicode(args[0]);
}

std::optional<std::string> UnlinkOptions::description() const {
  return "Remove a named file from its parent directory.";
}

// Shared by mv and ln. Neither argument is made into a local path, since both name places on the
// grid.
void TwoPathOptions::parse_args(const std::vector<std::string>& args) {
  check_count(args, 2, 2);
  from_file = util::argv_to_unicode(args[0]);
  to_file = util::argv_to_unicode(args[1]);
}

std::optional<std::string> MvOptions::description() const {
  return "Use 'merva mv' to move files that are already on the grid elsewhere on the grid, "
         "e.g., 'merva mv merva:foo.txt merva:bar.txt'.\n\n"
         "If you specify a target directory ending in '/', the file is moved into it keeping "
         "its name, e.g. 'merva mv merva:foo.txt merva:dir/'.\n\n"
         "Note that it is not possible to use this command to move local files to the grid. "
         "Use 'merva cp' for that.";
}

std::optional<std::string> LnOptions::description() const {
  return "Use 'merva ln' to duplicate a link (directory entry) already on the grid to "
         "elsewhere on the grid. For example 'merva ln EXISTING_DIR_CAP merva:subdir' makes "
         "an additional link to the existing directory. The argument order is the same as "
         "for 'merva cp'.\n\n"
         "If the target ends in '/', the link is made with the same name inside that "
         "directory. Without the '/', an existing directory at the target is refused with an "
         "error.";
}

WebopenOptions::WebopenOptions() { add_flag("info", 'i', "Open the t=info page for the file"); }

void WebopenOptions::parse_args(const std::vector<std::string>& args) {
  check_count(args, 0, 1);
  where = args.empty() ? "" : util::argv_to_unicode(args[0]);
}

std::optional<std::string> WebopenOptions::description() const {
  return "Open a web browser to the contents of some file or directory on the grid. When "
         "run without arguments, open the Welcome page.";
}

// Shared by manifest and stats, which differ only in flags and help text. A missing location
// becomes an empty string, and choosing the starting point is left to the command.
void OneLocationOptions::parse_args(const std::vector<std::string>& args) {
  check_count(args, 0, 1);
  where = args.empty() ? "" : util::argv_to_unicode(args[0]);
}

// Short letters are chosen per command: -r means raw output here and for stats, but recursive for
// cp, and check offers --raw without a letter.
ManifestOptions::ManifestOptions() {
  add_flag("storage-index", 's', "Only print storage index strings, not pathname+cap.");
  add_flag("verify-cap", 0, "Only print verifycap, not pathname+cap.");
  add_flag("repair-cap", 0, "Only print repaircap, not pathname+cap.");
  add_flag("raw", 'r', "Display raw JSON data instead of parsed.");
}

std::optional<std::string> ManifestOptions::description() const {
  return "Print a list of all files and directories reachable from the given starting point.";
}

StatsOptions::StatsOptions() { add_flag("raw", 'r', "Display raw JSON data instead of parsed"); }

std::optional<std::string> StatsOptions::description() const {
  return "Print statistics about all files and directories reachable from the given "
         "starting point.";
}

CheckOptions::CheckOptions() {
  add_flag("raw", 0, "Display raw JSON data instead of parsed.");
  add_flag("verify", 0, "Verify all hashes, instead of merely querying share presence.");
  add_flag("repair", 0, "Automatically repair any problems found.");
  add_flag("add-lease", 0, "Add/renew lease on all shares.");
}

// Has no limit on the number of arguments, unlike most commands here. With none, locations stays
// empty and the command must deal with that case. deep-check inherits this method.
void CheckOptions::parse_args(const std::vector<std::string>& args) {
  for (const auto& a : args) locations.push_back(util::argv_to_unicode(a));
}

std::optional<std::string> CheckOptions::description() const {
  return "Check a single file or directory: count how many shares are available and verify "
         "their hashes. Optionally repair the file if any problems were found.";
}

// The base constructors run first, so deep-check has all the flags of check, and --verbose is its
// only addition. A flag added to CheckOptions appears in both commands.
DeepCheckOptions::DeepCheckOptions() {
  add_flag("verbose", 'v', "Be noisy about what is happening.");
}

std::optional<std::string> DeepCheckOptions::description() const {
  return "Check all files and directories reachable from the given starting point (which must "
         "be a directory), like 'merva check' but for multiple files. Optionally repair any "
         "problems found.";
}

// The final argument of --exclude marks it as repeatable, which is why check_options reads it with
// get_all. --exclude-from-utf-8 is read with get, as a single value.
BackupOptions::BackupOptions() {
  add_flag("verbose", 'v', "Be noisy about what is happening.");
  add_flag("ignore-timestamps", 0,
           "Do not use backupdb timestamps to decide whether a local file is unchanged.");
  add_parameter("exclude", 0, std::nullopt,
                "Ignore files matching a glob pattern. You may give multiple '--exclude' "
                "options.",
                true);
  add_parameter("exclude-from-utf-8", 0, std::nullopt,
                "Ignore files matching glob patterns listed in file, one per line. The file is "
                "assumed to be in the argv encoding.");
  add_flag("exclude-vcs", 0,
           "Exclude files and directories used by following version control systems: CVS, "
           "RCS, SCCS, Git, SVN, Arch, Bazaar(bzr), Mercurial, Darcs.");
}

void BackupOptions::parse_args(const std::vector<std::string>& args) {
  check_count(args, 2, 2);
  // Tested on the raw argument, because once the path is absolute the dash is no longer its first
  // character. A directory really named "-x" can be given as "./-x", which the message suggests.
  if (args[0].starts_with('-')) {
    throw UsageError("Path argument " + util::quote_output(args[0]) +
                     " cannot start with '-'.\nUse " + util::quote_output("./" + args[0]) +
                     " if you intended to refer to a file.");
  }
  // Trailing slashes still present after the conversion are removed next, so "/home/a/" and
  // "/home/a" give the same from_dir. The size test there keeps the root directory "/" from
  // becoming an empty string.
  from_dir = util::argv_to_abspath(args[0]);
  while (from_dir.size() > 1 && from_dir.ends_with('/')) from_dir.pop_back();
  to_dir = util::argv_to_unicode(args[1]);
}

// Merges the three sources of patterns into one set, so their order does not matter and a pattern
// given twice is kept once. post_options calls it before it looks up the node, so a missing
// exclude file is reported first.
void BackupOptions::check_options() {
  // Used for patterns from the command line and from the file alike: surrounding blanks are
  // dropped and empty entries ignored, so blank lines in the file do no harm.
  auto add = [this](std::string_view pattern) {
    std::string p = strip(pattern);
    if (!p.empty()) exclude.insert(p);
  };
  for (const auto& pattern : get_all("exclude")) add(pattern);
  if (auto file = get("exclude-from-utf-8")) {
    std::string path = util::argv_to_abspath(*file);
    std::ifstream in(path);
    // A list that cannot be opened stops the command instead of letting the backup go on with
    // fewer exclusions, which would upload files the user meant to leave out.
    if (!in) {
      throw BackupConfigurationError("Error opening exclude file " + util::quote_output(path) +
                                     ". (Error: " + std::strerror(errno) + ")");
    }
    // One pattern per line, and a last line without a newline still counts. There is no comment
    // syntax: a line starting with "#" is a pattern like the others.
    for (std::string line; std::getline(in, line);) add(line);
  }
  if (flag("exclude-vcs")) {
    // These go into the same set and are matched as globs too, but none contains a wildcard, so
    // each matches just its exact name: ".git" leaves ".github" alone. The braces in "{arch}" are
    // ordinary characters to fnmatch.
    for (const char* name : {"CVS", "RCS", "SCCS", ".git", ".gitignore", ".cvsignore", ".svn",
                             ".arch-ids", "{arch}", "=RELEASE-ID", "=meta-update", "=update",
                             ".bzr", ".bzrignore", ".bzrtags", ".hg", ".hgignore", "_darcs"}) {
      exclude.insert(name);
    }
  }
}

// Expects bare entry names, not paths. A pattern containing a slash, such as "build/" or "a/b",
// therefore matches nothing. The result keeps the order of the input, and with no patterns it is a
// full copy. The object is not changed, so one set of patterns can serve many directories.
std::vector<std::string> BackupOptions::filter_listdir(
    const std::vector<std::string>& names) const {
  std::vector<std::string> kept;
  for (const auto& name : names) {
    // One matching pattern is enough, and the search stops there. FNM_PERIOD is not set, so
    // wildcards also match a leading dot: "*" excludes ".profile" too. Any non-zero result,
    // including an fnmatch error, counts as no match, so the name is kept.
    bool excluded = std::any_of(exclude.begin(), exclude.end(), [&](const std::string& p) {
      // Whole-name shell globs without backslash escapes, case-sensitive.
      return ::fnmatch(p.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
    });
    if (!excluded) kept.push_back(name);
  }
  return kept;
}

std::optional<std::string> BackupOptions::description() const {
  return "Add a versioned backup of the local FROM directory to a timestamped subdirectory of "
         "the TO/Archives directory on the grid, sharing as many files and directories as "
         "possible with earlier backups. Create TO/Latest as a reference to the latest backup.";
}

MervaStatusCommand::MervaStatusCommand() {
  add_flag("verbose", 'v', "Include publish, retrieve, mapupdate in ops");
}

// Replaces the whole completion step. This class derives from BaseOptions directly, so it has no
// check_options hook, no quiet member and no --dir-cap; the node directory is all it fills in.
void MervaStatusCommand::post_options() { node_directory = global_node_directory(*this); }

std::optional<std::string> MervaStatusCommand::description() const {
  return "Various status information";
}

// Ties the name a user types to an options class and the function that runs with it. The names
// need not agree: "ls" runs list_, "cp" runs copy and "deep-check" runs deepcheck. "get" is bound
// to get_with_report, not to get, so that the result line is printed. Each function takes a
// reference to its own options class, so the two must be changed together.
std::vector<SubCommand> filestore_subcommands() {
  return {
      command<MakeDirectoryOptions>("mkdir", "Create a new directory.", &mkdir),
      command<AddAliasOptions>("add-alias", "Add a new alias cap.", &add_alias),
      command<CreateAliasOptions>("create-alias", "Create a new alias cap.", &create_alias),
      command<ListAliasesOptions>("list-aliases", "List all alias caps.", &list_aliases),
      command<ListOptions>("ls", "List a directory.", &list_),
      command<GetOptions>("get", "Retrieve a file from the grid.", &get_with_report),
      command<PutOptions>("put", "Upload a file into the grid.", &put),
      command<CpOptions>("cp", "Copy one or more files or directories.", &copy),
      command<UnlinkOptions>("unlink", "Unlink a file or directory on the grid.", &unlink),
      command<MvOptions>("mv", "Move a file within the grid.", &mv),
      command<LnOptions>("ln", "Make an additional link to an existing file or directory.", &ln),
      command<BackupOptions>("backup", "Make target dir look like local dir.", &backup),
      command<WebopenOptions>("webopen", "Open a web browser to a grid file or directory.",
                              &webopen),
      command<ManifestOptions>("manifest", "List all files/directories in a subtree.", &manifest),
      command<StatsOptions>("stats", "Print statistics about all files/directories in a subtree.",
                            &stats),
      command<CheckOptions>("check", "Check a single file or directory.", &check),
      command<DeepCheckOptions>(
          "deep-check", "Check all files/directories reachable from a starting point.", &deepcheck),
      command<MervaStatusCommand>("status", "Various status information.", &do_status),
  };
}

}  // namespace merva::cli
