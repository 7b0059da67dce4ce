// Byte strings that stay in a source read at absolute offsets (an MDMF
// writer's spool of blocks) until a transport sends them: a write of a share
// of any size then costs the sender a piece of it at a time, not the share.
//
// A source is read from whichever thread encodes or sends (the loop, the CPU
// pool, a connection's transport thread), at the same time as other reads,
// and may be let go of there: implementations are safe for that. The bytes
// of a range must not change while a SourcedBytes of it is alive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>

#include "node/util/bytes.hpp"

namespace merva::util {

// The bytes of a source could not be read: a call that carries them fails
// with this, and nothing it would have written is applied.
class SourceReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IByteSource {
 public:
  virtual ~IByteSource() = default;
  // Fills `out` with the bytes at `offset`; throws SourceReadError (naming
  // the source) when it cannot, fewer bytes included.
  virtual void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
  // The bytes at `offset` where the source holds them in memory for as long
  // as it lives: a view of at most `length` of them, fewer where they stop
  // being contiguous. Empty (the default) for bytes that must be read: a
  // transport then copies them, and sends the views as they are.
  virtual BytesView view_at(std::uint64_t offset, std::uint64_t length) const {
    (void)offset;
    (void)length;
    return {};
  }
};

// A source that holds its bytes in memory (a received frame whose large
// strings are passed on as ranges of it).
class HeldBytes final : public IByteSource {
 public:
  explicit HeldBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  const Bytes& bytes() const { return bytes_; }
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  BytesView view_at(std::uint64_t offset, std::uint64_t length) const override;

 private:
  Bytes bytes_;
};

// `length` bytes at `offset` of `source`, which it holds.
struct SourcedBytes {
  std::shared_ptr<const IByteSource> source;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  // Fills `out` with the bytes `at` on within the range (at + out.size() <=
  // length). Whatever the source throws arrives as SourceReadError.
  void read(std::uint64_t at, std::span<std::uint8_t> out) const;
  // All of them, in memory.
  Bytes read() const;
  // The source's view of the bytes `at` on within the range, at most `max`
  // of them (see IByteSource::view_at); empty when they must be read.
  BytesView view(std::uint64_t at, std::uint64_t max) const;
};

}  // namespace merva::util
