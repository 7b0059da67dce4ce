// Transport threads: see transport_threads.hpp.
#include "node/util/transport_threads.hpp"

#include <openssl/ssl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace merva::util {

namespace {

// Runs a small fixed pool of threads, each driving its own io_context, and counts the claims on
// them under one mutex. A slot takes a claim on the least claimed thread when made and gives it
// back once, while unclaimed work only picks a context. Step outcomes return through the loop's
// mailbox, or are kept for the life of the process when it refuses them. Deadlines go the other
// way, from the loop's timer to a transport thread.
struct TransportThreads {
  explicit TransportThreads(std::size_t count) : claims(count, 0) {
    for (std::size_t i = 0; i < count; ++i) {
      contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    }
    for (auto& context : contexts) {
      threads.emplace_back([io = context.get()] {
        pthread_setname_np(pthread_self(), "merva-transport");  // for profiles and debuggers
        // Without the guard, run() would return as soon as the context had no work, and the thread
        // would end.
        auto guard = boost::asio::make_work_guard(*io);
        io->run();
      });
    }
  }
  // The thread with the fewest claims, scanning from the next in turn, so
  // that equals (and work that claims none) still go round.
  std::size_t least_claimed(bool claim) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::size_t count = contexts.size();
    // The start advances even for work that claims nothing. With claims {2, 1, 1} and first = 2,
    // the scan visits 0 and then 1, and the strict comparison keeps 2 on its tie with 1.
    const std::size_t first = next++ % count;
    std::size_t best = first;
    for (std::size_t i = 1; i < count; ++i) {
      const std::size_t at = (first + i) % count;
      if (claims[at] < claims[best]) best = at;
    }
    if (claim) ++claims[best];
    return best;
  }
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<std::size_t> claims;  // under mutex
  std::size_t next = 0;             // under mutex
};

TransportThreads& transport_threads() {
  // Never destroyed. At exit the threads are stopped and joined, as
  // MervaCPU's are (see cputhreadpool.cpp): only in the process that made
  // them, and before OpenSSL's own exit-time cleanup, registered first.
  static const pid_t owner = getpid();
  static TransportThreads* const threads = [] {
    OPENSSL_init_ssl(0, nullptr);
    auto* t = new TransportThreads(transport_thread_count(std::thread::hardware_concurrency()));
    std::atexit([] {
      // A forked child inherits this handler but not the threads, so it has nothing to join.
      if (getpid() != owner) return;
      for (auto& context : threads->contexts) context->stop();
      for (auto& thread : threads->threads) thread.join();
    });
    return t;
  }();
  return *threads;
}

}  // namespace

std::size_t transport_thread_count(unsigned reported_processors) {
  if (reported_processors <= 2) return 1;
  // Half the processors, capped at four: 3 gives 1, 6 gives 3, 16 gives 4.
  return std::min<std::size_t>(4, reported_processors / 2);
}

TransportSlot::TransportSlot() {
  index_ = transport_threads().least_claimed(true);
}

TransportSlot::~TransportSlot() { release(); }

// The source keeps its index but loses its claim, so the count drops once, when the last holder
// releases.
TransportSlot::TransportSlot(TransportSlot&& other) noexcept
    : index_(other.index_), held_(std::exchange(other.held_, false)) {}

TransportSlot& TransportSlot::operator=(TransportSlot&& other) noexcept {
  if (this != &other) {
    release();
    index_ = other.index_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void TransportSlot::release() {
  if (!held_) return;
  held_ = false;
  TransportThreads& threads = transport_threads();
  std::lock_guard<std::mutex> lock(threads.mutex);
  --threads.claims[index_];
}

// Takes no lock: the vector of contexts is filled before the pool is first returned and not
// changed afterwards.
boost::asio::io_context& TransportSlot::context() const {
  return *transport_threads().contexts[index_];
}

boost::asio::io_context& transport_context() {
  TransportThreads& threads = transport_threads();
  return *threads.contexts[threads.least_claimed(false)];
}

boost::asio::ip::tcp::socket to_transport(boost::asio::ip::tcp::socket socket,
                                          const TransportSlot& slot) {
  // Read first, because release() leaves the socket without an endpoint to ask; throws if the
  // socket is not open.
  const auto protocol = socket.local_endpoint().protocol();
  return boost::asio::ip::tcp::socket(slot.context(), protocol, socket.release());
}

std::vector<std::size_t> transport_claims() {
  TransportThreads& threads = transport_threads();
  std::lock_guard<std::mutex> lock(threads.mutex);
  return threads.claims;
}

namespace detail {

void send_back(std::unique_ptr<StepReturn> back, UniqueFunction<void()> deliver) {
  // Copied out first, since back moves into the task below.
  std::shared_ptr<LoopMailbox> mailbox = back->mailbox;
  UniqueFunction<void()> task = [back = std::move(back), deliver = std::move(deliver)]() mutable {
    deliver();
    back.reset();  // the loop may go idle now
  };
  if (mailbox->post(task)) return;
  // Never destroyed, and reachable, so not reported as a leak either.
  static std::mutex mutex;
  static auto* kept = new std::vector<UniqueFunction<void()>>;
  std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(std::move(task));
}

}  // namespace detail

TransportDeadline::TransportDeadline(EventLoop& loop, double seconds,
                                     boost::asio::any_io_executor transport,
                                     UniqueFunction<void()> expire)
    : call_(loop.call_later(
          seconds, [transport = std::move(transport), expire = std::move(expire)]() mutable {
            // The timer fires on the loop; posting makes expire run on the transport thread
            // instead.
            boost::asio::post(transport, std::move(expire));
          })) {}

TransportDeadline::~TransportDeadline() {
  if (call_.active()) call_.cancel();
}

// Once the call has fired this does nothing, so an expired deadline stays expired.
void TransportDeadline::reset(double seconds) {
  if (call_.active()) call_.reset(seconds);
}

}  // namespace merva::util
