// What tests ask of the files a node writes: whether one exists, its text and
// its permission bits.
#pragma once

#include <sys/stat.h>

#include <string>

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

}  // namespace merva::tests
