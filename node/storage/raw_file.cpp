// Positioned file I/O for the share containers; see raw_file.hpp.
#include "node/storage/raw_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "node/storage/common.hpp"

namespace merva::storage {

namespace {
// Largest piece of one read or zero fill, so memory stays bounded.
constexpr std::uint64_t MAX_PIECE = 1 << 20;
// The offset type of the OS is signed, so anything larger would turn negative in the casts below.
constexpr std::uint64_t MAX_OFFSET = std::numeric_limits<off_t>::max();
}  // namespace

RawFile::RawFile(const std::string& path, Mode mode) : path_(path) {
  // Keeps the descriptor from leaking into programs this process starts.
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kReadWrite:
      flags |= O_RDWR;
      break;
    case Mode::kCreateNew:
      // With O_EXCL an existing path fails with EEXIST, so creating never opens or overwrites a
      // share already there.
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
  }
  fd_ = ::open(path.c_str(), flags, 0666);
  if (fd_ < 0) fail("open");
}

RawFile::~RawFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Reports the errno left by the failed call, so call it directly after that call, before anything
// else can change errno.
void RawFile::fail(const char* operation) const {
  throw std::system_error(errno, std::generic_category(), std::string(operation) + " " + path_);
}

Bytes RawFile::read_at(std::uint64_t offset, std::uint64_t length) const {
  Bytes out;
  if (length == 0 || offset >= MAX_OFFSET) return out;
  // Never allocate more than the file holds: lengths come from peers.
  std::uint64_t file_size = size();
  if (offset >= file_size) return out;
  // In a 100-byte file, 50 bytes asked at offset 90 become 10. The clamp also keeps offset + done
  // within the file size.
  length = std::min(length, file_size - offset);
  out.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, out.data() + done, std::min(length - done, MAX_PIECE),
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read");
    }
    // End of file before the measured size means the file shrank meanwhile; the result is cut to
    // what was read.
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  out.resize(done);
  return out;
}

Bytes RawFile::read_exact(std::uint64_t offset, std::uint64_t length, const char* what) const {
  Bytes out = read_at(offset, length);
  if (out.size() != length) throw CorruptShareError(path_ + ": " + what + " truncated");
  return out;
}

void RawFile::write_at(std::uint64_t offset, BytesView data) {
  // Comparing with the room left, instead of adding, cannot wrap around. It comes before the loop,
  // so a refused write changes nothing.
  if (offset > MAX_OFFSET || data.size() > MAX_OFFSET - offset) {
    throw std::system_error(EFBIG, std::generic_category(), "write " + path_);
  }
  std::uint64_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    // One call may write less than asked; a later failure leaves the earlier bytes in the file.
    done += static_cast<std::uint64_t>(n);
  }
}

void RawFile::write_zeros(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  // One buffer serves every piece: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
  const Bytes zeros(std::min(length, MAX_PIECE), 0);
  while (length > 0) {
    std::uint64_t piece = std::min(length, MAX_PIECE);
    write_at(offset, BytesView(zeros.data(), piece));
    offset += piece;
    length -= piece;
  }
}

std::uint64_t RawFile::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) fail("stat");
  return static_cast<std::uint64_t>(st.st_size);
}

void RawFile::truncate(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) fail("truncate");
}

}  // namespace merva::storage
