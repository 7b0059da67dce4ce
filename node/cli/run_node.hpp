// The run command: runs a client node or an introducer in the foreground.
// It recognises the node type from the node-type file, claims the pid file
// running.process under its lock, and runs the event loop with the node
// attached to the root service once the loop turns. The node stops on
// SIGTERM or SIGINT, when standard input closes (unless
// --allow-stdin-close), on a start-up failure, or when the node stops the
// loop itself; services stop in reverse order, then the pid file goes.
//
// The daemon runner is ours and small: it never daemonises (run always
// passes --nodaemon), changes to --rundir, applies --umask, and writes
// --pidfile when one is named.
//
// Callers: the runner. Takes over the loop until the node stops.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/cli/common.hpp"
#include "node/util/deferred.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/service.hpp"

namespace merva::cli {

class RunOptions final : public BasedirOptions {
 public:
  RunOptions();
  std::string synopsis() const override;
  std::string help_text() const override;
  // The arguments after NODEDIR, for the daemon runner.
  const std::vector<std::string>& daemon_options() const { return daemon_options_; }

 protected:
  void parse_args(const std::vector<std::string>& args) override;

 private:
  std::vector<std::string> daemon_options_;
};

// The daemon runner's options (--nodaemon, --rundir, --pidfile, --umask) and
// its one sub-command "DaemonizeMervaNode".
class DaemonOptions final : public BaseOptions {
 public:
  DaemonOptions();

 protected:
  void post_options() override;
  std::vector<SubCommand> subcommands() const override;
  std::string synopsis_args() const override { return "[options] DaemonizeMervaNode"; }
};

// <basedir>/running.process
std::string get_pidfile(const std::string& basedir);
// The pid in the pid file: none when it cannot be read, -1 when malformed.
std::optional<long> get_pid_from_pidfile(const std::string& pidfile);
// "client", "introducer" or none, from the first "*.tac" entry.
std::optional<std::string> identify_node_type(const std::string& basedir);

// Makes the node of a node directory, once the loop runs.
using NodeFactory =
    std::function<Deferred<std::shared_ptr<util::Service>>(const std::string& basedir)>;
// The factory of a node type; none for an unknown type.
std::optional<NodeFactory> node_factory(std::string_view nodetype);
// Installs the factory of a node type, in place of the built-in "client"
// (create_client) or "introducer" (create_introducer).
void set_node_factory(std::string nodetype, NodeFactory factory);

// Runs fn once when standard input reaches its end (or fails), while the
// returned watch lives; destroy it before the loop.
class StdinWatch {
 public:
  virtual ~StdinWatch() = default;
};
std::unique_ptr<StdinWatch> on_stdin_close(util::EventLoop& loop, std::function<void()> fn);

// The command; the exit status (1 also after a start-up failure).
int run(util::EventLoop& loop, RunOptions& config);

}  // namespace merva::cli
