// Key-string prefix check; see util.hpp.
#include "node/crypto/util.hpp"

#include <algorithm>
#include <string>

#include "node/crypto/error.hpp"

namespace merva::crypto {
namespace {

// The prefix in single quotes, printable ASCII as it stands, anything else as \xNN, so a
// message never carries raw control bytes.
std::string quoted(BytesView bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out = "'";
  for (std::uint8_t b : bytes) {
    if (b == '\\' || b == '\'') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
    } else {
      out += "\\x";
      out += DIGITS[b >> 4];
      out += DIGITS[b & 0x0f];
    }
  }
  return out + "'";
}

}  // namespace

Bytes remove_prefix(BytesView s, BytesView prefix) {
  if (s.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), s.begin())) {
    throw BadPrefixError("did not see expected '" + quoted(prefix) + "' prefix");
  }
  return Bytes(s.begin() + static_cast<std::ptrdiff_t>(prefix.size()), s.end());
}

Bytes remove_prefix(BytesView s, std::string_view prefix) {
  return remove_prefix(s, as_bytes_view(prefix));
}

}  // namespace merva::crypto
