// The non-template parts of Deferred: the trampoline queue, the
// unhandled-failure hook and the text form of failures.
#include "node/util/deferred.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <typeinfo>

#include "node/util/log.hpp"

namespace merva {
namespace {

// To the node's log, and to standard error for whoever watches a test or a
// foreground process.
void print_unhandled(std::exception_ptr failure) {
  util::err(failure, "Unhandled error in Deferred");
  std::fprintf(stderr, "Unhandled error in Deferred: %s\n", failure_text(failure).c_str());
}

UnhandledFailureHook& hook() {
  static UnhandledFailureHook current = print_unhandled;
  return current;
}

std::string demangled_type(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && text ? text : name;
  std::free(text);
  return out;
}

}  // namespace

UnhandledFailureHook set_unhandled_failure_hook(UnhandledFailureHook new_hook) {
  UnhandledFailureHook old = std::move(hook());
  hook() = new_hook ? std::move(new_hook) : UnhandledFailureHook(print_unhandled);
  return old;
}

std::string failure_text(std::exception_ptr failure) {
  if (!failure) return "no failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::string type = demangled_type(typeid(e).name());
    std::string what = e.what();
    return what.empty() ? type : type + ": " + what;
  } catch (...) {
    auto* type = abi::__cxa_current_exception_type();
    return type ? demangled_type(type->name()) : "unknown exception";
  }
}

void report_unhandled_failure(std::exception_ptr failure) noexcept {
  detail::report_unhandled(std::move(failure));
}

namespace detail {
namespace {
thread_local bool active = false;
thread_local std::deque<util::UniqueFunction<void()>> queue;
}  // namespace

bool& trampoline_active() { return active; }

void trampoline_push(util::UniqueFunction<void()> work) { queue.push_back(std::move(work)); }

void trampoline_drain() noexcept {
  while (!queue.empty()) {
    auto work = std::move(queue.front());
    queue.pop_front();
    try {
      work();
    } catch (...) {
      report_unhandled(std::current_exception());
    }
  }
}

void report_unhandled(std::exception_ptr failure) noexcept {
  try {
    hook()(std::move(failure));
  } catch (...) {
    // A hook that throws has nowhere to report to; drop rather than terminate.
  }
}

}  // namespace detail
}  // namespace merva
