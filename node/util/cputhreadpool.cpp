#include "node/util/cputhreadpool.hpp"

#include <thread>

namespace merva::util {

std::size_t cpu_pool_size(unsigned reported_processors) {
  return reported_processors == 0 ? 1 : reported_processors;
}

boost::asio::thread_pool& MervaCPU() {
  // Destroyed at exit, which stops the threads and joins them.
  static boost::asio::thread_pool pool(cpu_pool_size(std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace merva::util
