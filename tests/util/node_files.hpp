// What tests ask of the files a node writes: whether one exists, its text and
// its permission bits.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "node/util/fileutil.hpp"

namespace merva::tests {

// The permission bits, 0 when the file is missing.
inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool exists(const std::string& path) { return util::get_pathinfo(path).exists; }

inline std::string read_text(const std::string& path) { return to_text(util::read(path)); }

// The regular files under `dir` (none when it is missing). A running node may
// remove files and directories while we walk, as it does when it aborts a
// bucket; a walk that meets one vanishing starts again, so the list is one the
// tree really held rather than a partial one.
inline std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  for (;;) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const bool file = it->is_regular_file(ec);
      if (ec) break;
      if (file) out.push_back(it->path());
    }
    if (!ec) return out;
    if (ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("walk", dir, ec);
    if (!fs::exists(dir)) return {};
  }
}

}  // namespace merva::tests
