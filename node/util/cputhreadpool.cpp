#include "node/util/cputhreadpool.hpp"

#include <openssl/crypto.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace merva::util {

std::size_t cpu_pool_size(unsigned reported_processors) {
  return reported_processors == 0 ? 1 : reported_processors;
}

unsigned usable_processors() {
  // A process confined to some cores (taskset, a container's cpuset) that
  // ran a thread per core of the machine would time-slice them.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::thread::hardware_concurrency();
}

std::size_t cpu_pool_threads() {
  static const std::size_t threads = cpu_pool_size(usable_processors());
  return threads;
}

boost::asio::thread_pool& MervaCPU() {
  // Never destroyed. At exit the pool is stopped and its threads joined, but
  // only in the process that made it: a forked child (a test's death check, a
  // child about to exec) has none of its threads, and waking them there would
  // wait for ever on the copied condition variable.
  // OpenSSL is initialised first so that its own exit-time cleanup, registered
  // then, runs after the join: pool threads that used OpenSSL free their
  // per-thread state as they end, instead of racing that cleanup.
  static const pid_t owner = getpid();
  static boost::asio::thread_pool* pool = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    auto* p = new boost::asio::thread_pool(cpu_pool_threads());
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
