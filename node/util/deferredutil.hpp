// Tools that combine Deferreds: waiting with a time limit (timeout_call),
// waiting for all (gatherResults, DeferredListShouldSucceed), for the first
// success (race), repeating an action (until), firing in a later turn
// (eventually_callback, eventual_chain) and named one-shot hooks (HookMixin).
//
// A coroutine returning Deferred<T> is this system's form of
// `async_to_deferred`: calling it starts it at once and gives its result, and
// cancelling that result cancels what the coroutine waits on.
//
// Loop-thread only.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/util/deferred.hpp"
#include "node/util/eventlogutil.hpp"
#include "node/util/eventloop.hpp"

namespace merva::util {

// The failure of timeout_call and of a poll past its cut-off.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("") {}
  explicit TimeoutError(const std::string& message) : std::runtime_error(message) {}
};

// The failure of race when every operation failed; `failures` in the order
// of the operations.
class MultiFailure : public std::runtime_error {
 public:
  explicit MultiFailure(std::vector<std::exception_ptr> failures_in);
  std::vector<std::exception_ptr> failures;
};

// The outcome of d, or TimeoutError after `timeout` seconds of `reactor`'s
// clock. d's operation is not cancelled on time-out; its late outcome is
// dropped (d's failure counts as handled). Cancelling the result stops the
// timer and leaves d alone.
template <class T>
Deferred<T> timeout_call(EventLoop& reactor, Deferred<T> d, double timeout) {
  auto timer = std::make_shared<DelayedCall>();
  Deferred<T> result([timer](Deferred<T>&) {
    if (timer->active()) timer->cancel();
  });
  *timer = reactor.call_later(timeout, [result]() mutable {
    if (!result.called()) result.errback(TimeoutError());
  });
  auto settle = [timer, result](auto&& fire) mutable {
    if (timer->active()) timer->cancel();
    if (!result.called()) fire(result);
  };
  if constexpr (std::is_void_v<T>) {
    (void)d.then(
        [settle]() mutable { settle([](Deferred<T>& r) { r.callback(); }); },
        [settle](std::exception_ptr e) mutable { settle([&](Deferred<T>& r) { r.errback(e); }); });
  } else {
    (void)d.then(
        [settle](T v) mutable { settle([&](Deferred<T>& r) { r.callback(std::move(v)); }); },
        [settle](std::exception_ptr e) mutable { settle([&](Deferred<T>& r) { r.errback(e); }); });
  }
  return result;
}

namespace detail {
// The value slot of each operation of a gather, and the delivery of all.
template <class T>
struct Gathered {
  std::vector<std::optional<T>> values;
  void deliver(Deferred<std::vector<T>>& out) {
    std::vector<T> all;
    all.reserve(values.size());
    for (auto& v : values) all.push_back(std::move(*v));
    out.callback(std::move(all));
  }
};
template <>
struct Gathered<void> {
  std::vector<std::optional<std::monostate>> values;
  void deliver(Deferred<void>& out) { out.callback(); }
};
template <class T>
using GatherResult = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;

}  // namespace detail

// The values of ds in list order, or the first failure in time, unwrapped;
// the other operations keep running and their later failures are consumed.
// Cancelling the result cancels every operation. (For Deferred<void>: a
// Deferred<void>.)
template <class T>
Deferred<detail::GatherResult<T>> gatherResults(std::vector<Deferred<T>> ds) {
  using Out = detail::GatherResult<T>;
  struct Shared {
    detail::Gathered<T> gathered;
    std::size_t remaining;
    Deferred<Out> out;
  };
  auto shared = std::make_shared<Shared>();
  shared->gathered.values.resize(ds.size());
  shared->remaining = ds.size();
  std::vector<typename Deferred<T>::Weak> weak(ds.begin(), ds.end());
  shared->out = Deferred<Out>([weak](Deferred<Out>&) {
    for (auto& d : weak) d.cancel();
  });
  Deferred<Out> out = shared->out;
  auto finish_one = [shared](std::size_t i, auto&&... v) {
    shared->gathered.values[i].emplace(std::forward<decltype(v)>(v)...);
    if (--shared->remaining == 0 && !shared->out.called()) shared->gathered.deliver(shared->out);
  };
  auto on_failure = [shared](std::exception_ptr e) {
    if (!shared->out.called()) shared->out.errback(e);
  };
  for (std::size_t i = 0; i < ds.size(); ++i) {
    if constexpr (std::is_void_v<T>) {
      (void)ds[i].then([finish_one, i] { finish_one(i); }, on_failure);
    } else {
      (void)ds[i].then([finish_one, i](T v) { finish_one(i, std::move(v)); }, on_failure);
    }
  }
  if (ds.empty()) shared->gathered.deliver(out);
  return out;
}

// Waits for every result; fails with the failure of the first failed one in
// list order, else gives the values (copies) in list order. The individual
// Deferreds keep their results, failures unhandled, for their other handlers.
template <class T>
Deferred<detail::GatherResult<T>> DeferredListShouldSucceed(std::vector<Deferred<T>> dl) {
  using Out = detail::GatherResult<T>;
  struct Shared {
    detail::Gathered<T> gathered;
    std::vector<std::exception_ptr> failures;
    std::size_t remaining;
    Deferred<Out> out;
  };
  auto shared = std::make_shared<Shared>();
  shared->gathered.values.resize(dl.size());
  shared->failures.resize(dl.size());
  shared->remaining = dl.size();
  Deferred<Out> out = shared->out;
  auto finish = [shared] {
    if (--shared->remaining != 0) return;
    for (auto& f : shared->failures) {
      if (f) {
        shared->out.errback(f);
        return;
      }
    }
    shared->gathered.deliver(shared->out);
  };
  for (std::size_t i = 0; i < dl.size(); ++i) {
    auto on_failure = [shared, finish, i](std::exception_ptr e) {
      shared->failures[i] = e;
      finish();
    };
    if constexpr (std::is_void_v<T>) {
      dl[i].peek(
          [shared, finish, i] {
            shared->gathered.values[i].emplace();
            finish();
          },
          on_failure);
    } else {
      dl[i].peek(
          [shared, finish, i](const T& v) {
            shared->gathered.values[i].emplace(v);
            finish();
          },
          on_failure);
    }
  }
  if (dl.empty()) shared->gathered.deliver(out);
  return out;
}

// The (position, value) of the first operation to succeed; the others are
// then cancelled in order. When every operation fails: MultiFailure with the
// failures in the order of the operations (also for an empty list, at once).
// Cancelling the result cancels every operation.
template <class T>
Deferred<std::pair<std::size_t, merva::detail::Stored<T>>> race(std::vector<Deferred<T>> ds) {
  using Out = std::pair<std::size_t, merva::detail::Stored<T>>;
  struct Shared {
    std::vector<typename Deferred<T>::Weak> ds;
    std::vector<std::exception_ptr> failures;
    std::size_t failed = 0;
    bool won = false;
    Deferred<Out> out;
  };
  auto shared = std::make_shared<Shared>();
  shared->failures.resize(ds.size());
  shared->ds.assign(ds.begin(), ds.end());
  std::weak_ptr<Shared> weak = shared;
  shared->out = Deferred<Out>([weak](Deferred<Out>&) {
    if (auto s = weak.lock()) {
      auto all = s->ds;
      for (auto& d : all) d.cancel();
    }
  });
  Deferred<Out> out = shared->out;
  auto win = [shared](std::size_t i, merva::detail::Stored<T>&& v) {
    if (shared->won) return;
    shared->won = true;
    auto others = std::move(shared->ds);
    for (std::size_t j = 0; j < others.size(); ++j) {
      if (j != i) others[j].cancel();
    }
    shared->out.callback(Out(i, std::move(v)));
  };
  for (std::size_t i = 0; i < ds.size(); ++i) {
    auto on_failure = [shared, i](std::exception_ptr e) {
      shared->failures[i] = e;
      if (++shared->failed == shared->failures.size() && !shared->won) {
        shared->ds.clear();
        shared->out.errback(MultiFailure(shared->failures));
      }
    };
    if constexpr (std::is_void_v<T>) {
      (void)ds[i].then([win, i] { win(i, std::monostate{}); }, on_failure);
    } else {
      (void)ds[i].then([win, i](T v) { win(i, std::move(v)); }, on_failure);
    }
  }
  if (ds.empty()) out.errback(MultiFailure({}));
  return out;
}

// Runs action() and waits for it, then stops when condition() holds, else
// repeats. The action runs at least once; its failure ends the loop. Both run
// in the structured-log action that was current when until was called (the
// context is set around each call, never across a wait).
template <class ActionF, class Condition>
Deferred<void> until(ActionF action, Condition condition) {
  ActionRef context = current_action();
  while (true) {
    Deferred<void> step = [&] {
      ActionContext scope(context);
      return action();
    }();
    co_await std::move(step);
    bool done = [&] {
      ActionContext scope(context);
      return condition();
    }();
    if (done) co_return;
  }
}

// Logs a failure that the tools here catch and do not raise further, with
// the text saying where it happened.
void log_failure(std::string_view why, std::exception_ptr failure);

// Reports that a later-turn firing found its target already fired (logged,
// not raised further); `op` names the firing operation.
void report_already_fired(std::string_view op, std::exception_ptr failure);

namespace detail {

// Fires d with `value` in a later turn.
template <class T>
void callback_later(Deferred<T> d, T value) {
  eventually([d, value = std::move(value)]() mutable {
    try {
      d.callback(std::move(value));
    } catch (const AlreadyCalledError&) {
      report_already_fired("eventually_callback", std::current_exception());
    }
  });
}

}  // namespace detail

// A function that fires d with its argument in a later turn and returns the
// argument unchanged.
template <class T>
auto eventually_callback(Deferred<T> d) {
  if constexpr (std::is_void_v<T>) {
    return [d]() {
      eventually([d]() mutable {
        try {
          d.callback();
        } catch (const AlreadyCalledError&) {
          report_already_fired("eventually_callback", std::current_exception());
        }
      });
    };
  } else {
    return [d](T v) -> T {
      detail::callback_later(d, v);
      return v;
    };
  }
}

// A function that fails d with its argument in a later turn and returns the
// argument unchanged.
template <class T>
auto eventually_errback(Deferred<T> d) {
  return [d](std::exception_ptr e) -> std::exception_ptr {
    eventually([d, e]() mutable {
      try {
        d.errback(e);
      } catch (const AlreadyCalledError&) {
        report_already_fired("eventually_errback", std::current_exception());
      }
    });
    return e;
  };
}

// Forwards the outcome of source to target in a later turn.
template <class T>
void eventual_chain(Deferred<T> source, Deferred<T> target) {
  auto on_failure = [target](std::exception_ptr e) { (void)eventually_errback(target)(e); };
  if constexpr (std::is_void_v<T>) {
    (void)source.then([target] { eventually_callback(target)(); }, on_failure);
  } else {
    // The value moves on: a chained buffer is not copied on its way.
    (void)source.then([target](T v) { detail::callback_later(target, std::move(v)); }, on_failure);
  }
}

// Named one-shot hooks: an observer sets a hook and gets a Deferred; the
// owner calls the hook at a point of its work, and after `ignore_count`
// ignored calls it fires. The owning class lists its hook names in `_hooks`.
class HookMixin {
 public:
  // Throws std::logic_error naming the values when ignore_count < 0, the name
  // is not a hook of this class, or the hook is already set.
  Deferred<void> set_hook(const std::string& name, std::optional<Deferred<void>> d = std::nullopt,
                          int ignore_count = 0);

 protected:
  struct Hook {
    Deferred<void> d;
    int ignore_count;
  };
  // Fires the hook `name` (with `failure` when given), synchronously or in a
  // later turn when `async`; does nothing when the hook is unset.
  void _call_hook(const std::string& name, std::exception_ptr failure = nullptr,
                  bool async = false);

  // Every valid hook name, unset (std::nullopt) or set.
  std::map<std::string, std::optional<Hook>> _hooks;
};

// Fires once no timer of `loop` is due within 10 seconds (polled with the
// defaults of poll); a failure of the poll is reported with the text
// "error while waiting for delayed calls".
Deferred<void> wait_for_delayed_calls(EventLoop& loop);

}  // namespace merva::util
