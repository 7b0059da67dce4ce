// SEAM (temporary): stand-ins for modules that other packages are landing on
// main: the shared storage errors
// (node/core/interfaces), the node log (node/util/log) and the file utilities
// (node/util/fileutil). Each goes away once the real module is merged; only
// node/storage includes this file.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "node/util/bytes.hpp"

namespace merva::storage::pending {

struct NoSpace : std::runtime_error {
  NoSpace() : std::runtime_error("NoSpace") {}
};
struct DataTooLargeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct ConflictingWriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct BadWriteEnablerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Level { NOISY, OPERATIONAL, UNUSUAL, INFREQUENT, CURIOUS, WEIRD, SCARY, BAD };
inline void log_msg(Level, std::string_view /*facility*/, std::string_view /*text*/,
                    std::string_view /*umid*/ = {}) {}

inline void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }
inline void rm_dir(const std::string& path) { std::filesystem::remove_all(path); }
inline void rename(const std::string& from, const std::string& to) {
  std::filesystem::rename(from, to);
}
inline void remove(const std::string& path) { std::filesystem::remove(path); }
inline void write_atomically(const std::string& path, BytesView contents) {
  {
    std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(contents.data()),
              static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  std::filesystem::rename(path + ".tmp", path);
}
struct DiskStats {
  std::uint64_t total, free_for_root, free_for_nonroot, used, avail;
};
inline DiskStats get_disk_stats(const std::string& dir, std::uint64_t reserved) {
  struct statvfs s;
  if (statvfs(dir.c_str(), &s) != 0) throw std::runtime_error("statvfs failed");
  DiskStats d{};
  d.total = s.f_frsize * s.f_blocks;
  d.free_for_root = s.f_frsize * s.f_bfree;
  d.free_for_nonroot = s.f_frsize * s.f_bavail;
  d.used = d.total - d.free_for_root;
  d.avail = d.free_for_nonroot > reserved ? d.free_for_nonroot - reserved : 0;
  return d;
}

}  // namespace merva::storage::pending
