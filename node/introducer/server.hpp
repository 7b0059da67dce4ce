// The introducer's hub: publishers send their signed announcements, nodes
// subscribe to a service name, and the hub forwards every new announcement
// of that service to each subscriber and hands a new subscriber all it
// already holds. Everything lives in memory; signatures are verified and
// replays (a sequence number not above the stored one) dropped, with the
// same rule as the introducer client.
//
// `IntroducerService` is a child service of the introducer node, named
// "introducer", and is served on the main tub through `remote()`.
//
// The introducer node (`_IntroducerNode`, also `IntroducerNode`) is a Node
// whose one service is the hub, reachable at the FURL kept in
// private/introducer.furl; `create_introducer` makes it from a node
// directory (the run command calls it for an introducer's directory).
// Loop-thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "node/core/network_provider.hpp"
#include "node/core/node.hpp"
#include "node/introducer/common.hpp"
#include "node/rpc/remote.hpp"
#include "node/util/deferred.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/log.hpp"
#include "node/util/service.hpp"

namespace merva::introducer {

// The hub's version record: {introducer v2 identifier: {}, "application-version": version}.
Value introducer_version();

class IntroducerService final : public util::MultiService {
 public:
  explicit IntroducerService(util::EventLoop& loop);
  ~IntroducerService() override;

  // The object to register on the tub (RIIntroducerPublisherAndSubscriberService_v2).
  std::shared_ptr<rpc::Referenceable> remote() const;

  // Verifies and stores one publication and forwards it to the subscribers
  // of its service. Fails for an unsigned or badly signed triple.
  void publish(const Value& announcement_triple,
               const std::shared_ptr<rpc::RemoteReference>& canary);
  // Adds a subscriber; the result fires once the stored announcements of the
  // service have been handed to it (or at once when there are none).
  Deferred<void> add_subscriber(std::shared_ptr<rpc::RemoteReference> subscriber,
                                std::string service_name, Value subscriber_info);

  std::vector<AnnouncementDescriptor> get_announcements() const;
  std::vector<SubscriberDescriptor> get_subscribers() const;

  util::MessageId log(std::string_view text, util::LogFields fields = {},
                      util::MsgOptions options = {}) const;

 private:
  class Remote;
  struct Stored {
    Value triple;
    std::shared_ptr<rpc::RemoteReference> canary;
    Value announcement;
    double when = 0;
  };
  struct Subscription {
    Value info;  // text keys
    double when = 0;
  };

  util::EventLoop& loop_;
  std::shared_ptr<Remote> remote_;
  std::map<std::pair<std::string, Bytes>, Stored> announcements_;
  std::map<std::string, std::map<std::shared_ptr<rpc::RemoteReference>, Subscription>> subscribers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Both the old top-level introducer.furl and private/introducer.furl exist.
class FurlFileConflictError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class _IntroducerNode final : public Node {
 public:
  static constexpr std::string_view NODETYPE = "introducer";

  // The node base, then the hub (init_introducer). std::invalid_argument
  // when the main tub does not listen; FurlFileConflictError when both FURL
  // files exist.
  _IntroducerNode(util::EventLoop& loop, NodeConfig config, std::unique_ptr<rpc::Tub> main_tub,
                  std::shared_ptr<NetworkProvider> i2p_provider,
                  std::shared_ptr<NetworkProvider> tor_provider);

  std::string_view nodetype() const override { return NODETYPE; }
  // The hub's FURL.
  const std::string& introducer_url() const { return introducer_url_; }
  IntroducerService& introducer() const { return *hub_; }

  // Makes the introducer's web page server from [node]web.port; installed
  // by the node program (the gateway's package lies above this one).
  // Without one, a configured web port is logged as unavailable.
  using WebServerFactory = std::function<std::shared_ptr<util::Service>(
      _IntroducerNode& node, const std::string& webport)>;
  static void set_web_server_factory(WebServerFactory factory);

 private:
  void init_introducer();
  void init_web(const std::string& webport);

  std::shared_ptr<IntroducerService> hub_;
  std::string introducer_url_;
};
using IntroducerNode = _IntroducerNode;

// The introducer node of `basedir` (made, with private/, when missing): its
// merva.cfg may hold only [node], [connections], [tor] and [i2p]; the Tor
// and I2P providers become its children after the hub. Any failure of the
// creation is the result's failure.
Deferred<std::shared_ptr<_IntroducerNode>> create_introducer(std::string basedir = ".");

}  // namespace merva::introducer
