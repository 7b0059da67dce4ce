// The node base service: what the client node and the introducer node have
// in common. A `Node` is a service container that owns, as its first two
// children, the log tub (a fresh identity, listening on 127.0.0.1, serving
// the log publisher whose FURL goes to private/logport.furl) and the main
// tub (the node's identity, its node id and my_nodeid). A subclass adds its
// own services after the base constructor, so they start after both tubs and
// stop before them.
//
// Construction sets up the node's logging: the recent-history buffer, the
// log publisher, incident reports in logs/incidents (a message of level
// WEIRD or higher writes one) and, with [node]log_gatherer.furl, the
// connection that offers the publisher to a log gatherer once the node runs.
//
// Callers: the node-creation functions of both node kinds, which make the
// configuration, the providers and the main tub first (endpoint_config) and
// then the Node. Loop-thread only; the constructor runs before the loop
// starts the services.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/network_provider.hpp"
#include "node/core/node_config.hpp"
#include "node/rpc/incident.hpp"
#include "node/rpc/log_publisher.hpp"
#include "node/rpc/tub.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/log.hpp"
#include "node/util/service.hpp"

namespace merva {

// A tub as a child service: stopping the service stops the tub (listeners
// closed, connections dropped). The tub listens from when it was told to;
// starting the service runs the hooks the owner attached.
class TubService : public util::Service {
 public:
  explicit TubService(std::shared_ptr<rpc::Tub> tub) : tub_(std::move(tub)) {}
  rpc::Tub& tub() const { return *tub_; }
  const std::shared_ptr<rpc::Tub>& shared_tub() const { return tub_; }

  // Runs on every start (before the service counts as running).
  void on_start(std::function<void()> hook) { start_hooks_.push_back(std::move(hook)); }
  // Runs on every stop, before the tub stops.
  void on_stop(std::function<void()> hook) { stop_hooks_.push_back(std::move(hook)); }

  void start_service() override;
  Deferred<void> stop_service() override;

 private:
  std::shared_ptr<rpc::Tub> tub_;
  std::vector<std::function<void()>> start_hooks_, stop_hooks_;
};

class Node : public util::MultiService {
 public:
  // `main_tub` may be null (then the node has no node id). The providers are
  // kept for subclasses, which make them child services themselves.
  Node(util::EventLoop& loop, NodeConfig config, std::unique_ptr<rpc::Tub> main_tub,
       std::shared_ptr<NetworkProvider> i2p_provider,
       std::shared_ptr<NetworkProvider> tor_provider);
  ~Node() override;

  // The node kind's name in log lines: "client", "introducer".
  virtual std::string_view nodetype() const { return "unknown NODETYPE"; }

  util::EventLoop& loop() const { return loop_; }
  NodeConfig& config() { return config_; }
  const NodeConfig& config() const { return config_; }
  const std::string& nickname() const { return nickname_; }

  // The main tub, or null.
  rpc::Tub* tub() const { return main_tub_ ? &main_tub_->tub() : nullptr; }
  rpc::Tub& log_tub() const { return log_tub_->tub(); }
  // The 20-byte node id and the first 8 characters of its base32 form;
  // none without a main tub.
  const std::optional<Bytes>& nodeid() const { return nodeid_; }
  const std::optional<std::string>& short_nodeid() const { return short_nodeid_; }
  const std::shared_ptr<NetworkProvider>& i2p_provider() const { return i2p_provider_; }
  const std::shared_ptr<NetworkProvider>& tor_provider() const { return tor_provider_; }

  // True when the main tub listens somewhere.
  bool _is_tub_listening() const;

  void start_service() override;
  // Stops the children in reverse order (the subclass's first, the tubs last).
  Deferred<void> stop_service() override;
  Deferred<void> shutdown();

  // The node's own message: facility "merva.node" unless given.
  util::MessageId log(std::string_view text, util::LogFields fields = {},
                      util::MsgOptions options = {});

  // The log publisher's FURL (written to private/logport.furl on start).
  const std::string& logport_furl() const { return logport_furl_; }
  rpc::LogPublisher& log_publisher() const { return *publisher_; }
  rpc::IncidentReporter& incident_reporter() const { return *incidents_; }
  // The gatherer connection while the node runs with a gatherer configured.
  const rpc::LogGathererConnection* log_gatherer() const { return gatherer_.get(); }

 private:
  void create_log_tub();
  void setup_logging();

  util::EventLoop& loop_;
  NodeConfig config_;
  std::string nickname_;
  std::shared_ptr<NetworkProvider> i2p_provider_, tor_provider_;
  std::shared_ptr<TubService> log_tub_;
  std::shared_ptr<TubService> main_tub_;
  std::optional<Bytes> nodeid_;
  std::optional<std::string> short_nodeid_;

  std::shared_ptr<rpc::LogHistory> history_;
  std::shared_ptr<rpc::LogPublisher> publisher_;
  std::shared_ptr<rpc::IncidentReporter> incidents_;
  std::unique_ptr<rpc::LogGathererConnection> gatherer_;
  std::string logport_furl_;
};

}  // namespace merva
