// The introducer's hub; see server.hpp.
#include "node/introducer/server.hpp"

#include "node/core/endpoint_config.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/introducer/interfaces.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/version.hpp"

namespace merva::introducer {

using namespace merva::literals;

using util::LogLevel;

namespace {
constexpr std::string_view SERVER_FACILITY = "merva.introducer.server";
constexpr std::string_view INTRODUCER_FACILITY = "merva.introducer";

// A copy of a map with byte-string keys turned into text (the information
// a subscriber sends).
Value with_text_keys(const Value& info) {
  Value out(ValueMap{});
  // Anything but a map becomes an empty map, which add_subscriber then refuses.
  if (!info.is_map()) return out;
  for (const auto& [key, value] : info.as_map()) {
    // Only keys are converted. A nickname whose value is a byte string stays one, and
    // get_subscribers then shows "?". If a byte key and a text key spell the same word, the entry
    // visited later wins.
    out.as_map().insert_or_assign(key.is_bytes() ? Value(to_text(key.as_bytes())) : key, value);
  }
  return out;
}
}  // namespace

Value introducer_version() {
  return Value(ValueMap{{Value(introducer_protocol_v2()), Value(ValueMap{})},
                        {Value("application-version"_b), Value(to_bytes(full_app_version))}});
}

// The wire side of the hub: it unpacks arguments by position and passes them to the
// IntroducerService methods. Since remote() hands out shared ownership, this object can outlive
// the hub, so it holds a plain pointer that detach() clears and that publish_v2 and subscribe_v2
// check first.
class IntroducerService::Remote final : public rpc::Referenceable {
 public:
  explicit Remote(IntroducerService* hub)
      : Referenceable(&RIIntroducerPublisherAndSubscriberService_v2()), hub_(hub) {
    serve("get_version", [](rpc::Payload&) { return succeed(rpc::Payload(introducer_version())); });
    serve("publish_v2", [this](rpc::Payload& args) -> Deferred<rpc::Payload> {
      if (hub_ == nullptr) throw std::runtime_error("introducer is shutting down");
      const auto& items = args.value.items();
      hub_->log("introducer: announcement (v2) published");
      hub_->publish(items.at(0), args.remote(items.at(1)));
      return succeed(rpc::Payload());
    });
    serve("subscribe_v2", [this](rpc::Payload& args) -> Deferred<rpc::Payload> {
      if (hub_ == nullptr) throw std::runtime_error("introducer is shutting down");
      const auto& items = args.value.items();
      std::string service_name = to_text(items.at(1).as_bytes());
      hub_->log(
          "introducer: subscription[%(service)r] request at %(subscriber)r",
          {{"service", service_name}, {"subscriber", args.remote(items.at(0))->remote_tub_id()}});
      // Waiting here delays the answer to subscribe_v2 until add_subscriber's result fires, and
      // carries its failure back to the caller. The keys are turned into text first because
      // get_subscribers looks them up as text.
      co_await hub_->add_subscriber(args.remote(items.at(0)), service_name,
                                    with_text_keys(items.at(2)));
      co_return rpc::Payload();
    });
  }
  void detach() { hub_ = nullptr; }

 private:
  IntroducerService* hub_;
};

IntroducerService::IntroducerService(util::EventLoop& loop)
    : loop_(loop), remote_(std::make_shared<Remote>(this)) {
  set_name("introducer");
}

IntroducerService::~IntroducerService() {
  *alive_ = false;
  // Others may still hold the remote object, so its pointer back to the hub is cleared before the
  // hub's members go away.
  remote_->detach();
}

std::shared_ptr<rpc::Referenceable> IntroducerService::remote() const { return remote_; }

util::MessageId IntroducerService::log(std::string_view text, util::LogFields fields,
                                       util::MsgOptions options) const {
  // A facility chosen by the caller is kept; only an empty one gets the hub's default.
  if (options.facility.empty()) options.facility = SERVER_FACILITY;
  return util::msg(text, std::move(fields), options);
}

// Verifies, then decides between ignoring, refusing and storing, and finally forwards. A duplicate
// or outdated announcement returns normally, so its publisher sees success; only failures such as
// a bad signature or a malformed map are thrown.
void IntroducerService::publish(const Value& triple,
                                const std::shared_ptr<rpc::RemoteReference>& canary) {
  try {
    log("introducer: announcement published: %(ann)s", {{"ann", triple.repr()}});
    auto [announcement, server_id] = unsign_from_rpc(triple);
    if (!announcement.is_map()) throw std::invalid_argument("announcement is not a mapping");
    const Value* service_value = announcement.find("service-name");
    if (service_value == nullptr || !service_value->is_text()) {
      throw std::invalid_argument("announcement has no text \"service-name\"");
    }
    std::string service_name = service_value->as_text();
    // The server id comes from the key that verified the signature, not from the map, so a
    // publisher can replace only entries made with its own key. Each key has at most one stored
    // announcement per service name.
    std::pair<std::string, Bytes> index{service_name, server_id};
    auto old = announcements_.find(index);
    if (old != announcements_.end()) {
      const Value& old_ann = old->second.announcement;
      // The parsed maps are compared, not the triples, so a re-signed but equal map also counts as
      // known, and the stored canary and time stay as they were. This test comes before the
      // sequence check, which would otherwise report a plain repeat as a replay.
      if (old_ann == announcement) {
        log("but we already knew it, ignoring", {}, {.level = LogLevel::NOISY});
        return;
      }
      // Once the stored announcement has a seqnum, a replacement needs an integer one. A stored
      // announcement without a seqnum is replaced by any differing one.
      if (const Value* old_seqnum = old_ann.find("seqnum")) {
        const Value* new_seqnum = announcement.find("seqnum");
        if (new_seqnum == nullptr || !new_seqnum->is_integer()) {
          log("not replacing old ann, no valid seqnum", {}, {.level = LogLevel::NOISY});
          return;
        }
        // The number must strictly increase. With 5 stored, a changed announcement numbered 5 or 4
        // is dropped and 6 replaces it. A stored seqnum that is not an integer cannot be compared,
        // so any integer replaces it.
        if (old_seqnum->is_integer() && *new_seqnum <= *old_seqnum) {
          log("not replacing old ann, new seqnum is too old (%(new)s <= %(old)s) (replay "
              "attack?)",
              {{"new", new_seqnum->repr()}, {"old", old_seqnum->repr()}},
              {.level = LogLevel::UNUSUAL});
          return;
        }
      }
      log("old announcement being updated", {}, {.level = LogLevel::NOISY});
    }
    // Stored before forwarding and even when nobody is subscribed, so that later subscribers
    // receive it from add_subscriber. The signed triple is kept beside the parsed map because
    // subscribers need the original bytes to verify the signature.
    announcements_[index] = Stored{triple, canary, announcement, loop_.seconds()};
    auto subscribers = subscribers_.find(service_name);
    if (subscribers == subscribers_.end()) return;
    for (const auto& [subscriber, subscription] : subscribers->second) {
      // Forwarding does not wait for the subscribers; a failure is only logged.
      static_cast<void>(
          subscriber->call_remote("announce_v2", {Value::set({triple})})
              .then([](Value) {},
                    [triple](std::exception_ptr failure) {
                      // This runs after publish may have returned, so the lambda holds its own
                      // copy of the triple rather than the reference parameter.
                      util::err(failure, "subscriber errored on announcement %(ann)s",
                                {{"ann", triple.repr()}},
                                {.level = LogLevel::UNUSUAL, .facility = INTRODUCER_FACILITY});
                    }));
    }
  } catch (...) {
    // Logged here with the triple's text, then rethrown so that the caller still learns of the
    // failure.
    util::err(std::current_exception(), "Introducer.remote_publish failed on %(ann)s",
              {{"ann", triple.repr()}}, {.level = LogLevel::UNUSUAL, .facility = SERVER_FACILITY});
    throw;
  }
}

Deferred<void> IntroducerService::add_subscriber(std::shared_ptr<rpc::RemoteReference> subscriber,
                                                 std::string service_name, Value subscriber_info) {
  auto& subscribers = subscribers_[service_name];
  // Subscribers are told apart by the RemoteReference object, separately for each service, so one
  // subscriber may hold subscriptions to several services. A repeat succeeds without sending the
  // stored announcements again and keeps the first information and time.
  if (subscribers.contains(subscriber)) {
    log("but they're already subscribed, ignoring", {}, {.level = LogLevel::UNUSUAL});
    return succeed();
  }
  if (!subscriber_info.is_map() || subscriber_info.as_map().empty()) {
    throw std::invalid_argument("subscribe_v2: subscriber information must not be empty");
  }
  // The entry is made before the stored announcements are sent, so anything published while that
  // call is pending reaches the new subscriber through publish.
  subscribers.emplace(subscriber, Subscription{std::move(subscriber_info), loop_.seconds()});
  // The hub is the only owner of alive_, so this weak pointer expires with it. The callback tests
  // it before touching the hub, since a disconnect may come after the hub is gone.
  std::weak_ptr<bool> alive = alive_;
  // The callback takes no ownership of the subscriber; the entry in subscribers_ is what keeps the
  // reference alive until it is erased.
  std::weak_ptr<rpc::RemoteReference> weak = subscriber;
  subscriber->notifyOnDisconnect([this, alive, weak, service_name] {
    if (alive.expired()) return;
    auto gone = weak.lock();
    if (!gone) return;
    log("introducer: unsubscribing[%(service)s] %(subscriber)s",
        {{"service", service_name}, {"subscriber", gone->remote_tub_id()}});
    // The service is looked up afresh, and only this service's entry is erased. A subscriber to
    // two services has two callbacks, each removing its own.
    auto found = subscribers_.find(service_name);
    if (found != subscribers_.end()) found->second.erase(gone);
  });

  std::vector<Value> triples;
  // All stored triples of the service go out in a single announce_v2 call, exactly as their
  // publishers signed them.
  for (const auto& [index, stored] : announcements_) {
    if (index.first == service_name) triples.push_back(stored.triple);
  }
  if (triples.empty()) return succeed();
  Value announcements = Value::set(triples);
  // The text for the failure log is made now because the set itself is moved into the call below.
  std::string anns_text = announcements.repr();
  // The subscription answers once the subscriber has them; its failure is only logged.
  return subscriber->call_remote("announce_v2", {std::move(announcements)})
      .then([](Value) {},
            [anns_text](std::exception_ptr failure) {
              util::err(failure, "subscriber errored during subscribe %(anns)s",
                        {{"anns", anns_text}},
                        {.level = LogLevel::UNUSUAL, .facility = INTRODUCER_FACILITY});
            });
}

std::vector<AnnouncementDescriptor> IntroducerService::get_announcements() const {
  std::vector<AnnouncementDescriptor> out;
  // The result is a copy ordered by service name and then server id, so later publications do not
  // change it.
  for (const auto& [index, stored] : announcements_) {
    out.emplace_back(stored.when, index, stored.canary, stored.announcement);
  }
  return out;
}

std::vector<SubscriberDescriptor> IntroducerService::get_subscribers() const {
  std::vector<SubscriberDescriptor> out;
  for (const auto& [service_name, subscribers] : subscribers_) {
    for (const auto& [subscriber, subscription] : subscribers) {
      SubscriberDescriptor d;
      d.service_name = service_name;
      d.when = subscription.when;
      const Value& info = subscription.info;
      const Value* nickname = info.find("nickname");
      // Subscriber information is not type-checked on arrival, so missing or non-text values are
      // replaced by "?" here.
      d.nickname = nickname && nickname->is_text() ? nickname->as_text() : "?";
      const Value* version = info.find("my-version");
      d.version = version && version->is_text() ? version->as_text() : "?";
      const Value* app_versions = info.find("app-versions");
      // Copied whatever its type; only a missing entry becomes an empty map.
      d.app_versions = app_versions ? *app_versions : Value(ValueMap{});
      std::string tubid = subscriber->remote_tub_id();
      d.tubid = tubid.empty() ? "?" : tubid;
      std::string address = subscriber->remote_address();
      d.remote_address = address.empty() ? "?" : address;
      out.push_back(std::move(d));
    }
  }
  return out;
}

// --- The introducer node ------------------------------------------------------

namespace {

constexpr std::string_view INTRODUCER_FURL = "introducer.furl";

std::string furl_conflict_text(const std::string& basedir) {
  return "This directory (" + basedir +
         ") contains both an old public\n"
         "'introducer.furl' file, and a new-style\n"
         "'private/introducer.furl', so I cannot safely remove the old\n"
         "one. Please make sure your desired FURL is in\n"
         "private/introducer.furl, and remove the public file. If this\n"
         "causes your Introducer's FURL to change, you need to inform\n"
         "all grid members so they can update their merva.cfg.";
}

}  // namespace

_IntroducerNode::_IntroducerNode(util::EventLoop& loop, NodeConfig config,
                                 std::unique_ptr<rpc::Tub> main_tub,
                                 std::shared_ptr<NetworkProvider> i2p_provider,
                                 std::shared_ptr<NetworkProvider> tor_provider)
    : Node(loop, std::move(config), std::move(main_tub), std::move(i2p_provider),
           std::move(tor_provider)) {
  // The hub must exist before the web server is made, because the factory receives this node and
  // introducer() dereferences hub_.
  init_introducer();
  std::optional<std::string> webport = this->config().get_config_or_none("node", "web.port");
  if (webport && !webport->empty()) init_web(*webport);
}

namespace {
// One factory shared by all introducer nodes of the process. It has to be installed before a node
// is constructed, since the constructor is where it is used.
_IntroducerNode::WebServerFactory& web_server_factory() {
  static _IntroducerNode::WebServerFactory factory;
  return factory;
}
}  // namespace

void _IntroducerNode::set_web_server_factory(WebServerFactory factory) {
  web_server_factory() = std::move(factory);
}

void _IntroducerNode::init_web(const std::string& webport) {
  log("init_web(webport=%(webport)s)", {{"webport", webport}}, {.umid = "Iw1nWb"});
  // Calling an empty std::function would throw, so a missing factory is logged and the node
  // carries on without a page.
  if (!web_server_factory()) {
    log("[node]web.port: this build has no web gateway; the introducer runs without its page", {},
        {.level = util::LogLevel::UNUSUAL, .umid = "Iw2nAv"});
    return;
  }
  std::shared_ptr<util::Service> server = web_server_factory()(*this, webport);
  server->set_name("webish");
  add_service(std::move(server));
}

void _IntroducerNode::init_introducer() {
  // Checked before the hub is made: other nodes reach the hub through the tub, so a FURL from a
  // tub that does not listen would be useless.
  if (!_is_tub_listening()) {
    throw std::invalid_argument(
        "config error: we are Introducer, but tub is not listening ('tub.port=' is empty)");
  }
  hub_ = std::make_shared<IntroducerService>(loop());
  add_service(hub_);

  std::string old_public = config().get_config_path(INTRODUCER_FURL);
  std::string private_furl = config().get_private_path(INTRODUCER_FURL);
  // An old public file alone is moved to the private path. This has to precede register_reference,
  // which then finds the moved file and keeps the published FURL. With both files present there is
  // no telling which FURL is wanted, so startup stops and neither file is touched.
  if (util::get_pathinfo(old_public).exists) {
    if (util::get_pathinfo(private_furl).exists) {
      throw FurlFileConflictError(furl_conflict_text(config().basedir()));
    }
    util::rename(old_public, private_furl);
  }
  // An existing file keeps the hub's secret name, so its FURL survives restarts.
  introducer_url_ = tub()->register_reference(hub_->remote(), private_furl);
  log(" introducer can be found in %(path)r", {{"path", private_furl}},
      {.facility = SERVER_FACILITY});
}

// All the work is done before returning, so the result has already fired. The try block turns
// exceptions, including those of the node's constructor, into a failed result.
Deferred<std::shared_ptr<_IntroducerNode>> create_introducer(std::string basedir) {
  try {
    util::EventLoop& loop = util::EventLoop::current();
    // Only a missing directory is filled in; an existing one is used as it stands.
    if (!util::get_pathinfo(basedir).exists) create_node_dir(basedir, PRIVATE_README);
    NodeConfig config =
        read_config(basedir, "client.port", {std::string(INTRODUCER_FURL)}, _common_valid_config());
    // The providers come first because both the connection handlers and the main tub are built
    // from them.
    auto i2p_provider = create_i2p_provider(config);
    auto tor_provider = create_tor_provider(config);
    ConnectionHandlers handlers =
        create_connection_handlers(config, *i2p_provider, *tor_provider, tcp_client_endpoint());
    NodeTubOptions tub_options = create_tub_options(config);
    auto main_tub = create_main_tub(loop, config, tub_options, handlers.default_connection_handlers,
                                    handlers.handlers, *i2p_provider, *tor_provider);
    // The configuration is moved into the node only now, after the providers, handlers and tub
    // have been made from it.
    auto node = std::make_shared<_IntroducerNode>(loop, std::move(config), std::move(main_tub),
                                                  i2p_provider, tor_provider);
    // The node's constructor has already added the hub, and the web server if there is one, so the
    // providers follow them as children.
    node->add_service(i2p_provider);
    node->add_service(tor_provider);
    return succeed(std::move(node));
  } catch (...) {
    return fail<std::shared_ptr<_IntroducerNode>>(std::current_exception());
  }
}

}  // namespace merva::introducer
