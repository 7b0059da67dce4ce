// Polling a condition: `poll` checks a function at once and then every
// `pollinterval` seconds of the current loop's clock until it returns true,
// failing with TimeoutError after `timeout` seconds. Used by tests and by
// code that waits for a state it cannot observe. Loop-thread only.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "node/util/deferred.hpp"
#include "node/util/deferredutil.hpp"

namespace merva::util {

// Collects failures seen elsewhere (a test's error observer); a poll of an
// object that has one stops early when it holds errors.
class ErrorObserver {
 public:
  virtual ~ErrorObserver() = default;
  virtual std::vector<std::exception_ptr> getErrors() const = 0;
};

// The poll of PollMixin for code that is no such object (no error observer).
Deferred<void> poll(std::function<bool()> check_f, double pollinterval = 0.01,
                    std::optional<double> timeout = 1000.0,
                    std::string name = "the check function");

class PollMixin {
 public:
  virtual ~PollMixin() = default;

  // Succeeds once check_f() returns true; fails with TimeoutError "PollMixin
  // never saw <name> return True" when a check runs past the cut-off (no
  // cut-off when timeout is std::nullopt), and with check_f's exception.
  // `name` is the check function's text form in that message. This object
  // must outlive the poll.
  Deferred<void> poll(std::function<bool()> check_f, double pollinterval = 0.01,
                      std::optional<double> timeout = 1000.0,
                      std::string name = "the check function");

  // Kinds of snooped errors that do not end a poll (class-wide).
  static std::vector<std::type_index> _poll_should_ignore_these_errors;

 protected:
  // The error observer, if this object carries one.
  virtual const ErrorObserver* _observer() const { return nullptr; }
  // Ends the poll with a failure: throws std::runtime_error(message).
  virtual void fail(const std::string& message);
};

}  // namespace merva::util
