// Process set-up: see process_setup.hpp.
#include "node/util/process_setup.hpp"

#include <csignal>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace merva::util {

void set_up_process() {
#if defined(__GLIBC__)
  // glibc's largest mmap threshold; a refused setting leaves the default,
  // which is slower, never wrong.
  constexpr int THRESHOLD = 32 << 20;
  mallopt(M_MMAP_THRESHOLD, THRESHOLD);
  mallopt(M_TRIM_THRESHOLD, THRESHOLD);
#endif
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace merva::util
