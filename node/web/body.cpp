// Request bodies in memory or in anonymous temporary files; see body.hpp.
#include "node/web/body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <streambuf>

namespace merva::web {

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

TempFileFactory anonymous_tempfile_factory(std::string tempdir) {
  return [tempdir = std::move(tempdir)]() -> std::shared_ptr<TempFile> {
    int fd = ::open(tempdir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      // File systems without O_TMPFILE: a named file, unlinked at once.
      std::string name = tempdir + "/merva-web-XXXXXX";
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

// A read-only stream buffer over a file descriptor with its own position
// (pread), so several readers of one body never disturb each other.
class FileReadBuf final : public std::streambuf {
 public:
  FileReadBuf(std::shared_ptr<TempFile> file, std::uint64_t size)
      : file_(std::move(file)), size_(size) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (position_ >= size_) return traits_type::eof();
    ssize_t got;
    do {
      got = ::pread(file_->fd(), buffer_, sizeof buffer_, static_cast<off_t>(position_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return traits_type::eof();
    position_ += static_cast<std::uint64_t>(got);
    setg(buffer_, buffer_, buffer_ + got);
    return traits_type::to_int_type(*gptr());
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    std::int64_t current = static_cast<std::int64_t>(position_) - (egptr() - gptr());
    std::int64_t base = dir == std::ios_base::beg   ? 0
                        : dir == std::ios_base::cur ? current
                                                    : static_cast<std::int64_t>(size_);
    return seekpos(pos_type(base + off), std::ios_base::in);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
    if (pos < 0) return pos_type(off_type(-1));
    position_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(pos), size_);
    setg(buffer_, buffer_, buffer_);
    return pos_type(static_cast<off_type>(position_));
  }

 private:
  std::shared_ptr<TempFile> file_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  char buffer_[65536];
};

class FileStream final : public std::istream {
 public:
  FileStream(std::shared_ptr<TempFile> file, std::uint64_t size)
      : std::istream(nullptr), buf_(std::move(file), size) {
    rdbuf(&buf_);
  }

 private:
  FileReadBuf buf_;
};

}  // namespace

RequestBody::RequestBody(const TempFileFactory& make_tempfile) : file_(make_tempfile()) {}

std::shared_ptr<RequestBody> RequestBody::for_length(std::optional<std::uint64_t> declared_length,
                                                     const TempFileFactory& make_tempfile) {
  if (!declared_length || *declared_length >= SPOOL_THRESHOLD) {
    return std::make_shared<RequestBody>(make_tempfile);
  }
  return std::make_shared<RequestBody>();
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
    while (done < data.size()) {
      ssize_t put = ::pwrite(file_->fd(), data.data() + done, data.size() - done,
                             static_cast<off_t>(size_ + done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        throw std::runtime_error(std::string("writing a request body to its temporary file: ") +
                                 std::strerror(errno));
      }
      done += static_cast<std::size_t>(put);
    }
  }
  size_ += data.size();
}

std::shared_ptr<std::istream> RequestBody::open() const {
  if (file_) return std::make_shared<FileStream>(file_, size_);
  return std::make_shared<std::istringstream>(memory_);
}

std::string RequestBody::read_all(std::uint64_t limit) const {
  if (size_ > limit) throw std::length_error("request body too large");
  if (!file_) return memory_;
  std::string all(size_, '\0');
  auto stream = open();
  stream->read(all.data(), static_cast<std::streamsize>(size_));
  all.resize(static_cast<std::size_t>(stream->gcount()));
  return all;
}

}  // namespace merva::web
