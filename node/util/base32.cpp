// Base32 encoding and decoding; see base32.hpp.
#include "node/util/base32.hpp"

#include <array>
#include <stdexcept>
#include <string>

namespace merva::util {
namespace {

constexpr int NOT_BASE32 = -1;

// Maps a byte to its 5-bit value, or NOT_BASE32.
constexpr std::array<int, 256> make_decode_table() {
  std::array<int, 256> table{};
  table.fill(NOT_BASE32);
  for (std::size_t i = 0; i < rfc3548_alphabet.size(); ++i) {
    table[static_cast<std::uint8_t>(rfc3548_alphabet[i])] = static_cast<int>(i);
  }
  return table;
}
constexpr std::array<int, 256> DECODE = make_decode_table();

// For each text length modulo 8, the low bits the last character must have clear, or -1 when
// no encoding has that length. One bit fewer than an exact encoding leaves spare (see header).
constexpr std::array<int, 8> LAST_CHAR_ZERO_MASK = {0x00, -1, 0x01, -1, 0x07, 0x00, -1, 0x03};

// Why `text` is not acceptable to `a2b`, or empty when it is.
std::string refusal(BytesView text) {
  if (text.empty()) return {};
  const int mask = LAST_CHAR_ZERO_MASK[text.size() % 8];
  if (mask < 0) {
    return "base32 text of " + std::to_string(text.size()) +
           " characters: no encoding has a length of 1, 3 or 6 modulo 8";
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (DECODE[text[i]] == NOT_BASE32) {
      return "base32 text: byte 0x" + to_hex(text.subspan(i, 1)) + " at position " +
             std::to_string(i) + " is not in the alphabet " + std::string(rfc3548_alphabet);
    }
  }
  if ((DECODE[text.back()] & mask) != 0) {
    return "base32 text of " + std::to_string(text.size()) +
           " characters: its last character carries bits beyond the data";
  }
  return {};
}

}  // namespace

Bytes b2a(BytesView data) {
  Bytes out;
  out.reserve((data.size() / 5) * 8 + 8);
  // Bits are taken most significant first; `buffer` holds `bits` pending low bits.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : data) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(static_cast<std::uint8_t>(rfc3548_alphabet[(buffer >> bits) & 0x1f]));
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) {
    out.push_back(static_cast<std::uint8_t>(rfc3548_alphabet[(buffer << (5 - bits)) & 0x1f]));
  }
  return out;
}

std::optional<Bytes> b2a_or_none(std::optional<BytesView> data) {
  if (!data) return std::nullopt;
  return b2a(*data);
}

bool could_be_base32_encoded(BytesView text) { return refusal(text).empty(); }

Bytes a2b(BytesView text) {
  if (std::string why = refusal(text); !why.empty()) throw std::invalid_argument(why);
  Bytes out;
  // floor(5 * size / 8), written so that it cannot overflow.
  out.reserve((text.size() / 8) * 5 + (text.size() % 8) * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t c : text) {
    buffer = (buffer << 5) | static_cast<std::uint32_t>(DECODE[c]);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  // The remaining `bits` (fewer than 5) are the spare bits of the last character: dropped.
  return out;
}

}  // namespace merva::util
