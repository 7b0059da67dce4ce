/*
 * Both poll entry points hand their condition to one coroutine, which alternates between checking
 * and sleeping on the current event loop. The member version adds a snoop step that looks through
 * the observer's errors before every check and ends the wait through fail().
 */
#include "node/util/pollmixin.hpp"

#include <cstdio>
#include <stdexcept>
#include <typeinfo>

#include "node/util/eventloop.hpp"

namespace merva::util {

std::vector<std::type_index> PollMixin::_poll_should_ignore_these_errors;

namespace {

// Rethrowing is the way to reach the object behind an exception_ptr. typeid gives its dynamic
// type, so a listed base class does not cover derived errors; whatever is not a std::exception
// counts as void.
std::type_index kind_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return typeid(ex);
  } catch (...) {
    return typeid(void);
  }
}

Deferred<void> poll_loop(EventLoop& loop, std::function<bool()> check_f, double pollinterval,
                         std::optional<double> timeout, std::string name,
                         std::function<void()> snoop = nullptr) {
  std::optional<double> cutoff;
  if (timeout) cutoff = loop.seconds() + *timeout;
  while (true) {
    // The comparison is strict and comes before the check: with timeout 1 and checks at 0, 0.4 and
    // 0.8 seconds, the round at 1.2 throws without calling check_f.
    if (cutoff && loop.seconds() > *cutoff) {
      throw TimeoutError("PollMixin never saw " + name + " return True");
    }
    // Snooping first means a collected error fails the poll even when the condition already holds.
    if (snoop) snoop();
    if (check_f()) co_return;
    co_await defer_later(loop, pollinterval);
  }
}

}  // namespace

Deferred<void> PollMixin::poll(std::function<bool()> check_f, double pollinterval,
                               std::optional<double> timeout, std::string name) {
  auto snoop = [this] {
    const ErrorObserver* observer = _observer();
    if (!observer) return;
    std::vector<std::exception_ptr> errors;
    for (auto& e : observer->getErrors()) {
      bool ignored = false;
      for (auto& kind : _poll_should_ignore_these_errors) ignored = ignored || kind == kind_of(e);
      if (!ignored) errors.push_back(e);
    }
    if (errors.empty()) return;
    // The exception below carries only a fixed message, so the details of each error go to stderr
    // here.
    for (auto& e : errors) std::fprintf(stderr, "%s\n", failure_text(e).c_str());
    fail("Errors snooped, terminating early");
  };
  return poll_loop(EventLoop::current(), std::move(check_f), pollinterval, timeout, std::move(name),
                   std::move(snoop));
}

Deferred<void> poll(std::function<bool()> check_f, double pollinterval,
                    std::optional<double> timeout, std::string name) {
  return poll_loop(EventLoop::current(), std::move(check_f), pollinterval, timeout,
                   std::move(name));
}

void PollMixin::fail(const std::string& message) { throw std::runtime_error(message); }

}  // namespace merva::util
