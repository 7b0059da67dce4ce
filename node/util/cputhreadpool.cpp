#include "node/util/cputhreadpool.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace merva::util {

std::size_t cpu_pool_size(unsigned reported_processors) {
  return reported_processors == 0 ? 1 : reported_processors;
}

boost::asio::thread_pool& MervaCPU() {
  // Never destroyed: destroying it would join its threads. At exit the pool
  // is only stopped, and only in the process that made it: a forked child (a
  // test's death check, a child about to exec) has none of its threads, and
  // waking them there would wait for ever on the copied condition variable.
  // The threads hold nothing that needs closing and end with the process.
  static const pid_t owner = getpid();
  static boost::asio::thread_pool* pool = [] {
    auto* p = new boost::asio::thread_pool(cpu_pool_size(std::thread::hardware_concurrency()));
    std::atexit([] {
      if (getpid() == owner) MervaCPU().stop();
    });
    return p;
  }();
  return *pool;
}

}  // namespace merva::util
