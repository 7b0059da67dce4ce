// Deferred<T>: the node's one-shot asynchronous result.
//
// A Deferred is a handle (cheap to copy; copies share one result) to a value
// of type T or a failure (std::exception_ptr) that arrives later. Every
// operation of the node that waits returns one, and C++20 coroutines that
// return Deferred<T> can `co_await` any Deferred<U>:
//
//   Deferred<Version> fetch_version(Server& server) {
//     auto version = co_await server.get_version();   // throws on failure
//     co_return version;
//   }
//
// Handlers run in the order they are added. Observers (`add_callback`,
// `add_errback`, `add_callbacks`, `add_finally`) look at the result and
// leave it for the next handler; an observer that throws replaces the result
// with its exception. At most one consumer (`then`, `on_failure`, `chain`,
// `co_await`) takes the result; it must be the last handler, and adding any
// handler after it is a logic error. So a value is moved, never copied,
// along a chain.
//
// A failure that no handler ever looked at is reported through the
// unhandled-failure hook when the last handle to it goes away.
//
// Results move from one Deferred to another (then, chain, a coroutine's
// return) through a trampoline: a chain of thousands of already-fired
// results runs in a loop, not in nested calls. `d.callback(v)` runs d's own
// handlers before it returns; when it is called from inside another handler,
// the results that d forwards to other Deferreds arrive once that outer
// handler has returned.
//
// Coroutines start at once and run until their first wait on an unfired
// result. Cancelling a coroutine's Deferred cancels the Deferred it waits on
// at that moment, so CancelledError is raised inside the coroutine. A
// coroutine suspended on a Deferred that is destroyed without ever firing is
// destroyed with it (its locals are released; its own result never fires).
//
// Loop-thread only: no locks. Worker threads never touch a Deferred; they hand
// results back to the loop (see cputhreadpool.hpp).
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "node/util/unique_function.hpp"

namespace merva {

template <class T = void>
class Deferred;

// The failure of a Deferred cancelled before it had a result.
class CancelledError : public std::runtime_error {
 public:
  CancelledError() : std::runtime_error("operation cancelled") {}
};

// Firing a Deferred that already has a result: a programming error.
class AlreadyCalledError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Called with every failure that was never looked at when its Deferred goes
// away. The default logs it (util::err, "Unhandled error in Deferred") and
// prints "Unhandled error in Deferred: <failure>" to standard error; tests
// install their own to assert. Returns the previous hook.
using UnhandledFailureHook = util::UniqueFunction<void(std::exception_ptr)>;
UnhandledFailureHook set_unhandled_failure_hook(UnhandledFailureHook hook);

// Hands a failure that nobody will handle (a timer's exception, a dropped
// Deferred's failure) to the hook.
void report_unhandled_failure(std::exception_ptr failure) noexcept;

// "<type>: <message>" of a failure, for logs and error texts.
std::string failure_text(std::exception_ptr failure);

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct IsDeferred : std::false_type {};
template <class U>
struct IsDeferred<Deferred<U>> : std::true_type {
  using type = U;
};

// What a handler's result R means for the Deferred it feeds: Deferred<U>
// flattens to U, anything else stands for itself.
template <class R>
struct Unwrap {
  using type = R;
};
template <class U>
struct Unwrap<Deferred<U>> {
  using type = U;
};

// The trampoline (one per thread; only the loop thread uses it).
bool& trampoline_active();
void trampoline_push(util::UniqueFunction<void()> work);
void trampoline_drain() noexcept;

// Runs f now; when no trampoline run is active, also runs every piece of
// work queued meanwhile before returning.
template <class F>
void trampoline_enter(F&& f) {
  bool& active = trampoline_active();
  if (active) {
    f();
    return;
  }
  active = true;
  try {
    f();
  } catch (...) {
    trampoline_drain();
    active = false;
    throw;
  }
  trampoline_drain();
  active = false;
}

// Runs work now when idle, else after the work that is running.
inline void trampoline_submit(util::UniqueFunction<void()> work) {
  if (trampoline_active()) {
    trampoline_push(std::move(work));
  } else {
    trampoline_enter(work);
  }
}

void report_unhandled(std::exception_ptr failure) noexcept;

// The shared result. Never used directly outside this header.
template <class T>
struct State : std::enable_shared_from_this<State<T>> {
  using Handler = util::UniqueFunction<void(State&)>;

  std::optional<Stored<T>> value;
  std::exception_ptr error;
  bool fired = false;
  bool running = false;        // handlers are being run
  bool handled = false;        // a handler or accessor looked at the failure
  bool consumed = false;       // a consumer was added; nothing may follow
  bool suppress_once = false;  // set by cancel: the producer's late firing is ignored
  std::vector<Handler> handlers;
  util::UniqueFunction<void(State&)> canceller;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (fired && error && !handled) report_unhandled(error);
  }

  void check_can_add() const {
    if (consumed) {
      throw std::logic_error(
          "Deferred: a handler was added after its result was taken by then, on_failure, chain "
          "or co_await");
    }
  }

  void add(Handler handler, bool consumer) {
    check_can_add();
    if (consumer) consumed = true;
    handlers.push_back(std::move(handler));
    if (fired && !running) {
      auto self = this->shared_from_this();
      trampoline_enter([&] { run(); });
    }
  }

  // REQUIRES: fired.
  void run() {
    if (running) return;
    running = true;
    for (std::size_t i = 0; i < handlers.size(); ++i) {
      Handler handler = std::move(handlers[i]);
      try {
        handler(*this);
      } catch (...) {
        set_error(std::current_exception());
      }
    }
    handlers.clear();
    running = false;
  }

  void set_error(std::exception_ptr e) {
    value.reset();
    error = std::move(e);
    handled = false;
  }

  // Settles the result; returns false when it already had one.
  bool settle(std::optional<Stored<T>>&& v, std::exception_ptr e) {
    if (fired) {
      if (suppress_once) {
        suppress_once = false;
        return false;
      }
      throw AlreadyCalledError("Deferred already fired");
    }
    fired = true;
    if (e) {
      error = std::move(e);
    } else {
      value = std::move(v);
    }
    auto dropped = std::move(canceller);
    return true;
  }

  // Firing by the producer (callback / errback): handlers run before return.
  void fire(std::optional<Stored<T>>&& v, std::exception_ptr e) {
    auto self = this->shared_from_this();
    if (settle(std::move(v), std::move(e))) trampoline_enter([&] { run(); });
  }

  // Firing by another Deferred (then, chain, a coroutine's end), through the
  // trampoline. Never throws: a second firing is reported.
  static void forward(std::shared_ptr<State> target, std::optional<Stored<T>>&& v,
                      std::exception_ptr e) {
    trampoline_submit([target = std::move(target), v = std::move(v), e = std::move(e)]() mutable {
      try {
        if (target->settle(std::move(v), std::move(e))) target->run();
      } catch (...) {
        report_unhandled(std::current_exception());
      }
    });
  }

  // Moves the result into (value, failure); used by consumers.
  void take(std::optional<Stored<T>>& v, std::exception_ptr& e) {
    handled = true;
    if (error) {
      e = error;
    } else {
      v = std::move(value);
    }
  }
};

template <class T>
struct Promise;

}  // namespace detail

template <class T>
class [[nodiscard]] Deferred {
 public:
  using value_type = T;
  using promise_type = detail::Promise<T>;

  // A new Deferred without a result.
  Deferred() : state_(std::make_shared<State>()) {}

  // A new Deferred whose cancel() first calls canceller(*this); if the
  // canceller leaves it unfired, it fails with CancelledError.
  template <class C>
  requires std::is_invocable_v<C&, Deferred&>
  explicit Deferred(C canceller) : Deferred() {
    state_->canceller = [c = std::move(canceller)](State& s) mutable {
      Deferred d(s.shared_from_this());
      c(d);
    };
  }

  // --- Firing (once; a second firing throws AlreadyCalledError, except the
  // producer's first firing after a cancel, which is ignored) ---
  void callback() requires std::is_void_v<T> { state().fire(std::monostate{}, nullptr); }
  void callback(detail::Stored<T> v) requires(!std::is_void_v<T>) {
    state().fire(std::move(v), nullptr);
  }
  void errback(std::exception_ptr failure) {
    if (!failure) throw std::invalid_argument("Deferred::errback: empty failure");
    state().fire(std::nullopt, std::move(failure));
  }
  template <class E>
  requires std::is_base_of_v<std::exception, std::decay_t<E>>
  void errback(E&& failure) { errback(std::make_exception_ptr(std::forward<E>(failure))); }

  // Without a result: runs the canceller, then fails with CancelledError if
  // still unfired. With a result: does nothing.
  void cancel() {
    auto s = state_;
    if (!s || s->fired) return;
    if (s->canceller) {
      auto c = std::move(s->canceller);
      c(*s);
    }
    if (!s->fired) {
      s->suppress_once = true;
      s->fire(std::nullopt, std::make_exception_ptr(CancelledError()));
    }
  }

  // --- Inspection (does not consume) ---
  bool called() const { return state().fired; }
  bool succeeded() const { return state().fired && !state().error; }
  bool failed() const { return state().fired && state().error != nullptr; }

  // The value (for void: nothing) of a fired Deferred; rethrows its failure.
  // Throws std::logic_error without a result or after a consumer took it.
  decltype(auto) value() const {
    State& s = state();
    if (!s.fired) throw std::logic_error("Deferred::value: no result yet");
    if (s.error) {
      s.handled = true;
      std::rethrow_exception(s.error);
    }
    if (s.consumed) throw std::logic_error("Deferred::value: result already taken");
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return static_cast<const T&>(*s.value);
    }
  }
  // The failure, or null; counts as handling it.
  std::exception_ptr failure() const {
    state().handled = state().handled || state().error != nullptr;
    return state().error;
  }
  // The failure, or null, without handling it.
  std::exception_ptr peek_failure() const { return state().error; }

  // --- Observers ---
  // f(const T&) (for void: f()) on success.
  template <class F>
  Deferred& add_callback(F f) {
    return add_callbacks(std::move(f), nullptr);
  }
  // f(std::exception_ptr) on failure; the failure counts as handled.
  template <class G>
  Deferred& add_errback(G g) {
    return add_callbacks(nullptr, std::move(g));
  }
  // Both in one handler, so on_failure never sees an exception thrown by
  // on_value. Either may be nullptr.
  template <class F, class G>
  Deferred& add_callbacks(F on_value, G on_failure) {
    return observe(std::move(on_value), std::move(on_failure), true);
  }
  // As add_callbacks, but the failure stays unhandled: for tools that watch
  // a result they do not own.
  template <class F, class G>
  Deferred& peek(F on_value, G on_failure) {
    return observe(std::move(on_value), std::move(on_failure), false);
  }
  // f() on either outcome; a failure stays unhandled.
  template <class F>
  Deferred& add_finally(F f) {
    state().add([f = std::move(f)](State&) mutable { f(); }, false);
    return *this;
  }

  // --- Consumers ---
  // A new Deferred of f(value) (for void: f()); f may return a value, void or
  // a Deferred (which is waited for). A failure, or f's exception, passes to
  // the new Deferred. Cancelling the new one cancels what it waits on.
  template <class F>
  auto then(F f) {
    return then(std::move(f), nullptr);
  }
  // As then(on_value), and on failure the Deferred of on_failure(failure),
  // which recovers or rethrows.
  template <class F, class G>
  auto then(F on_value, G on_failure) {
    using R = detail::Unwrap<std::remove_cvref_t<ValueResult<F>>>;
    using U = typename R::type;
    return link<U>(
        [f = std::move(on_value)](std::optional<detail::Stored<T>>& v) mutable -> decltype(auto) {
          if constexpr (std::is_void_v<T>) {
            return f();
          } else {
            return f(std::move(*v));
          }
        },
        std::move(on_failure));
  }
  // A new Deferred<T>: the value unchanged, or the result of
  // on_failure(failure) (a T, a Deferred<T>, or void for Deferred<void>).
  template <class G>
  Deferred<T> on_failure(G g) {
    return link<T>(
        [](std::optional<detail::Stored<T>>& v) {
          if constexpr (std::is_void_v<T>) {
            return;
          } else {
            return std::move(*v);
          }
        },
        std::move(g));
  }
  // Forwards this result to target (which must not fire otherwise).
  void chain(Deferred<T> target) {
    state().add(
        [target = std::move(target)](State& s) mutable {
          std::optional<detail::Stored<T>> v;
          std::exception_ptr e;
          s.take(v, e);
          State::forward(target.state_, std::move(v), std::move(e));
        },
        true);
  }

  // Two handles to the same result compare equal.
  bool operator==(const Deferred& other) const { return state_ == other.state_; }

  // A handle that does not keep the result alive.
  class Weak {
   public:
    Weak() = default;
    Weak(const Deferred& d) : state_(d.state_) {}
    std::optional<Deferred> lock() const {
      if (auto s = state_.lock()) return Deferred(std::move(s));
      return std::nullopt;
    }
    // Cancels the Deferred if it still exists.
    void cancel() const {
      if (auto d = lock()) d->cancel();
    }

   private:
    std::weak_ptr<detail::State<T>> state_;
  };

  // --- co_await ---
  class Awaiter;
  // Awaiting a temporary (`co_await fetch()`) leaves no handle in the
  // coroutine frame, so a result dropped unfired by its producer releases the
  // frame. A handle kept in the frame (a local or parameter) keeps both alive
  // until the result fires.
  Awaiter operator co_await() const& { return Awaiter(state_); }
  Awaiter operator co_await() && { return Awaiter(std::move(state_)); }

 private:
  template <class>
  friend class Deferred;
  template <class>
  friend struct detail::Promise;
  using State = detail::State<T>;

  template <class F>
  using ValueResult =
      typename std::conditional_t<std::is_void_v<T>, std::invoke_result<F&>,
                                  std::invoke_result<F&, detail::Stored<T>&&>>::type;

  explicit Deferred(std::shared_ptr<State> state) : state_(std::move(state)) {}

  State& state() const {
    if (!state_) throw std::logic_error("Deferred: use of a moved-from handle");
    return *state_;
  }

  // Feeds `out` from the result of produce() (a U, void, or Deferred<U>).
  template <class U, class Produce>
  static void settle_from(const std::shared_ptr<detail::State<U>>& out,
                          const std::shared_ptr<util::UniqueFunction<void()>>& slot,
                          Produce&& produce) {
    using Out = detail::State<U>;
    try {
      using R = std::remove_cvref_t<decltype(produce())>;
      if constexpr (detail::IsDeferred<R>::value) {
        static_assert(std::is_same_v<typename detail::IsDeferred<R>::type, U>);
        R inner = produce();
        std::weak_ptr<Out> weak_inner = inner.state_;
        *slot = [weak_inner] {
          if (auto s = weak_inner.lock()) Deferred<U>(s).cancel();
        };
        inner.chain(Deferred<U>(out));
      } else if constexpr (std::is_void_v<R>) {
        static_assert(std::is_void_v<U>);
        produce();
        *slot = nullptr;
        Out::forward(out, std::monostate{}, nullptr);
      } else {
        *slot = nullptr;
        Out::forward(out, detail::Stored<U>(produce()), nullptr);
      }
    } catch (...) {
      *slot = nullptr;
      Out::forward(out, std::nullopt, std::current_exception());
    }
  }

  // The common body of then / on_failure: a consumer that feeds a new
  // Deferred<U> from on_value(value) or on_failure(failure).
  template <class F, class G>
  Deferred& observe(F on_value, G on_failure, bool handles) {
    state().add(
        [f = std::move(on_value), g = std::move(on_failure), handles](State& s) mutable {
          if (s.error) {
            if constexpr (!std::is_null_pointer_v<G>) {
              s.handled = s.handled || handles;
              g(s.error);
            }
          } else if constexpr (std::is_null_pointer_v<F>) {
          } else if constexpr (std::is_void_v<T>) {
            f();
          } else {
            f(static_cast<const T&>(*s.value));
          }
        },
        false);
    return *this;
  }

  template <class U, class OnValue, class OnFailure>
  Deferred<U> link(OnValue on_value, OnFailure on_failure) {
    Deferred<U> out;
    auto slot = std::make_shared<util::UniqueFunction<void()>>();
    std::weak_ptr<State> weak_source = state_;
    *slot = [weak_source] {
      if (auto s = weak_source.lock()) Deferred(s).cancel();
    };
    out.state_->canceller = [slot](detail::State<U>&) {
      if (*slot) {
        auto c = std::move(*slot);
        c();
      }
    };
    state().add(
        [out = out.state_, slot, on_value = std::move(on_value),
         on_failure = std::move(on_failure)](State& s) mutable {
          std::optional<detail::Stored<T>> v;
          std::exception_ptr e;
          s.take(v, e);
          if (!e) {
            settle_from<U>(out, slot, [&]() -> decltype(auto) { return on_value(v); });
          } else if constexpr (std::is_null_pointer_v<OnFailure>) {
            *slot = nullptr;
            detail::State<U>::forward(out, std::nullopt, std::move(e));
          } else {
            settle_from<U>(out, slot, [&]() -> decltype(auto) { return on_failure(e); });
          }
        },
        true);
    return out;
  }

  std::shared_ptr<State> state_;
};

// A Deferred that already has value v.
template <class V>
Deferred<std::decay_t<V>> succeed(V&& v) {
  Deferred<std::decay_t<V>> d;
  d.callback(std::forward<V>(v));
  return d;
}
inline Deferred<void> succeed() {
  Deferred<void> d;
  d.callback();
  return d;
}

// A Deferred<T> that already failed with e (an exception object or pointer).
template <class T = void, class E>
Deferred<T> fail(E&& e) {
  Deferred<T> d;
  d.errback(std::forward<E>(e));
  return d;
}

// --- Coroutine support ---

template <class T>
class Deferred<T>::Awaiter {
 public:
  explicit Awaiter(std::shared_ptr<State> state) : state_(std::move(state)) {
    if (!state_) throw std::logic_error("co_await on a moved-from Deferred");
  }

  bool await_ready() const noexcept { return state_->fired && !state_->running; }

  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    util::UniqueFunction<void()>* cancel_slot = nullptr;
    if constexpr (requires { h.promise().cancel_current; }) {
      cancel_slot = &h.promise().cancel_current;
      std::weak_ptr<State> weak = state_;
      *cancel_slot = [weak] {
        if (auto s = weak.lock()) Deferred(s).cancel();
      };
    }
    // The frame must not keep the awaited result alive: if its producer drops
    // it unfired, the Resume handler's destructor destroys this frame.
    auto keep = std::move(state_);
    keep->check_can_add();
    keep->add(Resume(this, h, cancel_slot), true);
  }

  T await_resume() {
    if (state_) {  // ready without suspending: take the result now
      auto s = std::move(state_);
      s->add([this](State& st) { st.take(value_, error_); }, true);
    }
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }

 private:
  class Resume {
   public:
    Resume(Awaiter* awaiter, std::coroutine_handle<> h, util::UniqueFunction<void()>* cancel_slot)
        : awaiter_(awaiter), h_(h), cancel_slot_(cancel_slot) {}
    Resume(Resume&& o) noexcept
        : awaiter_(o.awaiter_), h_(std::exchange(o.h_, {})), cancel_slot_(o.cancel_slot_) {}
    Resume& operator=(Resume&&) = delete;
    ~Resume() {
      if (h_) h_.destroy();
    }
    void operator()(State& s) {
      auto h = std::exchange(h_, {});
      s.take(awaiter_->value_, awaiter_->error_);
      if (cancel_slot_) *cancel_slot_ = nullptr;
      h.resume();
    }

   private:
    Awaiter* awaiter_;
    std::coroutine_handle<> h_;
    util::UniqueFunction<void()>* cancel_slot_;
  };

  std::shared_ptr<State> state_;
  std::optional<detail::Stored<T>> value_;
  std::exception_ptr error_;
};

namespace detail {

template <class T>
struct PromiseResult {
  std::optional<Stored<T>> value;
  void return_value(T v) { value.emplace(std::move(v)); }
};
template <>
struct PromiseResult<void> {
  std::optional<std::monostate> value;
  void return_void() { value.emplace(); }
};

template <class T>
struct Promise : PromiseResult<T> {
  std::shared_ptr<State<T>> state = std::make_shared<State<T>>();
  std::exception_ptr error;
  // Cancels the Deferred this coroutine waits on now (empty while running).
  util::UniqueFunction<void()> cancel_current;

  Deferred<T> get_return_object() {
    auto h = std::coroutine_handle<Promise>::from_promise(*this);
    state->canceller = [h](State<T>&) {
      auto& p = h.promise();
      if (p.cancel_current) {
        auto c = std::move(p.cancel_current);
        c();
      }
    };
    return Deferred<T>(state);
  }
  std::suspend_never initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<Promise> h) noexcept {
      Promise& p = h.promise();
      auto s = std::move(p.state);
      s->canceller = nullptr;
      auto v = std::move(p.value);
      auto e = std::move(p.error);
      // The frame is gone before anyone waiting on the result resumes.
      h.destroy();
      State<T>::forward(std::move(s), std::move(v), std::move(e));
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() { error = std::current_exception(); }

  ~Promise() {
    if (state) state->canceller = nullptr;
  }
};

}  // namespace detail
}  // namespace merva
