// The CPU thread pool "MervaCPU" and `defer_to_thread`.
//
// Work that keeps a processor busy (erasure coding, RSA key generation,
// CBOR encoding and validation, ...) runs here so that it never stalls the
// event loop. The pool has one thread per processor the process may run on
// (its affinity mask, else the machine's count; one when neither is known),
// is created on first use and stops when the process exits. It is
// separate from any other worker threads, so CPU work never delays them.
//
// Functions handed to defer_to_thread work only on their arguments (moved
// into the call) and return a fresh result: they touch no loop state and no
// shared data. The result or exception comes back on the loop thread, in a
// later turn.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "node/util/deferred.hpp"
#include "node/util/eventloop.hpp"

namespace merva::util {

// The pool's size for a reported processor count (0: unknown).
std::size_t cpu_pool_size(unsigned reported_processors);

// The processors this process may run on (0: unknown).
unsigned usable_processors();

// The process-wide pool, and its number of threads.
boost::asio::thread_pool& MervaCPU();
std::size_t cpu_pool_threads();

// Runs f(args...) on the pool; the Deferred (of the current loop) gives its
// return value or fails with its exception. Call on the loop thread.
template <class F, class... Args>
auto defer_to_thread(F f, Args... args)
    -> Deferred<std::invoke_result_t<F&, std::decay_t<Args>&&...>> {
  using R = std::invoke_result_t<F&, std::decay_t<Args>&&...>;
  Deferred<R> d;
  ThreadWork work(EventLoop::current());
  boost::asio::post(MervaCPU(), [d, work = std::move(work), f = std::move(f),
                                 args = std::make_tuple(std::move(args)...)]() mutable {
    std::optional<merva::detail::Stored<R>> value;
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<R>) {
        std::apply(f, std::move(args));
        value.emplace();
      } else {
        value.emplace(std::apply(f, std::move(args)));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    work.post_to_loop(
        [d = std::move(d), value = std::move(value), failure = std::move(failure)]() mutable {
          if (failure) {
            d.errback(std::move(failure));
          } else if constexpr (std::is_void_v<R>) {
            d.callback();
          } else {
            d.callback(std::move(*value));
          }
        });
  });
  return d;
}

}  // namespace merva::util
