/*
 * Computes a 64-bit hash from input fed in pieces. The constructor mixes the process key into four
 * state words, update packs bytes into little-endian eight-byte words and absorbs each full one,
 * and finish folds in the leftover bytes and the length. How the input is cut across update calls
 * does not change the result.
 */
#include "node/util/keyed_hash.hpp"

#include <array>
#include <bit>
#include <random>

namespace merva::util {

namespace {

struct Key {
  std::uint64_t k0, k1;
};

const Key& process_key() {
  static const Key key = [] {
    std::random_device device;
    auto word = [&device] {
      return (std::uint64_t(device()) << 32) ^ std::uint64_t(device());
    };
    return Key{word(), word()};
  }();
  return key;
}

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                      std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

KeyedHasher::KeyedHasher() {
  const Key& key = process_key();
  v0_ = key.k0 ^ 0x736f6d6570736575ULL;
  v1_ = key.k1 ^ 0x646f72616e646f6dULL;
  v2_ = key.k0 ^ 0x6c7967656e657261ULL;
  v3_ = key.k1 ^ 0x7465646279746573ULL;
}

void KeyedHasher::absorb(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void KeyedHasher::update(BytesView bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  while (i < bytes.size() && tail_size_ != 0) {
    // With tail_size_ at 3, the next byte lands in bits 24 to 31.
    tail_ |= std::uint64_t(bytes[i++]) << (8 * tail_size_);
    if (++tail_size_ == 8) {
      absorb(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = m << 8 | bytes[i + static_cast<std::size_t>(b)];
    absorb(m);
  }
  for (; i < bytes.size(); ++i) {
    tail_ |= std::uint64_t(bytes[i]) << (8 * tail_size_);
    ++tail_size_;
  }
}

// Goes through update because earlier bytes may still wait in the tail.
void KeyedHasher::update_word(std::uint64_t word) {
  std::array<std::uint8_t, 8> bytes;
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = std::uint8_t(word >> (8 * i));
  update(bytes);
}

std::uint64_t KeyedHasher::finish() const {
  // Works on copies, so the hasher can take more input afterwards.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // At most seven tail bytes wait, so the top byte is free for the length modulo 256; without it
  // "a" and "a\0" would hash alike.
  std::uint64_t m = tail_ | (length_ << 56);
  v3 ^= m;
  sip_round(v0, v1, v2, v3);
  v0 ^= m;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t keyed_hash(BytesView bytes) {
  KeyedHasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

}  // namespace merva::util
