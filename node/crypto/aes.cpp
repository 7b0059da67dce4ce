// AES-CTR streams over OpenSSL EVP; see aes.hpp.
#include "node/crypto/aes.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "node/crypto/evp.hpp"

namespace merva::crypto::aes {
namespace {

// Fetched once: an implicit fetch per stream costs a provider lookup.
const EVP_CIPHER* fetch_cipher(const char* name) {
  // The reference gained here is never released: the statics in cipher_for hold it until the
  // process ends.
  const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) detail::throw_openssl(std::string("OpenSSL has no cipher ") + name);
  return cipher;
}
// Every size other than 16 gets AES-256, so the caller must have checked the key first, as the
// CtrStream constructor does. Each static is set on first use, under the language's own lock; if
// the fetch throws, the next call tries again.
const EVP_CIPHER* cipher_for(std::size_t key_size) {
  if (key_size == 16) {
    static const EVP_CIPHER* aes128 = fetch_cipher("AES-128-CTR");
    return aes128;
  }
  static const EVP_CIPHER* aes256 = fetch_cipher("AES-256-CTR");
  return aes256;
}

// EVP takes int lengths; larger inputs go through in pieces (CTR keeps its place across them).
constexpr std::size_t MAX_PIECE = 1u << 30;

}  // namespace

std::array<std::uint8_t, 16> advance_counter(BytesView iv, std::uint64_t blocks) {
  if (iv.size() != 16) throw std::invalid_argument("IV must be 16 bytes long");
  std::array<std::uint8_t, 16> counter;
  std::copy(iv.begin(), iv.end(), counter.begin());
  // Add byte by byte from the least significant end; the carry runs off the top (mod 2^128).
  unsigned carry = 0;
  // With the default IV, whose last bytes are 5e c3, and blocks = 0x13d: c3 + 3d = 0x100 stores 00
  // and carries 1, then 5e + 01 + 1 stores 60. From the ninth byte on, blocks is zero and only the
  // carry can still change anything.
  for (int i = 15; i >= 0; --i) {
    const unsigned sum = counter[i] + static_cast<unsigned>(blocks & 0xff) + carry;
    counter[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
    blocks >>= 8;
  }
  return counter;
}

void CtrStream::CtxFree::operator()(evp_cipher_ctx_st* ctx) const noexcept {
  EVP_CIPHER_CTX_free(ctx);
}

// Offset 37, for example, starts the counter at iv + 2 and then drops 5 bytes of key stream.
CtrStream::CtrStream(BytesView key, BytesView iv, std::uint64_t offset) {
  if (key.size() != 16 && key.size() != 32) {
    throw std::invalid_argument("Key must be 16 or 32 bytes long");
  }
  const std::array<std::uint8_t, 16> counter = advance_counter(iv, offset / 16);
  ctx_.reset(EVP_CIPHER_CTX_new());
  // Encryption is set up for Decryptor too, because CTR mode XORs the same key stream in both
  // directions.
  if (!ctx_ || EVP_EncryptInit_ex2(ctx_.get(), cipher_for(key.size()), key.data(), counter.data(),
                                   nullptr) != 1) {
    detail::throw_openssl("cannot start AES-CTR");
  }
  // The counter reaches only whole blocks. Running `skip` zero bytes through the cipher uses up
  // the rest; without this, the data would meet the key stream too early.
  if (const std::size_t skip = offset % 16; skip != 0) {
    std::array<std::uint8_t, 16> discard{};
    process(BytesView(discard.data(), skip), std::span(discard.data(), skip));
  }
}

// A moved-from stream has no context left and must not be given data.
CtrStream::CtrStream(CtrStream&&) noexcept = default;
CtrStream& CtrStream::operator=(CtrStream&&) noexcept = default;
CtrStream::~CtrStream() = default;

void CtrStream::process(BytesView in, std::span<std::uint8_t> out) {
  if (out.size() != in.size()) {
    throw std::invalid_argument("AES-CTR output of " + std::to_string(out.size()) +
                                " bytes for an input of " + std::to_string(in.size()));
  }
  // Empty input never enters the loop, so it leaves the position alone.
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t piece = std::min(MAX_PIECE, in.size() - done);
    int written = 0;
    // CTR gives one byte out per byte in, with no padding or held-back block, so a differing count
    // is treated as failure. Pieces finished before a failure stay written in `out`.
    if (EVP_EncryptUpdate(ctx_.get(), out.data() + done, &written, in.data() + done,
                          static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      detail::throw_openssl("AES-CTR update failed");
    }
    done += piece;
  }
}

Bytes CtrStream::process(BytesView in) {
  Bytes out(in.size());
  process(in, out);
  return out;
}

Encryptor create_encryptor(BytesView key, BytesView iv) { return Encryptor(key, iv, 0); }
Decryptor create_decryptor(BytesView key, BytesView iv) { return Decryptor(key, iv, 0); }
Encryptor create_encryptor_at(BytesView key, std::uint64_t offset, BytesView iv) {
  return Encryptor(key, iv, offset);
}
Decryptor create_decryptor_at(BytesView key, std::uint64_t offset, BytesView iv) {
  return Decryptor(key, iv, offset);
}

Bytes encrypt_data(Encryptor& encryptor, BytesView plaintext) {
  return encryptor.process(plaintext);
}
Bytes decrypt_data(Decryptor& decryptor, BytesView ciphertext) {
  return decryptor.process(ciphertext);
}

}  // namespace merva::crypto::aes
