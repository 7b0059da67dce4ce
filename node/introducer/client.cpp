// The introducer client; see client.hpp.
#include "node/introducer/client.hpp"

#include <fstream>
#include <sstream>

#include "node/core/errors.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/crypto/error.hpp"
#include "node/rpc/connection_status.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/yamlutil.hpp"

namespace merva::introducer {

using namespace merva::literals;

using util::LogLevel;

namespace {
// Keeps one introducer link and runs two flows over it. Outbound, publish() stamps and signs
// announcements into published_announcements_, and publish_everything() sends them while a
// publisher_ is held. Inbound, the introducer calls announce_v2 on the SubscriberReference;
// got_announcements() verifies each triple and process_announcement() drops replays, then stores,
// caches and delivers the rest. Both publish() and subscribe_to() may run before a connection
// exists: they record the request in the maps, and got_introducer() sends it once the version
// check passes. Callbacks that can outlive the client hold a weak alive_ and return when it has
// expired.
constexpr std::string_view CLIENT_FACILITY = "merva.introducer.client";

// The description of an announcement in log lines.
std::string describe(const Value& announcement, const Bytes& server_id) {
  // The id is cut to its first 20 bytes and the tub id below to its first 8; min() lets shorter
  // ones through whole.
  std::string out =
      "serverid=" +
      to_text(BytesView(server_id).first(std::min<std::size_t>(20, server_id.size())));
  if (const Value* furl = announcement.find("anonymous-storage-FURL")) {
    std::string text = furl->is_text()    ? furl->as_text()
                       : furl->is_bytes() ? to_text(furl->as_bytes())
                                          : std::string();
    // Throws when the value is not a well-formed FURL, which includes the empty text chosen for a
    // value that is neither text nor bytes. process_announcement() calls describe() before it
    // stores anything, so such an announcement is skipped by the catch in got_announcements().
    Bytes tubid = get_tubid_string(text);
    out += "/tubid=" + to_text(BytesView(tubid).first(std::min<std::size_t>(8, tubid.size())));
  }
  return out;
}

std::string seqnum_text(const Value* v) { return v == nullptr ? "None" : v->repr(); }
}  // namespace

// The object the introducer calls: announce_v2 goes to the client while it exists.
class IntroducerClient::SubscriberReference final : public rpc::Referenceable {
 public:
  // Holds a plain pointer back to the client, since the client owns this object through
  // subscriber_ref_ and an owning pointer would form a cycle. The price is that detach() must run
  // before the client goes.
  explicit SubscriberReference(IntroducerClient* client)
      : Referenceable(&RIIntroducerSubscriberClient_v2()), client_(client) {
    serve("announce_v2", [this](rpc::Payload& args) -> Deferred<rpc::Payload> {
      const Value& announcements = args.value.items().at(0);
      // After detach() a late call from the introducer still gets its normal empty answer, but the
      // announcements are dropped.
      if (client_ != nullptr) {
        client_->log("received %(count)d announcements (v2)",
                     {{"count", static_cast<std::int64_t>(announcements.size())}});
        client_->got_announcements(announcements);
      }
      return succeed(rpc::Payload());
    });
  }
  void detach() { client_ = nullptr; }

 private:
  IntroducerClient* client_;
};

// The parameters are moved into the members, so subscriber_info_ is built from nickname_,
// my_version_ and oldest_supported_, not from the emptied parameters. Members initialise in
// declaration order, so those three must stay declared before subscriber_info_.
IntroducerClient::IntroducerClient(rpc::Tub& tub, std::string introducer_furl, std::string nickname,
                                   std::string my_version, std::string oldest_supported,
                                   Sequencer sequencer, std::string cache_filepath)
    : tub_(tub),
      introducer_furl_(std::move(introducer_furl)),
      nickname_(std::move(nickname)),
      my_version_(std::move(my_version)),
      oldest_supported_(std::move(oldest_supported)),
      sequencer_(std::move(sequencer)),
      cache_filepath_(std::move(cache_filepath)),
      subscriber_info_(subscriber_information(nickname_, my_version_, oldest_supported_)),
      canary_(std::make_shared<rpc::Referenceable>()),
      subscriber_ref_(std::make_shared<SubscriberReference>(this)) {}

IntroducerClient::~IntroducerClient() {
  *alive_ = false;
  // Detaching comes first because the RPC layer may still hold the reference after the client is
  // destroyed, and its handler would otherwise follow a dangling pointer.
  subscriber_ref_->detach();
  if (reconnector_) reconnector_->stopConnecting();
}

util::MessageId IntroducerClient::log(std::string_view text, util::LogFields fields,
                                      util::MsgOptions options) const {
  if (options.facility.empty()) options.facility = CLIENT_FACILITY;
  return util::msg(text, std::move(fields), options);
}

void IntroducerClient::start_service() {
  MultiService::start_service();
  std::weak_ptr<bool> alive = alive_;
  // Runs for every connection the reconnector makes, not just the first, so got_introducer() has
  // to restore the full state of the link each time.
  reconnector_ = tub_.connect_to(introducer_furl_, [this, alive](auto publisher) {
    if (alive.expired()) return;
    static_cast<void>(got_introducer(std::move(publisher)));
  });
  // One separate first attempt: when it fails, the cache stands in for the
  // introducer until the reconnector gets through.
  static_cast<void>(tub_.get_reference(introducer_furl_)
                        .then([](std::shared_ptr<rpc::RemoteReference>) {},
                              [this, alive](std::exception_ptr) {
                                if (alive.expired()) return;
                                log("Initial Introducer connection failed: perhaps it's down", {},
                                    {.level = LogLevel::WEIRD});
                                // Reached just from this one-shot attempt. A connection lost later
                                // does not reread the cache, as the subscribers have by then been
                                // served from the running client.
                                load_cache();
                              }));
}

Deferred<void> IntroducerClient::stop_service() {
  if (reconnector_) reconnector_->stopConnecting();
  return MultiService::stop_service();
}

namespace {

// What an introducer without get_version is taken to speak: the first protocol.
Value introducer_version_defaults() {
  // Names the first protocol but not the second, so an introducer without get_version fails the
  // check in got_introducer() and ends up as introducer_error_.
  return Value(ValueMap{
      {Value(introducer_protocol_v1()), Value(ValueMap{})},
      {Value(to_bytes("application-version")), Value(to_bytes("unknown: no get_version()"))}});
}

}  // namespace

// A coroutine: the client may be destroyed while the version query is pending, so no member may be
// touched after the co_await until alive has been checked. The publisher is taken by value so that
// the coroutine frame keeps it alive meanwhile.
Deferred<void> IntroducerClient::got_introducer(std::shared_ptr<rpc::RemoteReference> publisher) {
  std::weak_ptr<bool> alive = alive_;
  log("connected to introducer, getting versions");
  Value version;
  try {
    version = co_await rpc::get_version_or_default(publisher, introducer_version_defaults());
  } catch (...) {
    if (!alive.expired()) {
      util::err(std::current_exception(), "introducer get_version failed", {},
                {.level = LogLevel::WEIRD, .facility = CLIENT_FACILITY});
    }
    co_return;
  }
  if (alive.expired()) co_return;
  log("got introducer version: %(version)s", {{"version", version.repr()}});
  // On a version mismatch publisher_ stays unset, so connected_to_introducer() is not made true
  // and nothing is published or subscribed. The stored error remains until a later connection
  // passes this check.
  if (!version.is_map() || !version.contains(Value(introducer_protocol_v2()))) {
    introducer_error_ = std::make_exception_ptr(
        InsufficientVersionError(to_text(introducer_protocol_v2()), version));
    co_return;
  }
  introducer_error_ = nullptr;
  publisher_ = publisher;
  // Set here and again in lost_introducer(), so get_since() tells when the link last changed
  // state, in either direction.
  since_ = tub_.loop().seconds();
  // The callback is registered on the publisher itself; capturing the shared pointer would let the
  // reference keep itself alive.
  std::weak_ptr<rpc::RemoteReference> weak = publisher;
  publisher->notifyOnDisconnect([this, alive, weak] {
    if (alive.expired()) return;
    lost_introducer(weak.lock());
  });
  // Both calls test publisher_, so it has to be assigned before them.
  publish_everything();
  subscribe_everything();
}

void IntroducerClient::lost_introducer(const std::shared_ptr<rpc::RemoteReference>& publisher) {
  // A new connection may already have replaced publisher_ when the old one reports its loss.
  // Without this test the late report would reset the working link.
  if (publisher && publisher_ && publisher != publisher_) return;  // an older connection
  log("bummer, we've lost our connection to the introducer");
  publisher_.reset();
  since_ = tub_.loop().seconds();
  // The introducer's side of a subscription belongs to the lost connection. Emptying the set makes
  // subscribe_everything() send each service again on the next one; the local subscribers
  // themselves stay registered.
  subscriptions_.clear();
}

util::ObserverList<Bytes, Value>& IntroducerClient::observers_of(const std::string& service_name) {
  // Creates an empty list on first use, so a service found in local_subscribers_ need not have a
  // subscriber. process_announcement() therefore checks the size as well.
  auto& slot = local_subscribers_[service_name];
  if (!slot) slot = std::make_unique<util::ObserverList<Bytes, Value>>();
  return *slot;
}

void IntroducerClient::subscribe_to(const std::string& service_name, Subscriber callback) {
  // Registering comes before subscribe_everything(), which walks local_subscribers_ and would
  // otherwise miss a service that is new. Without a connection the entry simply waits there for
  // got_introducer().
  observers_of(service_name).subscribe(std::move(callback), "subscriber of " + service_name);
  subscribe_everything();
  // Every stored announcement again to all local subscribers of the
  // service: the new one needs them, the others tolerate duplicates.
  for (const auto& [index, inbound] : inbound_announcements_) {
    if (index.first == service_name) {
      observers_of(service_name).notify(inbound.server_id, inbound.announcement);
    }
  }
}

void IntroducerClient::subscribe_everything() {
  if (!publisher_) {
    log("want to subscribe, but no introducer yet", {}, {.level = LogLevel::NOISY});
    return;
  }
  for (const auto& [service_name, observers] : local_subscribers_) {
    if (subscriptions_.contains(service_name)) continue;
    // Recorded before the call is answered, so another subscribe_to() in the meantime does not
    // send the same request twice. A second local subscriber of a service likewise causes no new
    // remote call.
    subscriptions_.insert(service_name);
    rpc::Payload args;
    Value subscriber = args.add(std::static_pointer_cast<rpc::Referenceable>(subscriber_ref_));
    args.value = Value::list({subscriber, Value(to_bytes(service_name)), subscriber_info_});
    std::weak_ptr<bool> alive = alive_;
    static_cast<void>(publisher_->call("subscribe_v2", std::move(args))
                          .then([](rpc::Payload) {},
                                [alive, service = service_name](std::exception_ptr failure) {
                                  if (alive.expired()) return;
                                  util::err(
                                      failure, "subscribe_v2 failed", {{"service", service}},
                                      {.level = LogLevel::WEIRD, .facility = CLIENT_FACILITY});
                                }));
  }
}

Value IntroducerClient::create_announcement_dict(const std::string& service_name,
                                                 const Value& announcement) const {
  Value out(ValueMap{{Value("version"), Value(0)},
                     {Value("nickname"), Value(nickname_)},
                     {Value("app-versions"), Value::list()},
                     {Value("my-version"), Value(my_version_)},
                     {Value("oldest-supported"), Value(oldest_supported_)},
                     {Value("service-name"), Value(service_name)}});
  if (announcement.is_map()) {
    // Keys of the caller replace the standard ones: an announcement with its own "nickname"
    // overrides nickname_. Anything other than a map adds nothing and leaves the standard keys.
    for (const auto& [key, value] : announcement.as_map())
      out.as_map().insert_or_assign(key, value);
  }
  return out;
}

void IntroducerClient::publish(const std::string& service_name, const Value& announcement,
                               const crypto::ed25519::PrivateKey& signing_key) {
  // One number serves the whole round. If "a" was published under 5 and "b" is now published under
  // 6, both are signed again with 6 and both are sent. The signing key of this call is used for
  // all of them.
  auto [seqnum, nonce] = sequencer_();
  outbound_announcements_[service_name] = create_announcement_dict(service_name, announcement);
  // One new sequence number re-signs every service, so the introducer can
  // drop whatever it holds that is older.
  for (auto& [name, ann] : outbound_announcements_) {
    // The number and nonce go in before signing, so the signature covers them, and they overwrite
    // the values of the previous round or of the caller.
    ann.as_map().insert_or_assign(Value("seqnum"), Value(seqnum));
    ann.as_map().insert_or_assign(Value("nonce"), Value(nonce));
    published_announcements_[name] = sign_to_rpc(ann, signing_key);
  }
  publish_everything();
}

// Sends the full set of stored triples on each call, whether or not they were sent before. Without
// a publisher nothing is lost, because got_introducer() calls this again after connecting.
void IntroducerClient::publish_everything() {
  if (!publisher_) {
    log("want to publish, but no introducer yet", {}, {.level = LogLevel::NOISY});
    return;
  }
  for (const auto& [name, triple] : published_announcements_) {
    rpc::Payload args;
    Value canary = args.add(canary_);
    args.value = Value::list({triple.to_value(), canary});
    std::weak_ptr<bool> alive = alive_;
    static_cast<void>(publisher_->call("publish_v2", std::move(args))
                          .then([](rpc::Payload) {},
                                [alive, service = name](std::exception_ptr failure) {
                                  if (alive.expired()) return;
                                  util::err(
                                      failure, "publish_v2 failed", {{"service", service}},
                                      {.level = LogLevel::WEIRD, .facility = CLIENT_FACILITY});
                                }));
  }
}

// Input that is no sequence at all is refused with an exception; within a sequence, failures stay
// confined to their triple.
void IntroducerClient::got_announcements(const Value& announcements) {
  if (!announcements.is_sequence()) {
    throw std::invalid_argument("announce_v2: announcements are not a set");
  }
  for (const Value& triple : announcements.items()) {
    // Each triple stands alone: one that cannot be verified or processed is
    // logged and skipped, never hiding the others of the set.
    try {
      auto [announcement, server_id] = unsign_from_rpc(triple);
      process_announcement(announcement, server_id);
    } catch (const crypto::BadSignature&) {
      log("bad signature on inbound announcement: %(ann)s", {{"ann", triple.repr()}},
          {.level = LogLevel::WEIRD});
    } catch (...) {
      util::err(std::current_exception(), "skipping an inbound announcement",
                {{"ann", triple.repr()}}, {.level = LogLevel::WEIRD, .facility = CLIENT_FACILITY});
    }
  }
}

// Expects an announcement whose signature has been verified, with server_id being the key that
// signed it. Throws on a malformed one and relies on got_announcements() to log it and go on.
void IntroducerClient::process_announcement(const Value& announcement, const Bytes& server_id) {
  if (!announcement.is_map()) throw std::invalid_argument("announcement is not a mapping");
  const Value* service_value = announcement.find("service-name");
  if (service_value == nullptr || !service_value->is_text()) {
    throw std::invalid_argument("announcement has no text \"service-name\"");
  }
  const std::string& service_name = service_value->as_text();
  auto subscribers = local_subscribers_.find(service_name);
  if (subscribers == local_subscribers_.end() || subscribers->second->size() == 0) {
    log("announcement for a service we don't care about [%(service)s]", {{"service", service_name}},
        {.level = LogLevel::UNUSUAL});
    return;
  }
  std::string description = describe(announcement, server_id);
  log("announcement for nickname '%(nickname)s', service=%(service)s, %(description)s",
      {{"nickname", ann_text(announcement, "nickname")},
       {"service", service_name},
       {"description", description}},
      {.level = LogLevel::NOISY});

  // The signer's key is part of the index, so an announcement can replace just an earlier one of
  // the same signer for the same service.
  std::pair<std::string, Bytes> index{service_name, server_id};
  auto old = inbound_announcements_.find(index);
  if (old != inbound_announcements_.end()) {
    const Value& old_ann = old->second.announcement;
    // Tested before the sequence numbers, so an exact repeat, as after a reconnect, is logged as a
    // reannouncement and not as a possible replay.
    if (old_ann == announcement) {
      log("reannouncement for [%(service)s]:%(description)s, ignoring",
          {{"service", service_name}, {"description", description}}, {.level = LogLevel::UNUSUAL});
      return;
    }
    // A stored announcement without "seqnum" gives no order to keep, so any differing one replaces
    // it.
    if (const Value* old_seqnum = old_ann.find("seqnum")) {
      const Value* new_seqnum = announcement.find("seqnum");
      if (new_seqnum == nullptr || !new_seqnum->is_integer()) {
        log("not replacing old announcement, no valid seqnum: %(ann)s",
            {{"ann", announcement.repr()}}, {.level = LogLevel::NOISY});
        return;
      }
      // The new number must be strictly greater. With 7 stored, different content under 7 or 6 is
      // dropped and 8 replaces it.
      if (old_seqnum->is_integer() && *new_seqnum <= *old_seqnum) {
        log("not replacing old announcement, new seqnum is too old (%(new)s <= %(old)s) "
            "(replay attack?): %(ann)s",
            {{"new", seqnum_text(new_seqnum)},
             {"old", seqnum_text(old_seqnum)},
             {"ann", announcement.repr()}},
            {.level = LogLevel::UNUSUAL});
        return;
      }
    }
    log("replacing old announcement: %(ann)s", {{"ann", announcement.repr()}});
  } else {
    log("new announcement[%(service)s]", {{"service", service_name}});
  }
  // Ends the use of old_ann, which refers into the entry overwritten here. Storing comes before
  // save_cache(), which writes out this map.
  inbound_announcements_[index] = Inbound{announcement, server_id, tub_.loop().seconds()};
  // A failed write costs just the cache: the exception is caught here so that the subscribers
  // below still get the announcement.
  try {
    save_cache();
  } catch (...) {
    util::err(std::current_exception(), "could not write the introducer cache",
              {{"path", cache_filepath_}}, {.level = LogLevel::WEIRD, .facility = CLIENT_FACILITY});
  }
  subscribers->second->notify(server_id, announcement);
}

void IntroducerClient::save_cache() const {
  Value entries = Value::list();
  for (const auto& [index, inbound] : inbound_announcements_) {
    // The signer's key is stored as text under "key_s", and load_cache() turns it back into the
    // bytes that subscribers receive as server id. Receipt times are not saved.
    entries.items().push_back(Value(ValueMap{{Value("ann"), inbound.announcement},
                                             {Value("key_s"), Value(to_text(inbound.server_id))}}));
  }
  util::write_atomically(cache_filepath_, util::yamlutil::safe_dump(entries), "t");
}

void IntroducerClient::load_cache() {
  std::ifstream in(cache_filepath_);
  // A file that cannot be opened, as on a first start, is no error and leaves the subscribers
  // without cached servers.
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  Value entries;
  try {
    entries = util::yamlutil::safe_load(text.str());
  } catch (...) {
    util::err(std::current_exception(), "unreadable introducer cache", {{"path", cache_filepath_}},
              {.level = LogLevel::WEIRD, .facility = CLIENT_FACILITY});
    return;
  }
  if (!entries.is_list()) {
    util::err(std::make_exception_ptr(InvalidCacheError("not a list")), {}, {},
              {.level = LogLevel::WEIRD, .facility = CLIENT_FACILITY});
    return;
  }
  log("Using server data from cache", {}, {.level = LogLevel::UNUSUAL});
  for (const Value& entry : entries.items()) {
    if (!entry.is_map()) {
      util::err(std::make_exception_ptr(InvalidCacheError("not a dict: " + entry.repr())), {}, {},
                {.level = LogLevel::WEIRD, .facility = CLIENT_FACILITY});
      continue;
    }
    const Value* key_s = entry.find("key_s");
    const Value* ann = entry.find("ann");
    if (key_s == nullptr || ann == nullptr || !key_s->is_text() || !ann->is_map()) {
      util::err(std::make_exception_ptr(
                    InvalidCacheError("entry without \"key_s\" or \"ann\": " + entry.repr())),
                {}, {}, {.level = LogLevel::WEIRD, .facility = CLIENT_FACILITY});
      return;
    }
    std::string service_name = ann_text(*ann, "service-name");
    // Cached entries go straight to the subscribers and are not entered in inbound_announcements_.
    // The first live announcement from the same server thus counts as new, whatever its sequence
    // number, and the subscribers hear of that server again.
    observers_of(service_name).notify(to_bytes(key_s->as_text()), *ann);
  }
}

util::ConnectionStatus IntroducerClient::connection_status() const {
  std::optional<double> last_received;
  // With no publisher, or one without a connection object, last_received stays empty and the
  // status rests on the reconnector alone.
  if (publisher_) {
    if (auto connection = publisher_->connection()) last_received = connection->last_received();
  }
  return rpc::from_rpc_reconnector(reconnector_.get(), last_received, tub_.loop().seconds());
}

}  // namespace merva::introducer
