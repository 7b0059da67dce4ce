// JSON that accepts byte strings, and the JSON reader.
//
// The node's records hold caps, hashes and identifiers as bytes; writing them
// as JSON turns each byte string into text: strictly as UTF-8 (the default,
// `UTF8BytesJSONEncoder`), or with "\xNN" escapes for bytes that are not
// UTF-8 (`AnyBytesJSONEncoder`, `any_bytes`). The text written is fixed byte
// for byte: items separated by ", ", keys by ": ", keys in insertion order,
// every character outside printable ASCII as a lower-case \uXXXX escape
// (surrogate pairs above U+FFFF), floats in their shortest round-trip form,
// non-finite floats as NaN, Infinity and -Infinity. Tuples and sets are
// arrays (a set's items in Value order).
//
// The reader gives text strings, integers (float when the literal has a
// fraction or exponent), floats, lists and mappings in document order (a
// repeated key keeps its first position and its last value). It takes back
// the NaN, Infinity and -Infinity the writer puts for non-finite floats.
//
// Used by the structured log, crawler state, announcements, grid-manager
// certificates and the web status pages. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "node/util/bytes.hpp"
#include "node/util/value.hpp"

namespace merva::util::jsonbytes {

// Byte strings that are not UTF-8, in the strict mode.
class UnicodeDecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Input that is not JSON.
class JSONDecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The JSON writer's options.
struct JSONOptions {
  // Newline and this many blanks per level; none writes one line.
  std::optional<int> indent = std::nullopt;
  // Default ", " (or "," when indenting, so lines carry no trailing blank).
  std::optional<std::string> item_separator = std::nullopt;
  // Default ": ".
  std::optional<std::string> key_separator = std::nullopt;
  // Keys in Value order (text keys in code-point order) instead of insertion order.
  bool sort_keys = false;
};

// The value with byte strings decoded to text, mapping keys included; lists,
// tuples and sets become lists. `any_bytes` escapes undecodable bytes as
// "\xNN" instead of throwing UnicodeDecodeError.
Value bytes_to_unicode(bool any_bytes, const Value& obj);

// Common part of the two writers.
class JSONEncoder {
 public:
  // Throws UnicodeDecodeError (strict mode, bytes not UTF-8),
  // std::invalid_argument for text that is not UTF-8 or for a key that is a
  // container.
  std::string encode(const Value& obj) const;

 protected:
  JSONEncoder(bool any_bytes, JSONOptions options)
      : any_bytes_(any_bytes), options_(std::move(options)) {}

 private:
  bool any_bytes_;
  JSONOptions options_;
};

// Byte strings must be UTF-8.
class UTF8BytesJSONEncoder : public JSONEncoder {
 public:
  explicit UTF8BytesJSONEncoder(JSONOptions options = {})
      : JSONEncoder(false, std::move(options)) {}
};

// Any byte string; undecodable bytes become "\xNN".
class AnyBytesJSONEncoder : public JSONEncoder {
 public:
  explicit AnyBytesJSONEncoder(JSONOptions options = {}) : JSONEncoder(true, std::move(options)) {}
};

std::string dumps(const Value& obj, const JSONOptions& options = {}, bool any_bytes = false);
// The JSON text as UTF-8 bytes (all ASCII).
Bytes dumps_bytes(const Value& obj, const JSONOptions& options = {}, bool any_bytes = false);

// Nesting limit of the reader, so that hostile input cannot exhaust the stack
// of the code that later walks the value.
inline constexpr std::size_t MAX_DEPTH = 1000;

// What the decoded value may cost (its values at sizeof(Value) each, plus
// their text) beyond which the reader refuses: this many bytes, or this many
// times the size of the text when that is more.
inline constexpr std::size_t MAX_DECODED_OVERHEAD = std::size_t(32) << 20;
inline constexpr std::size_t DECODED_OVERHEAD_FACTOR = 16;

// Throw JSONDecodeError for input that is not one JSON value (white space
// around it allowed), nested deeper than MAX_DEPTH, or decoding beyond the
// budget above.
Value loads(std::string_view text);
Value loads(BytesView text);
Value load(std::istream& stream);

}  // namespace merva::util::jsonbytes
