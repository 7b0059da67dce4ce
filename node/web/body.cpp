// Request bodies in memory or in anonymous temporary files; see body.hpp.
#include "node/web/body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "node/util/positioned_stream.hpp"

namespace merva::web {

// A negative descriptor holds nothing to close. Copying is deleted, so each descriptor has a
// single owner, and bodies share it through shared_ptr.
TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

TempFileFactory anonymous_tempfile_factory(std::string tempdir) {
  return [tempdir = std::move(tempdir)]() -> std::shared_ptr<TempFile> {
    int fd = ::open(tempdir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      // File systems without O_TMPFILE: a named file, unlinked at once.
      std::string name = tempdir + "/merva-web-XXXXXX";
      // mkostemp rewrites the X characters in name itself, so the unlink below removes the file
      // just created. The data stays reachable through fd until that is closed.
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) {
      throw std::runtime_error("cannot make a temporary file in " + tempdir + ": " +
                               std::strerror(errno));
    }
    return std::make_shared<TempFile>(fd);
  };
}

namespace {

// Reads a spooled body with pread, so each stream has its own position.
class FileReadBuf final : public util::PositionedReadBuf {
 public:
  FileReadBuf(std::shared_ptr<TempFile> file, std::uint64_t size, std::uint64_t start)
      : PositionedReadBuf(size), file_(std::move(file)), start_(start) {}

 protected:
  // Offsets are relative to the body, and start_ shifts them to its place in the file. An
  // interrupted read is retried; a failed one returns 0, as end of file does.
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t max) override {
    ssize_t got;
    do {
      got = ::pread(file_->fd(), out, max, static_cast<off_t>(start_ + offset));
    } while (got < 0 && errno == EINTR);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

 private:
  std::shared_ptr<TempFile> file_;
  std::uint64_t start_;
};

using FileStream = util::PositionedStream<FileReadBuf>;

}  // namespace

RequestBody::RequestBody(const TempFileFactory& make_tempfile) : file_(make_tempfile()) {}

bool SpoolError::disk_full() const { return error_ == ENOSPC || error_ == EDQUOT; }

std::shared_ptr<RequestBody> RequestBody::for_length(std::optional<std::uint64_t> declared_length,
                                                     const TempFileFactory& make_tempfile) {
  // An undeclared length is spooled from the start, because append never moves a body from memory
  // to a file.
  if (!declared_length || *declared_length >= SPOOL_THRESHOLD) {
    auto body = std::make_shared<RequestBody>(make_tempfile);
    struct statvfs disk {};
    // Counted in whole fragments, and an exact fit is refused too: with 4096-byte fragments and
    // 1000 available, 4096000 bytes give 1000 and throw, while 4095999 give 999 and pass. If
    // fstatvfs fails, the check is skipped.
    if (declared_length && ::fstatvfs(body->file_->fd(), &disk) == 0 &&
        *declared_length / disk.f_frsize >= disk.f_bavail) {
      throw SpoolError("a request body of " + std::to_string(*declared_length) +
                           " bytes does not fit in the free space of the temporary directory",
                       ENOSPC);
    }
    return body;
  }
  return std::make_shared<RequestBody>();
}

std::shared_ptr<RequestBody> RequestBody::slice(std::uint64_t offset, std::uint64_t length) const {
  // Subtracting after the first test cannot wrap, whereas offset + length could. For size 100,
  // offset 90 allows length 10 but not 11; offset 100 with length 0 is an empty slice.
  if (offset > size_ || length > size_ - offset) throw std::out_of_range("body slice");
  auto part = std::make_shared<RequestBody>();
  if (file_) {
    part->file_ = file_;
    // Offsets add up, so a slice at 50 of a slice at 200 starts at file byte 250.
    part->file_offset_ = file_offset_ + offset;
  } else {
    part->memory_ =
        memory_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }
  part->size_ = length;
  return part;
}

std::shared_ptr<RequestBody> RequestBody::of(std::string_view contents) {
  auto body = std::make_shared<RequestBody>();
  body->append(as_bytes_view(contents));
  return body;
}

void RequestBody::append(BytesView data) {
  if (!file_) {
    memory_.append(reinterpret_cast<const char*>(data.data()), data.size());
  } else {
    std::size_t done = 0;
    // pwrite may take only part of the data, so the loop continues from done. A result of 0 is
    // reported as ENOSPC rather than retried forever.
    while (done < data.size()) {
      ssize_t put = ::pwrite(file_->fd(), data.data() + done, data.size() - done,
                             static_cast<off_t>(size_ + done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        int error = put < 0 ? errno : ENOSPC;
        throw SpoolError(
            std::string("writing a request body to its temporary file: ") + std::strerror(error),
            error);
      }
      done += static_cast<std::size_t>(put);
    }
  }
  // Advanced only once the whole piece is stored, so a throw above leaves the size at the last
  // complete piece.
  size_ += data.size();
}

std::shared_ptr<std::istream> RequestBody::open() const {
  // The stream gets the size as it is now; in the memory case it gets a copy of the bytes. Later
  // appends show in neither.
  if (file_) return std::make_shared<FileStream>(file_, size_, file_offset_);
  return std::make_shared<std::istringstream>(memory_);
}

std::string RequestBody::read_all(std::uint64_t limit) const {
  // Checked before the buffer is allocated, so limit also bounds the memory used here.
  if (size_ > limit) throw std::length_error("request body too large");
  if (!file_) return memory_;
  std::string all(size_, '\0');
  auto stream = open();
  stream->read(all.data(), static_cast<std::streamsize>(size_));
  // After a short read, drops the unread tail instead of returning its zero filler.
  all.resize(static_cast<std::size_t>(stream->gcount()));
  return all;
}

}  // namespace merva::web
