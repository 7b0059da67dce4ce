// Temporary siblings and spools (see local_files.hpp).
#include "node/cli/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "node/util/fileutil.hpp"

namespace merva::cli {

namespace fs = std::filesystem;

namespace {

// mkstemp on a copy of `pattern` (ending "XXXXXX" or "XXXXXX.tmp"); the
// name chosen is written back.
int make_temporary(std::string& pattern, int suffix_length) {
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemps(name.data(), suffix_length);
  if (fd < 0) util::detail::throw_os_error("create a temporary file", pattern);
  pattern.assign(name.data());
  return fd;
}

}  // namespace

SiblingFile::SiblingFile(std::string path) : path_(std::move(path)) {
  fs::path target(path_);
  temporary_ = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX.tmp")).string();
  fd_ = make_temporary(temporary_, 4);
  // mkstemp makes the file private; the finished file gets the mode any new
  // file gets.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
}

SiblingFile::~SiblingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) util::remove_if_possible(temporary_);
}

void SiblingFile::write(std::string_view data) {
  util::detail::write_all(fd_, as_bytes_view(data), temporary_);
}

void SiblingFile::commit() {
  if (::fsync(fd_) != 0) util::detail::throw_os_error("fsync", temporary_);
  ::close(fd_);
  fd_ = -1;
  util::move_into_place(temporary_, path_);
  temporary_.clear();
}

Spool::Spool() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/merva-spool-XXXXXX";
  int fd = make_temporary(pattern, 0);
  file_.open(pattern, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
  ::close(fd);
  // Unlinked at once: nothing is left behind, whatever becomes of the run.
  util::remove_if_possible(pattern);
  if (!file_) throw std::runtime_error("cannot open the spool file " + pattern);
}

Spool::Spool(std::istream& source) : Spool() {
  std::vector<char> block(65536);
  while (source) {
    source.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (source.gcount() > 0) append({block.data(), static_cast<std::size_t>(source.gcount())});
  }
  if (source.bad()) throw std::runtime_error("reading standard input failed");
  rewind();
}

void Spool::append(std::string_view data) {
  file_.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!file_) throw std::runtime_error("writing the spool file failed (disk full?)");
}

void Spool::rewind() {
  file_.flush();
  file_.seekg(0);
  if (!file_) throw std::runtime_error("rewinding the spool file failed");
}

}  // namespace merva::cli
