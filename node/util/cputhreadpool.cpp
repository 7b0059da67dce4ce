#include "node/util/cputhreadpool.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace merva::util {

std::size_t cpu_pool_size(unsigned reported_processors) {
  return reported_processors == 0 ? 1 : reported_processors;
}

boost::asio::thread_pool& MervaCPU() {
  // Never destroyed as a static: at exit the process that made it stops it
  // and waits for its threads (which then release their per-thread state).
  // A forked child (a test's death check, a child about to exec) has none of
  // those threads: waking or joining them there would wait for ever on the
  // copied condition variable, so it leaves the pool alone.
  static const pid_t owner = getpid();
  static boost::asio::thread_pool* pool = [] {
    auto* p = new boost::asio::thread_pool(cpu_pool_size(std::thread::hardware_concurrency()));
    std::atexit([] {
      if (getpid() != owner) return;
      MervaCPU().stop();
      MervaCPU().join();
    });
    return p;
  }();
  return *pool;
}

}  // namespace merva::util
