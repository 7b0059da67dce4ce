/*
 * Orders, hashes and hex-codes byte strings through functions that keep no state of their own. The
 * hash defers to the process-keyed one, the ordering compares the common prefix and then the
 * lengths, and hex parsing checks the whole length first and then builds the result pair by pair.
 */
#include "node/util/bytes.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "node/util/keyed_hash.hpp"

namespace merva {

std::size_t BytesHash::operator()(BytesView bytes) const noexcept {
  return util::keyed_hash(bytes);
}

bool BytesLess::operator()(BytesView a, BytesView b) const noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  // An empty view may hold a null pointer, which memcmp must not get, so no common bytes counts as
  // equal and the lengths decide: {1} sorts before {1, 0}.
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order < 0 || (order == 0 && a.size() < b.size());
}

std::string to_hex(BytesView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("hex text of odd length");
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]);
    int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0)
      throw std::invalid_argument("not a hex digit in '" + std::string(hex) + "'");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace merva
