// Netstring framing; see netstring.hpp.
#include "node/util/netstring.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace merva::util {
namespace {

[[noreturn]] void malformed(std::uint64_t at, const std::string& why) {
  throw std::invalid_argument("malformed netstring at position " + std::to_string(at) + ": " + why);
}

// Reads one netstring at `position`, returns its contents and advances `position` past it.
BytesView get_netstring(BytesView data, std::uint64_t& position) {
  const std::uint64_t start = position;
  // The loop in split_netstring calls this only while the position is below data.size(), which
  // keeps the starting iterator in range.
  auto colon = std::find(data.begin() + static_cast<std::ptrdiff_t>(start), data.end(), ':');
  if (colon == data.end()) malformed(start, "no ':' after the length");
  const std::uint64_t digits_end = static_cast<std::uint64_t>(colon - data.begin());
  // The colon lies inside data, so this subtraction cannot wrap. The count covers everything after
  // the colon, the closing comma included.
  if (digits_end == start) malformed(start, "empty length");
  // Any length beyond the bytes that remain is refused, so the value never overflows.
  const std::uint64_t room = data.size() - digits_end - 1;
  std::uint64_t length = 0;
  for (std::uint64_t i = start; i < digits_end; ++i) {
    const std::uint8_t c = data[i];
    if (c < '0' || c > '9') malformed(start, "length is not a decimal number");
    // Tested before the multiplication, so a long run of digits is refused early. With room = 12,
    // "100" reaches 10 and stops here since 10 > 1, while "13" passes here and fails the check
    // after the addition.
    if (length > room / 10) malformed(start, "length runs past the end of the data");
    length = length * 10 + (c - '0');
    if (length > room) malformed(start, "length runs past the end of the data");
  }
  const std::uint64_t body = digits_end + 1;
  // The contents would use up every remaining byte, as in "3:abc". Past this check length is below
  // room, so reading data[body + length] stays in bounds.
  if (length == room) malformed(start, "no ',' after " + std::to_string(length) + " bytes");
  if (data[body + length] != ',') {
    malformed(start, "byte after " + std::to_string(length) + " bytes is not ','");
  }
  // For "5:hello," at position 0, body is 2 and the new position is 2 + 5 + 1 = 8.
  position = body + length + 1;
  return data.subspan(body, length);
}

}  // namespace

void put_netstring(Bytes& out, BytesView data) {
  append(out, std::to_string(data.size()));
  out.push_back(':');
  append(out, data);
  out.push_back(',');
}

Bytes netstring(BytesView data) {
  Bytes out;
  // Room for the at most 20 decimal digits of a 64-bit length, plus the colon and the comma.
  out.reserve(data.size() + 22);
  put_netstring(out, data);
  return out;
}

SplitNetstrings split_netstring(BytesView data, std::uint64_t numstrings, std::uint64_t position,
                                std::optional<BytesView> required_trailer) {
  // A position equal to the size is accepted: asking for zero strings there succeeds, asking for
  // more runs out.
  if (position > data.size()) {
    throw std::invalid_argument("split_netstring: position " + std::to_string(position) +
                                " is beyond the " + std::to_string(data.size()) + " bytes of data");
  }
  SplitNetstrings result{{}, position};
  // result.position is passed by reference, so each item starts where the previous one ended. A
  // malformed item throws at once and is not counted as a missing one.
  while (result.items.size() < numstrings && result.position < data.size()) {
    result.items.push_back(get_netstring(data, result.position));
  }
  if (result.items.size() < numstrings) throw std::invalid_argument("ran out of netstrings");
  // A trailer that is present but empty still requires that nothing follows the last item; only an
  // absent one skips the comparison.
  if (required_trailer) {
    if (!equal(data.subspan(result.position), *required_trailer)) {
      throw std::invalid_argument("leftover data in netstrings");
    }
    result.position = data.size();
  }
  return result;
}

}  // namespace merva::util
