// The introducer protocol's remote interfaces; see interfaces.hpp.
#include "node/introducer/interfaces.hpp"

#include "node/core/remote_interfaces.hpp"
#include "node/rpc/remote.hpp"

namespace merva::introducer {

using rpc::Operation;
using rpc::RemoteInterface;
using rpc::Schema;

namespace {
// A signed triple is "any value" on the wire; the receiver checks its shape.
const Schema& Announcement() {
  static const Schema s = Schema::any();
  return s;
}
}  // namespace

const Bytes& introducer_protocol_v1() {
  static const Bytes id = protocol_identifier("/merva/protocols/introducer/v1");
  return id;
}

const RemoteInterface& RIIntroducerSubscriberClient_v2() {
  // The table is static because the returned reference must outlive the initializer. Wrapping it
  // in a second static makes registration part of that one-time initialization, so later or
  // concurrent first calls neither rebuild the table nor register it again.
  static const RemoteInterface& ri = []() -> const RemoteInterface& {
    static const RemoteInterface table(
        "RIIntroducerSubscriberClient_v2", wire_name("RIIntroducerSubscriberClient_v2"),
        {Operation{
            "announce_v2", {{"announcements", Schema::set_of(Announcement())}}, Schema::none()}});
    rpc::register_interface(table);
    return table;
  }();
  return ri;
}

const RemoteInterface& RIIntroducerPublisherAndSubscriberService_v2() {
  // Building this table calls RIIntroducerSubscriberClient_v2() for its wire name, so the
  // subscriber interface is always registered before this one.
  static const RemoteInterface& ri = []() -> const RemoteInterface& {
    // Argument order is a contract with the hub's handlers, which read by position: for
    // publish_v2, 0 is the triple and 1 the canary; for subscribe_v2, 0 is the subscriber, 1 the
    // service name and 2 the information map.
    static const RemoteInterface table(
        "RIIntroducerPublisherAndSubscriberService_v2",
        wire_name("RIIntroducerPublisherAndSubscriberService_v2"),
        {
            Operation{"get_version", {}, schemas::VersionMessage()},
            Operation{"publish_v2",
                      {{"announcement", Announcement()}, {"canary", Schema::any_reference()}},
                      Schema::none()},
            Operation{
                "subscribe_v2",
                {{"subscriber", Schema::reference(RIIntroducerSubscriberClient_v2().wire_name())},
                 {"service_name", Schema::bytes()},
                 {"subscriber_info", Schema::map_of(Schema::bytes(), Schema::any())}},
                Schema::none()},
        });
    rpc::register_interface(table);
    return table;
  }();
  return ri;
}

}  // namespace merva::introducer
