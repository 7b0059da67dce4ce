// Bridges an Asio coroutine (boost::asio::awaitable<T>) into a Deferred<T>,
// so the node's code can co_await network work written with Asio's own
// coroutines. The awaitable runs on the loop's io_context; the Deferred
// fires there. Loop-thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "node/util/deferred.hpp"

namespace merva::rpc {

template <class T>
Deferred<T> to_deferred(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  Deferred<T> d;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(work), [d](std::exception_ptr e) mutable {
      if (e) {
        d.errback(e);
      } else {
        d.callback();
      }
    });
  } else {
    boost::asio::co_spawn(io, std::move(work), [d](std::exception_ptr e, T value) mutable {
      if (e) {
        d.errback(e);
      } else {
        d.callback(std::move(value));
      }
    });
  }
  return d;
}

}  // namespace merva::rpc
