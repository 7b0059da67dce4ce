// Base32 text form of keys, hashes, storage indexes, node ids and key strings.
//
// RFC 4648 base32 in the lower-case alphabet, without "=" padding: n bytes give
// ceil(8n/5) characters (16 -> 26, 20 -> 32, 32 -> 52). Text that comes from outside (caps,
// FURLs, directory names) is checked with `could_be_base32_encoded` before decoding; `a2b`
// refuses anything else with std::invalid_argument. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "node/util/bytes.hpp"

namespace merva::util {

// Character i stands for the 5-bit value i. Upper-case letters are not part of it.
inline constexpr std::string_view rfc3548_alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Regular-expression pieces for the cap grammars (ECMAScript syntax, as std::regex takes it).
// The BASE32CHAR_<n>bits classes are the characters whose low 5 - n bits are zero, i.e. the
// possible last characters of an exact encoding that carries n bits in it.
inline constexpr std::string_view BASE32CHAR = "[a-z2-7]";
inline constexpr std::string_view BASE32CHAR_4bits = "[acegikmoqsuwy246]";
inline constexpr std::string_view BASE32CHAR_3bits = "[aeimquy4]";
inline constexpr std::string_view BASE32CHAR_2bits = "[aiqy]";
inline constexpr std::string_view BASE32CHAR_1bits = "[aq]";
inline constexpr std::string_view BASE32STR_1byte = "[a-z2-7][aeimquy4]";
inline constexpr std::string_view BASE32STR_2bytes = "[a-z2-7]{3}[aq]";
inline constexpr std::string_view BASE32STR_3bytes = "[a-z2-7]{4}[acegikmoqsuwy246]";
inline constexpr std::string_view BASE32STR_4bytes = "[a-z2-7]{6}[aiqy]";
// One captured group: whole 8-character groups, then nothing or one of the four tails. It
// matches exactly the texts that `b2a` produces (spare bits zero).
inline constexpr std::string_view BASE32STR_anybytes =
    "((?:[a-z2-7]{8})*(?:|[a-z2-7][aeimquy4]|[a-z2-7]{3}[aq]|[a-z2-7]{4}[acegikmoqsuwy246]|"
    "[a-z2-7]{6}[aiqy]))";

// Base32 text (as bytes) of `data`.
Bytes b2a(BytesView data);
// The same as a string, for messages and logs.
inline std::string b2a_text(BytesView data) { return to_text(b2a(data)); }

// None stays none; anything else goes through `b2a`.
std::optional<Bytes> b2a_or_none(std::optional<BytesView> data);

// True for the empty text and for texts in the alphabet whose length and last character could
// end an encoding. Deliberately lenient by one bit: it admits "ac", whose last character carries
// a set bit that `a2b` drops; the cap grammars use BASE32STR_* where exactness matters.
bool could_be_base32_encoded(BytesView text);

// Decodes base32 text, dropping the spare low bits of the last character. Throws
// std::invalid_argument (naming the offending length or character, never the whole text,
// which may be a key) unless `could_be_base32_encoded(text)`.
Bytes a2b(BytesView text);

}  // namespace merva::util
