// The structured event log: nested actions and messages, written as one JSON
// object per record to the destinations given with `--eventlog-destination`.
//
// Callers: every package opens actions ("kestrovia:storage:http-client:request",
// "immutable:upload:locate-all-shareholders", ...) and logs messages inside
// them; the command line parses destinations (`opt_eventlog_destination`) and
// runs `eventlog_logging_service` around the event loop; the gateway's live
// log stream attaches its own `Destination` to `event_log()`.
//
// Records: an action writes a record when it starts ("action_status":
// "started") and one when it ends ("succeeded", or "failed" with "exception"
// and "reason"); a message writes one record with "message_type". Every record
// carries "task_uuid" (one per top-level action or lone message),
// "task_level" (its place in the tree: the start of a top-level action is [1],
// its first child [2] or, for a child action, [2, 1], ...) and "timestamp"
// (seconds since the epoch), then the caller's fields. A caller's field whose
// name the record already has is kept under "field_" and its name.
//
// Threads: records may be made on any thread. The action context is
// per-thread; an action belongs to one thread at a time. Each destination of
// the service writes on a thread of its own (`ThreadedWriter`), so the event
// loop never waits for the disk. Actions that span waits keep their context
// with `AsyncActionContext` or `log_call_deferred` (loop thread, Deferred).
#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "node/util/deferred.hpp"
#include "node/util/log.hpp"

namespace boost::asio {
class io_context;
}

namespace merva::util {

// One record: a mapping with text keys and no byte strings, as the log
// stream and the destinations write it (JSON with bytes).
using EventRecord = Value;

// Receives records. Called on the thread that logs; a destination that does
// I/O runs behind a ThreadedWriter.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual void write(const EventRecord& record) = 0;
};

// The process's structured-log facility: hands every record to every
// destination. Thread-safe.
class EventLog {
 public:
  EventLog();
  void add_destination(std::shared_ptr<Destination> destination);
  void remove_destination(const std::shared_ptr<Destination>& destination);
  // False while there is no destination: callers then build no records.
  bool enabled() const { return count_.load(std::memory_order_relaxed) > 0; }
  void write(const EventRecord& record);

  // Seconds since the epoch for "timestamp". Tests install a fixed clock,
  // before any other thread logs.
  void set_clock(std::function<double()> clock);
  double now() const { return clock_(); }

 private:
  using List = std::vector<std::shared_ptr<Destination>>;
  std::mutex mutex_;                          // guards destinations_ (the pointer)
  std::shared_ptr<const List> destinations_;  // replaced, never changed in place
  std::atomic<std::size_t> count_{0};
  std::function<double()> clock_;
};
EventLog& event_log();

// ---------------------------------------------------------------------------
// Actions and messages
// ---------------------------------------------------------------------------

namespace detail {
struct ActionState;
}

// A copyable reference to a running action, or to none. What the coroutine
// form of the action context saves before a wait and restores after it.
class ActionRef {
 public:
  ActionRef() = default;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Action;
  friend class ActionContext;
  friend class AsyncActionContext;
  friend ActionRef current_action();
  explicit ActionRef(std::shared_ptr<detail::ActionState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ActionState> state_;
};

// A running action. It ends once: by `finish` (succeeded, with the success
// fields), by `fail` (failed), or by its destructor, which ends it as
// succeeded, or as failed when an exception is unwinding through it.
class Action {
 public:
  Action(Action&& other) noexcept;
  Action& operator=(Action&&) = delete;
  Action(const Action&) = delete;
  ~Action();

  const std::string& action_type() const;
  const std::string& task_uuid() const;
  ActionRef ref() const { return ActionRef(state_); }

  // Fields of the "succeeded" record.
  void add_success_fields(LogFields fields);
  void finish();
  void fail(std::exception_ptr failure, LogFields fields = {});
  bool finished() const;

  Action start_child(std::string_view action_type, LogFields fields = {});
  void log_message(std::string_view message_type, LogFields fields = {});

 private:
  friend Action start_action(std::string_view, LogFields);
  explicit Action(std::shared_ptr<detail::ActionState> state);
  std::shared_ptr<detail::ActionState> state_;
  int uncaught_at_start_;
};

// Starts an action below this thread's current action, or as a new task.
Action start_action(std::string_view action_type, LogFields fields = {});
// Logs a message below this thread's current action, or as a new task.
void log_message(std::string_view message_type, LogFields fields = {});

// This thread's current action (none outside every context).
ActionRef current_action();

// Makes an action this thread's current one for the scope, then restores the
// previous one. Scopes nest; end them in reverse order.
class ActionContext {
 public:
  explicit ActionContext(const Action& action) : ActionContext(action.ref()) {}
  explicit ActionContext(ActionRef action);
  ~ActionContext();
  ActionContext(const ActionContext&) = delete;
  ActionContext& operator=(const ActionContext&) = delete;

 private:
  std::shared_ptr<detail::ActionState> previous_;
};

// Runs `body(action)` inside a new action made current for the call; the
// action succeeds when the body returns and fails with its exception, which
// passes on.
template <class F>
auto with_action(std::string_view action_type, LogFields fields, F&& body)
    -> std::invoke_result_t<F&, Action&> {
  Action action = start_action(action_type, std::move(fields));
  ActionContext context(action);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Action&>>) {
      body(action);
      action.finish();
    } else {
      auto result = body(action);
      action.finish();
      return result;
    }
  } catch (...) {
    action.fail(std::current_exception());
    throw;
  }
}

// The coroutine form of ActionContext. While the coroutine runs, `action` is
// this thread's current action; while it waits, the thread has back the
// context of whoever ran it. Wait through `wait`:
//
//   Deferred<Placement> locate(...) {
//     Action action = start_action("immutable:upload:locate-all-shareholders");
//     AsyncActionContext context(action);
//     auto answers = co_await context.wait(query_servers());
//     ...
//   }
//
// A plain co_await would leave the action current for the code that runs
// during the wait. Loop thread only, like Deferred.
class AsyncActionContext {
 public:
  explicit AsyncActionContext(const Action& action) : AsyncActionContext(action.ref()) {}
  explicit AsyncActionContext(ActionRef action);
  ~AsyncActionContext();
  AsyncActionContext(const AsyncActionContext&) = delete;
  AsyncActionContext& operator=(const AsyncActionContext&) = delete;

  // co_await context.wait(d) for a Deferred d (anything with operator co_await).
  template <class Awaitable>
  auto wait(Awaitable&& awaitable) {
    using Inner = decltype(std::forward<Awaitable>(awaitable).operator co_await());
    return Waiter<Inner>{this, std::forward<Awaitable>(awaitable).operator co_await()};
  }

  template <class Inner>
  struct Waiter {
    AsyncActionContext* context;
    Inner inner;
    bool suspended = false;
    bool await_ready() { return inner.await_ready(); }
    template <class P>
    auto await_suspend(std::coroutine_handle<P> h) {
      // Before the inner wait, which may resume the coroutine at once.
      suspended = true;
      context->leave();
      return inner.await_suspend(h);
    }
    decltype(auto) await_resume() {
      if (suspended) context->enter();
      return inner.await_resume();
    }
  };

 private:
  void leave();  // the coroutine waits: give the thread back its context
  void enter();  // the coroutine resumes: keep the resumer's context, make ours current
  std::shared_ptr<detail::ActionState> action_;
  std::shared_ptr<detail::ActionState> outer_;  // the context of whoever runs the coroutine
  bool waiting_ = false;
};

// Wraps `function` (which returns a Deferred): each call runs inside a new
// action of `action_type`, made current for the call; an exception raised at
// once becomes a failed result; the action ends when the result arrives, as
// succeeded, or as failed with the failure, and the result passes on.
template <class F>
auto log_call_deferred(std::string action_type, F function) {
  return [action_type = std::move(action_type),
          function = std::move(function)](auto&&... args) mutable {
    using D = std::invoke_result_t<F&, decltype(args)...>;
    using T = typename D::value_type;
    auto action = std::make_shared<Action>(start_action(action_type));
    D result = [&]() -> D {
      ActionContext context(*action);
      try {
        return function(std::forward<decltype(args)>(args)...);
      } catch (...) {
        return merva::fail<T>(std::current_exception());
      }
    }();
    auto on_failure = [action](std::exception_ptr failure) -> T {
      action->fail(failure);
      std::rethrow_exception(failure);
    };
    if constexpr (std::is_void_v<T>) {
      return result.then([action] { action->finish(); }, std::move(on_failure));
    } else {
      return result.then(
          [action](T value) {
            action->finish();
            return value;
          },
          std::move(on_failure));
    }
  };
}

// ---------------------------------------------------------------------------
// Field validators
// ---------------------------------------------------------------------------

class ValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

using FieldValidator = std::function<void(const Value& value)>;
// Refuses values of another kind: "{value} not an instance of {kind}".
FieldValidator validateInstanceOf(Value::Kind kind);
// Refuses values outside `allowed`: "{value} not in {set}".
FieldValidator validateSetMembership(std::vector<Value> allowed);

// ---------------------------------------------------------------------------
// Destinations
// ---------------------------------------------------------------------------

// Writes each record as one line of JSON to `stream` (standard output).
class StreamDestination : public Destination {
 public:
  explicit StreamDestination(std::FILE* stream) : stream_(stream) {}
  void write(const EventRecord& record) override;

 private:
  std::FILE* stream_;
};

// Writes each record as one line of JSON to the file `path`. Once the file
// has reached `rotate_length` bytes it becomes `path`.1 (earlier ones move up
// by one) and a new file begins; at most `max_rotated_files` rotated files are
// kept. Opens (appends to) the file at construction; throws std::system_error
// naming the path.
class FileDestination : public Destination {
 public:
  FileDestination(std::filesystem::path path, std::uint64_t rotate_length,
                  std::uint64_t max_rotated_files);
  ~FileDestination() override;
  void write(const EventRecord& record) override;

 private:
  void open();
  void rotate();
  std::filesystem::path path_;
  std::uint64_t rotate_length_;
  std::uint64_t max_rotated_files_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

// Queues records for a thread of its own, which writes them to the wrapped
// destination in order. `stop` writes what is queued, then ends the thread;
// records that arrive while not running are dropped. A failing write is
// reported on standard error (once until a write succeeds again) and the
// writer goes on.
class ThreadedWriter : public Destination {
 public:
  explicit ThreadedWriter(std::unique_ptr<Destination> destination);
  ~ThreadedWriter() override;
  void start();
  void stop();
  void write(const EventRecord& record) override;

 private:
  void run();
  std::unique_ptr<Destination> destination_;
  std::mutex mutex_;  // guards queue_, running_, stopping_
  std::condition_variable wake_;
  std::deque<EventRecord> queue_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The --eventlog-destination option
// ---------------------------------------------------------------------------

// A description that does not parse; the command line shows it as a usage error.
class DestinationParseError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct DestinationSpec {
  bool to_stdout = false;
  std::string path;
  std::uint64_t rotate_length = 1073741824;  // bytes
  std::uint64_t max_rotated_files = 10;
};

// "file:<path>[,rotate_length=<bytes>][,max_rotated_files=<count>]" or "file:-".
DestinationSpec parse_destination(std::string_view description);

// Called with the event loop when the service is made; opens the destination.
using DestinationFactory =
    std::function<std::unique_ptr<Destination>(boost::asio::io_context& reactor)>;
// Creates the file's parent directories, then opens it; "-" is standard output.
DestinationFactory destination_factory(DestinationSpec spec);

// Parses `description` and appends its factory to `destinations` (the
// options' "destinations"); throws DestinationParseError.
void opt_eventlog_destination(std::vector<DestinationFactory>& destinations,
                              std::string_view description);

inline constexpr std::string_view EVENTLOG_DESTINATIONS_HELP =
    "Available destinations:\n"
    "\tfile:<path>[,rotate_length=<bytes>][,max_rotated_files=<count>]\n"
    "\tSensible defaults are supplied for rotate_length and max_rotated_files\n"
    "\tif they are not given.\n"
    "\n";
// Prints EVENTLOG_DESTINATIONS_HELP to `out` and ends the process with status 0.
[[noreturn]] void opt_help_eventlog_destinations(std::ostream& out);

// ---------------------------------------------------------------------------
// The service
// ---------------------------------------------------------------------------

// Writes the structured log to its destinations while it runs, and bridges
// into it the framework log ("eventlog:framework" messages, without
// "log_time" and "log_logger") and the library log at INFO and above
// ("eventlog:stdlib" messages with `log_level`, `logger` and `message`, and an
// "eventlog:traceback" message with `exception` and `reason` for a record that
// carries an exception). Start and stop on the event loop thread.
class EventLogService {
 public:
  // Calls every factory, which opens the destinations.
  EventLogService(boost::asio::io_context& reactor,
                  const std::vector<DestinationFactory>& destinations);
  ~EventLogService();
  EventLogService(const EventLogService&) = delete;
  EventLogService& operator=(const EventLogService&) = delete;

  // Attaches the library-log handler, then the framework-log observer, then
  // starts the writers.
  void start_service();
  // Removes the observer, then the handler, then stops the writers (which
  // write what they hold first).
  void stop_service();
  bool running() const { return running_; }

 private:
  std::vector<std::shared_ptr<ThreadedWriter>> writers_;
  std::optional<FrameworkLog::ObserverId> observer_;
  std::optional<LibraryLog::HandlerId> handler_;
  bool running_ = false;
};

std::unique_ptr<EventLogService> eventlog_logging_service(
    boost::asio::io_context& reactor, const std::vector<DestinationFactory>& destinations);

}  // namespace merva::util
