// Reproducible file contents for the upload tests: a linear congruential
// sequence, so that different seeds give different files (and storage
// indexes) and the same seed the same bytes.
#pragma once

#include <cstdint>

#include "node/util/bytes.hpp"

namespace merva::immutable::testing {

inline Bytes pattern_bytes(std::uint64_t size, std::uint32_t seed = 12345) {
  Bytes out(size);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

}  // namespace merva::immutable::testing
