// AES in counter mode for file contents, mutable segments, private keys and directory entries.
//
// The counter is the whole 16-byte block as a 128-bit big-endian number, starting at the IV
// and increased by one per block (NIST SP 800-38A, as OpenSSL implements it). Keys are 16
// (AES-128) or 32 (AES-256) bytes. A stream object belongs to one stream and one user at a
// time; bulk work runs on the CPU pool, small pieces on the loop.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "node/util/bytes.hpp"

struct evp_cipher_ctx_st;

namespace merva::crypto::aes {

// The IV used wherever none is named; part of the stored format of every file, segment,
// encrypted private key and directory entry.
inline constexpr std::array<std::uint8_t, 16> DEFAULT_IV = {
    0x5e, 0xc3, 0x5e, 0xc3, 0x5e, 0xc3, 0x5e, 0xc3, 0x5e, 0xc3, 0x5e, 0xc3, 0x5e, 0xc3, 0x5e, 0xc3};

// One running AES-CTR key stream. Each call continues where the previous one stopped, so data
// may come in pieces of any size.
class CtrStream {
 public:
  CtrStream(CtrStream&&) noexcept;
  CtrStream& operator=(CtrStream&&) noexcept;
  ~CtrStream();

  // Transforms `in` into `out`, which must be as long (std::invalid_argument otherwise); `out`
  // may be `in` itself for in-place work, but must not partly overlap it.
  void process(BytesView in, std::span<std::uint8_t> out);
  Bytes process(BytesView in);

 protected:
  CtrStream(BytesView key, BytesView iv, std::uint64_t offset);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

class Encryptor : public CtrStream {
  friend Encryptor create_encryptor(BytesView key, BytesView iv);
  friend Encryptor create_encryptor_at(BytesView key, std::uint64_t offset, BytesView iv);
  using CtrStream::CtrStream;
};

class Decryptor : public CtrStream {
  friend Decryptor create_decryptor(BytesView key, BytesView iv);
  friend Decryptor create_decryptor_at(BytesView key, std::uint64_t offset, BytesView iv);
  using CtrStream::CtrStream;
};

// Validates the key ("Key must be 16 or 32 bytes long"), then the IV ("IV must be 16 bytes
// long"), both std::invalid_argument, and starts the counter at the IV.
Encryptor create_encryptor(BytesView key, BytesView iv = DEFAULT_IV);
Decryptor create_decryptor(BytesView key, BytesView iv = DEFAULT_IV);

// The same transform; an empty input gives an empty output and leaves the position alone.
Bytes encrypt_data(Encryptor& encryptor, BytesView plaintext);
Bytes decrypt_data(Decryptor& decryptor, BytesView ciphertext);

// Random access: a stream positioned at byte `offset` of the stream that starts at `iv`. The
// counter starts at iv + offset / 16 (mod 2^128) and the first offset % 16 key-stream bytes
// are dropped.
Encryptor create_encryptor_at(BytesView key, std::uint64_t offset, BytesView iv = DEFAULT_IV);
Decryptor create_decryptor_at(BytesView key, std::uint64_t offset, BytesView iv = DEFAULT_IV);

// `iv` + `blocks` as 128-bit big-endian numbers, modulo 2^128. `iv` must be 16 bytes.
std::array<std::uint8_t, 16> advance_counter(BytesView iv, std::uint64_t blocks);

}  // namespace merva::crypto::aes
