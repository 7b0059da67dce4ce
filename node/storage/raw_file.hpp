// A share file opened for the length of one container operation.
//
// Positioned reads and writes on a POSIX descriptor, with OS errors turned
// into std::system_error naming the path. The containers open one of these per
// call and let it close at the end of the call, so nothing stays open between
// storage operations. Loop thread (or any one thread at a time).
#pragma once

#include <cstdint>
#include <string>

#include "node/util/bytes.hpp"

namespace merva::storage {

class RawFile {
 public:
  enum class Mode { kRead, kReadWrite, kCreateNew };

  RawFile(const std::string& path, Mode mode);
  ~RawFile();
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  // Up to `length` bytes at `offset`; fewer at the end of the file.
  Bytes read_at(std::uint64_t offset, std::uint64_t length) const;
  // Exactly `length` bytes at `offset`, else CorruptShareError("<path>: <what>
  // truncated").
  Bytes read_exact(std::uint64_t offset, std::uint64_t length, const char* what) const;
  void write_at(std::uint64_t offset, BytesView data);
  // Writes `length` zero bytes at `offset` in bounded pieces.
  void write_zeros(std::uint64_t offset, std::uint64_t length);
  std::uint64_t size() const;
  void truncate(std::uint64_t size);

 private:
  [[noreturn]] void fail(const char* operation) const;

  std::string path_;
  int fd_ = -1;
};

}  // namespace merva::storage
