// Runs one Asio coroutine on an io_context until it ends, for tests of the
// protocol clients: the result, or its failure rethrown. A coroutine that
// has not ended within `limit` fails the test instead of hanging it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace merva::tests {

// Runs `io` until `done`, or fails when `limit` passes first.
inline void run_until_done(boost::asio::io_context& io, const bool& done,
                           std::chrono::seconds limit) {
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(limit);
  if (!done) throw std::runtime_error("the coroutine did not end in time");
}

template <class T>
T run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> work,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::exception_ptr failure;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    run_until_done(io, done, limit);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> value;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) value.emplace(std::move(v));
      done = true;
    });
    run_until_done(io, done, limit);
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
}

}  // namespace merva::tests
