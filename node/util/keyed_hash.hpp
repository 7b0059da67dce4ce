// A keyed hash for tables built from outside input.
//
// SipHash-1-3 under a key drawn at random once per process, so a peer
// cannot choose map keys, set items or names that share one hash and turn
// each lookup into a linear scan. Hashes differ between processes: never
// store or send them.
//
// Pure; the key is set once, before first use, thread-safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "node/util/bytes.hpp"

namespace merva::util {

// Incremental: feed bytes and words, then take the hash.
class KeyedHasher {
 public:
  KeyedHasher();
  void update(BytesView bytes);
  void update(std::string_view text) { update(as_bytes_view(text)); }
  void update_word(std::uint64_t word);
  std::uint64_t finish() const;

 private:
  void absorb(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;   // bytes not yet absorbed, little-endian
  unsigned tail_size_ = 0;   // how many, 0..7
  std::uint64_t length_ = 0;
};

std::uint64_t keyed_hash(BytesView bytes);
inline std::uint64_t keyed_hash(std::string_view text) { return keyed_hash(as_bytes_view(text)); }

// For unordered containers keyed by text from outside.
struct KeyedStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return keyed_hash(text); }
};

}  // namespace merva::util
