// Text encodings, argument decoding, output quoting and NFC (see
// encodingutil.hpp).
#include "node/util/encodingutil.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "node/util/assertutil.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/log.hpp"

namespace merva::util {

namespace {

// Turns text and bytes into forms that can be shown, stored as names or used as paths. Most of it
// follows one path: the input is decoded into code points, the code points are checked, and either
// the original string or an escaped rendering comes back. Both quote_output overloads work this
// way, and the path-quoting functions and the error messages here end in them. An encoding name is
// first reduced to a Charset, which decides what may stay unescaped; the returned string is UTF-8
// whichever charset was named. No state is kept between calls, so they can come in any order.
enum class Charset { utf8, ascii, latin1 };

// Folds only A-Z and leaves other bytes alone, so the result does not depend on the process
// locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<Charset> charset_named(std::string_view encoding) {
  std::string name = lower(encoding);
  // Underscores become hyphens before the comparison, so the names below are spelled with hyphens
  // only: "ANSI_X3.4-1968" arrives as "ansi-x3.4-1968" and "LATIN_1" as "latin-1".
  std::replace(name.begin(), name.end(), '_', '-');
  if (name == "utf-8" || name == "utf8" || name == "cp65001") return Charset::utf8;
  if (name == "ascii" || name == "us-ascii" || name == "646" || name == "ansi-x3.4-1968") {
    return Charset::ascii;
  }
  if (name == "latin-1" || name == "latin1" || name == "iso-8859-1" || name == "iso8859-1") {
    return Charset::latin1;
  }
  return std::nullopt;
}

// Separates two cases: no encoding means UTF-8, while a name that charset_named does not know is
// an error.
Charset charset_or_throw(const std::optional<std::string>& encoding) {
  if (!encoding) return Charset::utf8;
  auto charset = charset_named(*encoding);
  if (!charset) {
    throw AssertionError("The character encoding '" + *encoding +
                         "' is not supported for conversion.");
  }
  return *charset;
}

bool representable(char32_t cp, Charset charset) {
  switch (charset) {
    case Charset::ascii:
      return cp < 0x80;
    case Charset::latin1:
      return cp < 0x100;
    case Charset::utf8:
      // Lone surrogates have no valid UTF-8 form, so they count as not representable even here and
      // end up escaped.
      return cp < 0xD800 || cp > 0xDFFF;
  }
  return false;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes UTF-8 into code points; std::nullopt when it is not UTF-8. With
// `allow_surrogates`, the three-byte forms of U+D800-U+DFFF are accepted (text
// may carry them; bytes from outside may not).
std::optional<std::u32string> decode_utf8(std::string_view s, bool allow_surrogates) {
  std::u32string out;
  // One code point takes at least one byte, so the byte count is enough room and the string never
  // has to grow.
  out.reserve(s.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    // The first byte narrows the second where the full range would admit bad forms. After E0
    // anything below A0 would encode a value under 0x800, and after F0 anything below 90 one under
    // 0x10000, both overlong. After F4 anything above 8F would pass U+10FFFF, and after ED
    // anything above 9F is a surrogate.
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED && !allow_surrogates) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return std::nullopt;
    }
    // The length test comes first, so a sequence cut off at the end of the input is refused before
    // byte(i + 1) is read.
    if (i + len > s.size() || byte(i + 1) < low || byte(i + 1) > high) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if (!is_continuation(byte(i + k))) return std::nullopt;
      // Each further byte adds six bits. For E2 82 AC, cp starts as 0x2, becomes 0x82 after the
      // second byte and 0x20AC after the third.
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool in_ranges(char32_t cp, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  for (auto [first, last] : ranges) {
    if (cp >= first && cp <= last) return true;
  }
  return false;
}

// The gaps between the ranges leave out the apostrophe (0x27), the control characters including
// 0x7F-0x9F, the surrogates and the noncharacters U+FDD0-U+FDEF. Everything above U+FFFC is out
// too, so a single emoji moves the whole text to the escaped form.
bool safe_for_single_quotes(char32_t cp, bool quote_newlines) {
  if (cp == '\n') return !quote_newlines;
  return in_ranges(
      cp, {{0x20, 0x26}, {0x28, 0x7E}, {0xA0, 0xD7FF}, {0xE000, 0xFDCF}, {0xFDF0, 0xFFFC}});
}

// Unlike the apostrophe form, this one admits 0x27 but omits 0x22, 0x24, 0x5C and 0x60, which are
// exactly the four characters of needs_backslash. The newline is missing as well, and the callers
// decide about it themselves.
bool unescaped_in_double_quotes(char32_t cp) {
  return in_ranges(cp, {{0x20, 0x21},
                        {0x23, 0x23},
                        {0x25, 0x5B},
                        {0x5D, 0x5F},
                        {0x61, 0x7E},
                        {0xA0, 0xD7FF},
                        {0xE000, 0xFDCF},
                        {0xFDF0, 0xFFFC}});
}

bool needs_backslash(char32_t cp) { return cp == '"' || cp == '$' || cp == '\\' || cp == '`'; }

// Does not check the code point: the caller passes only those it has already found representable.
// U+00E9 becomes C3 A9, since 0xE9 >> 6 is 3 and the low six bits are 0x29.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_escape(std::string& out, char32_t cp) {
  // The longest escape is a backslash, "U" and eight digits, 11 bytes with the terminating zero.
  char buffer[16];
  if (cp > 0xFFFF) {
    std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(cp));
  } else if (cp > 0xFF) {
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp));
  }
  out += buffer;
}

// Works byte by byte, because there are no code points to go by once decoding has failed. Valid
// multi-byte characters elsewhere in the input are therefore escaped too: the bytes 61 FF C3 A9
// come out as b"a\xff\xc3\xa9".
std::string quote_undecodable_bytes(std::string_view s, bool quote_newlines) {
  std::string out = "b\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (needs_backslash(b)) {
      out.push_back('\\');
      out.push_back(c);
    } else if (b == '\n' && !quote_newlines) {
      out.push_back(c);
    } else if (in_ranges(b,
                         {{0x20, 0x21}, {0x23, 0x23}, {0x25, 0x5B}, {0x5D, 0x5F}, {0x61, 0x7E}})) {
      out.push_back(c);
    } else {
      append_escape(out, b);
    }
  }
  out.push_back('"');
  return out;
}

std::string quote_code_points(std::string_view text, const std::u32string& cps, bool quotemarks,
                              bool quote_newlines, Charset charset) {
  // One unsuitable code point is enough to rule out the plain form for the whole text. Empty text
  // passes and gives '' with quotemarks, or nothing without.
  bool single = std::all_of(cps.begin(), cps.end(), [&](char32_t cp) {
    return safe_for_single_quotes(cp, quote_newlines) && representable(cp, charset);
  });
  if (single) {
    // Text that starts with a quotation mark is wrapped even when no marks were asked for; bare,
    // it would look like the escaped form below.
    if (quotemarks || text.starts_with('"')) return "'" + std::string(text) + "'";
    return std::string(text);
  }
  std::string out = "\"";
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < cps.size() && cps[i + 1] >= 0xDC00 &&
        cps[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (cps[i + 1] - 0xDC00);
      ++i;
    }
    if (unescaped_in_double_quotes(cp) && representable(cp, charset)) {
      append_utf8(out, cp);
    } else if (needs_backslash(cp)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n' && !quote_newlines) {
      out.push_back('\n');
    } else {
      append_escape(out, cp);
    }
  }
  out.push_back('"');
  return out;
}

// The view borrows the bytes and copies nothing, so it must not outlive them.
std::string_view as_text_view(BytesView s) {
  return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace

std::string get_io_encoding() { return "utf-8"; }
std::string get_filesystem_encoding() { return "utf-8"; }

// Only renames and never rejects: an unknown name comes back in lower case, and refusing it is
// left to check_encoding. Underscores stay as they are here, which is why the last alias is
// spelled differently than in charset_named.
std::string canonical_encoding(const std::optional<std::string>& encoding) {
  if (!encoding) {
    msg("Warning: falling back to UTF-8 encoding.", {}, {.level = LogLevel::WEIRD});
    return "utf-8";
  }
  std::string name = lower(*encoding);
  if (name == "cp65001") return "utf-8";
  if (name == "us-ascii" || name == "646" || name == "ansi_x3.4-1968") return "ascii";
  return name;
}

// Only the exception matters; the charset found is dropped.
void check_encoding(std::string_view encoding) { charset_or_throw(std::string(encoding)); }

std::string argv_to_unicode(BytesView s) {
  // Surrogates are refused because the bytes come from outside. The error message can still show
  // the argument, since quote_output falls back to the b"..." form for such bytes.
  if (!decode_utf8(as_text_view(s), false)) {
    throw UsageError("Argument " + quote_output(s) + " cannot be decoded as utf-8.");
  }
  return to_text(s);
}

std::string argv_to_abspath(std::string_view s, const std::optional<std::string>& base,
                            bool long_path) {
  // Has to be tested on the raw argument: once the path is made absolute, the leading "-" is no
  // longer at the front and a mistyped option would pass as a file name.
  if (s.starts_with('-')) {
    throw UsageError("Path argument " + quote_output(s) + " cannot start with '-'.\nUse " +
                     quote_output("./" + std::string(s)) + " if you intended to refer to a file.");
  }
  return abspath_expanduser_unicode(s, base, long_path);
}

std::string argv_to_abspath(BytesView s, const std::optional<std::string>& base, bool long_path) {
  return argv_to_abspath(argv_to_unicode(s), base, long_path);
}

Bytes unicode_to_url(std::string_view s) { return to_bytes(s); }

std::string from_utf8_or_none(BytesView s) {
  if (!decode_utf8(as_text_view(s), false)) {
    throw std::invalid_argument("bytes are not valid UTF-8: " + quote_output(s));
  }
  return to_text(s);
}

bool is_printable_ascii(BytesView s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t b) {
    return b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7E);
  });
}

std::string quote_output(std::string_view s, bool quotemarks, std::optional<bool> quote_newlines,
                         const std::optional<std::string>& encoding) {
  // The encoding is checked before the content, so an unsupported name raises AssertionError
  // whatever the text is.
  Charset charset = charset_or_throw(encoding);
  bool newlines = quote_newlines.value_or(quotemarks);
  auto cps = decode_utf8(s, true);
  if (!cps) return quote_undecodable_bytes(s, newlines);
  return quote_code_points(s, *cps, quotemarks, newlines, charset);
}

std::string quote_output(BytesView s, bool quotemarks, std::optional<bool> quote_newlines,
                         const std::optional<std::string>& encoding) {
  Charset charset = charset_or_throw(encoding);
  bool newlines = quote_newlines.value_or(quotemarks);
  std::string_view text = as_text_view(s);
  auto cps = decode_utf8(text, false);
  if (!cps) return quote_undecodable_bytes(text, newlines);
  return quote_code_points(text, *cps, quotemarks, newlines, charset);
}

// The segments are joined as bytes and quoted by the bytes overload, so one undecodable segment
// puts the whole path into the b"..." form. A "/" inside a segment looks the same as a separator
// in the result.
std::string quote_path(std::span<const std::string> path, bool quotemarks) {
  Bytes joined;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) joined.push_back('/');
    append(joined, path[i]);
  }
  return quote_output(BytesView(joined), quotemarks, true);
}

std::string quote_path(std::span<const Bytes> path, bool quotemarks) {
  Bytes joined;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) joined.push_back('/');
    append(joined, BytesView(path[i]));
  }
  return quote_output(BytesView(joined), quotemarks, true);
}

std::string quote_local_unicode_path(std::string_view path, bool quotemarks) {
  return quote_output(path, quotemarks, true);
}

std::string quote_filepath(const std::filesystem::path& path, bool quotemarks) {
  return quote_local_unicode_path(unicode_from_filepath(path), quotemarks);
}

std::filesystem::path to_filepath(std::string_view path) { return std::filesystem::path(path); }

std::string unicode_from_filepath(const std::filesystem::path& fp) { return fp.string(); }

std::filesystem::path extend_filepath(const std::filesystem::path& fp,
                                      std::span<const std::string> segments) {
  std::filesystem::path out = fp;
  // The /= operator puts in a separator where needed, but an absolute segment replaces everything
  // gathered so far.
  for (const std::string& segment : segments) out /= segment;
  return out;
}

std::vector<std::string> unicode_segments_from(const std::filesystem::path& base_fp,
                                               const std::filesystem::path& ancestor_fp) {
  // Normalising is purely textual: "." and ".." are folded without looking at the disk, and
  // symbolic links are not followed.
  std::filesystem::path base = base_fp.lexically_normal();
  std::filesystem::path ancestor = ancestor_fp.lexically_normal();
  // Compares whole path elements, so "/a/bc" is not taken to lie below "/a/b". For the ancestor
  // "/a/b/" and the base "/a/b/c/d", the walk stops at the empty last element against "c", and the
  // result is "c", "d". Equal paths give an empty list.
  auto [a, b] = std::mismatch(ancestor.begin(), ancestor.end(), base.begin(), base.end());
  // A trailing separator of the ancestor shows up as an empty last element.
  if (a != ancestor.end() && !(a->empty() && std::next(a) == ancestor.end())) {
    throw std::invalid_argument("'" + base.string() + "' is not below '" + ancestor.string() + "'");
  }
  std::vector<std::string> segments;
  for (; b != base.end(); ++b) {
    if (!b->empty()) segments.push_back(b->string());
  }
  return segments;
}

std::vector<std::string> listdir_unicode(const std::string& path) {
  std::vector<std::string> names;
  // The iterator leaves out "." and "..", and raises std::filesystem::filesystem_error when the
  // directory cannot be opened.
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::vector<std::string> listdir_filepath(const std::filesystem::path& fp) {
  return listdir_unicode(fp.string());
}

std::string normalize(std::string_view namex) {
  if (std::all_of(namex.begin(), namex.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(namex);  // ASCII is its own NFC form
  }
  // utf8proc_map allocates the result with malloc and hands it over through this pointer, so it
  // has to be released with free.
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(namex.data()),
                   static_cast<utf8proc_ssize_t>(namex.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // Takes ownership before the error check, so the buffer is released on the throwing path too; a
  // null pointer is harmless to free.
  std::unique_ptr<utf8proc_uint8_t, void (*)(void*)> owner(mapped, std::free);
  // A negative count is an error code, such as the one for invalid UTF-8; otherwise it is the
  // length in bytes. "e" followed by U+0301 (65 CC 81) is composed to C3 A9, so the result can be
  // shorter than the input.
  if (n < 0) {
    throw std::invalid_argument("normalize: " + quote_output(namex) + ": " + utf8proc_errmsg(n));
  }
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
}

}  // namespace merva::util
