// Transport threads: see transport_threads.hpp.
#include "node/util/transport_threads.hpp"

#include <openssl/ssl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace merva::util {

namespace {

struct TransportThreads {
  explicit TransportThreads(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    }
    for (auto& context : contexts) {
      threads.emplace_back([io = context.get()] {
        pthread_setname_np(pthread_self(), "merva-transport");  // for profiles and debuggers
        auto guard = boost::asio::make_work_guard(*io);
        io->run();
      });
    }
  }
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
};

}  // namespace

std::size_t transport_thread_count(unsigned reported_processors) {
  if (reported_processors <= 2) return 1;
  return std::min<std::size_t>(4, reported_processors / 2);
}

boost::asio::io_context& transport_context() {
  // Never destroyed. At exit the threads are stopped and joined, as
  // MervaCPU's are (see cputhreadpool.cpp): only in the process that made
  // them, and before OpenSSL's own exit-time cleanup, registered first.
  static const pid_t owner = getpid();
  static TransportThreads* const threads = [] {
    OPENSSL_init_ssl(0, nullptr);
    auto* t = new TransportThreads(transport_thread_count(std::thread::hardware_concurrency()));
    std::atexit([] {
      if (getpid() != owner) return;
      for (auto& context : threads->contexts) context->stop();
      for (auto& thread : threads->threads) thread.join();
    });
    return t;
  }();
  const std::size_t turn = threads->next.fetch_add(1, std::memory_order_relaxed);
  return *threads->contexts[turn % threads->contexts.size()];
}

}  // namespace merva::util
