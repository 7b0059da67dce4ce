// SEAM (temporary): stand-ins for modules that other packages are landing on
// main: base32 and timing_safe_compare (node/crypto), the shared storage errors
// (node/core/interfaces), the node log (node/util/log) and the file utilities
// (node/util/fileutil). Each goes away once the real module is merged; only
// node/storage includes this file.
#pragma once

#include <sodium.h>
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

inline std::string b2a(BytesView data) {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : data) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(ALPHABET[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(ALPHABET[(buffer << (5 - bits)) & 31]);
  return out;
}

inline Bytes a2b(std::string_view text) {
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z')
      v = c - 'a';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      throw std::invalid_argument("not base32: " + std::string(text));
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

inline bool timing_safe_compare(BytesView a, BytesView b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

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
