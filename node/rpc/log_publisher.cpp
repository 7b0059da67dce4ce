// The log publisher, its history and the gatherer connection; see
// log_publisher.hpp.
#include "node/rpc/log_publisher.hpp"

#include <algorithm>

#include "node/rpc/incident.hpp"
#include "node/rpc/reconnector.hpp"

namespace merva::rpc {

namespace {

// Streams log events to remote observers and serves the stored incident reports. Each message
// becomes a Value through event_to_value; LogPublisher::write queues it for every subscription and
// plans a pump, which keeps a limited number of msg calls in flight and sends more as answers
// come. A failed call, a disconnect or unsubscribe ends a subscription through drop.
// LogGathererConnection offers the publisher to a gatherer, which can then subscribe. Deferred
// callbacks hold weak pointers and check them before touching the publisher.
constexpr std::string_view FACILITY = "merva.rpc.logging";

Schema event_schema() { return Schema::map_of(Schema::text(64), Schema::any(), 32); }

}  // namespace

const RemoteInterface& RILogObserver() {
  // Built and registered once, at the first call. std::ref matters: a lambda returning made itself
  // would return a copy, while register_interface was given the static object.
  static const RemoteInterface& interface = [] {
    static const RemoteInterface made(
        "RILogObserver", "merva.logging.RILogObserver",
        {Operation{"msg", {Argument{"event", event_schema()}}, Schema::none()},
         Operation{"done", {}, Schema::none()}});
    register_interface(made);
    return std::ref(made);
  }();
  return interface;
}

const RemoteInterface& RILogSubscription() {
  static const RemoteInterface& interface = [] {
    // Has no operations: the object is a token that is handed back to unsubscribe.
    static const RemoteInterface made("RILogSubscription", "merva.logging.RILogSubscription", {});
    register_interface(made);
    return std::ref(made);
  }();
  return interface;
}

const RemoteInterface& RILogPublisher() {
  static const RemoteInterface& interface = [] {
    // Naming the argument types calls RILogObserver and RILogSubscription, so both are registered
    // before this interface is.
    static const RemoteInterface made(
        "RILogPublisher", "merva.logging.RILogPublisher",
        {Operation{"get_versions", {}, Schema::map_of(Schema::text(200), Schema::text(200), 50)},
         Operation{"subscribe_to_all",
                   {Argument{"observer", Schema::reference(RILogObserver().wire_name())},
                    Argument{"catch_up", Schema::boolean()}},
                   Schema::reference(RILogSubscription().wire_name())},
         Operation{"unsubscribe",
                   {Argument{"subscription", Schema::reference(RILogSubscription().wire_name())}},
                   Schema::none()},
         Operation{"list_incidents", {}, Schema::map_of(Schema::text(200), event_schema(), 10000)},
         Operation{"get_incident",
                   {Argument{"name", Schema::text(200)}},
                   Schema::tuple_of({event_schema(), Schema::list_of(event_schema())})}});
    register_interface(made);
    return std::ref(made);
  }();
  return interface;
}

const RemoteInterface& RILogGatherer() {
  static const RemoteInterface& interface = [] {
    static const RemoteInterface made(
        "RILogGatherer", "merva.logging.RILogGatherer",
        {Operation{"logport",
                   {Argument{"nodeid", Schema::text(64)},
                    Argument{"publisher", Schema::reference(RILogPublisher().wire_name())}},
                   Schema::none()}});
    register_interface(made);
    return std::ref(made);
  }();
  return interface;
}

// Facility, parent, umid, fields and failure are left out when unset, so readers must test for
// these keys. Both the format and the finished text go in, so a reader need not fill in the fields
// itself.
Value event_to_value(const util::LogMessage& message) {
  ValueMap event;
  event.insert(Value("num"), Value(message.num));
  event.insert(Value("time"), Value(message.time));
  event.insert(Value("level"), Value(static_cast<int>(message.level)));
  event.insert(Value("level_name"), Value(util::level_name(message.level)));
  if (!message.facility.empty()) event.insert(Value("facility"), Value(message.facility));
  if (message.parent) event.insert(Value("parent"), Value(*message.parent));
  if (!message.umid.empty()) event.insert(Value("umid"), Value(message.umid));
  event.insert(Value("format"), Value(message.format));
  event.insert(Value("message"), Value(message.text()));
  if (!message.fields.empty()) {
    ValueMap fields;
    for (const util::LogField& field : message.fields) {
      // A field name given twice keeps its last value.
      fields.insert_or_assign(Value(field.name), field.value.value());
    }
    event.insert(Value("fields"), Value(std::move(fields)));
  }
  if (message.failure) {
    event.insert(Value("failure"),
                 Value::list({Value(message.failure->type), Value(message.failure->message)}));
  }
  return Value(std::move(event));
}

std::string format_event(const Value& event) {
  // An event read back from a report can have any shape, so a missing key, or one that is not
  // text, reads as empty instead of failing.
  auto text_of = [&event](std::string_view key) -> std::string {
    const Value* v = event.is_map() ? event.find(key) : nullptr;
    return v && v->is_text() ? v->as_text() : std::string();
  };
  std::string line;
  const Value* time = event.is_map() ? event.find("time") : nullptr;
  if (time && (time->is_float() || time->is_integer())) {
    try {
      line = util::formatTimeMervaStyle(time->is_float() ? time->as_double()
                                                         : static_cast<double>(time->as_int64()));
    } catch (const std::exception&) {
      line = "?";
    }
  }
  line += " " + text_of("level_name");
  std::string facility = text_of("facility");
  if (!facility.empty()) line += " [" + facility + "]";
  line += " " + text_of("message");
  std::string umid = text_of("umid");
  if (!umid.empty()) line += " (umid " + umid + ")";
  return line;
}

// --- LogHistory ---------------------------------------------------------------

void LogHistory::write(const util::LogMessage& message) {
  // Two buckets keep a flood of routine messages from pushing out the serious ones: each holds its
  // own newest per_bucket_ messages.
  auto& bucket = message.level >= util::LogLevel::UNUSUAL ? serious_ : routine_;
  bucket.push_back(message);
  while (bucket.size() > per_bucket_) bucket.pop_front();
}

// std::merge needs both buckets in rising number order, which holds while messages are written in
// that order: routine 1, 2, 5 and serious 3, 4 give 1 to 5. The result is a copy, so messages
// logged while a caller walks it do not disturb the walk.
std::vector<util::LogMessage> LogHistory::snapshot() const {
  std::vector<util::LogMessage> all;
  all.reserve(routine_.size() + serious_.size());
  std::merge(routine_.begin(), routine_.end(), serious_.begin(), serious_.end(),
             std::back_inserter(all), [](const auto& a, const auto& b) { return a.num < b.num; });
  return all;
}

// --- LogPublisher ------------------------------------------------------------

class SubscriptionHandle final : public Referenceable {
 public:
  SubscriptionHandle() : Referenceable(&RILogSubscription()) {}
};

// The state kept for one observer; subscriptions_ owns it and callbacks hold it weakly. in_flight
// counts msg calls not yet answered, dropped counts events refused since that number was last
// sent, and gone marks a removed subscription that a running pump may still hold.
struct LogPublisher::Subscription {
  std::shared_ptr<RemoteReference> observer;
  std::shared_ptr<SubscriptionHandle> handle = std::make_shared<SubscriptionHandle>();
  std::deque<Value> queue;
  std::size_t in_flight = 0;
  std::uint64_t dropped = 0;
  bool pump_planned = false;
  bool gone = false;
};

LogPublisher::LogPublisher(util::EventLoop& loop, std::shared_ptr<LogHistory> history,
                           std::string incident_dir, Value versions)
    : Referenceable(&RILogPublisher()),
      loop_(loop),
      history_(std::move(history)),
      incident_dir_(std::move(incident_dir)),
      versions_(std::move(versions)) {
  serve("get_versions", [this](Payload&) { return succeed(Payload(versions_)); });
  serve("subscribe_to_all", [this](Payload& args) { return subscribe(args); });
  // Matches by object identity. The break is needed because drop erases from the container being
  // walked. A handle that matches nothing changes nothing and still succeeds.
  serve("unsubscribe", [this](Payload& args) {
    auto handle = args.local(args.value.items()[0]);
    for (auto& subscription : subscriptions_) {
      if (subscription->handle == handle) {
        drop(subscription.get());
        break;
      }
    }
    return succeed(Payload());
  });
  // Reads each report whole just to get its trigger, so the cost of a call grows with the
  // directory.
  serve("list_incidents", [this](Payload&) {
    ValueMap incidents;
    for (const std::string& name : list_incidents(incident_dir_)) {
      try {
        incidents.insert_or_assign(Value(name), read_incident(incident_dir_ + "/" + name).trigger);
      } catch (const std::exception&) {
        // A report being written, or damaged: not offered.
      }
    }
    return succeed(Payload(Value(std::move(incidents))));
  });
  serve("get_incident", [this](Payload& args) -> Deferred<Payload> {
    const std::string& name = args.value.items()[0].as_text();
    std::vector<std::string> names = list_incidents(incident_dir_);
    // Only names the directory listing gave: a name never becomes a path
    // outside the incident directory.
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      throw RemoteError("KeyError", "no such incident");
    }
    Incident incident = read_incident(incident_dir_ + "/" + name);
    return succeed(Payload(Value::list({incident.trigger, Value::list(incident.events)})));
  });
}

LogPublisher::~LogPublisher() { *alive_ = false; }

Deferred<Payload> LogPublisher::subscribe(Payload& args) {
  auto subscription = std::make_shared<Subscription>();
  subscription->observer = args.remote(args.value.items()[0]);
  bool catch_up = args.value.items()[1].as_bool();
  subscriptions_.push_back(subscription);
  // A strong pointer in the watcher would keep the subscription and its observer for as long as
  // the watcher is registered. alive_ is tested by expiry, so nothing may hold a second strong
  // pointer to it beyond the publisher's life.
  std::weak_ptr<Subscription> weak = subscription;
  std::weak_ptr<bool> alive = alive_;
  subscription->observer->notifyOnDisconnect([this, weak, alive] {
    auto s = weak.lock();
    if (s && !alive.expired()) drop(s.get());
  });
  // History passes through the same queue, ahead of later messages and under the same limit: if it
  // is longer than SUBSCRIBER_QUEUE_LIMIT, the newest part is dropped and counted.
  if (catch_up && history_) {
    for (const util::LogMessage& message : history_->snapshot()) {
      enqueue(*subscription, event_to_value(message));
    }
    plan_pump(subscription);
  }
  Payload result;
  result.value = result.add(subscription->handle);
  return succeed(std::move(result));
}

void LogPublisher::write(const util::LogMessage& message) {
  if (subscriptions_.empty()) return;
  Value event = event_to_value(message);
  // plan_pump only schedules, so no subscription is dropped during this walk; sending from here
  // could erase from the container under it.
  for (auto& subscription : subscriptions_) {
    enqueue(*subscription, event);
    plan_pump(subscription);
  }
}

void LogPublisher::plan_pump(const std::shared_ptr<Subscription>& subscription) {
  if (subscription->pump_planned) return;
  // One pump serves everything logged before it runs: ten messages in one loop turn queue ten
  // events but plan once.
  subscription->pump_planned = true;
  std::weak_ptr<Subscription> weak = subscription;
  std::weak_ptr<bool> alive = alive_;
  // Never inside the msg call that logged: sending may itself log.
  loop_.eventually([this, weak, alive] {
    auto s = weak.lock();
    if (!s || alive.expired()) return;
    // Cleared before pumping, so that a message logged by the sending itself can plan another
    // pump.
    s->pump_planned = false;
    pump(s);
  });
}

void LogPublisher::enqueue(Subscription& subscription, Value event) {
  if (subscription.gone) return;
  if (subscription.queue.size() >= SUBSCRIBER_QUEUE_LIMIT) {
    ++subscription.dropped;
    return;
  }
  subscription.queue.push_back(std::move(event));
}

void LogPublisher::pump(const std::shared_ptr<Subscription>& subscription) {
  std::weak_ptr<Subscription> weak = subscription;
  std::weak_ptr<bool> alive = alive_;
  while (!subscription->gone && subscription->in_flight < SUBSCRIBER_WINDOW &&
         !subscription->queue.empty()) {
    Value event = std::move(subscription->queue.front());
    subscription->queue.pop_front();
    // The count rides on the next event to leave, which was queued before the lost ones: after 7
    // refusals that event carries dropped 7 and the count restarts at 0. It tells how many were
    // lost, not where.
    if (subscription->dropped > 0) {
      event.as_map().insert_or_assign(Value("dropped"), Value(subscription->dropped));
      subscription->dropped = 0;
    }
    // Raised before the call, so a callback that runs at once finds this call counted. Such a
    // callback may also drop the subscription, which the loop sees through gone; the caller's
    // shared pointer keeps the object valid meanwhile.
    ++subscription->in_flight;
    subscription->observer->call_remote("msg", {std::move(event)})
        .add_callbacks(
            [this, weak, alive](const Value&) {
              auto s = weak.lock();
              if (!s || alive.expired()) return;
              --s->in_flight;
              // Each answer frees one place in the window, so sending goes at the observer's pace.
              pump(s);
            },
            [this, weak, alive](std::exception_ptr) {
              // The observer failed or went away: the subscription ends.
              auto s = weak.lock();
              if (!s || alive.expired()) return;
              --s->in_flight;
              drop(s.get());
            });
  }
}

// A disconnect, failed calls and unsubscribe can all arrive for one subscription; the later ones
// find nothing and return. kept holds it past the erase, which may release the last other owner.
void LogPublisher::drop(Subscription* subscription) {
  auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                         [subscription](const auto& s) { return s.get() == subscription; });
  if (it == subscriptions_.end()) return;
  std::shared_ptr<Subscription> kept = *it;
  subscriptions_.erase(it);
  kept->gone = true;
  kept->queue.clear();
}

// --- LogGathererConnection -----------------------------------------------------

LogGathererConnection::LogGathererConnection(Tub& tub, std::string gatherer_furl,
                                             std::string nodeid,
                                             std::shared_ptr<LogPublisher> publisher) {
  RILogGatherer();  // registered, so the gatherer's answers are checked
  std::weak_ptr<LogPublisher> weak = publisher;
  // The callback takes the shared counter and not this, so it does not depend on this object's
  // life. The publisher is held weakly, and no offer is made once it is gone.
  auto offers = offers_;
  reconnector_ = tub.connect_to(
      std::move(gatherer_furl),
      [weak, nodeid = std::move(nodeid), offers](std::shared_ptr<RemoteReference> gatherer) {
        auto publisher = weak.lock();
        if (!publisher) return;
        Payload args;
        args.value = Value::list({Value(nodeid), args.add(publisher)});
        // Counts offers made, whether or not the gatherer accepts; a refusal is only logged.
        ++*offers;
        gatherer->call("logport", std::move(args)).add_errback([](std::exception_ptr failure) {
          util::err(failure, "the log gatherer refused our log port", {},
                    {.facility = FACILITY, .umid = "Gt4lPr"});
        });
      });
}

LogGathererConnection::~LogGathererConnection() {
  if (reconnector_) reconnector_->stopConnecting();
}

}  // namespace merva::rpc
