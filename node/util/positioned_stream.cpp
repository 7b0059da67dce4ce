// Buffering and seeking over a positioned source; see positioned_stream.hpp.
#include "node/util/positioned_stream.hpp"

#include <algorithm>

namespace merva::util {

PositionedReadBuf::int_type PositionedReadBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (position_ >= size_) return traits_type::eof();
  // Clamping to what is left keeps reads inside the source: with size 100000 and a 65536-byte
  // buffer, the second read asks for 34464.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size_ - position_));
  const std::size_t got = read_at(position_, buffer_.data(), want);
  if (got == 0) return traits_type::eof();
  // Advancing by the bytes received, not those wanted, lets a short read continue at the right
  // offset.
  position_ += got;
  setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
  return traits_type::to_int_type(*gptr());
}

PositionedReadBuf::pos_type PositionedReadBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                       std::ios_base::openmode) {
  // position_ marks the buffer's end, so unread bytes are subtracted: 65536 with 65000 unread
  // gives 536.
  const std::int64_t current = static_cast<std::int64_t>(position_) - (egptr() - gptr());
  const std::int64_t base = dir == std::ios_base::beg   ? 0
                            : dir == std::ios_base::cur ? current
                                                        : static_cast<std::int64_t>(size_);
  return seekpos(pos_type(base + off), std::ios_base::in);
}

PositionedReadBuf::pos_type PositionedReadBuf::seekpos(pos_type pos, std::ios_base::openmode) {
  if (pos < 0) return pos_type(off_type(-1));
  // A target past the end is clamped to the size, while a negative one was refused above with
  // position and buffer untouched.
  position_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(pos), size_);
  // An empty get area forces the next read through underflow at the new position.
  setg(buffer_.data(), buffer_.data(), buffer_.data());
  return pos_type(static_cast<off_type>(position_));
}

}  // namespace merva::util
