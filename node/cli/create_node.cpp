// The node-creation commands (see create_node.hpp).
#include "node/cli/create_node.hpp"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <sstream>

#include "node/cli/invite.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/fileutil.hpp"

namespace merva::cli {

namespace fs = std::filesystem;

namespace {

// Older releases run this file; this one only looks at its name.
constexpr std::string_view NODE_TYPE_SCRIPT = R"(# -*- python -*-
# This node directory was made by merva-nusk 1.11.0 or later.

import sys
print("Nodes created by merva-nusk v1.11.0 or later cannot be run by")
print("releases of merva-nusk before v1.10.0.")
sys.exit(1)
)";

// These counts are kept apart from VALUE_OPTIONS because check_share_counts parses them as numbers
// and stores them back in plain digits. It walks them in this order, so with several bad counts
// the error names the first one here.
constexpr std::string_view SHARE_OPTIONS[] = {"shares-needed", "shares-happy", "shares-total"};

// Options written into merva.cfg as they stand.
constexpr std::string_view VALUE_OPTIONS[] = {
    "nickname",    "webport",          "location",       "port",         "hostname",
    "storage-dir", "tor-control-port", "tor-executable", "i2p-sam-port", "i2p-executable"};

// Used by create-node and create-introducer; create-client declares none of these. The options
// given std::nullopt must stay without a default: the validators tell "given" from "not given" by
// has_value(), so a default for --port, for example, would make every run without --location a
// usage error.
void add_listener_options(BaseOptions& o) {
  o.add_parameter("location", 0, std::nullopt,
                  "Server location to advertise (e.g. tcp:example.org:12345)");
  o.add_parameter(
      "port", 0, std::nullopt,
      "Server endpoint to listen on (e.g. tcp:12345, or tcp:12345:interface=127.0.0.1.");
  o.add_parameter("hostname", 0, std::nullopt,
                  "Hostname to automatically set --location/--port when --listen=tcp");
  o.add_parameter("listen", 0, "tcp", "Comma-separated list of listener types (tcp,tor,i2p,none).");
  o.add_parameter("tor-control-port", 0, std::nullopt,
                  "Tor's control port endpoint descriptor string (e.g. tcp:127.0.0.1:9051 or "
                  "unix:/var/run/tor/control)");
  o.add_parameter("tor-executable", 0, std::nullopt,
                  "The 'tor' executable to run (default is to search $PATH).");
  o.add_parameter("i2p-sam-port", 0, std::nullopt,
                  "I2P's SAM API port endpoint descriptor string (e.g. tcp:127.0.0.1:7656)");
  o.add_parameter("i2p-executable", 0, std::nullopt,
                  "(future) The 'i2prouter' executable to run (default is to search $PATH).");
}

// Keeps empty pieces: "tcp,,tor" gives "tcp", "" and "tor", and an empty string gives one empty
// piece. An empty piece is then looked up as a listener kind like any other name. Spaces around a
// name are not removed.
std::vector<std::string> split_commas(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto comma = s.find(',', start);
    // For the last piece comma is npos, and npos - start is still at least as long as what
    // remains, so substr cuts at the end of the string.
    parts.emplace_back(s.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

// The fallback repeats the default that add_listener_options declares, so an options object
// without a --listen value is treated as listening on tcp.
std::vector<std::string> listen_kinds(const BaseOptions& o) {
  return split_commas(o.get("listen").value_or("tcp"));
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A kind that is not in the map and one that is there but cannot be used both give false. Callers
// that must tell the two apart look into the map themselves, as validate_where_options does.
bool listener_available(const Listeners& listeners, std::string_view kind) {
  auto it = listeners.find(kind);
  return it != listeners.end() && it->second->is_available();
}

// Options that were not given are skipped. The introducer is checked as a FURL instead of as a
// plain configuration value. Both post_options call this, so a bad command-line value stops the
// command before any directory is made.
void check_values(BaseOptions& o) {
  for (auto name : VALUE_OPTIONS) {
    if (auto value = o.get(name)) check_config_value(name, *value);
  }
  if (auto furl = o.get("introducer")) check_furl_option("introducer", *furl);
}

// Every share count as its decimal digits alone.
void check_share_counts(BaseOptions& o) {
  for (auto name : SHARE_OPTIONS) {
    std::string value = detail::strip(o.get(name).value_or(""));
    // At most nine digits means at most 999999999, which fits even a 32-bit long, so the std::stol
    // below cannot overflow. The digit test turns away "-3", "+3" and "3.0"; a missing or blank
    // value fails as empty.
    if (value.empty() || value.size() > 9 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      throw UsageError("--" + std::string(name) + " must be an integer");
    }
    // The cleaned number replaces the text the user typed, so " 007 " becomes "7".
    // write_client_config later copies this stored text into merva.cfg.
    o.set(name, std::to_string(std::stol(value)));
  }
  // Dereferencing the option relies on the loop above having set all three counts. Moving this
  // comparison ahead of the loop would meet unchecked text or a missing value.
  auto count = [&](std::string_view name) { return std::stoull(*o.get(name)); };
  if (auto problem = share_counts_problem(count("shares-needed"), count("shares-happy"),
                                          count("shares-total"))) {
    throw UsageError("--" + *problem);
  }
}

// One available listener that can hide the address is enough, whether or not --listen names it. If
// there is none, the message lists each kind that could hide the address once it is installed.
void check_hide_ip(const BaseOptions& o, const Listeners& listeners) {
  if (!o.flag("hide-ip")) return;
  for (const auto& [kind, listener] : listeners) {
    if (listener->can_hide_ip() && listener->is_available()) return;
  }
  std::string message =
      "--hide-ip was specified but no IP-hiding listener is installed.\nTry one of these:\n";
  for (const auto& [kind, listener] : listeners) {
    if (listener->can_hide_ip()) {
      message +=
          "\t" + kind + ": a merva built with its " + kind + " provider, and " + kind + " itself\n";
    }
  }
  throw UsageError(message);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// The error-code form of is_directory makes a path that does not exist count as having no entries,
// so a new base directory passes. An iterator that equals the end iterator at once means the
// directory is empty.
bool directory_has_entries(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return false;
  return fs::directory_iterator(path) != fs::directory_iterator();
}

// Refuses a directory that holds anything: nothing of it is touched.
bool refuse_non_empty(const std::string& basedir, std::ostream& err) {
  if (!directory_has_entries(basedir)) return false;
  err << "The base directory " << util::quote_local_unicode_path(basedir) << " is not empty.\n"
      << "To avoid clobbering anything, I am going to quit now.\n"
      << "Please use a different directory, or empty this one.\n";
  return true;
}

void make_node_dir(const std::string& basedir, std::string_view nodetype) {
  // create_directory makes only the last path component, so the parent must already exist or this
  // throws. An empty directory that is already there is reused.
  if (!fs::exists(basedir)) fs::create_directory(basedir);
  util::write((fs::path(basedir) / node_type_file_name(nodetype)).string(), NODE_TYPE_SCRIPT, "w");
  util::make_dirs((fs::path(basedir) / "private").string(), 0700);
  // Setting the mode explicitly leaves private/ at exactly 0700, whatever the process's umask took
  // away when it was made.
  fs::permissions(fs::path(basedir) / "private", fs::perms::owner_all);
}

// Turns the listeners' asynchronous answer into a plain return value by driving the loop until it
// is there. The references handed to the coroutine stay valid because this function does not
// return before the coroutine has finished.
std::optional<ListenerConfig> wait_for_listener(util::EventLoop& loop, const BaseOptions& config,
                                                const Listeners& listeners) {
  auto d = gather_listener_config(loop, config, listeners);
  loop.run_until(d);
  return d.value();
}

}  // namespace

std::string node_type_file_name(std::string_view nodetype) {
  return "merva-" + std::string(nodetype) + ".tac";
}

CreateClientOptions::CreateClientOptions() : CreateClientOptions(false) {}

// CreateNodeOptions passes true and the public constructor passes false. With false, the storage,
// helper, launch and listener options are not declared, and create_client supplies the two values
// that create_node needs from among them.
CreateClientOptions::CreateClientOptions(bool node_options) {
  if (node_options) {
    add_parameter("storage-dir", 0, std::nullopt, "Path where the storage will be placed.");
    add_flag("no-storage", 0, "Do not offer storage service to other nodes.");
    add_flag("helper", 0, "Enable helper");
    add_flag("tor-launch", 0, "Launch a tor instead of connecting to a tor control port.");
    add_flag("i2p-launch", 0,
             "(future) Launch an I2P router instead of connecting to a SAM API port.");
  }
  add_flag("hide-ip", 0, "prohibit any configuration that would reveal the node's IP address");
  add_parameter("nickname", 'n', std::nullopt, "Specify the nickname for this node.");
  add_parameter("introducer", 'i', std::nullopt, "Specify the introducer FURL to use.");
  // The default binds the HTTP interface to the loopback address, so it is reachable from this
  // machine alone unless --webport says otherwise. write_node_config turns "none" into an empty
  // web.port.
  add_parameter("webport", 'p', "tcp:3456:interface=127.0.0.1",
                "Specify which TCP port to run the HTTP interface on. Use 'none' to disable.");
  set_help("basedir", basedir_help_same_as_global());
  add_parameter("shares-needed", 0, "3", "Needed shares required for uploaded files.");
  add_parameter("shares-happy", 0, "7", "How many servers new files must be placed on.");
  add_parameter("shares-total", 0, "10", "Total shares required for uploaded files.");
  add_parameter("join", 0, std::nullopt, "Join a grid with the given Invite Code.");
  if (node_options) add_listener_options(*this);
}

// The base class goes first, then each check throws at its first problem, so one error is reported
// per run. The share counts must be checked here because write_client_config writes them without
// looking at them again.
void CreateClientOptions::post_options() {
  BasedirOptions::post_options();
  check_share_counts(*this);
  check_hide_ip(*this, listeners);
  check_values(*this);
}

std::optional<std::string> CreateClientOptions::description() const {
  return "Create a client-only Merva-NUSK node (no storage server).";
}

CreateNodeOptions::CreateNodeOptions() : CreateClientOptions(true) {}

// The listener checks are added here and not in the base class because create-client has no
// listener options. They come after the client checks, so a bad share count is reported before a
// missing --hostname.
void CreateNodeOptions::post_options() {
  CreateClientOptions::post_options();
  validate_where_options(*this, listeners);
  validate_tor_options(*this, listeners);
  validate_i2p_options(*this, listeners);
}

std::optional<std::string> CreateNodeOptions::description() const {
  return "Create a full Merva-NUSK node (client+server).";
}

CreateIntroducerOptions::CreateIntroducerOptions() {
  add_flag("hide-ip", 0, "prohibit any configuration that would reveal the node's IP address");
  add_flag("tor-launch", 0, "Launch a tor instead of connecting to a tor control port.");
  add_flag("i2p-launch", 0,
           "(future) Launch an I2P router instead of connecting to a SAM API port.");
  add_listener_options(*this);
}

void CreateIntroducerOptions::post_options() {
  NoDefaultBasedirOptions::post_options();
  validate_where_options(*this, listeners);
  validate_tor_options(*this, listeners);
  validate_i2p_options(*this, listeners);
  check_values(*this);
}

std::optional<std::string> CreateIntroducerOptions::description() const {
  return "Create a Merva-NUSK introducer.";
}

// The accepted forms are "none" with no address options, --port together with --location, or
// neither of these with --hostname given exactly when tcp is among the kinds. With the default
// --listen=tcp and no address options at all, the result is the error asking for --hostname.
void validate_where_options(const BaseOptions& o, const Listeners& listeners) {
  auto kinds = listen_kinds(o);
  // The whole value must be "none" for this case. A list such as "tor,none" goes on to the checks
  // of the single kinds below.
  bool none = o.get("listen") == "none";
  bool port = o.get("port").has_value(), location = o.get("location").has_value();
  bool hostname = o.get("hostname").has_value();
  if (none) {
    if (hostname) throw UsageError("--hostname cannot be used when --listen=none");
    if (port || location) throw UsageError("--port/--location cannot be used when --listen=none");
  }
  if (location && !port) throw UsageError("--location must be used with --port");
  if (port && !location) throw UsageError("--port must be used with --location");
  if (none) return;
  // Every kind must be known, also beside --port/--location: an unknown one
  // would otherwise fail only while merva.cfg is being written.
  for (const auto& kind : kinds) {
    if (!listeners.contains(kind)) {
      std::vector<std::string> known;
      for (const auto& [name, listener] : listeners) known.push_back(name);
      throw UsageError("--listen= must be one/some of: " + join(known, ", "));
    }
  }
  // An explicit port and location already say everything --hostname would be used for, so the tcp
  // rules below are skipped. This is why --listen=tcp with --port and --location needs no host
  // name.
  if (port && location) {
    if (hostname) throw UsageError("--hostname cannot be used with --location/--port");
    return;
  }
  // Also with --join: the inviter sends no listener settings, and a code
  // spent on a node that cannot be made is lost.
  if (contains(kinds, "tcp") && !hostname) throw UsageError("--listen=tcp requires --hostname=");
  if (!contains(kinds, "tcp") && hostname) {
    throw UsageError("--listen= must be tcp to use --hostname");
  }
}

// Availability is tested first, so a build without the controller answers any of these options
// with that reason instead of asking for --listen=tor. Listing tor with neither --tor-launch nor
// --tor-control-port passes.
void validate_tor_options(const BaseOptions& o, const Listeners& listeners) {
  auto kinds = listen_kinds(o);
  bool listed = contains(kinds, "tor");
  bool launch = o.flag("tor-launch"), control = o.get("tor-control-port").has_value();
  if ((listed || launch || control) && !listener_available(listeners, "tor")) {
    throw UsageError(
        "Specifying any Tor options requires the Tor controller, which this build of merva "
        "does not have.");
  }
  if (!listed) {
    if (launch) throw UsageError("--tor-launch requires --listen=tor");
    if (control) throw UsageError("--tor-control-port= requires --listen=tor");
  }
  if (launch && control)
    throw UsageError("use either --tor-launch or --tor-control-port=, not both");
}

// The same checks as for Tor, with one difference at the end: --i2p-launch is refused in every
// combination, so a configuration that passes has that flag unset.
void validate_i2p_options(const BaseOptions& o, const Listeners& listeners) {
  auto kinds = listen_kinds(o);
  bool listed = contains(kinds, "i2p");
  bool launch = o.flag("i2p-launch"), sam = o.get("i2p-sam-port").has_value();
  if ((listed || launch || sam) && !listener_available(listeners, "i2p")) {
    throw UsageError(
        "Specifying any I2P options requires the I2P SAM client, which this build of merva "
        "does not have.");
  }
  if (!listed) {
    if (launch) throw UsageError("--i2p-launch requires --listen=i2p");
    if (sam) throw UsageError("--i2p-sam-port= requires --listen=i2p");
  }
  if (launch && sam) throw UsageError("use either --i2p-launch or --i2p-sam-port=, not both");
  // Reached only when i2p is listed, available and given without --i2p-sam-port. Keeping this last
  // lets the more specific errors above come first.
  if (launch) throw UsageError("--i2p-launch is under development");
}

// Asks the kinds one after another in the order of --listen; a kind listed twice is asked twice.
// The references are used again after each suspension, so the loop, config and listeners must
// outlive the returned Deferred. The options struct lives in the coroutine's frame and so stays
// valid while a listener works on it.
Deferred<std::optional<ListenerConfig>> gather_listener_config(util::EventLoop& loop,
                                                               const BaseOptions& config,
                                                               const Listeners& listeners) {
  ListenerOptions options{config.get("basedir").value_or(""),
                          config.out,
                          config.get("port"),
                          config.get("location"),
                          config.get("hostname"),
                          config.flag("tor-launch"),
                          config.get("tor-control-port"),
                          config.get("tor-executable"),
                          config.flag("i2p-launch"),
                          config.get("i2p-sam-port"),
                          config.get("i2p-executable")};
  // Starts from an empty configuration and not from nullopt, because nullopt is the answer of a
  // node that does not listen, and write_node_config writes that as disabled.
  std::optional<ListenerConfig> gathered = ListenerConfig{};
  for (const auto& kind : listen_kinds(config)) {
    auto it = listeners.find(kind);
    if (it == listeners.end()) throw std::invalid_argument("unknown listener kind " + kind);
    // "none" is looked up here like any other kind, so the map needs an entry for it too.
    // create_client depends on this, since it sets --listen to "none" without running
    // validate_where_options.
    std::optional<ListenerConfig> answer = co_await it->second->create_config(loop, options);
    gathered = merge_config(answer, gathered);
  }
  co_return gathered;
}

// Writes the values without quoting or escaping, so the command-line options must have been
// through post_options first. The order of the output matters: a key belongs to the section header
// above it, so tub.port and tub.location have to come before the listeners' own sections.
void write_node_config(std::ostream& c, const BaseOptions& config,
                       const std::optional<ListenerConfig>& listener, const Listeners& listeners) {
  c << "# -*- mode: conf; coding: utf-8 -*-\n\n";
  c << "# This file controls the configuration of the Merva node that\n"
       "# lives in this directory. It is only read at node startup.\n"
       "# For details about the keys that can be set here, please\n"
       "# read the 'docs/configuration.rst' file that came with your\n"
       "# Merva installation.\n\n\n";
  if (config.flag("hide-ip")) {
    // With --hide-ip, plain TCP connections are sent through Tor if that listener is available and
    // are switched off otherwise. Without the flag the section is left out altogether.
    c << "[connections]\n"
      << (listener_available(listeners, "tor") ? "tcp = tor\n" : "tcp = disabled\n") << "\n";
  }
  std::string webport = config.get("webport").value_or("");
  // "none" is matched in any letter case and becomes an empty value, so the file gets "web.port =
  // " with nothing after it.
  if (detail::ascii_lower(webport) == "none") webport.clear();
  c << "[node]\n";
  c << "nickname = " << config.get("nickname").value_or("") << "\n";
  c << "reveal-IP-address = " << (config.flag("hide-ip") ? "false" : "true") << "\n";
  c << "web.port = " << webport << "\n";
  c << "web.static = public_html\n";
  if (listener) {
    c << "tub.port = " << join(listener->tub_ports, ",") << "\n";
    c << "tub.location = " << join(listener->tub_locations, ",") << "\n";
  } else {
    c << "tub.port = disabled\ntub.location = disabled\n";
  }
  c << "\n#log_gatherer.furl =\n#timeout.keepalive =\n#timeout.disconnect =\n"
       "#ssh.port = 8022\n#ssh.authorized_keys_file = ~/.ssh/authorized_keys\n\n";
  if (listener) {
    for (const auto& [section, items] : listener->node_config) {
      c << "[" << section << "]\n";
      for (const auto& [key, value] : items) c << key << " = " << value << "\n";
      c << "\n";
    }
  }
}

// make_node_dir must have run before this, because the introducer is written into private/ under
// basedir. That file is written straight away, while the text for merva.cfg only goes into the
// stream.
void write_client_config(std::ostream& c, const BaseOptions& config, const std::string& basedir) {
  if (auto furl = config.get("introducer")) write_introducer(basedir, "default", *furl);
  c << "[client]\nhelper.furl =\n\n";
  c << "# Encoding parameters this client will use for newly-uploaded files\n"
       "# This can be changed at any time: the encoding is saved in\n"
       "# each filecap, and we can download old files with any encoding\n"
       "# settings\n";
  c << "shares.needed = " << config.get("shares-needed").value_or("3") << "\n";
  c << "shares.happy = " << config.get("shares-happy").value_or("7") << "\n";
  c << "shares.total = " << config.get("shares-total").value_or("10") << "\n\n";
  c << "[storage]\n# Shall this node provide storage service?\n";
  // Storage is on unless the flag says otherwise, which is why create_client has to set no-storage
  // before create_node gets here.
  c << (config.flag("no-storage") ? "enabled = false\n" : "enabled = true\n");
  c << "#readonly =\nreserved_space = 1G\n";
  if (auto dir = config.get("storage-dir")) {
    c << "storage_dir = " << *dir << "\n";
  } else {
    c << "#storage_dir =\n";
  }
  c << "#expire.enabled =\n#expire.mode =\n\n";
  c << "[helper]\n# Shall this node run a helper service that clients can use?\n";
  c << (config.flag("helper") ? "enabled = true\n" : "enabled = false\n") << "\n";
}

// Everything that can fail without touching the disk comes before make_node_dir. The status is -1
// for a directory that is not empty, 1 for a failed join and 0 on success; other errors leave as
// exceptions.
int create_node(CreateClientOptions& config, util::EventLoop& loop) {
  std::string basedir = config.basedir();
  std::ostream& out = *config.out;
  if (refuse_non_empty(basedir, *config.err)) return -1;
  // The grid's settings first, so a failed exchange leaves nothing behind.
  if (auto code = config.get("join")) {
    if (!join_grid(config, *code)) return 1;
  }
  // The listeners answer first, so a failing one leaves nothing behind.
  auto listener = wait_for_listener(loop, config, config.listeners);
  make_node_dir(basedir, "client");
  // The whole configuration is put together in memory and written in one atomic step, so an
  // exception while building it leaves no half-written merva.cfg.
  std::ostringstream cfg;
  write_node_config(cfg, config, listener, config.listeners);
  write_client_config(cfg, config, basedir);
  util::write_atomically((fs::path(basedir) / "merva.cfg").string(), cfg.str(), "");
  out << "Node created in " << util::quote_local_unicode_path(basedir) << "\n";
  // Missing introducer and nickname are only hints: the node has been made and the status stays 0.
  if (!config.get("introducer")) {
    out << " Please add introducers to "
        << util::quote_local_unicode_path(
               (fs::path(basedir) / "private" / "introducers.yaml").string())
        << "!\n";
    out << " The node cannot connect to a grid without it.\n";
  }
  if (!config.get("nickname")) {
    out << " Please set [node]nickname= in "
        << util::quote_local_unicode_path((fs::path(basedir) / "merva.cfg").string()) << "\n";
  }
  return 0;
}

// Both values must be set before create_node, which reads them while gathering the listeners and
// writing the storage section. They are set after parsing, so the rules tying --listen to other
// options do not run for this command.
int create_client(CreateClientOptions& config, util::EventLoop& loop) {
  config.set_flag("no-storage", true);
  config.set("listen", "none");
  return create_node(config, loop);
}

// Follows the same order as create_node, with the listeners answering before the directory is
// made, but has no join step and writes no client, storage or helper section.
int create_introducer(CreateIntroducerOptions& config, util::EventLoop& loop) {
  std::string basedir = config.basedir();
  if (refuse_non_empty(basedir, *config.err)) return -1;
  auto listener = wait_for_listener(loop, config, config.listeners);
  make_node_dir(basedir, "introducer");
  std::ostringstream cfg;
  write_node_config(cfg, config, listener, config.listeners);
  util::write_atomically((fs::path(basedir) / "merva.cfg").string(), cfg.str(), "");
  *config.out << "Introducer created in " << util::quote_local_unicode_path(basedir) << "\n";
  return 0;
}

}  // namespace merva::cli
