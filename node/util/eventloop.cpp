/*
 * Drives one io_context from a single thread and feeds it from three sources: timers kept in a map
 * ordered by deadline and sequence number, a queue of calls for a later turn, and results posted
 * by other threads. With the real clock one steady_timer is armed for the soonest entry and its
 * handler runs what is due; with the test clock there is no such timer, and advance steps from
 * deadline to deadline. A DelayedCall shares its TimerEntry with the map. LoopingCall plans one
 * timer at a time, after the previous run's Deferred has fired. Destruction shuts out other
 * threads first and drops pending work afterwards.
 */
#include "node/util/eventloop.hpp"

#include <boost/asio/post.hpp>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

namespace merva::util {

namespace detail {
// While the phase is pending, time and seq together are the entry's key in timers_, so they may
// change only after the entry has been taken out of the map.
struct TimerEntry {
  enum class Phase { pending, called, cancelled };
  EventLoop* loop;
  UniqueFunction<void()> fn;
  double time = 0;
  std::uint64_t seq = 0;
  Phase phase = Phase::pending;
};
}  // namespace detail

namespace {
EventLoop* current_loop = nullptr;

using Phase = detail::TimerEntry::Phase;

// The null test comes first because the phase checks dereference the entry. A call that tries to
// cancel itself from inside its own function gets "already called", since run_due sets the phase
// before running it.
void require_active(const std::shared_ptr<detail::TimerEntry>& entry, const char* op) {
  if (!entry) throw std::logic_error(std::string("DelayedCall::") + op + ": no call");
  if (entry->phase == Phase::called) {
    throw std::logic_error(std::string("DelayedCall::") + op + ": already called");
  }
  if (entry->phase == Phase::cancelled) {
    throw std::logic_error(std::string("DelayedCall::") + op + ": already cancelled");
  }
}

// Catches everything, so one failing call neither escapes through the io_context nor stops the
// other calls due in the same pass.
void run_reporting(UniqueFunction<void()>& fn) {
  try {
    fn();
  } catch (...) {
    report_unhandled_failure(std::current_exception());
  }
}
}  // namespace

// --- DelayedCall ---

bool DelayedCall::active() const { return entry_ && entry_->phase == Phase::pending; }

// Also answers after the call has run or was cancelled, giving its last planned deadline; only a
// handle without a call throws.
double DelayedCall::get_time() const {
  if (!entry_) throw std::logic_error("DelayedCall::get_time: no call");
  return entry_->time;
}

void DelayedCall::cancel() {
  require_active(entry_, "cancel");
  entry_->loop->unschedule(*entry_);
  entry_->phase = Phase::cancelled;
  // Frees what the function captured now instead of when the last handle goes. The phase is
  // already cancelled, so destructors that look at this call find it inactive.
  auto dropped = std::move(entry_->fn);
}

void DelayedCall::reset(double seconds) {
  require_active(entry_, "reset");
  EventLoop& loop = *entry_->loop;
  // Must precede schedule, which overwrites the time and seq that unschedule needs to find the old
  // map entry.
  loop.unschedule(*entry_);
  loop.schedule(entry_, loop.seconds() + seconds);
}

void DelayedCall::delay(double seconds) {
  require_active(entry_, "delay");
  EventLoop& loop = *entry_->loop;
  loop.unschedule(*entry_);
  // Counts from the planned deadline, unlike reset: at time 10 with a deadline of 15, delay(3)
  // gives 18 and reset(3) gives 13.
  loop.schedule(entry_, entry_->time + seconds);
}

// --- EventLoop ---

bool LoopMailbox::post(UniqueFunction<void()>& fn) {
  // Held across the post as well, so close() cannot finish between the null check and the use of
  // the io_context.
  std::lock_guard<std::mutex> lock(mutex_);
  if (io_ == nullptr) return false;
  boost::asio::post(*io_, std::move(fn));
  return true;
}

void LoopMailbox::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  io_ = nullptr;
}

EventLoop::EventLoop(ClockKind clock)
    : clock_(clock),
      previous_(current_loop),
      io_(std::make_unique<boost::asio::io_context>(1)),
      mailbox_(std::make_shared<LoopMailbox>(*io_)) {
  if (clock_ == ClockKind::real) wake_ = std::make_unique<boost::asio::steady_timer>(*io_);
  current_loop = this;
}

EventLoop::~EventLoop() {
  // What a transport thread finishes from now on stays there.
  mailbox_->close();
  // Results of other threads are posted into io_; wait until none can come.
  for (int n = thread_work_.load(); n != 0; n = thread_work_.load()) thread_work_.wait(n);
  closing_ = true;
  // Dropping the pending work may destroy coroutines and other owners that
  // call back into the loop; closing_ makes those calls harmless.
  auto timers = std::move(timers_);
  // The entries now live in a local map, so a destructor that cancels another timer erases from
  // the empty member and does not disturb the iteration below.
  timers_.clear();
  for (auto& [key, entry] : timers) {
    entry->phase = Phase::cancelled;
    auto dropped = std::move(entry->fn);
  }
  timers.clear();
  auto eventual = std::move(eventual_);
  eventual.clear();
  auto waiters = std::move(flush_waiters_);
  waiters.clear();
  // The timer refers to the io_context and so goes first. Destroying the io_context then discards
  // its unrun handlers while the other members still exist.
  wake_.reset();
  io_.reset();
  if (current_loop == this) current_loop = previous_;
}

EventLoop& EventLoop::current() {
  if (!current_loop) throw std::logic_error("no event loop has been created");
  return *current_loop;
}

bool EventLoop::has_current() { return current_loop != nullptr; }

double EventLoop::seconds() const {
  if (clock_ == ClockKind::test) return test_now_;
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

DelayedCall EventLoop::call_later(double seconds, UniqueFunction<void()> fn) {
  auto entry = std::make_shared<detail::TimerEntry>();
  entry->loop = this;
  entry->fn = std::move(fn);
  // Tested before the delay is checked, so during destruction even a bad delay yields an inactive
  // call and no exception.
  if (closing_) {
    entry->phase = Phase::cancelled;
    return DelayedCall(entry);
  }
  // A NaN key would break the ordering of timers_.
  if (!std::isfinite(seconds)) throw std::invalid_argument("call_later: delay is not finite");
  schedule(entry, this->seconds() + seconds);
  return DelayedCall(entry);
}

std::vector<DelayedCall> EventLoop::pending_calls() const {
  std::vector<DelayedCall> out;
  out.reserve(timers_.size());
  for (const auto& [key, entry] : timers_) out.push_back(DelayedCall(entry));
  return out;
}

void EventLoop::schedule(const std::shared_ptr<detail::TimerEntry>& entry, double when) {
  entry->time = when;
  // A fresh number on each scheduling keeps equal deadlines in scheduling order; a call moved to a
  // deadline that others already hold runs after them.
  entry->seq = next_seq_++;
  bool soonest = timers_.empty() || TimerKey{when, entry->seq} < timers_.begin()->first;
  timers_.emplace(TimerKey{when, entry->seq}, entry);
  if (soonest) arm_wake();
}

// The wake timer is left as it is. If the soonest entry goes, the timer fires early, run_due finds
// nothing due, and arm_wake plans again.
void EventLoop::unschedule(detail::TimerEntry& entry) { timers_.erase({entry.time, entry.seq}); }

void EventLoop::arm_wake() {
  if (!wake_ || timers_.empty() || closing_) return;
  double delta = timers_.begin()->first.first - seconds();
  auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(delta, 0.0)));
  // Setting a new expiry cancels the outstanding wait, whose handler then sees operation_aborted
  // and returns.
  wake_->expires_after(wait);
  wake_->async_wait([this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;  // re-armed or closing
    run_due(seconds());
    // Needed even if nothing ran: deadlines follow the system clock but the wait follows the
    // steady clock, so the wake can come before the deadline.
    arm_wake();
  });
}

void EventLoop::run_due(double now) {
  // Calls scheduled by these calls for a time already past run in this pass
  // too, after the ones due before them.
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    // The copy keeps the entry alive once the map has let go of it.
    auto entry = timers_.begin()->second;
    timers_.erase(timers_.begin());
    entry->phase = Phase::called;
    auto fn = std::move(entry->fn);
    run_reporting(fn);
  }
}

void EventLoop::advance(double seconds) {
  if (clock_ != ClockKind::test) throw std::logic_error("advance: the loop has the real clock");
  // Written as a negation so that NaN is refused too.
  if (!(seconds >= 0)) throw std::invalid_argument("advance: negative or invalid time step");
  double target = test_now_ + seconds;
  // Lets handlers that are already ready set their timers from the old time before it moves.
  poll();
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    // With calls due at 2 and 5, advance(4) from 0 runs the first at time 2 and ends at 4 with the
    // second still pending. The max stops a deadline already in the past from turning the clock
    // back.
    test_now_ = std::max(test_now_, timers_.begin()->first.first);
    run_due(test_now_);
    poll();
  }
  test_now_ = target;
}

// --- ThreadWork ---

ThreadWork::ThreadWork(EventLoop& loop) : loop_(&loop), guard_(loop.io().get_executor()) {
  loop.thread_work_.fetch_add(1);
}

ThreadWork::ThreadWork(ThreadWork&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)), guard_(std::move(other.guard_)) {
  // Moving from an optional leaves it engaged, so it is emptied here. With loop_ null, the
  // source's end() does nothing and the count falls once per piece of work.
  other.guard_.reset();
}

ThreadWork::~ThreadWork() { end(); }

void ThreadWork::post_to_loop(UniqueFunction<void()> fn) {
  if (!loop_) throw std::logic_error("ThreadWork::post_to_loop: the work has ended");
  // Posted before end(), because the loop's destructor is held back only while this work is still
  // counted.
  boost::asio::post(loop_->io(), std::move(fn));
  end();
}

void ThreadWork::end() {
  if (!loop_) return;
  // Released before the count falls, since at zero the destructor may go on to destroy the
  // io_context that the guard refers to.
  guard_.reset();
  EventLoop* loop = std::exchange(loop_, nullptr);
  loop->thread_work_.fetch_sub(1);
  loop->thread_work_.notify_all();
}

// --- Eventual-send queue ---

void EventLoop::eventually(UniqueFunction<void()> fn) {
  if (closing_) return;
  eventual_.push_back(std::move(fn));
  // One posted turn serves everything queued until it starts, so further calls just join the
  // queue.
  if (!eventual_scheduled_) {
    eventual_scheduled_ = true;
    boost::asio::post(*io_, [this] { run_eventual_turn(); });
  }
}

Deferred<void> EventLoop::flush_eventual_queue() {
  Deferred<void> d;
  flush_waiters_.push_back(d);
  // Posts a turn even for an empty queue, so the result does not fire inside this call.
  if (!eventual_scheduled_ && !closing_) {
    eventual_scheduled_ = true;
    boost::asio::post(*io_, [this] { run_eventual_turn(); });
  }
  return d;
}

void EventLoop::run_eventual_turn() {
  // Cleared before the batch runs, so that a call which queues more work posts a new turn for it.
  eventual_scheduled_ = false;
  // This turn runs what was queued before it; what these calls queue runs in
  // the next turn.
  auto batch = std::move(eventual_);
  eventual_.clear();
  for (auto& fn : batch) run_reporting(fn);
  // If the batch queued more work, the waiters stay for a later turn. They are moved out before
  // firing because a callback may ask for another flush and grow the vector.
  if (eventual_.empty() && !flush_waiters_.empty()) {
    auto waiters = std::move(flush_waiters_);
    flush_waiters_.clear();
    for (auto& d : waiters) d.callback();
  }
}

void eventually(UniqueFunction<void()> fn) { EventLoop::current().eventually(std::move(fn)); }

Deferred<void> fire_eventually() {
  Deferred<void> d;
  eventually([d]() mutable { d.callback(); });
  return d;
}

Deferred<void> flush_eventual_queue() { return EventLoop::current().flush_eventual_queue(); }

Deferred<void> defer_later(EventLoop& loop, double seconds) {
  // The cancel function is needed before the timer exists, so both share a handle that is filled
  // in below.
  auto timer = std::make_shared<DelayedCall>();
  Deferred<void> d([timer](Deferred<void>&) {
    if (timer->active()) timer->cancel();
  });
  *timer = loop.call_later(seconds, [d]() mutable { d.callback(); });
  return d;
}

// --- Running ---

void EventLoop::run() {
  // Keeps run() from returning when the loop is idle; stop() ends it.
  auto guard = boost::asio::make_work_guard(*io_);
  io_->restart();
  io_->run();
}

void EventLoop::stop() { io_->stop(); }

void EventLoop::poll() {
  // An io_context that has run out of work counts as stopped and would run nothing more until
  // restarted, hence a restart before each pass.
  io_->restart();
  while (io_->poll() > 0) io_->restart();
}

void EventLoop::run_until_fired(UniqueFunction<bool()> fired, double max_seconds) {
  using namespace std::chrono;
  auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(
                                            duration<double>(std::max(max_seconds, 0.0)));
  while (!fired()) {
    poll();
    if (fired()) return;
    auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) {
      throw std::runtime_error("run_until: no result within " + std::to_string(max_seconds) +
                               " seconds");
    }
    io_->restart();
    // Zero handlers can mean a timeout or no work left; only the latter leaves the context
    // stopped. After a timeout the next round throws the deadline error.
    if (io_->run_one_for(left) == 0 && io_->stopped()) {
      throw std::logic_error(clock_ == ClockKind::test
                                 ? "run_until: nothing left to run and no result yet (advance "
                                   "the test clock?)"
                                 : "run_until: nothing left to run and no result yet");
    }
  }
}

// --- LoopingCall ---

struct LoopingCall::Impl : std::enable_shared_from_this<Impl> {
  EventLoop& loop;
  UniqueFunction<Deferred<void>()> fn;
  double interval = 0;
  double started = 0;
  bool running = false;
  bool in_call = false;
  DelayedCall next;
  Deferred<void> done;

  Impl(EventLoop& l, UniqueFunction<Deferred<void>()> f) : loop(l), fn(std::move(f)) {}

  void schedule_next() {
    double now = loop.seconds();
    double at = now;
    if (interval > 0) {
      // The next point of the rhythm strictly after now.
      double k = std::floor((now - started) / interval) + 1;
      // With a start at 100 and an interval of 10, now = 125 gives k = 3 and a run at 130; now =
      // 120 exactly also gives 130. Computing from the start avoids accumulating delays.
      at = started + k * interval;
    }
    // Weak, so a waiting timer does not keep the state alive after its LoopingCall is gone.
    std::weak_ptr<Impl> weak = shared_from_this();
    next = loop.call_later(at - now, [weak] {
      if (auto self = weak.lock()) self->call();
    });
  }

  void call() {
    if (!running) return;
    in_call = true;
    Deferred<void> result;
    try {
      result = fn();
    } catch (...) {
      result = fail(std::current_exception());
    }
    std::weak_ptr<Impl> weak = shared_from_this();
    result.add_callbacks(
        [weak] {
          if (auto self = weak.lock()) {
            self->in_call = false;
            // stop() may have been called while the run was waiting; then no further run is
            // planned.
            if (self->running) self->schedule_next();
          }
        },
        [weak](std::exception_ptr e) {
          if (auto self = weak.lock()) {
            self->in_call = false;
            self->running = false;
            self->finish(e);
          }
        });
  }

  void finish(std::exception_ptr e) {
    if (next.active()) next.cancel();
    // Moved out before firing, so a callback may call start() again, which installs a new Deferred
    // in done.
    auto d = std::move(done);
    if (e) {
      d.errback(e);
    } else {
      d.callback();
    }
  }
};

// The int only tells this constructor from the public template, which would otherwise also match a
// UniqueFunction.
LoopingCall::LoopingCall(EventLoop& loop, UniqueFunction<Deferred<void>()> fn, int)
    : impl_(std::make_shared<Impl>(loop, std::move(fn))) {}

LoopingCall::~LoopingCall() {
  if (impl_->running) stop();
}

Deferred<void> LoopingCall::start(double interval, bool now) {
  if (impl_->running) throw std::logic_error("LoopingCall::start: already running");
  if (!(interval >= 0)) throw std::invalid_argument("LoopingCall::start: negative interval");
  impl_->interval = interval;
  impl_->started = impl_->loop.seconds();
  impl_->running = true;
  impl_->done = Deferred<void>();
  // Copied before the first run, because a run that fails or stops the call at once moves done
  // away.
  Deferred<void> result = impl_->done;
  if (now) {
    impl_->call();
  } else {
    impl_->schedule_next();
  }
  return result;
}

void LoopingCall::stop() {
  if (!impl_->running) throw std::logic_error("LoopingCall::stop: not running");
  impl_->running = false;
  impl_->finish(nullptr);
}

bool LoopingCall::running() const { return impl_->running; }

}  // namespace merva::util
