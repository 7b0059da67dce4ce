// An anonymous temporary file whose contents on disk are AES-CTR ciphertext
// under a key that exists only in this object's memory: a place for file
// contents that are being written or read without leaving them on the disk in
// the clear.
//
// Callers: the SFTP frontend, which holds the contents of open files here,
// and the MDMF share writer, which spools blocks here. One user at a time;
// no locks. The one exception is `read_at` (the IByteSource), which keeps no
// state: transports read spooled blocks with it from their own threads. It
// lives in a target of its own (it needs merva_crypto, which builds on
// merva_util).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "node/util/bytes.hpp"
#include "node/util/sourced_bytes.hpp"

namespace merva::util {

// Byte p of the file is enciphered with byte p mod 16 of the key-stream block
// whose counter is p div 16 (big-endian), so the contents form one stream from
// position 0 whatever the order of the writes, and any position can be read
// or written directly.
//
// Contract: a read does not directly follow a write (or a write a read)
// without a seek between them; the bytes of a gap left by seeking past the end
// and writing, and those that truncate adds, read back unspecified, and so
// does the position after truncate. Writes go straight to the file, so flush
// has nothing to do.
class EncryptedTemporaryFile final : public IByteSource {
 public:
  // Creates the file in `dir` (by default $TMPDIR, or /tmp) with no name,
  // and draws a 16-byte key from the system's secure random source.
  explicit EncryptedTemporaryFile(std::optional<std::string> dir = std::nullopt);
  ~EncryptedTemporaryFile() override;
  EncryptedTemporaryFile(const EncryptedTemporaryFile&) = delete;
  EncryptedTemporaryFile& operator=(const EncryptedTemporaryFile&) = delete;

  // Up to `size` plaintext bytes from the position (all the rest without a
  // size); fewer only at the end of the file.
  Bytes read(std::optional<std::uint64_t> size = std::nullopt);
  void write(BytesView plaintext);
  // Exactly out.size() plaintext bytes at `offset`, without moving the
  // position; SourceReadError when they cannot all be read. Safe on any
  // thread, beside other reads and beside writes elsewhere in the file.
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  // `whence` 0: from the start, 1: from the position, 2: from the end. Returns
  // the new position.
  std::uint64_t seek(std::int64_t offset, int whence = 0);
  std::uint64_t tell() const;
  void truncate(std::uint64_t newsize);
  void flush();
  // Closes and thereby removes the file; further calls raise std::logic_error.
  void close();

 private:
  int checked_fd() const;

  int fd_ = -1;
  Bytes key_;
};

}  // namespace merva::util
