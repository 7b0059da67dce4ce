// `merva debug SUBCOMMAND`: tools for people who look into a grid by hand.
// They work on share files on local disk and on cap strings, never on a
// running node: dump-share and dump-cap print what a share file or a cap
// holds (share_dump.hpp), find-shares and catalog-shares locate and
// summarise the shares in node directories, corrupt-share flips one bit of
// a share's blocks, logtool runs the log tool; repl and trial are obsolete.
//
// Callers: the runner. Synchronous.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "node/cli/common.hpp"

namespace merva::cli {

class DebugCommand final : public CommandGroupOptions {
 public:
  DebugCommand() : CommandGroupOptions("must specify a subcommand") {}
  std::string synopsis() const override;

 protected:
  std::vector<SubCommand> subcommands() const override;
  std::optional<std::string> description_unwrapped() const override;
  std::string synopsis_args() const override { return "COMMAND"; }
};

class DumpOptions final : public BaseOptions {
 public:
  DumpOptions();
  std::string synopsis() const override;
  const std::string& filename() const { return filename_; }

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::optional<std::string> description_unwrapped() const override;

 private:
  std::string filename_;
};

class DumpCapOptions final : public BaseOptions {
 public:
  DumpCapOptions();
  std::string synopsis() const override;
  const std::string& cap() const { return cap_; }

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::optional<std::string> description_unwrapped() const override;

 private:
  std::string cap_;
};

class FindSharesOptions final : public BaseOptions {
 public:
  std::string synopsis() const override;
  const std::string& storage_index() const { return storage_index_; }
  const std::vector<std::string>& nodedirs() const { return nodedirs_; }

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::optional<std::string> description_unwrapped() const override;

 private:
  std::string storage_index_;
  std::vector<std::string> nodedirs_;
};

class CatalogSharesOptions final : public BaseOptions {
 public:
  std::string synopsis() const override;
  const std::vector<std::string>& nodedirs() const { return nodedirs_; }

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::optional<std::string> description_unwrapped() const override;

 private:
  std::vector<std::string> nodedirs_;
};

class CorruptShareOptions final : public BaseOptions {
 public:
  CorruptShareOptions();
  std::string synopsis() const override;
  const std::string& filename() const { return filename_; }

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::optional<std::string> description_unwrapped() const override;

 private:
  std::string filename_;
};

// repl and trial: no options, no arguments.
class ObsoleteOptions final : public BaseOptions {
 public:
  std::string synopsis() const override;
};

// One command of the log tool: its arguments are checked here, then handed
// to the tool as they came.
class LogtoolCommandOptions final : public BaseOptions {
 public:
  struct Spec {
    const char* name;
    const char* arguments;  // the synopsis after the command's name
    const char* description;
    bool catch_up;  // takes --catch-up
  };
  explicit LogtoolCommandOptions(const Spec& spec);
  std::string synopsis() const override;
  // The tool's arguments: the command's name, then what followed it.
  const std::vector<std::string>& args() const { return args_; }

 protected:
  void parse_args(const std::vector<std::string>& args) override;
  std::optional<std::string> description() const override;

 private:
  const Spec& spec_;
  std::vector<std::string> args_;
};

// `debug logtool COMMAND`: the log tool's commands as sub-commands.
class LogtoolOptions final : public CommandGroupOptions {
 public:
  LogtoolOptions() : CommandGroupOptions("must specify a logtool command") {}
  std::string synopsis() const override;

 protected:
  std::vector<SubCommand> subcommands() const override;
  std::optional<std::string> description_unwrapped() const override;
};

// The sub-command's function; its exit status.
int do_debug(DebugCommand& options, util::EventLoop& loop);
int find_shares(FindSharesOptions& options);
int catalog_shares(CatalogSharesOptions& options);
int corrupt_share(CorruptShareOptions& options);
int obsolete(ObsoleteOptions& options);
int logtool(LogtoolOptions& options, util::EventLoop& loop);

}  // namespace merva::cli
