// The event loop: one boost::asio::io_context, the node's clock and its
// timers (delayed and looping calls), and the eventual-send queue.
//
// How code reaches the loop: the process has one current loop,
// `EventLoop::current()`. Constructing an EventLoop makes it current (the one
// it replaces becomes current again when it is destroyed), so the node's main
// creates one loop and runs it, and each test fixture creates a fresh one,
// usually with the test clock. Code that keeps the loop (a service, a
// connection) takes `EventLoop&` once and stores it; free helpers such as
// `eventually` use the current loop.
//
// Time is in seconds (double) as in status records: the real clock reads the
// system clock, the test clock starts at 0 and moves only by `advance`, which
// runs every call that comes due, in deadline order, with the time set to
// that call's deadline. No test sleeps.
//
// Loop-thread only (no locks), except `io()`, whose executor worker threads
// use to post results back (see cputhreadpool.hpp), and the mailbox.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "node/util/deferred.hpp"
#include "node/util/unique_function.hpp"

namespace merva::util {

class EventLoop;

namespace detail {
struct TimerEntry;
}

// A call scheduled by `EventLoop::call_later`. A handle: copies refer to the
// same call; a default-constructed one refers to none and is never active.
class DelayedCall {
 public:
  DelayedCall() = default;

  // True until the call has run or was cancelled.
  bool active() const;
  // The loop time at which it runs.
  double get_time() const;
  // Each throws std::logic_error when the call is no longer active.
  void cancel();
  // Runs it `seconds` from now instead.
  void reset(double seconds);
  // Runs it `seconds` later than planned.
  void delay(double seconds);

  bool operator==(const DelayedCall& other) const = default;

 private:
  friend class EventLoop;
  explicit DelayedCall(std::shared_ptr<detail::TimerEntry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<detail::TimerEntry> entry_;
};

enum class ClockKind { real, test };

// Work handed to another thread that will post its result back to the loop.
// While it exists the loop counts as busy (run_until waits for it) and the
// loop's destructor waits until it has ended, so a late result never reaches
// a destroyed loop. Created on the loop thread; used and ended on any.
class ThreadWork {
 public:
  explicit ThreadWork(EventLoop& loop);
  ThreadWork(ThreadWork&& other) noexcept;
  ThreadWork& operator=(ThreadWork&&) = delete;
  ~ThreadWork();

  // Runs fn on the loop thread in a later turn, and ends the work. Once.
  void post_to_loop(UniqueFunction<void()> fn);

 private:
  void end();
  EventLoop* loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
};

// How threads whose work may outlast the loop (transport threads, see
// transport_threads.hpp) hand it results: `post` runs fn on the loop in a
// later turn, until the loop's destructor begins. Any thread.
class LoopMailbox {
 public:
  explicit LoopMailbox(boost::asio::io_context& io) : io_(&io) {}
  // False, leaving fn as it was, once the loop is being destroyed.
  bool post(UniqueFunction<void()>& fn);

 private:
  friend class EventLoop;
  void close();
  std::mutex mutex_;
  boost::asio::io_context* io_;  // guarded by mutex_; null once closed
};

class EventLoop {
 public:
  explicit EventLoop(ClockKind clock = ClockKind::real);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The current loop; throws std::logic_error when there is none.
  static EventLoop& current();
  static bool has_current();

  boost::asio::io_context& io() { return *io_; }
  const std::shared_ptr<LoopMailbox>& mailbox() const { return mailbox_; }
  ClockKind clock_kind() const { return clock_; }

  // Now, in seconds: since the Unix epoch (real clock) or since the start
  // of the test (test clock).
  double seconds() const;

  // Runs fn once, `seconds` from now (at once when 0 or less, but never
  // inside this call). An exception from fn goes to the unhandled-failure
  // hook. On a loop that is being destroyed, returns an inactive call.
  DelayedCall call_later(double seconds, UniqueFunction<void()> fn);

  // Every active delayed call, soonest first (tests assert none are left).
  std::vector<DelayedCall> pending_calls() const;

  // The eventual-send queue: fn runs in a later turn of the loop, after the
  // work of this turn, in the order queued.
  void eventually(UniqueFunction<void()> fn);
  // Fires once the queue has run empty (in a later turn).
  Deferred<void> flush_eventual_queue();

  // --- Running ---
  // Runs the loop until stop() (the node's main).
  void run();
  void stop();
  // Runs every handler that is ready now, and those they make ready, without
  // waiting: the test's way of letting later turns happen.
  void poll();
  // Runs the loop until d has a result, waiting for I/O, work handed to
  // threads and (on the real clock) timers. Throws when nothing is left that
  // could give d a result (with the test clock: advance it), or when
  // `max_seconds` of wall time pass first.
  template <class T>
  void run_until(const Deferred<T>& d, double max_seconds = 60) {
    run_until_fired([&] { return d.called(); }, max_seconds);
  }

  // Test clock only: moves time forward by `seconds`, running the calls that
  // come due in deadline order (calls due at the same time in the order they
  // were scheduled), each at its own deadline, with the ready handlers run
  // after each (`poll`).
  void advance(double seconds);

 private:
  friend class DelayedCall;
  friend class ThreadWork;
  using TimerKey = std::pair<double, std::uint64_t>;

  void schedule(const std::shared_ptr<detail::TimerEntry>& entry, double when);
  void unschedule(detail::TimerEntry& entry);
  void arm_wake();
  void run_due(double now);
  void run_eventual_turn();
  void run_until_fired(UniqueFunction<bool()> fired, double max_seconds);

  ClockKind clock_;
  double test_now_ = 0;
  bool closing_ = false;
  EventLoop* previous_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::shared_ptr<LoopMailbox> mailbox_;
  std::unique_ptr<boost::asio::steady_timer> wake_;  // real clock: the soonest timer
  std::uint64_t next_seq_ = 0;
  std::map<TimerKey, std::shared_ptr<detail::TimerEntry>> timers_;

  std::deque<UniqueFunction<void()>> eventual_;
  bool eventual_scheduled_ = false;
  std::vector<Deferred<void>> flush_waiters_;

  std::atomic<int> thread_work_{0};
};

// The eventual-send queue of the current loop.
void eventually(UniqueFunction<void()> fn);
// A Deferred that fires with v in a later turn.
template <class T>
Deferred<std::decay_t<T>> fire_eventually(T&& v) {
  Deferred<std::decay_t<T>> d;
  eventually([d, v = std::forward<T>(v)]() mutable { d.callback(std::move(v)); });
  return d;
}
Deferred<void> fire_eventually();
Deferred<void> flush_eventual_queue();

// A Deferred that fires `seconds` from now on loop's clock; cancelling it
// cancels the timer.
Deferred<void> defer_later(EventLoop& loop, double seconds);

// Calls fn every `interval` seconds until stop() or until fn fails. fn may
// return a Deferred<void>, which is waited for before the next run is
// planned; runs that come due while waiting (or were missed) are skipped,
// keeping the start + k * interval rhythm. Destroying the LoopingCall stops it.
class LoopingCall {
 public:
  template <class F>
  requires std::is_invocable_v<F&> LoopingCall(EventLoop& loop, F fn)
      : LoopingCall(loop, wrap(std::move(fn)), 0) {}
  ~LoopingCall();
  LoopingCall(const LoopingCall&) = delete;
  LoopingCall& operator=(const LoopingCall&) = delete;

  // Starts the loop; the first run is at once when `now` is true, else after
  // one interval. The result fires (nothing) on stop() and fails with fn's
  // failure. Throws std::logic_error when already running or interval < 0.
  Deferred<void> start(double interval, bool now = true);
  // Ends the loop; a run in progress finishes, no further one starts.
  void stop();
  bool running() const;

 private:
  struct Impl;
  LoopingCall(EventLoop& loop, UniqueFunction<Deferred<void>()> fn, int);
  template <class F>
  static UniqueFunction<Deferred<void>()> wrap(F fn) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&>, Deferred<void>>) {
      return fn;
    } else {
      return [fn = std::move(fn)]() mutable {
        fn();
        return succeed();
      };
    }
  }
  std::shared_ptr<Impl> impl_;
};

}  // namespace merva::util
