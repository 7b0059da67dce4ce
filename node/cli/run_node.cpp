// The run command (see run_node.hpp).
#include "node/cli/run_node.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <filesystem>
#include <iostream>
#include <map>

#include "node/client/storage_client_config.hpp"
#include "node/core/endpoint_config.hpp"
#include "node/core/node_config.hpp"
#include "node/introducer/server.hpp"
#include "node/node/client.hpp"
#include "node/storage/crawler.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/log.hpp"
#include "node/util/pid.hpp"

namespace merva::cli {

namespace fs = std::filesystem;

namespace {

// How long a stop request waits for the services before the loop is
// stopped regardless.
constexpr double STOP_DEADLINE_S = 10;

// The table can be changed at run time: set_node_factory() replaces or adds entries, and
// node_factory() looks them up.
std::map<std::string, NodeFactory, std::less<>>& factories() {
  static std::map<std::string, NodeFactory, std::less<>> table{
      {"client",
       [](const std::string& basedir) -> Deferred<std::shared_ptr<util::Service>> {
         // The coroutine keeps a reference to basedir, not a copy, so the caller's string must
         // live until the Deferred fires. NodeRunner passes its own member.
         std::shared_ptr<util::Service> node = co_await node::create_client(basedir);
         co_return node;
       }},
      {"introducer", [](const std::string& basedir) -> Deferred<std::shared_ptr<util::Service>> {
         std::shared_ptr<util::Service> node = co_await introducer::create_introducer(basedir);
         co_return node;
       }}};
  return table;
}

class AsioStdinWatch final : public StdinWatch {
 public:
  AsioStdinWatch(util::EventLoop& loop, std::function<void()> fn)
      : loop_(loop), fn_(std::move(fn)), stdin_(loop.io()) {
    // Works on a duplicate, so closing stdin_ in the destructor leaves the process's descriptor 0
    // open.
    int fd = ::dup(STDIN_FILENO);
    boost::system::error_code ec;
    if (fd >= 0) stdin_.assign(fd, ec);
    if (fd < 0 || ec) {
      // No descriptor the loop can watch (closed, or a plain file or
      // /dev/null, which are always at their end): the input is closed.
      if (fd >= 0 && !stdin_.is_open()) ::close(fd);
      // Goes through the loop so that fn_ does not run inside the constructor, before the caller
      // has the watch in hand.
      loop_.call_later(0, [this] { fire(); });
      return;
    }
    read_next();
  }
  // Closing cancels the pending read, but its handler still runs later on the loop, after this
  // object is gone. The flag, shared with that handler, tells it to leave the object alone.
  ~AsioStdinWatch() override {
    *alive_ = false;
    boost::system::error_code ec;
    stdin_.close(ec);
  }

 private:
  // One read is pending at a time, and its handler starts the next, so the single buffer is
  // enough.
  void read_next() {
    stdin_.async_read_some(boost::asio::buffer(buffer_),
                           [this, alive = alive_](boost::system::error_code ec, std::size_t) {
                             // Must come first: `this` may be dangling, and only the captured copy
                             // of the flag can be read.
                             if (!*alive) return;
                             // End of input arrives as an error too, and every error counts as the
                             // input being closed.
                             if (ec) {
                               fire();
                               return;
                             }
                             read_next();  // what arrives is ignored
                           });
  }
  void fire() {
    // Keeps fn_ to a single call.
    if (fired_) return;
    fired_ = true;
    fn_();
  }

  util::EventLoop& loop_;
  std::function<void()> fn_;
  boost::asio::posix::stream_descriptor stdin_;
  char buffer_[512];
  bool fired_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The start-up failure texts, by kind.
void print_startup_failure(std::ostream& err, std::exception_ptr failure,
                           const std::string& basedir) {
  // Rethrowing lets the handlers choose the text by type. The specific types must stand before
  // std::exception, which would otherwise catch those derived from it.
  try {
    std::rethrow_exception(failure);
  } catch (const PortAssignmentRequired&) {
    err << "\ntub.port cannot be 0: you must choose.\n\n";
  } catch (const PrivacyError& e) {
    err << "\n" << e.what() << "\n\n";
  } catch (const storage::MigratePickleFileError& e) {
    err << "Error\n"
        << "At least one state file of the legacy format was found.\n"
        << "The file is " << e.path() << "\n"
        << "Such files must be deleted, or converted to JSON with this command:\n"
        << "    merva admin migrate-crawler --basedir " << basedir << "\n\n";
  } catch (const client::MissingPlugin& e) {
    err << "Missing Plugin\nThe configuration requests a plugin:\n\n    " << e.plugin_name()
        << "\n\n...which cannot be found.\n"
        << "This typically means that some software hasn't been installed or the plugin "
           "couldn't be instantiated.\n\n";
  } catch (const std::exception& e) {
    if (is_configuration_error(e)) {
      err << "\nConfiguration error:\n" << e.what() << "\n\n";
    } else {
      err << "\nUnknown error, here's the traceback:\n" << util::exception_kind_and_text(e) << "\n";
    }
  } catch (...) {
    err << "\nUnknown error, here's the traceback:\nan exception of unknown type\n";
  }
  err.flush();
}

// The node's life on the loop: start-up, the stop causes, the stop.
class NodeRunner {
 public:
  // Building signals_ already takes SIGINT and SIGTERM away from their default action, so from
  // here on they end the process only through the wait that run() sets up.
  NodeRunner(util::EventLoop& loop, std::string nodetype, std::string basedir,
             bool allow_stdin_close, std::ostream& err)
      : loop_(loop),
        nodetype_(std::move(nodetype)),
        basedir_(std::move(basedir)),
        allow_stdin_close_(allow_stdin_close),
        err_(err),
        signals_(loop.io(), SIGINT, SIGTERM) {}

  // Runs the loop until the node has stopped; false after a start-up failure.
  bool run() {
    root_->start_service();
    // The wait is for one signal; later ones have no effect, and a stop that hangs is ended by the
    // deadline. An error code means the wait was cancelled, which is no stop request.
    signals_.async_wait([this](boost::system::error_code ec, int) {
      if (!ec) request_stop();
    });
    // Start-up runs as a task of the loop, so a failure within it finds the loop running and can
    // stop it.
    loop_.call_later(0, [this] { start(); });
    loop_.run();
    if (!stopping_) {
      // Something in the node stopped the loop itself (the client node's
      // exit trigger): its services still stop in order. A stop that ends
      // at once has already stopped the loop, which a new run would undo.
      request_stop();
      // Needed when the services take time to stop; this second run lasts until they have finished
      // or the deadline passes.
      if (!stopped_) loop_.run();
    }
    boost::system::error_code ignored;
    // Ends the wait still pending if no signal came. Its handler then gets an error and does
    // nothing with this object.
    signals_.cancel(ignored);
    stdin_watch_.reset();
    // Only a failed start counts: a stop that fails or runs into the deadline still returns true.
    return !startup_failed_;
  }

 private:
  void start() {
    auto factory = node_factory(nodetype_);
    Deferred<std::shared_ptr<util::Service>> created;
    if (!factory) {
      // An unknown type becomes a failed Deferred, so it is reported and stopped along the same
      // path as any other start-up failure.
      created = fail<std::shared_ptr<util::Service>>(
          std::runtime_error("this build of merva cannot run a " + nodetype_ + " node"));
    } else {
      try {
        created = (*factory)(basedir_);
      } catch (...) {
        // A factory can throw before it returns a Deferred, as a replaced one that is no coroutine
        // may do. That failure joins the same path.
        created = fail<std::shared_ptr<util::Service>>(std::current_exception());
      }
    }
    created.add_callbacks(
        [this](std::shared_ptr<util::Service> node) {
          try {
            // An exception here is handled on the spot as a failed start, and the return keeps the
            // input from being watched.
            root_->add_service(std::move(node));
          } catch (...) {
            failed(std::current_exception());
            return;
          }
          // The watch starts only once the node is in place, so input that closed during start-up
          // is noticed from here.
          if (!allow_stdin_close_) {
            stdin_watch_ = on_stdin_close(loop_, [this] { request_stop(); });
          }
        },
        [this](std::exception_ptr e) { failed(e); });
  }

  void failed(std::exception_ptr e) {
    startup_failed_ = true;
    print_startup_failure(err_, e, basedir_);
    // The loop and the root service are running even though the node is not, so a failed start
    // needs the same stop to make run() return.
    request_stop();
  }

  void request_stop() {
    // A signal, closed input and a failure can all ask for a stop; the first one does the work.
    if (stopping_) return;
    stopping_ = true;
    // Set before the services are asked to stop, so the loop ends after 10 seconds even if their
    // Deferred never fires. stopped_ then stays false.
    loop_.call_later(STOP_DEADLINE_S, [this] { loop_.stop(); });
    root_->stop_service().add_callbacks(
        [this] {
          stopped_ = true;
          loop_.stop();
        },
        [this](std::exception_ptr e) {
          // A failed stop is over as well: it is printed, and the loop must still be stopped or
          // run() would wait for the deadline.
          stopped_ = true;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            err_ << "stopping the node failed: " << util::exception_kind_and_text(x) << "\n";
          } catch (...) {
          }
          loop_.stop();
        });
  }

  util::EventLoop& loop_;
  std::string nodetype_;
  std::string basedir_;
  bool allow_stdin_close_;
  std::ostream& err_;
  boost::asio::signal_set signals_;
  std::shared_ptr<util::MultiService> root_ = std::make_shared<util::MultiService>();
  std::unique_ptr<StdinWatch> stdin_watch_;
  bool startup_failed_ = false;
  // Set as soon as a stop is requested; run() reads it to tell a requested stop from a loop that
  // something else ended.
  bool stopping_ = false;
  // Set once the services have answered. run() checks it before starting the loop again.
  bool stopped_ = false;
};

}  // namespace

RunOptions::RunOptions() {
  set_help("basedir", basedir_help_same_as_global());
  add_flag("allow-stdin-close", 0,
           "Do not exit when stdin closes (\"merva run\" otherwise will exit).");
}

std::string RunOptions::synopsis() const {
  return "Usage:  " + command_name() + " [global-options] " + name() +
         " [options] [NODEDIR [daemon-options]]";
}

std::string RunOptions::help_text() const {
  std::string daemon = DaemonOptions().usage_text();
  // Cuts off the command list, whose one entry is supplied by run() and not by the user. Without a
  // match, find gives npos and the whole text stays.
  daemon = daemon.substr(0, daemon.find("\nCommands:"));
  // 8 is the length of "Options:".
  if (daemon.starts_with("Options:")) daemon.replace(0, 8, "daemon-options:");
  if (!daemon.ends_with('\n')) daemon += "\n";
  return BasedirOptions::help_text() + "\n" + daemon +
         "\nNote that if any daemon-options are used, NODEDIR must be specified explicitly\n"
         "(not by default or using -C/--basedir or -d/--node-directory), and followed by\n"
         "the daemon-options.\n";
}

void RunOptions::parse_args(const std::vector<std::string>& args) {
  if (args.empty()) return;
  // Option parsing stopped at this argument, so all that follows reaches the daemon unread: "NODE
  // --umask 022" gives the directory NODE and the options "--umask" and "022".
  nodedir_argument_ = args.front();
  daemon_options_.assign(args.begin() + 1, args.end());
}

DaemonOptions::DaemonOptions() {
  add_flag("nodaemon", 'n', "don't daemonize, don't use default umask of 0077");
  add_parameter("rundir", 'd', ".", "Change to a supplied directory before running");
  add_parameter("pidfile", 0, std::nullopt,
                "Name of the pidfile (merva run keeps running.process itself)");
  add_parameter("umask", 0, std::nullopt, "The (octal) file creation mask to apply.");
}

std::vector<SubCommand> DaemonOptions::subcommands() const {
  // The one command that run() appends to the arguments. It has no run function, so it is only
  // parsed, and run_subcommand() would throw for it.
  return {{"DaemonizeMervaNode", [] { return std::make_unique<BaseOptions>(); }, "node", {}}};
}

void DaemonOptions::post_options() {
  if (auto umask = get("umask")) {
    // One to four octal digits, at most 7777, so the conversion in run() can neither throw nor
    // overflow. "08" is refused.
    if (umask->empty() || umask->size() > 4 ||
        umask->find_first_not_of("01234567") != std::string::npos) {
      throw UsageError("--umask must be an octal number, not " + util::quote_output(*umask));
    }
  }
  if (subcommand().empty()) throw UsageError("must specify a subcommand");
}

std::string get_pidfile(const std::string& basedir) {
  return (fs::path(basedir) / "running.process").string();
}

// Three answers: the process id, -1 for a file whose content is not valid, and none when it cannot
// be read for another reason.
std::optional<long> get_pid_from_pidfile(const std::string& pidfile) {
  try {
    return util::parse_pidfile(pidfile).pid;
  } catch (const util::InvalidPidFile&) {
    return -1;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> identify_node_type(const std::string& basedir) {
  std::error_code ec;
  fs::directory_iterator it(basedir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = it->path().filename().string();
    // The first .tac file met decides, and directories are listed in no fixed order, so a node
    // directory should hold just one.
    if (!name.ends_with(".tac")) continue;
    // "client" is tested first and wins if a name contains both words. A .tac file with neither
    // ends the search without a type.
    if (name.find("client") != std::string::npos) return "client";
    if (name.find("introducer") != std::string::npos) return "introducer";
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<NodeFactory> node_factory(std::string_view nodetype) {
  auto it = factories().find(nodetype);
  if (it == factories().end()) return std::nullopt;
  // Returns a copy, which a later set_node_factory() does not affect.
  return it->second;
}

void set_node_factory(std::string nodetype, NodeFactory factory) {
  factories()[std::move(nodetype)] = std::move(factory);
}

std::unique_ptr<StdinWatch> on_stdin_close(util::EventLoop& loop, std::function<void()> fn) {
  return std::make_unique<AsioStdinWatch>(loop, std::move(fn));
}

int run(util::EventLoop& loop, RunOptions& config) {
  std::ostream& out = *config.out;
  std::ostream& err = *config.err;
  std::string basedir = config.basedir();
  out << "'merva run' in " << util::quote_local_unicode_path(basedir) << std::endl;
  std::error_code ec;
  if (!fs::is_directory(basedir, ec)) {
    err << util::quote_local_unicode_path(basedir) << " does not look like a directory at all\n";
    return 1;
  }
  auto nodetype = identify_node_type(basedir);
  if (!nodetype) {
    err << util::quote_local_unicode_path(basedir) << " is not a recognizable node directory\n";
    return 1;
  }
  // These come first so that the user's daemon options can override them, as the last value given
  // is kept. The empty --pidfile= means no extra pidfile unless the user names one.
  std::vector<std::string> daemon_args{"--nodaemon", "--rundir", basedir, "--pidfile="};
  daemon_args.insert(daemon_args.end(), config.daemon_options().begin(),
                     config.daemon_options().end());
  daemon_args.push_back("DaemonizeMervaNode");
  DaemonOptions daemon;
  try {
    daemon.parse_options(daemon_args);
  } catch (const UsageError& e) {
    err << config.help_text() << "\n" << config.name() << ":  " << e.what() << "\n";
    return 1;
  } catch (const HelpRequested&) {
    // This level's help already includes the daemon options, so asking for help among them prints
    // it whole.
    err << config.help_text();
    return 1;
  }

  std::string pidfile = get_pidfile(basedir);
  try {
    // Done before the directory, the umask or any service is touched. After it has succeeded, both
    // returns below go through cleanup_pidfile().
    util::check_pid_process(pidfile, err);
  } catch (const std::exception& e) {
    err << "ERROR: " << e.what() << "\n";
    return 1;
  }
  out << "running node in " << util::quote_local_unicode_path(basedir) << std::endl;

  // The daemon runner's part.
  std::string rundir = util::abspath_expanduser_unicode(*daemon.get("rundir"), basedir);
  // Changes the directory of the whole process, so a relative --pidfile is written under the run
  // directory.
  if (::chdir(rundir.c_str()) != 0) {
    err << "cannot change to the run directory " << util::quote_local_unicode_path(rundir) << ": "
        << std::strerror(errno) << "\n";
    util::cleanup_pidfile(pidfile);
    return 1;
  }
  // Read in base 8, so "022" is 18 in decimal. Set before the extra pidfile and the node's own
  // files are created; without the option the inherited mask stays.
  if (auto umask = daemon.get("umask"))
    ::umask(static_cast<mode_t>(std::stoul(*umask, nullptr, 8)));
  std::optional<std::string> extra_pidfile = daemon.get("pidfile");
  if (extra_pidfile && extra_pidfile->empty()) extra_pidfile.reset();
  if (extra_pidfile) util::write(*extra_pidfile, std::to_string(::getpid()) + "\n", "w");

  // The daemon's log goes to standard output, as a foreground daemon's does.
  auto daemon_log = util::framework_log().add_text_observer(out);
  // Blocks until the node has stopped. The runner is a temporary, so its signal set and input
  // watch are gone before the clean-up below.
  bool started = NodeRunner(loop, *nodetype, basedir, config.flag("allow-stdin-close"), err).run();
  // The observer writes to the caller's stream, so it must not outlast this call.
  util::framework_log().remove_observer(daemon_log);

  if (extra_pidfile) util::remove_if_possible(*extra_pidfile);
  try {
    // Comes after the node has ended, so the pidfile stands for as long as its services run. A
    // failure here is printed but leaves the exit status alone.
    util::cleanup_pidfile(pidfile);
  } catch (const std::exception& e) {
    err << e.what() << "\n";
  }
  return started ? 0 : 1;
}

}  // namespace merva::cli
