// URI extension block packing; see uri_extension.hpp.
#include "node/core/uri_extension.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/netstring.hpp"

namespace merva {
namespace {

// Converts between a map of named fields and one flat byte block in which each entry is a key, a
// colon and a netstring, so size 5 becomes "size:1:5,". Packing writes numbers as decimal text and
// leaves no type mark; unpacking therefore reads every value as bytes first, then turns the fields
// named here back into numbers. The readable form builds on unpacking, for display.
constexpr std::array<std::string_view, 5> INTEGER_KEYS = {"size", "segment_size", "num_segments",
                                                          "needed_shares", "total_shares"};

// Barring ':' lets the reader take the first colon of an entry as the end of its key.
bool valid_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  });
}

bool valid_utf8(BytesView bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    utf8proc_int32_t codepoint;
    const auto n = utf8proc_iterate(bytes.data() + at,
                                    static_cast<utf8proc_ssize_t>(bytes.size() - at), &codepoint);
    // Stopping at zero as well as at an error code ensures that each pass advances.
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void malformed(const std::string& why) {
  throw std::invalid_argument("malformed URI extension block: " + why);
}

}  // namespace

Bytes pack_extension(const UEBData& data) {
  Bytes out;
  for (const auto& [key, value] : data) {
    if (!valid_key(key)) {
      throw std::invalid_argument("pack_extension: key '" + key +
                                  "' is not made of letters, '_' and '-'");
    }
    append(out, key);
    out.push_back(':');
    if (const auto* number = std::get_if<std::uint64_t>(&value)) {
      util::put_netstring(out, as_bytes_view(std::to_string(*number)));
    } else {
      util::put_netstring(out, std::get<Bytes>(value));
    }
  }
  return out;
}

UEBData unpack_extension(BytesView block) {
  UEBData out;
  std::uint64_t position = 0;
  while (position < block.size()) {
    const auto colon =
        std::find(block.begin() + static_cast<std::ptrdiff_t>(position), block.end(), ':');
    if (colon == block.end())
      malformed("no ':' after the key at position " + std::to_string(position));
    const auto key_end = static_cast<std::uint64_t>(colon - block.begin());
    const BytesView key = block.subspan(position, key_end - position);
    if (!valid_utf8(key))
      malformed("key at position " + std::to_string(position) + " is not UTF-8");
    util::SplitNetstrings value;
    try {
      // Reads one netstring just past the colon. For "size:1:5," the colon is at 4, reading starts
      // at 5 and the next entry at 9.
      value = util::split_netstring(block, 1, key_end + 1);
    } catch (const std::invalid_argument& e) {
      malformed("value of key '" + to_text(key) + "': " + e.what());
    }
    // A repeated key keeps its last value.
    out[to_text(key)] = Bytes(value.items[0].begin(), value.items[0].end());
    position = value.position;
  }
  for (std::string_view name : INTEGER_KEYS) {
    auto it = out.find(std::string(name));
    // Absent integer fields are no error, so callers must check for those they need.
    if (it == out.end()) continue;
    const Bytes& text = std::get<Bytes>(it->second);
    const char* begin = reinterpret_cast<const char*>(text.data());
    const char* end = begin + text.size();
    std::uint64_t number = 0;
    // Signs, spaces and values over 64 bits fail here; the end check also rejects trailing text
    // such as "12x".
    auto [ptr, ec] = std::from_chars(begin, end, number);
    if (text.empty() || ec != std::errc() || ptr != end) {
      malformed("value of " + std::string(name) + " is not a decimal number");
    }
    // This destroys the bytes that text refers to, so it must come last.
    it->second = number;
  }
  return out;
}

UEBData unpack_extension_readable(BytesView block) {
  UEBData out = unpack_extension(block);
  // Hashes the block as received and replaces any entry of that name. Added before the loop, it is
  // put in base32 too.
  out["UEB_hash"] = util::uri_extension_hash(block);
  for (auto& [key, value] : out) {
    if (key.find("hash") == std::string::npos) continue;
    if (const auto* bytes = std::get_if<Bytes>(&value)) value = util::b2a(*bytes);
  }
  return out;
}

}  // namespace merva
