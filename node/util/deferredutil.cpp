/*
 * Arms and fires named one-shot hooks, waits for an event loop to have no timers due soon, and
 * logs failures that are not raised further. set_hook arms a name already present in _hooks, and
 * _call_hook counts down, then disarms and fires it, after which the name can be armed again.
 */
#include "node/util/deferredutil.hpp"

#include "node/util/log.hpp"
#include "node/util/pollmixin.hpp"

namespace merva::util {

// The base is initialised before the member, so the count is read before the vector is moved away.
MultiFailure::MultiFailure(std::vector<std::exception_ptr> failures_in)
    : std::runtime_error("all " + std::to_string(failures_in.size()) + " operations failed"),
      failures(std::move(failures_in)) {}

void log_failure(std::string_view why, std::exception_ptr failure) { err(failure, why); }

void report_already_fired(std::string_view op, std::exception_ptr failure) {
  err(failure, {}, {{"op", std::string(op)}}, {.level = LogLevel::WEIRD});
}

namespace {
std::string quoted_name(const std::string& name) { return "'" + name + "'"; }
}  // namespace

Deferred<void> HookMixin::set_hook(const std::string& name, std::optional<Deferred<void>> d,
                                   int ignore_count) {
  msg("set_hook " + quoted_name(name) + ", ignore_count=" + std::to_string(ignore_count), {},
      {.level = LogLevel::NOISY});
  if (ignore_count < 0) {
    throw std::logic_error("set_hook: ignore_count " + std::to_string(ignore_count) +
                           " is negative");
  }
  auto it = _hooks.find(name);
  if (it == _hooks.end()) throw std::logic_error("set_hook: '" + name + "' is not a hook");
  if (it->second) throw std::logic_error("set_hook: hook '" + name + "' is already set");
  Deferred<void> result = d ? *d : Deferred<void>();
  it->second = Hook{result, ignore_count};
  return result;
}

void HookMixin::_call_hook(const std::string& name, std::exception_ptr failure, bool async) {
  auto it = _hooks.find(name);
  if (it == _hooks.end() || !it->second) return;
  Hook& hook = *it->second;
  msg("call_hook " + quoted_name(name) + ", ignore_count=" + std::to_string(hook.ignore_count), {},
      {.level = LogLevel::NOISY});
  // With ignore_count 2, two calls lower it to 1 and then 0, dropping any failure passed; the
  // third call fires.
  if (hook.ignore_count > 0) {
    --hook.ignore_count;
    return;
  }
  Deferred<void> d = hook.d;
  // Unset before firing, so that a callback run by the firing can set the same hook again. The
  // copy d is needed because the reset destroys what hook refers to.
  it->second.reset();
  if (async) {
    if (failure) {
      (void)eventually_errback(d)(failure);
    } else {
      eventually_callback(d)();
    }
    return;
  }
  try {
    if (failure) {
      d.errback(failure);
    } else {
      d.callback();
    }
  } catch (const AlreadyCalledError&) {
    report_already_fired("_call_hook", std::current_exception());
  }
}

Deferred<void> wait_for_delayed_calls(EventLoop& loop) {
  auto none_due_soon = [&loop] {
    double horizon = loop.seconds() + 10;
    for (const auto& call : loop.pending_calls()) {
      // At clock time 100 the horizon is 110: a timer at 109.9 keeps the wait going, one at
      // exactly 110 does not.
      if (call.get_time() < horizon) return false;
    }
    return true;
  };
  return poll(none_due_soon, 0.01, 1000.0, "no delayed calls due within 10 seconds")
      .on_failure(
          [](std::exception_ptr e) { log_failure("error while waiting for delayed calls", e); });
}

}  // namespace merva::util
