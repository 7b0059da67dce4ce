// The options of the commands that work on the file store through a node's
// web gateway: the common base that finds the gateway URL and the alias
// map, one options class per command with its positional arguments, the
// command table entries and the dispatch table the runner calls.
//
// Callers: the runner (parsing, then dispatch on the command's thread).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "node/cli/common.hpp"

namespace merva::cli {

using AliasMap = std::map<std::string, std::string, std::less<>>;

// The base of every file-store command. After parsing: quiet, the absolute
// node directory, the node URL (always ending "/") and the aliases, with
// --dir-cap as the default alias for this run.
class FileStoreOptions : public BaseOptions {
 public:
  FileStoreOptions();
  bool quiet = false;
  std::string node_directory;
  std::string node_url;
  std::optional<std::string> dir_cap;
  AliasMap aliases;

 protected:
  void post_options() override;
  // Checks of one command's own options, before the common completion.
  virtual void check_options() {}
  // Whether the command talks to the gateway (and so needs node.url).
  virtual bool uses_gateway() const { return true; }
};

// The alias-and-path arguments are text, except where a local path is
// meant: those are made absolute ("~" expanded) and may not start with "-".
class MakeDirectoryOptions final : public FileStoreOptions {
 public:
  MakeDirectoryOptions();
  std::string where;

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  void check_options() override;
  std::string synopsis_args() const override { return "[options] [REMOTE_DIR]"; }
  std::optional<std::string> description() const override;
};

class AddAliasOptions final : public FileStoreOptions {
 public:
  std::string alias;
  std::string cap;

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::string synopsis_args() const override { return "[options] ALIAS[:] DIRCAP"; }
  std::optional<std::string> description() const override;
  bool uses_gateway() const override { return false; }
};

class CreateAliasOptions final : public FileStoreOptions {
 public:
  std::string alias;

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::string synopsis_args() const override { return "[options] ALIAS[:]"; }
  std::optional<std::string> description() const override;
};

class ListAliasesOptions final : public FileStoreOptions {
 public:
  ListAliasesOptions();

 protected:
  std::optional<std::string> description() const override;
  bool uses_gateway() const override { return false; }
};

class ListOptions final : public FileStoreOptions {
 public:
  ListOptions();
  std::string where;

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::string synopsis_args() const override { return "[options] [PATH]"; }
  std::optional<std::string> description() const override;
};

class GetOptions final : public FileStoreOptions {
 public:
  std::string from_file;
  std::optional<std::string> to_file;  // absent: standard output

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::string synopsis_args() const override { return "[options] REMOTE_FILE LOCAL_FILE"; }
  std::optional<std::string> description() const override;
  std::optional<std::string> description_unwrapped() const override;
};

class PutOptions final : public FileStoreOptions {
 public:
  PutOptions();
  std::optional<std::string> from_file;  // absent: standard input
  std::optional<std::string> to_file;    // absent: unlinked

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  void check_options() override;
  std::string synopsis_args() const override { return "[options] LOCAL_FILE REMOTE_FILE"; }
  std::optional<std::string> description() const override;
  std::optional<std::string> description_unwrapped() const override;
};

class CpOptions final : public FileStoreOptions {
 public:
  CpOptions();
  std::vector<std::string> sources;
  std::string destination;

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::string synopsis_args() const override { return "[options] FROM.. TO"; }
  std::optional<std::string> description() const override;
};

class UnlinkOptions final : public FileStoreOptions {
 public:
  std::string where;

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::string synopsis_args() const override { return "[options] REMOTE_FILE"; }
  std::optional<std::string> description() const override;
};

// mv and ln take the same two arguments.
class TwoPathOptions : public FileStoreOptions {
 public:
  std::string from_file;
  std::string to_file;

 protected:
  void parse_args(const std::vector<std::string>& args) override;
};

class MvOptions final : public TwoPathOptions {
 protected:
  std::string synopsis_args() const override { return "[options] FROM TO"; }
  std::optional<std::string> description() const override;
};

class LnOptions final : public TwoPathOptions {
 protected:
  std::string synopsis_args() const override { return "[options] FROM_LINK TO_LINK"; }
  std::optional<std::string> description() const override;
};

class WebopenOptions final : public FileStoreOptions {
 public:
  WebopenOptions();
  std::string where;

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::string synopsis_args() const override { return "[options] [ALIAS:PATH]"; }
  std::optional<std::string> description() const override;
};

// manifest and stats take one optional ALIAS:PATH.
class OneLocationOptions : public FileStoreOptions {
 public:
  std::string where;

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::string synopsis_args() const override { return "[options] [ALIAS:PATH]"; }
};

class ManifestOptions final : public OneLocationOptions {
 public:
  ManifestOptions();

 protected:
  std::optional<std::string> description() const override;
};

class StatsOptions final : public OneLocationOptions {
 public:
  StatsOptions();

 protected:
  std::optional<std::string> description() const override;
};

// check and deep-check take any number of locations.
class CheckOptions : public FileStoreOptions {
 public:
  CheckOptions();
  std::vector<std::string> locations;

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::string synopsis_args() const override { return "[options] [ALIAS:PATH]"; }
  std::optional<std::string> description() const override;
};

class DeepCheckOptions final : public CheckOptions {
 public:
  DeepCheckOptions();

 protected:
  std::optional<std::string> description() const override;
};

// backup's --exclude-from-utf-8 names a file that cannot be read: not a
// usage error, so the runner reports it as an unexpected one.
class BackupConfigurationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BackupOptions final : public FileStoreOptions {
 public:
  BackupOptions();
  std::string from_dir;  // absolute
  std::string to_dir;
  // Shell glob patterns, matched against single names at every depth.
  std::set<std::string> exclude;
  // The names that match none of the patterns, in the given order.
  std::vector<std::string> filter_listdir(const std::vector<std::string>& names) const;

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  void check_options() override;
  std::string synopsis_args() const override { return "[options] FROM ALIAS:TO"; }
  std::optional<std::string> description() const override;
};

// Status reads the node directory itself: no --node-url, no aliases.
class MervaStatusCommand final : public BaseOptions {
 public:
  MervaStatusCommand();
  std::string node_directory;

 protected:
  void post_options() override;
  std::optional<std::string> description() const override;
};

// The command-table entries of the file-store commands that exist, in the
// order of the help listing; each runs its command and returns the exit
// status.
std::vector<SubCommand> filestore_subcommands();

}  // namespace merva::cli
