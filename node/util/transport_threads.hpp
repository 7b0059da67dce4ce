// Transport threads: a few threads, each running an io_context of its own,
// that do the TLS records and socket calls of the node's connections, so
// that the loop thread sees only whole frames or body pieces (and a client
// feeds ten servers at the pace of its cores rather than of one thread).
//
// A connection takes one context with a `TransportSlot` and keeps it for its
// life; whatever it runs there touches only that connection's socket side
// and hands results to the loop by posting. Slots go to the thread with the
// fewest live ones, so the threads share the connections evenly however
// many of them come and go (a pool of HTTPS connections, a server's
// clients), where handing them out in turn would pile the lasting ones up
// on whichever threads the churn happened to leave them. The threads start on first
// use and run until the process exits (the contexts are never destroyed, so
// a late post to one is always safe).
//
// A connection's socket object is used by one thread at a time. The loop
// may use it while no work of the connection runs on its transport thread
// (to connect, or while it is idle); `async_on_transport` hands it over for a
// step and back when the step ends, and `TransportDeadline` closes it there.
// No operation on a transport socket is started from the loop: its
// completion would be dispatched into a loop that may be gone by then.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "node/util/eventloop.hpp"
#include "node/util/unique_function.hpp"

namespace merva::util {

// How many transport threads serve a machine of `reported_processors`
// (0: unknown): a few, fewer than the processors, so the CPU pool keeps its
// share.
std::size_t transport_thread_count(unsigned reported_processors);

// A connection's claim on the transport thread that serves it, held for the
// connection's life: the thread with the fewest claims when it was made
// (the next in turn among equals). Any thread may release it.
class TransportSlot {
 public:
  TransportSlot();
  ~TransportSlot();
  TransportSlot(TransportSlot&& other) noexcept;
  TransportSlot& operator=(TransportSlot&& other) noexcept;
  TransportSlot(const TransportSlot&) = delete;
  TransportSlot& operator=(const TransportSlot&) = delete;
  boost::asio::io_context& context() const;

 private:
  void release();
  std::size_t index_;
  bool held_ = true;
};

// The context of the transport thread with the fewest claims (the next in
// turn among equals), for work that claims none.
boost::asio::io_context& transport_context();

// `socket` (open, with nothing in progress), served from now on by the
// thread of `slot`.
boost::asio::ip::tcp::socket to_transport(boost::asio::ip::tcp::socket socket,
                                          const TransportSlot& slot);

// The live claims on each transport thread, in thread order (for tests).
std::vector<std::size_t> transport_claims();

namespace detail {

// What a step's outcome takes back to the loop: the mailbox, and the work
// that keeps the loop busy meanwhile (released on the loop).
struct StepReturn {
  explicit StepReturn(EventLoop& loop) : mailbox(loop.mailbox()), work(loop.io().get_executor()) {}
  std::shared_ptr<LoopMailbox> mailbox;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

// Runs deliver on the loop; once the loop is being destroyed, keeps it for
// the life of the process instead, neither run nor destroyed: it holds the
// loop's objects, which only the loop thread may touch.
void send_back(std::unique_ptr<StepReturn> back, UniqueFunction<void()> deliver);

template <class T>
struct StepSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct StepSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

// Runs `step` on `transport` (the executor of the transport socket it
// uses) and completes `token` on the loop with its outcome: signature
// void(std::exception_ptr) for a step of void, else
// void(std::exception_ptr, T). The step owns what it touches, by shared
// pointers, and touches nothing of the loop's; while it runs the loop counts
// as busy. If the loop is being destroyed when the step ends, the handler
// is kept as it is (see detail::send_back). Loop thread.
template <class T, class Token>
auto async_on_transport(EventLoop& loop, const boost::asio::any_io_executor& transport,
                        boost::asio::awaitable<T> step, Token&& token) {
  using Signature = typename detail::StepSignature<T>::type;
  return boost::asio::async_initiate<Token, Signature>(
      [&loop, transport](auto handler, boost::asio::awaitable<T> work) {
        auto back = std::make_unique<detail::StepReturn>(loop);
        if constexpr (std::is_void_v<T>) {
          boost::asio::co_spawn(
              transport, std::move(work),
              [handler = std::move(handler), back = std::move(back)](std::exception_ptr e) mutable {
                detail::send_back(std::move(back), [handler = std::move(handler), e]() mutable {
                  std::move(handler)(e);
                });
              });
        } else {
          boost::asio::co_spawn(transport, std::move(work),
                                [handler = std::move(handler), back = std::move(back)](
                                    std::exception_ptr e, T value) mutable {
                                  detail::send_back(std::move(back),
                                                    [handler = std::move(handler), e,
                                                     value = std::move(value)]() mutable {
                                                      std::move(handler)(e, std::move(value));
                                                    });
                                });
        }
      },
      token, std::move(step));
}

// A deadline on the loop's clock for work on a transport thread: when it
// passes before the deadline is destroyed or reset, `expire` runs on that
// thread (closing the socket there, unless the work it guarded has ended
// meanwhile). Loop thread.
class TransportDeadline {
 public:
  TransportDeadline(EventLoop& loop, double seconds, boost::asio::any_io_executor transport,
                    UniqueFunction<void()> expire);
  ~TransportDeadline();
  TransportDeadline(const TransportDeadline&) = delete;
  TransportDeadline& operator=(const TransportDeadline&) = delete;
  void reset(double seconds);
  // Whether it passed.
  bool expired() const { return !call_.active(); }

 private:
  DelayedCall call_;
};

}  // namespace merva::util
