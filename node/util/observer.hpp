// Observer lists: handing one event, or a stream of events, to whoever asked.
//
// - OneShotObserverList<T>: fired once with a value or failure; every
//   `when_fired` Deferred, earlier or later, gets it. Waiters run
//   synchronously inside `fire`, in the order they asked.
// - LazyOneShotObserverList<T>: the same, fired with a producer that is
//   called for each late waiter.
// - ObserverList<Args...>: subscribers called synchronously by `notify`; one
//   that throws is logged and the others still run.
// - EventStreamObserver<V>: one subscriber of keyword events (maps of text
//   to V), delivered in later turns; events queue until there is one.
//
// Loop-thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "node/util/deferred.hpp"
#include "node/util/deferredutil.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/log.hpp"

namespace merva::util {

template <class T = void>
class OneShotObserverList {
 public:
  using Stored = merva::detail::Stored<T>;
  virtual ~OneShotObserverList() = default;

  // After firing: a Deferred that already has the result; before: a new
  // waiting one.
  Deferred<T> when_fired() {
    if (fired_) return late_result();
    Deferred<T> d;
    waiters_.push_back(d);
    return d;
  }

  // Throws std::logic_error when already fired (a caller's programming error).
  void fire() requires std::is_void_v<T> { fire_result(Result(std::monostate{})); }
  void fire(Stored value) requires(!std::is_void_v<T>) { fire_result(Result(std::move(value))); }
  void fire(std::exception_ptr failure) {
    if (!failure) throw std::invalid_argument("OneShotObserverList::fire: empty failure");
    fire_result(Result(std::move(failure)));
  }

  // As fire, but does nothing once fired.
  void fire_if_not_fired() requires std::is_void_v<T> {
    if (!fired_) fire();
  }
  void fire_if_not_fired(Stored value) requires(!std::is_void_v<T>) {
    if (!fired_) fire(std::move(value));
  }
  void fire_if_not_fired(std::exception_ptr failure) {
    if (!fired_) fire(std::move(failure));
  }

  bool fired() const { return fired_; }

  // "<OneShotObserverList [N waiters]>" before firing,
  // "<OneShotObserverList -> value|failure: <text>>" after.
  std::string to_string() const {
    if (!fired_) {
      return "<OneShotObserverList [" + std::to_string(waiters_.size()) + " waiters]>";
    }
    if (result_ && std::holds_alternative<std::exception_ptr>(*result_)) {
      return "<OneShotObserverList -> failure: " +
             failure_text(std::get<std::exception_ptr>(*result_)) + ">";
    }
    return "<OneShotObserverList -> value>";
  }

 protected:
  using Result = std::variant<Stored, std::exception_ptr>;

  static Deferred<T> resolved(const Result& r) {
    if (auto* e = std::get_if<std::exception_ptr>(&r)) return fail<T>(*e);
    Deferred<T> d;
    if constexpr (std::is_void_v<T>) {
      d.callback();
    } else {
      d.callback(std::get<Stored>(r));
    }
    return d;
  }

  void mark_fired() {
    if (fired_) throw std::logic_error("OneShotObserverList fired twice: " + to_string());
    fired_ = true;
  }
  // Fires every waiter with r, in the order they asked, and forgets them.
  void fire_waiters(const Result& r) {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& d : waiters) {
      if (auto* e = std::get_if<std::exception_ptr>(&r)) {
        d.errback(*e);
      } else if constexpr (std::is_void_v<T>) {
        d.callback();
      } else {
        d.callback(std::get<Stored>(r));
      }
    }
  }
  bool has_waiters() const { return !waiters_.empty(); }

  virtual Deferred<T> late_result() { return resolved(*result_); }

 private:
  void fire_result(Result r) {
    mark_fired();
    result_ = std::move(r);
    fire_waiters(*result_);
  }

  bool fired_ = false;
  std::optional<Result> result_;
  std::vector<Deferred<T>> waiters_;
};

// Fired with a producer of the result instead of the result: the waiters
// present at firing share one call of it; each later `when_fired` calls it
// again. An exception of the producer is the waiter's failure.
template <class T>
class LazyOneShotObserverList : public OneShotObserverList<T> {
  using Base = OneShotObserverList<T>;

 public:
  using Producer = std::function<typename Base::Stored()>;

  // Throws std::logic_error when already fired.
  void fire(Producer result_producer) {
    this->mark_fired();
    producer_ = std::move(result_producer);
    if (this->has_waiters()) this->fire_waiters(produce());
  }

 protected:
  Deferred<T> late_result() override { return Base::resolved(produce()); }

 private:
  typename Base::Result produce() {
    try {
      return typename Base::Result(producer_());
    } catch (...) {
      return typename Base::Result(std::current_exception());
    }
  }
  Producer producer_;
};

template <class... Args>
class ObserverList {
 public:
  using Observer = std::function<void(Args...)>;
  using Subscription = std::uint64_t;

  // Appends; the same function may be subscribed twice (two subscriptions).
  // `name` is the subscriber's text form in the log.
  Subscription subscribe(Observer observer, std::string name = "observer") {
    Subscription id = next_id_++;
    subscribers_.push_back(Entry{id, std::move(observer), std::move(name)});
    return id;
  }
  // Throws std::invalid_argument when `id` is not subscribed.
  void unsubscribe(Subscription id) {
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
      if (it->id == id) {
        subscribers_.erase(it);
        return;
      }
    }
    throw std::invalid_argument("ObserverList::unsubscribe: subscription " + std::to_string(id) +
                                " is not subscribed");
  }

  // Calls each subscriber present now, in order; changes made meanwhile take
  // effect from the next notify. A subscriber's exception is logged as
  // "While notifying <name>" and the others still run.
  void notify(const Args&... args) {
    auto snapshot = subscribers_;
    for (auto& entry : snapshot) {
      try {
        entry.observer(args...);
      } catch (...) {
        framework_log().err(std::current_exception(), "While notifying " + entry.name);
      }
    }
  }

  std::size_t size() const { return subscribers_.size(); }

 private:
  struct Entry {
    Subscription id;
    Observer observer;
    std::string name;
  };
  std::vector<Entry> subscribers_;
  Subscription next_id_ = 0;
};

template <class V>
class EventStreamObserver {
 public:
  using Event = std::map<std::string, V>;
  using Subscriber = std::function<void(const Event&)>;

  // Keeps a weak reference to c and the method to call on cancel(); owners
  // call it before handing the observer out.
  template <class C>
  void set_canceler(const std::shared_ptr<C>& c, void (C::*method)(EventStreamObserver&)) {
    std::weak_ptr<C> weak = c;
    canceler_ = [weak, method](EventStreamObserver& self) {
      if (auto target = weak.lock()) ((*target).*method)(self);
    };
  }

  // Sets (or replaces) the subscriber with its own keywords, then delivers
  // every queued event, oldest first.
  void subscribe(Subscriber observer, Event extra = {}) {
    subscriber_ = std::move(observer);
    extra_ = std::move(extra);
    while (!queued_.empty()) {
      Event event = std::move(queued_.front());
      queued_.pop_front();
      deliver(std::move(event));
    }
  }

  // Delivers the event (in a later turn), or queues it without subscriber.
  void notify(Event event) {
    if (subscriber_) {
      deliver(std::move(event));
    } else {
      queued_.push_back(std::move(event));
    }
  }

  // Calls the canceler's method with this observer when its object still
  // exists; otherwise does nothing.
  void cancel() {
    if (canceler_) canceler_(*this);
  }

 private:
  void deliver(Event event) {
    for (auto& [key, value] : extra_) event.insert_or_assign(key, value);
    eventually([subscriber = subscriber_, event = std::move(event)] { subscriber(event); });
  }

  Subscriber subscriber_;
  Event extra_;
  std::deque<Event> queued_;
  std::function<void(EventStreamObserver&)> canceler_;
};

}  // namespace merva::util
