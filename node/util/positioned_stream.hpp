// A read-only std::istream over a source read at absolute offsets (a
// spooled request body, an encrypted local copy). Each stream keeps its own
// position, so several readers of one source never disturb each other;
// buffering and seeking live here, a source only says how to read a range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <streambuf>
#include <utility>
#include <vector>

namespace merva::util {

class PositionedReadBuf : public std::streambuf {
 public:
  explicit PositionedReadBuf(std::uint64_t size, std::size_t buffer_size = 65536)
      : size_(size), buffer_(buffer_size) {}

 protected:
  // Reads up to `max` bytes at `offset` (below the size) into `out`;
  // returns how many, 0 when the source ends early.
  virtual std::size_t read_at(std::uint64_t offset, char* out, std::size_t max) = 0;

  int_type underflow() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override;

 private:
  std::uint64_t size_;
  std::uint64_t position_ = 0;  // of the end of what the buffer holds
  std::vector<char> buffer_;
};

// An istream that owns its PositionedReadBuf subclass `Buf`.
template <class Buf>
class PositionedStream final : public std::istream {
 public:
  template <class... Args>
  explicit PositionedStream(Args&&... args)
      : std::istream(nullptr), buf_(std::forward<Args>(args)...) {
    rdbuf(&buf_);
  }

 private:
  Buf buf_;
};

}  // namespace merva::util
