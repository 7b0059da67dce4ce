// CBOR (RFC 8949) for Value: the body format of the HTTPS storage protocol.
//
// The encoder writes definite lengths, the shortest integer and length heads,
// floats as 8-byte doubles, tuples as arrays, sets as tag 258 around an array
// (items in Value order), and mappings in their insertion order with keys of
// any kind (the version answer has byte-string keys).
//
// Only the schema-validation layer decodes: `loads` and `load`, the general
// entry points, refuse, so that no received message is used before its schema
// has been checked. The validator calls `decode`, which treats its input as
// hostile: every length is checked against the remaining input before
// anything is allocated, nesting is limited, and indefinite lengths, unknown
// tags and simple values, repeated map keys or set items, text that is not
// UTF-8 and bytes after the value are refused with a CborDecodeError.
//
// Pure functions; safe on any thread (the HTTPS storage code runs them on the
// CPU pool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>

#include "node/util/bytes.hpp"
#include "node/util/value.hpp"

namespace merva::util::cbor {

// CBOR's tag for a set (an array of unique items).
inline constexpr std::uint64_t SET_TAG = 258;
// Default nesting limit of `decode`; the protocol's messages nest at most 4 deep.
inline constexpr std::size_t DEFAULT_MAX_DEPTH = 64;

class CborDecodeError : public std::invalid_argument {
 public:
  CborDecodeError(const std::string& message, std::uint64_t offset)
      : std::invalid_argument("CBOR: " + message + " at offset " + std::to_string(offset)),
        offset_(offset) {}
  // Where in the input the fault was found.
  std::uint64_t offset() const { return offset_; }

 private:
  std::uint64_t offset_;
};

struct DecodeOptions {
  // More containers nested in one another than this are refused.
  std::size_t max_depth = DEFAULT_MAX_DEPTH;
};

// Appends the encoding of `value` to `out`. Throws std::invalid_argument for
// text that is not UTF-8.
void encode(const Value& value, Bytes& out);
Bytes dumps(const Value& value);
// Writes the encoding to `stream`.
void dump(const Value& value, std::ostream& stream);

// Decodes exactly one value that fills `data`. For the schema validator.
Value decode(BytesView data, const DecodeOptions& options = {});

// Always throw std::runtime_error: decode through the schema validator.
[[noreturn]] Value loads(BytesView data);
[[noreturn]] Value load(std::istream& stream);

}  // namespace merva::util::cbor
