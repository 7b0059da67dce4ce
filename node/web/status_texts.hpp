// Texts the operation status pages share: percentages, storage indexes and
// sizes as the pages write them. Pure functions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "node/util/base32.hpp"
#include "node/util/bytes.hpp"

namespace merva::web {

// printf-style formatting of a short text.
template <class... Args>
std::string printf_text(const char* pattern, Args... args) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, pattern, args...);
  return buffer;
}

// "%.1f%%" of 100 times the fraction.
inline std::string percent_text(double fraction) { return printf_text("%.1f%%", 100.0 * fraction); }

// Base32 of the storage index, or "(None)".
inline std::string si_text(const std::optional<Bytes>& si) {
  return si ? to_text(util::b2a(*si)) : std::string("(None)");
}

// The size as decimal text, or "(unknown)".
inline std::string size_text(const std::optional<std::uint64_t>& size) {
  return size ? std::to_string(*size) : std::string("(unknown)");
}

}  // namespace merva::web
