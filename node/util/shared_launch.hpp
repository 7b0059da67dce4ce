// One asynchronous start shared by everyone who needs its result, such as
// launching a private Tor or I2P router: the first caller starts it, callers
// that come while it runs wait for it, and all get the same value or the
// same failure. Nothing retries a failed start.
//
// Callers: the Tor and I2P providers. Loop-thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace merva::util {

template <class T>
class SharedLaunch {
 public:
  using Start = std::function<boost::asio::awaitable<T>()>;
  // `what` names the start in the error of a caller that waited longer than
  // `limit` for it.
  SharedLaunch(Start start, std::string what, std::chrono::milliseconds limit)
      : start_(std::move(start)), what_(std::move(what)), limit_(limit) {}

  boost::asio::awaitable<T> get() {
    if (!started_) {
      started_ = true;
      try {
        result_ = co_await start_();
      } catch (...) {
        failure_ = std::current_exception();
      }
      // Wakes the callers that came meanwhile.
      if (done_) done_->cancel();
    } else if (!result_ && !failure_) {
      if (!done_) {
        done_ =
            std::make_unique<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
        done_->expires_after(limit_);
      }
      boost::system::error_code ec;
      co_await done_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (!result_ && !failure_)
        throw std::runtime_error("waiting for " + what_ + " took too long");
    }
    if (failure_) std::rethrow_exception(failure_);
    co_return *result_;
  }

  // The value of a start that succeeded, else null.
  T* result() { return result_ ? &*result_ : nullptr; }

 private:
  Start start_;
  std::string what_;
  std::chrono::milliseconds limit_;
  bool started_ = false;
  std::optional<T> result_;
  std::exception_ptr failure_;
  std::unique_ptr<boost::asio::steady_timer> done_;
};

}  // namespace merva::util
