// The encrypted anonymous temporary file (see encrypted_temporary_file.hpp).
#include "node/util/encrypted_temporary_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "node/crypto/aes.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/hashutil.hpp"

namespace merva::util {

namespace {

// The stream starts at counter 0: the block for position p is p div 16.
constexpr std::array<std::uint8_t, 16> ZERO_IV{};

// Keeps a nameless file open and passes its contents through AES-CTR on the way in and out. The
// key stream is chosen by file position, so write and read each take the position from the
// descriptor before they move it, while read_at is given an offset and leaves the position alone.
// The position lives in the kernel and not in the object, so seek, tell, read and write all share
// it. After close the descriptor is -1, and the operations check for that before they touch the
// file.
std::string temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as not set.
  return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

// O_EXCL together with O_TMPFILE means the file can never be given a name later, and O_CLOEXEC
// keeps the descriptor out of programs this process starts. The caller owns the descriptor
// returned.
int open_anonymous(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without O_TMPFILE: a named file, unlinked at once.
  std::string pattern = dir + "/merva-etf-XXXXXX";
  // mkostemp writes the chosen name over the X's in the string, and the unlink needs that name. A
  // failure of the first open for any reason, such as a missing directory, is reported from here.
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) detail::throw_os_error("create temporary file in", dir);
  ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

EncryptedTemporaryFile::EncryptedTemporaryFile(std::optional<std::string> dir)
    : fd_(open_anonymous(dir ? *dir : temporary_directory())), key_(random_key()) {}

EncryptedTemporaryFile::~EncryptedTemporaryFile() {
  // After an explicit close the descriptor is -1 and there is nothing left to do. An error is
  // ignored because a destructor must not throw.
  if (fd_ >= 0) ::close(fd_);
}

int EncryptedTemporaryFile::checked_fd() const {
  if (fd_ < 0) throw std::logic_error("EncryptedTemporaryFile: used after close");
  return fd_;
}

Bytes EncryptedTemporaryFile::read(std::optional<std::uint64_t> size) {
  int fd = checked_fd();
  // Has to be taken before the loop, because each read moves the position and the key stream must
  // start where the first byte came from.
  std::uint64_t position = tell();
  Bytes ciphertext;
  std::uint8_t buffer[65536];
  while (!size || ciphertext.size() < *size) {
    std::size_t want = sizeof buffer;
    // Limits the last request to what is still missing: for a size of 100000 the loop asks for
    // 65536 bytes and then, if those all arrive, for 34464.
    if (size)
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *size - ciphertext.size()));
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      detail::throw_os_error("read", "encrypted temporary file");
    }
    if (n == 0) break;
    ciphertext.insert(ciphertext.end(), buffer, buffer + n);
  }
  crypto::aes::create_decryptor_at(key_, position, ZERO_IV).process(ciphertext, ciphertext);
  return ciphertext;
}

void EncryptedTemporaryFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Does not use checked_fd, because callers of the IByteSource interface expect a SourceReadError
  // and not a std::logic_error.
  if (fd_ < 0) throw SourceReadError("encrypted temporary file: read after close");
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    // An interrupted call is repeated, and a short read simply goes round again from offset +
    // done.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw SourceReadError("encrypted temporary file: read of " + std::to_string(out.size()) +
                            " bytes at " + std::to_string(offset) + ": " + std::strerror(errno));
    }
    if (n == 0) {
      throw SourceReadError("encrypted temporary file: " + std::to_string(out.size()) +
                            " bytes at " + std::to_string(offset) + " asked, the file ends " +
                            std::to_string(done) + " bytes in");
    }
    done += static_cast<std::size_t>(n);
  }
  // Ciphertext was read straight into the caller's buffer and is deciphered in place. When an
  // exception leaves this method earlier, the buffer may hold ciphertext.
  crypto::aes::create_decryptor_at(key_, offset, ZERO_IV).process(out, out);
}

void EncryptedTemporaryFile::write(BytesView plaintext) {
  int fd = checked_fd();
  // The position is read before write_all moves it. At position 100 the key stream starts at byte
  // 4 of block 6; the ciphertext is as long as the plaintext, so positions in the two match.
  Bytes ciphertext = crypto::aes::create_encryptor_at(key_, tell(), ZERO_IV).process(plaintext);
  detail::write_all(fd, ciphertext, "encrypted temporary file");
}

std::uint64_t EncryptedTemporaryFile::seek(std::int64_t offset, int whence) {
  // An unknown whence becomes -1, which is refused before the file is touched.
  int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
  if (how < 0) throw std::invalid_argument("seek: whence must be 0, 1 or 2");
  off_t position = ::lseek(checked_fd(), static_cast<off_t>(offset), how);
  if (position < 0) detail::throw_os_error("seek", "encrypted temporary file");
  return static_cast<std::uint64_t>(position);
}

std::uint64_t EncryptedTemporaryFile::tell() const {
  off_t position = ::lseek(checked_fd(), 0, SEEK_CUR);
  if (position < 0) detail::throw_os_error("tell", "encrypted temporary file");
  return static_cast<std::uint64_t>(position);
}

void EncryptedTemporaryFile::truncate(std::uint64_t newsize) {
  // A larger size would not fit off_t and could turn negative in the conversion below, so it is
  // reported as a file that is too big.
  if (newsize > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    detail::throw_os_error(EFBIG, "truncate", "encrypted temporary file");
  }
  if (::ftruncate(checked_fd(), static_cast<off_t>(newsize)) != 0) {
    detail::throw_os_error("truncate", "encrypted temporary file");
  }
}

// Only checks that the file is still open.
void EncryptedTemporaryFile::flush() { checked_fd(); }

void EncryptedTemporaryFile::close() {
  int fd = checked_fd();
  // Cleared before the system call, so that a failing close is not repeated by the destructor on a
  // number that may by then belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) detail::throw_os_error("close", "encrypted temporary file");
}

}  // namespace merva::util
