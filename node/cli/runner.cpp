// The runner (see runner.hpp).
#include "node/cli/runner.hpp"

#include <signal.h>

#include <iostream>
#include <sstream>

#include "node/cli/admin.hpp"
#include "node/cli/common.hpp"
#include "node/cli/create_node.hpp"
#include "node/cli/debug.hpp"
#include "node/cli/filestore_options.hpp"
#include "node/cli/invite.hpp"
#include "node/cli/run_node.hpp"
#include "node/util/eventlogutil.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/version.hpp"

namespace merva::cli {

namespace {

// The code-exchange relay and the application id on it that invitations use.
constexpr std::string_view WORMHOLE_SERVER = "ws://relay.merva.invalid:4000/v1";
constexpr std::string_view WORMHOLE_INVITE_APPID = "merva.invalid/invite";

// A failure that escaped a command. What the user can cause (our errors,
// and the system's about files and connections) is said in words; anything
// else is a fault of the program and shows its kind.
void report_failure(std::ostream& err, const std::exception& e) {
  if (auto* ours = dynamic_cast<const MervaError*>(&e)) {
    ours->display(err);
  } else if (is_configuration_error(e)) {
    err << "Configuration error: " << e.what() << "\n";
  } else if (dynamic_cast<const std::system_error*>(&e)) {
    err << "Error: " << e.what() << "\n";
  } else {
    err << util::exception_kind_and_text(e) << "\n";
  }
}

int dispatch(Options& options, util::EventLoop& loop, std::ostream& out, std::ostream& err,
             std::istream& in) {
  // --quiet discards what the command prints on standard output.
  std::ostringstream discarded;
  options.out = options.flag("quiet") ? &discarded : &out;
  options.err = &err;
  options.in = &in;
  // The file-store commands block on their HTTP requests; nothing else runs
  // meanwhile, so the calling thread serves as their worker.
  int status = options.run_subcommand(loop);
  options.out = &out;
  return status;
}

}  // namespace

Options::Options() {
  add_flag("quiet", 'q', "Operate silently.");
  add_flag("version", 'V', "Display version numbers.");
  add_flag("version-and-path", 0, "Display version numbers and paths to their locations.");
  add_parameter("node-directory", 'd', std::nullopt, nodedir_help());
  add_parameter("wormhole-server", 0, std::string(WORMHOLE_SERVER),
                "The relay server of the code exchange to use.");
  add_parameter("wormhole-invite-appid", 0, std::string(WORMHOLE_INVITE_APPID),
                "The application id to use on the relay server.");
  add_parameter("eventlog-destination", 0, std::nullopt,
                "Add a destination for the structured event log (see "
                "--help-eventlog-destinations).",
                true);
  add_flag("help-eventlog-destinations", 0, "Describe the event log destinations and exit.");
}

std::vector<SubCommand> Options::subcommands() const {
  std::vector<SubCommand> commands{
      command<CreateNodeOptions>(
          "create-node", "Create a node that acts as a client, server or both.", &create_node),
      command<CreateClientOptions>("create-client",
                                   "Create a client node (with storage initially disabled).",
                                   &create_client),
      command<CreateIntroducerOptions>("create-introducer", "Create an introducer node.",
                                       &create_introducer),
      command<AdminCommand>("admin", "admin subcommands: use 'merva admin' for a list", &do_admin),
      command<RunOptions>("run", "run a node without daemonizing",
                          [](RunOptions& o, util::EventLoop& loop) { return run(loop, o); }),
      command<DebugCommand>("debug", "debug subcommands: use 'merva debug' for a list.", &do_debug),
  };
  for (auto& c : filestore_subcommands()) commands.push_back(std::move(c));
  commands.push_back(command<InviteOptions>("invite", "Invite a new node to this grid", &invite));
  return commands;
}

void Options::opt_version() {
  *out << full_app_version << "\n";
  no_command_needed_ = true;
}

void Options::opt_parameter(std::string_view name, const std::string& value) {
  if (name != "eventlog-destination") return;
  std::vector<util::DestinationFactory> destinations;
  try {
    util::opt_eventlog_destination(destinations, value);
  } catch (const util::DestinationParseError& e) {
    throw UsageError(e.what());
  }
}

void Options::post_options() {
  if (flag("help-eventlog-destinations")) no_command_needed_ = true;
  if (subcommand().empty() && !no_command_needed_) throw UsageError("must specify a command");
}

std::string Options::synopsis() const { return "\nUsage: merva [global-options]"; }

std::string Options::help_text() const {
  std::string usage = usage_text();
  usage.replace(0, std::string_view("Options:").size(), "\nGlobal options:");
  return "\nUsage: merva [global-options] <command> [command-options]\n" + usage +
         "\nPlease run 'merva <command> --help' for more details on each command.\n";
}

int run_command_line(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                     std::istream& in) {
  // A parent that goes away must not kill the node through its output.
  ::signal(SIGPIPE, SIG_IGN);
  set_command_name(argv.empty() ? "merva" : argv.front());
  Options options;
  options.out = &out;
  options.err = &err;
  options.in = &in;
  try {
    // Every argument is text from here on: node directories, aliases and
    // merva.cfg never receive bytes that are not UTF-8.
    for (std::size_t i = 1; i < argv.size(); ++i) util::argv_to_unicode(as_bytes_view(argv[i]));
    options.parse_options(
        std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
  } catch (const HelpRequested& help) {
    out << help.options->help_text();
    return 0;
  } catch (const UsageError& e) {
    out << options.innermost().help_text();
    out << command_name() << ":  " << e.what() << "\n\n";
    return 1;
  } catch (const std::exception& e) {
    // Completing the options can fail on the node directory's files (a
    // missing node.url, a malformed aliases file).
    report_failure(err, e);
    return 1;
  }
  if (options.flag("help-eventlog-destinations")) {
    out << util::EVENTLOG_DESTINATIONS_HELP;
    return 0;
  }
  if (options.subcommand().empty()) return 0;  // --version

  util::EventLoop loop;
  std::unique_ptr<util::EventLogService> eventlog;
  try {
    std::vector<util::DestinationFactory> destinations;
    for (const auto& description : options.get_all("eventlog-destination")) {
      util::opt_eventlog_destination(destinations, description);
    }
    if (!destinations.empty()) {
      eventlog = util::eventlog_logging_service(loop.io(), destinations);
      eventlog->start_service();
    }
    int status = dispatch(options, loop, out, err, in);
    if (eventlog) eventlog->stop_service();
    out.flush();
    return status < 0 ? status & 0xff : status;
  } catch (const std::exception& e) {
    if (eventlog) eventlog->stop_service();
    out.flush();
    report_failure(err, e);
    return 1;
  }
}

}  // namespace merva::cli
