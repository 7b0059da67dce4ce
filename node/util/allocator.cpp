// Allocator settings: see allocator.hpp.
#include "node/util/allocator.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace merva::util {

void tune_allocator() {
#if defined(__GLIBC__)
  // glibc's largest mmap threshold; a refused setting leaves the default,
  // which is slower, never wrong.
  constexpr int THRESHOLD = 32 << 20;
  mallopt(M_MMAP_THRESHOLD, THRESHOLD);
  mallopt(M_TRIM_THRESHOLD, THRESHOLD);
#endif
}

}  // namespace merva::util
