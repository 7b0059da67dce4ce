// Byte strings, kept apart from text.
//
// Caps, keys, hashes, storage indexes and share data are `Bytes`; names,
// paths and configuration values are `std::string` holding UTF-8. The two
// neither compare nor convert implicitly: code that needs the other kind says
// so with `to_bytes` or `to_text`. Used everywhere; thread-agnostic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace merva {

// Owning byte string. A plain vector, so it interoperates with C libraries
// (OpenSSL, ISA-L) without copies.
using Bytes = std::vector<std::uint8_t>;

// Non-owning view of bytes; valid only while the owner is alive and unchanged.
using BytesView = std::span<const std::uint8_t>;

// Explicit conversions between text and bytes (the bytes are the UTF-8 form).
inline Bytes to_bytes(std::string_view text) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
               reinterpret_cast<const std::uint8_t*>(text.data()) + text.size());
}
inline std::string to_text(BytesView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// A view of text as bytes, without copying.
inline BytesView as_bytes_view(std::string_view text) {
  return BytesView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Appends `tail` to `out`.
inline void append(Bytes& out, BytesView tail) { out.insert(out.end(), tail.begin(), tail.end()); }
inline void append(Bytes& out, std::string_view tail) { append(out, as_bytes_view(tail)); }

// Concatenation of any number of byte views.
inline Bytes concat(std::initializer_list<BytesView> parts) {
  std::size_t total = 0;
  for (auto part : parts) total += part.size();
  Bytes out;
  out.reserve(total);
  for (auto part : parts) append(out, part);
  return out;
}

inline bool equal(BytesView a, BytesView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
inline bool starts_with(BytesView bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && equal(bytes.first(prefix.size()), as_bytes_view(prefix));
}

// Lower-case hexadecimal, for logs and tests.
std::string to_hex(BytesView bytes);
// Parses hexadecimal (either case); throws std::invalid_argument on bad input.
Bytes from_hex(std::string_view hex);

// Keyed per process (see util/keyed_hash.hpp), so byte-string keys from a
// peer cannot be chosen to collide.
struct BytesHash {
  std::size_t operator()(BytesView bytes) const noexcept;
};

// Byte order of std::less<Bytes>, for maps keyed by byte strings; also finds
// by BytesView. Out of line: GCC 12 at -O3 takes the inlined std::less<Bytes>
// for a memcmp of unbounded length (-Wstringop-overread).
struct BytesLess {
  using is_transparent = void;
  bool operator()(BytesView a, BytesView b) const noexcept;
};

namespace literals {
// "abc"_b is the three bytes 0x61 0x62 0x63; handy for constants and tests.
inline Bytes operator""_b(const char* text, std::size_t size) {
  return to_bytes(std::string_view(text, size));
}
}  // namespace literals

}  // namespace merva
