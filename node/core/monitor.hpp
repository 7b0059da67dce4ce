// The operation monitor: how a long-running operation (deep traversal, deep
// check, manifest, deep stats, check and repair, server-map update) publishes
// its status and learns that it was cancelled.
//
// Whoever starts the operation creates the Monitor and hands it in; the
// operation calls raise_if_cancelled (or is_cancelled) and set_status after
// each unit of work, and finish at the end, with its result or failure.
// Observers (the web gateway's operation handles) read the status, cancel,
// or wait with when_done. One monitor may serve several operations.
//
// The status is any value the operation chooses (std::any: typically a
// shared_ptr to its growing results object); after a failed operation it
// holds the std::exception_ptr of the failure.
//
// Loop-thread only: cancel and the check-ins interleave only between
// callbacks, so a cancellation is seen at the next check-in.
#pragma once

#include <any>
#include <exception>
#include <optional>
#include <stdexcept>

#include "node/core/interfaces.hpp"
#include "node/util/bytes.hpp"
#include "node/util/deferred.hpp"
#include "node/util/observer.hpp"

namespace merva {

// The failure of an operation stopped by cancel (no message).
class OperationCancelledError : public std::runtime_error {
 public:
  OperationCancelledError() : std::runtime_error("") {}
};

class IMonitor : public virtual Interface {
 public:
  // True once cancel was called: create no new work, wind up what runs.
  virtual bool is_cancelled() const = 0;
  // Throws OperationCancelledError when cancelled; otherwise nothing.
  virtual void raise_if_cancelled() const = 0;
  // Replaces the status.
  virtual void set_status(std::any status) = 0;
  // The status; after a failed operation, its std::exception_ptr.
  virtual std::any get_status() const = 0;
  // Sets the final status, marks the monitor finished and wakes every
  // when_done waiter with it; returns its argument unchanged. Throws
  // std::logic_error on a second call.
  virtual std::any finish(std::any status) = 0;
  virtual std::exception_ptr finish(std::exception_ptr failure) = 0;
  // True once finish ran, whatever the outcome.
  virtual bool is_finished() const = 0;
  // The final status (or failure); at once when already finished.
  virtual Deferred<std::any> when_done() = 0;
  // Marks the monitor cancelled; nothing else until the next check-in.
  virtual void cancel() = 0;
};

class Monitor : public IMonitor {
 public:
  bool is_cancelled() const override { return cancelled_; }
  void raise_if_cancelled() const override;
  void set_status(std::any status) override { status_ = std::move(status); }
  std::any get_status() const override { return status_; }
  std::any finish(std::any status) override;
  std::exception_ptr finish(std::exception_ptr failure) override;
  bool is_finished() const override { return finished_; }
  Deferred<std::any> when_done() override { return observer_.when_fired(); }
  void cancel() override { cancelled_ = true; }

  // Set by the caller that starts a walk: the storage index of its starting
  // node (none for a literal directory).
  std::optional<Bytes> origin_si;

 private:
  bool cancelled_ = false;
  bool finished_ = false;
  std::any status_;
  util::OneShotObserverList<std::any> observer_;
};

}  // namespace merva
