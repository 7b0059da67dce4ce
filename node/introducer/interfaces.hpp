// The remote interfaces of the introducer protocol, their protocol
// identifiers, and the local interface of an introducer client.
//
// `RIIntroducerPublisherAndSubscriberService_v2` is served by the introducer's
// hub (server.hpp): get_version, publish_v2(signed triple, canary) and
// subscribe_v2(subscriber, service name, subscriber information).
// `RIIntroducerSubscriberClient_v2` is served by every introducer client
// (client.hpp): announce_v2(set of signed triples). Both are registered with
// the RPC layer on first use, so results are checked on arrival.
//
// The tables are built once and never change (any thread).
#pragma once

#include <functional>
#include <string>

#include "node/core/interfaces.hpp"
#include "node/crypto/ed25519.hpp"
#include "node/rpc/schema.hpp"
#include "node/util/bytes.hpp"
#include "node/util/value.hpp"

namespace merva::introducer {

// .../merva/protocols/introducer/v1, only in the default version record of an
// introducer that answers no get_version.
const Bytes& introducer_protocol_v1();

const rpc::RemoteInterface& RIIntroducerSubscriberClient_v2();
const rpc::RemoteInterface& RIIntroducerPublisherAndSubscriberService_v2();

// What local parts of a node use of an introducer client.
class IIntroducerClient : public virtual Interface {
 public:
  // Called with (server id, announcement map) for every new or changed
  // announcement of the service.
  using Subscriber = std::function<void(const Bytes& server_id, const Value& announcement)>;

  virtual void publish(const std::string& service_name, const Value& announcement,
                       const crypto::ed25519::PrivateKey& signing_key) = 0;
  virtual void subscribe_to(const std::string& service_name, Subscriber callback) = 0;
  virtual bool connected_to_introducer() const = 0;
};

}  // namespace merva::introducer
