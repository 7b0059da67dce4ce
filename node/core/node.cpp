// The node base service; see node.hpp.
#include "node/core/node.hpp"

#include <unistd.h>

#include "node/util/fileutil.hpp"
#include "node/util/iputil.hpp"
#include "node/util/version.hpp"

namespace merva {

namespace {

constexpr std::string_view NODE_FACILITY = "merva.node";
constexpr std::string_view LOGPORT_FURL = "logport.furl";

// A one-entry map from program name to version, handed to both the log publisher and the incident
// reporter.
Value logging_versions() {
  ValueMap versions;
  versions.insert(Value(std::string(app_name)), Value(std::string(version)));
  return Value(std::move(versions));
}

}  // namespace

// --- TubService ----------------------------------------------------------------

void TubService::start_service() {
  // Hooks run in the order they were attached, and again on each later start, so a hook must
  // tolerate being repeated.
  for (auto& hook : start_hooks_) hook();
  Service::start_service();
}

Deferred<void> TubService::stop_service() {
  // The hooks go first because what they tear down, such as the gatherer connection, still uses
  // the tub.
  for (auto& hook : stop_hooks_) hook();
  tub_->stop();
  return Service::stop_service();
}

// --- Node -----------------------------------------------------------------------

Node::Node(util::EventLoop& loop, NodeConfig config, std::unique_ptr<rpc::Tub> main_tub,
           std::shared_ptr<NetworkProvider> i2p_provider,
           std::shared_ptr<NetworkProvider> tor_provider)
    : loop_(loop),
      config_(std::move(config)),
      nickname_(config_.nickname()),
      i2p_provider_(std::move(i2p_provider)),
      tor_provider_(std::move(tor_provider)) {
  // The order matters: setup_logging registers the publisher in the log tub, so that tub must
  // exist already. Adding it before the main tub also makes it the first child.
  create_log_tub();
  util::framework_log().set_source("Node");
  setup_logging();

  // Everything needed from main_tub is read before it is moved into the service below; after that
  // move the pointer is empty. Without a main tub, both node id fields stay unset.
  if (main_tub) {
    nodeid_ = main_tub->node_id();
    // The tub id is the lower-case base32 of the node id.
    short_nodeid_ = main_tub->tub_id().substr(0, 8);
    // A node that cannot write it still runs (write_config_file logs).
    config_.write_config_file("my_nodeid", main_tub->tub_id() + "\n");
    main_tub_ = std::make_shared<TubService>(std::shared_ptr<rpc::Tub>(std::move(main_tub)));
    add_service(main_tub_);
  }

  log("Node constructed. " + std::string(full_app_version), {}, {.umid = "Nc7cSt"});
  util::increase_rlimits();
}

Node::~Node() {
  // The message log does not belong to the node, so it would go on feeding the sinks of a
  // destroyed node if they stayed registered.
  util::message_log().remove_sink(incidents_);
  util::message_log().remove_sink(publisher_);
  util::message_log().remove_sink(history_);
}

void Node::create_log_tub() {
  // Fresh identity, never stored; reachable from this machine only, since
  // whoever holds its FURL reads the node's log.
  std::shared_ptr<rpc::Tub> tub = rpc::Tub::create(loop_, std::nullopt);
  // Port 0 lets the system pick a free port; listen_on returns the one chosen, which the location
  // then has to name.
  std::uint16_t port = tub->listen_on("tcp:0:interface=127.0.0.1");
  tub->set_location("localhost:" + std::to_string(port));
  log("Log Tub location set to 127.0.0.1:%(port)s", {{"port", port}}, {.umid = "Lg2tUb"});
  log_tub_ = std::make_shared<TubService>(std::move(tub));
  add_service(log_tub_);
}

void Node::setup_logging() {
  // The daemon's lines carry the node's own time stamps.
  util::framework_log().set_time_formatter(util::formatTimeMervaStyle);
  history_ = std::make_shared<rpc::LogHistory>();
  std::string incident_dir = config_.get_config_path("logs/incidents");
  publisher_ =
      std::make_shared<rpc::LogPublisher>(loop_, history_, incident_dir, logging_versions());
  incidents_ =
      std::make_shared<rpc::IncidentReporter>(loop_, history_, incident_dir, logging_versions());
  // The reporter first: it takes the history before the trigger joins it.
  util::message_log().add_sink(incidents_);
  util::message_log().add_sink(history_);
  util::message_log().add_sink(publisher_);
  // Logging setup goes on without the directory; the failure is logged instead of stopping the
  // node.
  try {
    util::make_dirs(incident_dir);
  } catch (const std::exception&) {
    util::err(std::current_exception(), "unable to make the incident directory", {},
              {.facility = NODE_FACILITY, .umid = "Ic5dIr"});
  }

  // A FURL left from an earlier run names a log tub that is gone.
  std::string logport_path = config_.get_private_path(LOGPORT_FURL);
  if (util::get_pathinfo(logport_path).exists) util::remove(logport_path);
  logport_furl_ = log_tub().register_reference(publisher_);
  // The FURL is known now but reaches the disk when the log tub starts, so a node that is
  // constructed and not started leaves no logport.furl behind.
  log_tub_->on_start([this] { config_.write_private_config(LOGPORT_FURL, logport_furl_ + "\n"); });

  std::optional<std::string> gatherer = config_.get_config_or_none("node", "log_gatherer.furl");
  if (gatherer && !gatherer->empty()) {
    // The connection is made in a hook because setup_logging runs before the constructor sets
    // main_tub_: asking tub() here would give null. By the time of the start it gives the node's
    // own id, or the log tub's when there is no main tub.
    log_tub_->on_start([this, furl = *gatherer] {
      gatherer_ = std::make_unique<rpc::LogGathererConnection>(
          log_tub(), furl, tub() ? tub()->tub_id() : log_tub().tub_id(), publisher_);
    });
    // Dropping the connection on stop lets the next start make a new one.
    log_tub_->on_stop([this] { gatherer_.reset(); });
  }

  util::framework_log().msg("RPC logging initialized");
  util::framework_log().msg("Note: the daemon log file receives little of the node's logging.");
  util::framework_log().msg(
      "Follow the node's log with 'merva debug logtool tail NODEDIR', which tails the log port "
      "named in NODEDIR/private/logport.furl;");
  util::framework_log().msg("the logging documentation tells more.");
}

// A node without a main tub answers false.
bool Node::_is_tub_listening() const { return main_tub_ && main_tub_->tub().is_listening(); }

void Node::start_service() {
  log("Node.startService", {}, {.umid = "Ns1sTa"});
  util::framework_log().msg("My pid: " + std::to_string(::getpid()));
  MultiService::start_service();
  std::string running = std::string(nodetype()) + " running";
  log(running, {}, {.umid = "Nr6uNn"});
  util::framework_log().msg(running);
}

Deferred<void> Node::stop_service() {
  log("Node.stopService", {}, {.umid = "Ns2sTo"});
  // The children have been told to stop when the flush below runs, but the Deferred may still be
  // pending; the flush does not wait for it.
  Deferred<void> stopped = MultiService::stop_service();
  // A report gathered while the node stops is written now, not lost.
  incidents_->flush();
  return stopped;
}

Deferred<void> Node::shutdown() {
  log("Node.shutdown", {}, {.umid = "Nsh8Dn"});
  return stop_service();
}

util::MessageId Node::log(std::string_view text, util::LogFields fields, util::MsgOptions options) {
  // Filled in on the by-value copy, so a caller's own options object is not altered.
  if (options.facility.empty()) options.facility = NODE_FACILITY;
  return util::msg(text, std::move(fields), options);
}

}  // namespace merva
