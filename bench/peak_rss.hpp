// The process's peak resident set, for the benches that report memory
// beside speed. Linux: VmHWM of /proc/self/status, which writing "5" to
// /proc/self/clear_refs restarts.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace merva::bench {

// Peak resident set in KiB (getrusage's lifetime peak where /proc is missing).
inline std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

// Restarts the peak at the current resident set; false where that is not
// possible (the peak then covers the whole run).
inline bool reset_peak_rss() {
  return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
}

}  // namespace merva::bench
