// The introducer client: one per introducer of the node's introducer list.
// It keeps a connection to its introducer through the main tub, publishes
// this node's signed announcements there, subscribes to the services local
// parts want, verifies what the introducer forwards, drops replays (a
// sequence number not above the stored one), hands new and changed
// announcements to the local subscribers and keeps a YAML cache of them, so
// that a node whose introducer is down at start-up still knows its servers.
//
// Made by the client node, which makes it a child service after the storage
// broker has subscribed. Loop-thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "node/introducer/common.hpp"
#include "node/introducer/interfaces.hpp"
#include "node/rpc/reconnector.hpp"
#include "node/rpc/remote.hpp"
#include "node/rpc/tub.hpp"
#include "node/util/connection_status.hpp"
#include "node/util/log.hpp"
#include "node/util/observer.hpp"
#include "node/util/service.hpp"

namespace merva::introducer {

// The cache file holds something other than the list of entries it should.
class InvalidCacheError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Gives a fresh (sequence number, nonce) and remembers the number.
using Sequencer = std::function<std::pair<std::int64_t, std::string>()>;

class IntroducerClient final : public util::MultiService, public IIntroducerClient {
 public:
  IntroducerClient(rpc::Tub& tub, std::string introducer_furl, std::string nickname,
                   std::string my_version, std::string oldest_supported, Sequencer sequencer,
                   std::string cache_filepath);
  ~IntroducerClient() override;

  void start_service() override;
  Deferred<void> stop_service() override;

  // IIntroducerClient
  void publish(const std::string& service_name, const Value& announcement,
               const crypto::ed25519::PrivateKey& signing_key) override;
  void subscribe_to(const std::string& service_name, Subscriber callback) override;
  bool connected_to_introducer() const override { return publisher_ != nullptr; }

  // The standard keys with `announcement` merged over them.
  Value create_announcement_dict(const std::string& service_name, const Value& announcement) const;

  // Processes a set of signed triples from the introducer. A triple that
  // fails verification or processing is logged and skipped alone.
  void got_announcements(const Value& announcements);

  // The link's status; for a running client.
  util::ConnectionStatus connection_status() const;
  std::optional<double> get_since() const { return since_; }
  // The version error of the last connection, if its introducer was too old.
  std::exception_ptr introducer_error() const { return introducer_error_; }
  const std::string& introducer_furl() const { return introducer_furl_; }
  // The signed triples last published, by service (tests, status).
  const std::map<std::string, SignedAnnouncement>& published_announcements() const {
    return published_announcements_;
  }

  // Logs with facility "merva.introducer.client" unless the options name another.
  util::MessageId log(std::string_view text, util::LogFields fields = {},
                      util::MsgOptions options = {}) const;

 private:
  class SubscriberReference;
  struct Inbound {
    Value announcement;
    Bytes server_id;
    double when = 0;
  };

  Deferred<void> got_introducer(std::shared_ptr<rpc::RemoteReference> publisher);
  void lost_introducer(const std::shared_ptr<rpc::RemoteReference>& publisher);
  void publish_everything();
  void subscribe_everything();
  void process_announcement(const Value& announcement, const Bytes& server_id);
  void save_cache() const;
  void load_cache();
  util::ObserverList<Bytes, Value>& observers_of(const std::string& service_name);

  rpc::Tub& tub_;
  std::string introducer_furl_;
  std::string nickname_;
  std::string my_version_;
  std::string oldest_supported_;
  Sequencer sequencer_;
  std::string cache_filepath_;
  Value subscriber_info_;

  std::map<std::string, Value> outbound_announcements_;
  std::map<std::string, SignedAnnouncement> published_announcements_;
  std::shared_ptr<rpc::Referenceable> canary_;
  std::shared_ptr<SubscriberReference> subscriber_ref_;
  std::shared_ptr<rpc::RemoteReference> publisher_;
  std::optional<double> since_;
  std::exception_ptr introducer_error_;
  // Observer lists are held by pointer: subscribers may subscribe from inside a delivery.
  std::map<std::string, std::unique_ptr<util::ObserverList<Bytes, Value>>> local_subscribers_;
  std::set<std::string> subscriptions_;
  std::map<std::pair<std::string, Bytes>, Inbound> inbound_announcements_;
  std::shared_ptr<rpc::Reconnector> reconnector_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace merva::introducer
