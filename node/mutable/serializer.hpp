// One chain of operations: an operation starts once every operation handed
// in before it has finished, successfully or not, and its outcome reaches
// its caller on a later turn of the loop. Mutable file nodes and versions
// each keep one, so the operations of one object never overlap.
//
// Loop-thread only.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "node/util/deferred.hpp"
#include "node/util/eventloop.hpp"

namespace merva::mutable_ {

class Serializer {
 public:
  // `op()` returns a Deferred<T>; it is called when its turn comes.
  template <class T, class Op>
  Deferred<T> run(Op op) {
    Deferred<void> previous = tail_;
    Deferred<void> mine;
    tail_ = mine;
    co_await previous;  // never fails: each link fires with nothing
    std::exception_ptr failure;
    std::optional<merva::detail::Stored<T>> value;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await op();
        value.emplace();
      } else {
        value.emplace(co_await op());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    mine.callback();
    co_await util::fire_eventually();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
  }

 private:
  Deferred<void> tail_ = succeed();
};

}  // namespace merva::mutable_
