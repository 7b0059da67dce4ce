// Task<T>: the app's one-shot asynchronous result, a coroutine that starts at
// once and runs on the Qt event loop of the thread that awaits it. Awaiting a
// task rethrows its failure, so app code reads top to bottom:
//   auto entries = co_await client.listDirectory(folder);
// GCC 12 miscompiles a co_await inside an if condition whose branch throws:
// await into a named variable first, then test it.
// The coroutine frame owns itself and is freed when it finishes, so a task
// whose handle is dropped (started and not awaited) still runs to its end.
// Loop-thread only; a background worker hands its result back through
// runInWorker().
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace merva::app {

namespace detail {

template <typename T>
struct TaskState {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  std::coroutine_handle<> continuation;
  std::function<void()> on_done;
};

template <>
struct TaskState<void> {
  std::exception_ptr error;
  bool done = false;
  std::coroutine_handle<> continuation;
  std::function<void()> on_done;
};

template <typename T>
struct PromiseBase {
  std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();

  std::suspend_never initial_suspend() noexcept { return {}; }

  // Frees the frame, then hands control to the awaiting coroutine, if any.
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      auto state = self.promise().state;
      self.destroy();
      state->done = true;
      if (state->on_done) std::exchange(state->on_done, nullptr)();
      if (auto next = std::exchange(state->continuation, nullptr)) return next;
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { state->error = std::current_exception(); }
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task;

namespace detail {

template <typename T>
struct Promise : PromiseBase<T> {
  Task<T> get_return_object() { return Task<T>(this->state); }
  template <typename U>
  void return_value(U&& value) {
    this->state->value.emplace(std::forward<U>(value));
  }
};

template <>
struct Promise<void> : PromiseBase<void> {
  Task<void> get_return_object();
  void return_void() {}
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;

  bool done() const { return state_->done; }
  bool failed() const { return state_->done && state_->error; }

  // Runs `callback` once the task has finished (at once when it has).
  void onDone(std::function<void()> callback) {
    if (state_->done) {
      callback();
    } else {
      state_->on_done = std::move(callback);
    }
  }

  // The result of a finished task; rethrows its failure.
  T result() {
    if (!state_->done) throw std::logic_error("task has not finished");
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

  bool await_ready() const noexcept { return state_->done; }
  void await_suspend(std::coroutine_handle<> awaiting) { state_->continuation = awaiting; }
  T await_resume() { return result(); }

 private:
  friend promise_type;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

inline Task<void> detail::Promise<void>::get_return_object() { return Task<void>(state); }

// Resumes after `milliseconds` on the event loop.
struct Delay {
  int milliseconds;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    QTimer::singleShot(milliseconds, QCoreApplication::instance(),
                       [awaiting] { awaiting.resume(); });
  }
  void await_resume() const noexcept {}
};

// Suspends until the resume function handed to `setup` is called, and
// resumes on the next turn of the loop; later calls do nothing. `setup` connects the signals that
// end the wait:
//   co_await Resumption([&](auto resume) { QObject::connect(p, &QProcess::finished, resume); });
template <typename Setup>
struct Resumption {
  Setup setup;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    auto pending = std::make_shared<bool>(true);
    // The resumption is posted to the loop: the awaiting coroutine may free
    // the object whose signal called it.
    setup([awaiting, pending](auto&&...) {
      if (!std::exchange(*pending, false)) return;
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
    });
  }
  void await_resume() const noexcept {}
};
template <typename Setup>
Resumption(Setup) -> Resumption<Setup>;

// Runs `work` on a short-lived thread of its own and resumes the awaiting
// coroutine on the event loop with its result or failure:
//   auto text = co_await runInWorker([copy] { return slowWork(copy); });
// The work gets nothing shared: capture copies.
template <typename Work>
class WorkerAwaiter {
 public:
  using Result = std::invoke_result_t<Work>;
  explicit WorkerAwaiter(Work work) : work_(std::move(work)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    auto* thread = QThread::create([work = std::move(work_), outcome = outcome_]() mutable {
      try {
        if constexpr (std::is_void_v<Result>) {
          work();
        } else {
          outcome->value.emplace(work());
        }
      } catch (...) {
        outcome->error = std::current_exception();
      }
    });
    QObject::connect(thread, &QThread::finished, QCoreApplication::instance(), [thread, awaiting] {
      thread->deleteLater();
      awaiting.resume();
    });
    thread->start();
  }
  Result await_resume() {
    if (outcome_->error) std::rethrow_exception(outcome_->error);
    if constexpr (!std::is_void_v<Result>) return std::move(*outcome_->value);
  }

 private:
  struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> value;
    std::exception_ptr error;
  };
  Work work_;
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
};

template <typename Work>
WorkerAwaiter<Work> runInWorker(Work work) {
  return WorkerAwaiter<Work>(std::move(work));
}

}  // namespace merva::app
