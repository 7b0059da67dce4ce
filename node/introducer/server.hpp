// The introducer's hub: publishers send their signed announcements, nodes
// subscribe to a service name, and the hub forwards every new announcement
// of that service to each subscriber and hands a new subscriber all it
// already holds. Everything lives in memory; signatures are verified and
// replays (a sequence number not above the stored one) dropped, with the
// same rule as the introducer client.
//
// `IntroducerService` is a child service of the introducer node, named
// "introducer", and is served on the main tub through `remote()`. The
// introducer node itself (the Node with this hub, its FURL file and web
// page) builds on the node base. Loop-thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace merva::introducer
