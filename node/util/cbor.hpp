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
// anything is allocated, the decoded items have a budget (DecodeOptions),
// nesting is limited, and indefinite lengths, unknown
// tags and simple values, repeated map keys or set items, text that is not
// UTF-8 and bytes after the value are refused with a CborDecodeError.
//
// Pure functions, but for the reads of byte strings held in a source; safe
// on any thread (the HTTPS storage code runs them on the CPU pool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "node/util/bytes.hpp"
#include "node/util/sourced_bytes.hpp"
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

// What the decoded items may cost beyond the bytes of their strings, by
// default: the protocol's messages are a few thousand items at most, and a
// hostile input of one-byte items would otherwise cost sizeof(Value) (over
// 100 bytes) per input byte.
inline constexpr std::size_t DEFAULT_MAX_OVERHEAD = std::size_t(32) << 20;

struct DecodeOptions {
  // More containers nested in one another than this are refused.
  std::size_t max_depth = DEFAULT_MAX_DEPTH;
  // Items are counted at sizeof(Value) each, mapping entries a little more
  // for their index; past this the input is refused. A caller may ask for less.
  std::size_t max_overhead = DEFAULT_MAX_OVERHEAD;
};

// A decoder that can also be driven item by item, so that a caller reads the
// head of a message (an RPC frame's kind and operation name) and refuses it
// before decoding the rest. Nothing is allocated from what a header claims:
// containers grow with the items that arrived.
class Reader {
 public:
  explicit Reader(BytesView data, DecodeOptions options = {}) : data_(data), options_(options) {}

  // From now on, byte strings of at least `from` bytes come as ranges of
  // `input` (util::SourcedBytes), a source over the same bytes as the
  // reader's input at the same offsets, instead of copies. Not inside map
  // keys or set items: those are hashed and compared, and a range would be
  // read again for each comparison (a hostile input's many large keys).
  void view_large_strings(std::shared_ptr<const IByteSource> input, std::size_t from) {
    input_ = std::move(input);
    views_from_ = from;
  }

  // Reads the head of an array and returns its item count (checked against
  // the remaining input). The items are read with `read_value`.
  std::size_t read_array_head();
  Value read_value();
  // Throws unless every byte was read.
  void finish() const;

  std::size_t offset() const { return pos_; }
  std::size_t size() const { return data_.size(); }
  // What the values read so far cost: their items' overhead plus their string bytes.
  std::size_t decoded_size() const { return overhead_ + string_bytes_; }

 private:
  [[noreturn]] void fail(const std::string& message, std::size_t offset) const;
  std::size_t remaining() const { return data_.size() - pos_; }
  std::uint8_t take_byte();
  std::uint64_t take_uint(int size);
  std::uint64_t take_argument(std::uint8_t info, std::size_t start);
  std::size_t checked_length(std::uint64_t length, std::size_t min_item_size, std::size_t start);
  void charge(std::size_t overhead, std::size_t start);
  std::size_t enter(std::size_t depth, std::size_t start);
  Value::List take_items(std::size_t count, std::size_t depth);
  Value decode_value(std::size_t depth);
  Value decode_compared(std::size_t depth);
  Value decode_tagged(std::uint64_t tag, std::size_t depth, std::size_t start);
  Value decode_simple(std::uint8_t info, std::size_t start);

  BytesView data_;
  DecodeOptions options_;
  std::shared_ptr<const IByteSource> input_;
  std::size_t views_from_ = 0;
  std::size_t compared_ = 0;  // map keys or set items being decoded, nested
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;  // 1 once an array head was read
  std::size_t overhead_ = 0;
  std::size_t string_bytes_ = 0;
};

// Appends the encoding of `value` to `out`. Throws std::invalid_argument for
// text that is not UTF-8. Byte strings in a source are read into `out`
// (SourceReadError when that fails).
void encode(const Value& value, Bytes& out);
// An encoding whose large byte strings stay where they are: the bytes are
// `inline_bytes` with each of `large` put in at its position there, in order.
struct GatheredEncoding {
  // A byte string left out: a view of the value's bytes in memory, or a
  // range of a source (`sourced.source` set), read as the encoding is read.
  struct Piece {
    std::size_t position;  // in inline_bytes
    BytesView bytes;
    SourcedBytes sourced;
    std::uint64_t size() const { return sourced.source ? sourced.length : bytes.size(); }
  };
  Bytes inline_bytes;
  std::vector<Piece> large;
  std::uint64_t size() const;
};
// Appends the encoding of `value` to `out`, leaving in-memory byte strings of
// at least `large_from` bytes in place, and every byte string in a source in
// its source: `value` must outlive `out`. The same bytes as `encode`, without
// copying or reading the large ones.
void encode_gathered(const Value& value, std::size_t large_from, GatheredEncoding& out);
// The `large_from` of a sender's requests: share data is left in place, the
// small fields around it are copied.
inline constexpr std::size_t GATHER_SHARE_DATA_FROM = 64 * 1024;

// Reads a gathered encoding from its start, a piece at a time, for a writer
// that sends it as its peer takes it: in-memory strings, and what sources
// hold in memory, as views where they lie; the inline bytes and the rest of
// the sourced strings copied or read into a buffer of the reader's own, so the reader holds at most
// one piece whatever the encoding's size. The encoding (and what it views) outlives the reader. Any
// one thread.
class GatheredReader {
 public:
  explicit GatheredReader(const GatheredEncoding& encoding);

  // Bytes handed out so far, and still to come.
  std::uint64_t position() const { return position_; }
  std::uint64_t remaining() const { return total_ - position_; }
  bool done() const { return position_ == total_; }
  // Appends to `out` views of the next bytes, `max` of them or all that
  // remain; they stay valid until the next call. Returns how many. When a
  // source fails, throws SourceReadError and hands out nothing: `out` and
  // the position are as they were.
  std::size_t next(std::size_t max, std::vector<BytesView>& out);

 private:
  const GatheredEncoding& encoding_;
  std::uint64_t total_;
  std::uint64_t position_ = 0;
  std::size_t piece_ = 0;       // the next large piece
  std::size_t inline_at_ = 0;   // inline bytes handed out
  bool in_piece_ = false;       // inline_bytes are out up to piece_'s position
  std::uint64_t piece_at_ = 0;  // bytes of piece_ handed out
  Bytes scratch_;               // inline and sourced bytes of the last call
};

Bytes dumps(const Value& value);
// Writes the encoding to `stream`.
void dump(const Value& value, std::ostream& stream);

// Decodes exactly one value that fills `data`. For the schema validator.
Value decode(BytesView data, const DecodeOptions& options = {});

// Always throw std::runtime_error: decode through the schema validator.
[[noreturn]] Value loads(BytesView data);
[[noreturn]] Value load(std::istream& stream);

}  // namespace merva::util::cbor
