// The node's message log over RPC: the log publisher that the log tub serves
// (its FURL is private/logport.furl), the recent history it replays to new
// subscribers, and the connection to a log gatherer ([node]log_gatherer.furl)
// that is offered the publisher.
//
// A subscriber passes an RILogObserver; every message logged from then on is
// sent to it as an event (a mapping, see `event_to_value`). Sends go out in
// a later turn of the loop, never inside the `msg` that logged, and each
// subscription holds a bounded queue: a subscriber that does not keep up
// loses messages (counted in the "dropped" event field of the next one
// delivered) rather than the node its memory.
//
// Who may subscribe: whoever holds the FURL. The log tub listens on
// 127.0.0.1 only and the FURL file is owner-only; log messages carry no RPC
// argument values (log.hpp), but they do carry storage indexes and paths.
//
// Callers: the Node (node/core/node) makes the history, the publisher and the
// gatherer connection; the log tool (logtool.hpp) subscribes. Loop-thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/rpc/remote.hpp"
#include "node/rpc/tub.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/log.hpp"

namespace merva::rpc {

// The observer a subscriber passes: msg(event) for each message, done() when
// the publisher ends the subscription.
const RemoteInterface& RILogObserver();
// subscribe_to_all(observer, catch_up) -> subscription; unsubscribe(subscription);
// get_versions() -> {name: version}; list_incidents() -> {name: trigger event};
// get_incident(name) -> [trigger event, [events]].
const RemoteInterface& RILogPublisher();
// The handle of one subscription (no operations of its own).
const RemoteInterface& RILogSubscription();
// logport(nodeid, publisher): a node offers its publisher to the gatherer.
const RemoteInterface& RILogGatherer();

// A message as it travels and as incident files keep it: a mapping with
// "num", "time", "level" (number), "level_name", "facility", "parent",
// "umid", "format", "message" (the text for people), "fields" (keyword
// values) and, for failures, "failure" ([type, message]). Absent parts are
// left out.
Value event_to_value(const util::LogMessage& message);
// One line for people: time, level, facility, message text (and umid).
std::string format_event(const Value& event);

// The recent messages, kept in two bounded buckets so that a flood of
// routine messages cannot push the rare serious ones out: below UNUSUAL, and
// UNUSUAL or above. A sink of the message log.
class LogHistory final : public util::LogSink {
 public:
  explicit LogHistory(std::size_t per_bucket = 1000) : per_bucket_(per_bucket) {}
  void write(const util::LogMessage& message) override;
  // Both buckets merged in message order.
  std::vector<util::LogMessage> snapshot() const;

 private:
  std::size_t per_bucket_;
  std::deque<util::LogMessage> routine_, serious_;
};

// Most events queued for one subscriber, and most calls in flight to it.
inline constexpr std::size_t SUBSCRIBER_QUEUE_LIMIT = 2000;
inline constexpr std::size_t SUBSCRIBER_WINDOW = 100;

class LogPublisher final : public Referenceable, public util::LogSink {
 public:
  // `incident_dir`: where incident reports lie (logs/incidents); may not exist.
  LogPublisher(util::EventLoop& loop, std::shared_ptr<LogHistory> history, std::string incident_dir,
               Value versions);
  ~LogPublisher() override;

  void write(const util::LogMessage& message) override;
  std::size_t subscriber_count() const { return subscriptions_.size(); }

 private:
  struct Subscription;
  Deferred<Payload> subscribe(Payload& args);
  void enqueue(Subscription& subscription, Value event);
  void plan_pump(const std::shared_ptr<Subscription>& subscription);
  void pump(const std::shared_ptr<Subscription>& subscription);
  void drop(Subscription* subscription);

  util::EventLoop& loop_;
  std::shared_ptr<LogHistory> history_;
  std::string incident_dir_;
  Value versions_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Keeps `tub` connected to the gatherer of `gatherer_furl` and, on each
// connection, calls its logport(nodeid, publisher). Failures are logged; the
// reconnector retries. Destroying it stops reconnecting.
class LogGathererConnection {
 public:
  LogGathererConnection(Tub& tub, std::string gatherer_furl, std::string nodeid,
                        std::shared_ptr<LogPublisher> publisher);
  ~LogGathererConnection();
  // Times logport was called (tests).
  std::size_t offers() const { return *offers_; }

 private:
  std::shared_ptr<Reconnector> reconnector_;
  std::shared_ptr<std::size_t> offers_ = std::make_shared<std::size_t>(0);
};

}  // namespace merva::rpc
