// CBOR encoder and bounded decoder for Value.
#include "node/util/cbor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <ostream>

namespace merva::util::cbor {

namespace {

// The top three bits of an initial byte, the low five being its additional information: 0x83 is 4
// << 5 | 3, an array of three items.
enum Major : std::uint8_t {
  UNSIGNED = 0,
  NEGATIVE = 1,
  BYTE_STRING = 2,
  TEXT_STRING = 3,
  ARRAY = 4,
  MAP = 5,
  TAG = 6,
  SIMPLE = 7,
};

// Whole initial bytes of major type 7: 0xe0 plus 20, 21, 22 and 27, the values decode_simple
// switches on.
constexpr std::uint8_t FALSE_BYTE = 0xf4;
constexpr std::uint8_t TRUE_BYTE = 0xf5;
constexpr std::uint8_t NULL_BYTE = 0xf6;
constexpr std::uint8_t DOUBLE_BYTE = 0xfb;

// The head of a data item: major type and argument, in the shortest form.
void put_head(Bytes& out, std::uint8_t major, std::uint64_t argument) {
  std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  // An argument below 24 sits in the initial byte itself; 24 to 27 there announce 1, 2, 4 or 8
  // bytes after it. The unsigned integer 500 becomes 0x19 0x01 0xf4.
  if (argument < 24) {
    out.push_back(static_cast<std::uint8_t>(m | argument));
    return;
  }
  int size;
  if (argument <= 0xff) {
    out.push_back(m | 24);
    size = 1;
  } else if (argument <= 0xffff) {
    out.push_back(m | 25);
    size = 2;
  } else if (argument <= 0xffffffff) {
    out.push_back(m | 26);
    size = 4;
  } else {
    out.push_back(m | 27);
    size = 8;
  }
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
}

// Large byte strings left out of `out`, for a gathered encoding; none: every
// byte goes into `out`.
struct Splices {
  // Applies to strings in memory only; put_value leaves a sourced string out whatever its length.
  std::size_t large_from;
  std::vector<GatheredEncoding::Piece>& large;
};

// Appends depth first, passing `splices` down so that strings nested at any level can be left out.
// Since `out` only grows, the pieces are recorded in ascending position. A throw from a nested
// item leaves what was already appended in `out`.
void put_value(Bytes& out, const Value& value, Splices* splices = nullptr) {
  switch (value.kind()) {
    case Value::Kind::none:
      out.push_back(NULL_BYTE);
      return;
    case Value::Kind::boolean:
      out.push_back(value.as_bool() ? TRUE_BYTE : FALSE_BYTE);
      return;
    case Value::Kind::integer: {
      Int128 i = value.as_int128();
      if (i >= 0) {
        put_head(out, UNSIGNED, static_cast<std::uint64_t>(i));
      } else {
        // CBOR stores a negative integer n as -1 - n, so -1 becomes 0 and -500 becomes 499. In 128
        // bits this also holds for -2^64, whose argument 2^64 - 1 just fits the cast.
        put_head(out, NEGATIVE, static_cast<std::uint64_t>(-1 - i));
      }
      return;
    }
    case Value::Kind::floating: {
      out.push_back(DOUBLE_BYTE);
      // The bit pattern goes out most significant byte first: 1.0 is 0xfb 0x3f 0xf0 and six zero
      // bytes.
      auto bits = std::bit_cast<std::uint64_t>(value.as_double());
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
      return;
    }
    case Value::Kind::bytes: {
      if (value.is_sourced()) {
        const SourcedBytes& sourced = value.as_sourced();
        put_head(out, BYTE_STRING, sourced.length);
        if (splices) {
          // The head is already in `out`, so its present size is exactly where the missing content
          // belongs. The content adds nothing to `out`, and later positions do not count it.
          splices->large.push_back({out.size(), {}, sourced});
        } else {
          const std::size_t at = out.size();
          // Room is made first so that the source writes straight into its place. If the read
          // throws, `out` stays grown and is not a usable encoding.
          out.resize(at + sourced.length);
          sourced.read(0, std::span(out).subspan(at));
        }
        return;
      }
      const Bytes& b = value.as_bytes();
      put_head(out, BYTE_STRING, b.size());
      if (splices && b.size() >= splices->large_from) {
        splices->large.push_back({out.size(), BytesView(b), {}});
      } else {
        append(out, b);
      }
      return;
    }
    case Value::Kind::text: {
      const std::string& t = value.as_text();
      // Checked before the head is written, so a refused string adds no bytes of its own.
      if (!is_valid_utf8(t)) {
        throw std::invalid_argument("CBOR: cannot encode text that is not UTF-8: " + value.repr());
      }
      put_head(out, TEXT_STRING, t.size());
      append(out, t);
      return;
    }
    case Value::Kind::set:
      // A set is the tag head 0xd9 0x01 0x02 (258) followed by an ordinary array, which the cases
      // below write.
      put_head(out, TAG, SET_TAG);
      [[fallthrough]];
    case Value::Kind::list:
    case Value::Kind::tuple:
      put_head(out, ARRAY, value.items().size());
      for (const Value& item : value.items()) put_value(out, item, splices);
      return;
    case Value::Kind::map:
      // The head counts pairs, not items: two entries give 0xa2 with four items after it.
      put_head(out, MAP, value.as_map().size());
      for (const auto& [key, item] : value.as_map()) {
        put_value(out, key, splices);
        put_value(out, item, splices);
      }
      return;
  }
}

// Widens a 16-bit float: one sign bit, five of exponent, ten of mantissa. Exponent 0 means no
// implicit leading bit, so 0x0001 is 2^-24; otherwise 1024 restores that bit, and 0x3c00 (exponent
// 15, mantissa 0) is 1024 * 2^-10 = 1. Negating last keeps negative zero.
double half_to_double(std::uint16_t half) {
  int exponent = (half >> 10) & 0x1f;
  int mantissa = half & 0x3ff;
  double magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    magnitude = mantissa == 0 ? INFINITY : NAN;
  } else {
    magnitude = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (half & 0x8000) ? -magnitude : magnitude;
}

}  // namespace

// A mapping entry also costs a node of the mapping's hash index.
constexpr std::size_t kMapEntryOverhead = 2 * sizeof(Value) + 4 * sizeof(void*);

void Reader::fail(const std::string& message, std::size_t offset) const {
  throw CborDecodeError(message, offset);
}

std::uint8_t Reader::take_byte() {
  if (remaining() == 0) fail("input ends inside a data item", pos_);
  return data_[pos_++];
}

std::uint64_t Reader::take_uint(int size) {
  // The whole width is checked before the first byte is read, so a cut-off number leaves the
  // position unmoved. Bytes come most significant first: 0x01 0xf4 gives 1, then 1 << 8 | 0xf4 =
  // 500.
  if (remaining() < static_cast<std::size_t>(size)) fail("input ends inside a data item", pos_);
  std::uint64_t v = 0;
  for (int i = 0; i < size; ++i) v = v << 8 | data_[pos_++];
  return v;
}

// Reads the argument that follows an initial byte with additional info `info`.
std::uint64_t Reader::take_argument(std::uint8_t info, std::size_t start) {
  // Longer forms than needed are accepted: 0x18 0x05 reads as 5, just as 0x05 does.
  if (info < 24) return info;
  switch (info) {
    case 24:
      return take_uint(1);
    case 25:
      return take_uint(2);
    case 26:
      return take_uint(4);
    case 27:
      return take_uint(8);
    case 31:
      fail("indefinite lengths are not supported", start);
    default:
      fail("reserved additional information " + std::to_string(info), start);
  }
}

// A length that promises `length` items of at least `min_item_size` bytes each.
std::size_t Reader::checked_length(std::uint64_t length, std::size_t min_item_size,
                                   std::size_t start) {
  // Dividing what remains, rather than multiplying the claimed length, cannot overflow. With 7
  // bytes left and map entries of at least 2 bytes, 3 entries pass and 4 fail. The comparison is
  // made in 64 bits, before the cast narrows the length.
  if (length > remaining() / min_item_size) {
    fail("length " + std::to_string(length) + " exceeds the " + std::to_string(remaining()) +
             " remaining bytes",
         start);
  }
  return static_cast<std::size_t>(length);
}

void Reader::charge(std::size_t overhead, std::size_t start) {
  // Every charge passes this test before it is added, so overhead_ never exceeds the budget and
  // the subtraction cannot wrap.
  if (overhead > options_.max_overhead - overhead_) {
    fail("decoded items exceed the budget of " + std::to_string(options_.max_overhead) + " bytes",
         start);
  }
  overhead_ += overhead;
}

std::size_t Reader::enter(std::size_t depth, std::size_t start) {
  // `depth` counts the containers already open around this one: with a limit of 64, the 64th
  // enters at depth 63 and the 65th is refused.
  if (depth >= options_.max_depth) {
    fail("nesting deeper than " + std::to_string(options_.max_depth) + " levels", start);
  }
  return depth + 1;
}

// Grows with the items that arrived: a header's count is only a promise.
Value::List Reader::take_items(std::size_t count, std::size_t depth) {
  Value::List items;
  for (std::size_t i = 0; i < count; ++i) items.push_back(decode_value(depth));
  return items;
}

// Charges and nests as decode_value does for an array, so reading item by item meets the same
// limits. depth_ stays raised afterwards: later values count as inside this array, and a second
// head read this way counts as nested in it.
std::size_t Reader::read_array_head() {
  std::size_t start = pos_;
  std::uint8_t initial = take_byte();
  if (initial >> 5 != ARRAY) fail("expected an array", start);
  std::size_t n = checked_length(take_argument(initial & 0x1f, start), 1, start);
  charge(sizeof(Value), start);
  depth_ = enter(depth_, start);
  return n;
}

Value Reader::read_value() { return decode_value(depth_); }

// Items promised by read_array_head but not yet read count as trailing bytes too, so call this
// after the last of them.
void Reader::finish() const {
  if (pos_ != data_.size()) {
    fail(std::to_string(data_.size() - pos_) + " trailing bytes after the value", pos_);
  }
}

Value Reader::decode_value(std::size_t depth) {
  std::size_t start = pos_;
  // Charged before the item is read or built, so the item that breaks the budget costs nothing
  // more. Containers recurse through here, which charges every nested item as well.
  charge(sizeof(Value), start);
  std::uint8_t initial = take_byte();
  std::uint8_t major = initial >> 5;
  std::uint8_t info = initial & 0x1f;
  // Split off before take_argument, because for this major type the bytes after the initial byte
  // are float bits rather than a length or number, and 31 is a break code.
  if (major == SIMPLE) return decode_simple(info, start);
  std::uint64_t argument = take_argument(info, start);
  switch (major) {
    case UNSIGNED:
      return Value(argument);
    case NEGATIVE:
      // The argument may reach 2^64 - 1, giving -2^64, which no 64-bit type holds; hence the wider
      // subtraction.
      return Value::integer(-1 - static_cast<Int128>(argument));
    case BYTE_STRING: {
      std::size_t n = checked_length(argument, 1, start);
      const std::size_t at = pos_;
      pos_ += n;
      // Counts strings left as ranges as well as copies. The total cannot pass the input's size,
      // so it is kept apart from the overhead budget.
      string_bytes_ += n;
      if (input_ && n >= views_from_ && compared_ == 0) return Value(SourcedBytes{input_, at, n});
      return Value(Bytes(data_.begin() + static_cast<std::ptrdiff_t>(at),
                         data_.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
    case TEXT_STRING: {
      std::size_t n = checked_length(argument, 1, start);
      std::string t = to_text(data_.subspan(pos_, n));
      if (!is_valid_utf8(t)) fail("text string is not UTF-8", start);
      pos_ += n;
      string_bytes_ += n;
      return Value(std::move(t));
    }
    case ARRAY: {
      std::size_t n = checked_length(argument, 1, start);
      return Value::list(take_items(n, enter(depth, start)));
    }
    case MAP: {
      // An entry takes at least two bytes, one for its key and one for its item.
      std::size_t n = checked_length(argument, 2, start);
      std::size_t inner = enter(depth, start);
      ValueMap map;
      for (std::size_t i = 0; i < n; ++i) {
        std::size_t key_start = pos_;
        // The key and the item each charge sizeof(Value) when decoded, so only the index's share
        // is added here; together they make kMapEntryOverhead.
        charge(kMapEntryOverhead - 2 * sizeof(Value), key_start);
        Value key = decode_compared(inner);
        Value item = decode_value(inner);
        if (!map.insert(std::move(key), std::move(item))) fail("repeated map key", key_start);
      }
      return Value(std::move(map));
    }
    case TAG:
      return decode_tagged(argument, depth, start);
  }
  fail("unknown major type", start);  // unreachable: major has three bits
}

// A map key or set item: its byte strings are copies, whatever their size.
Value Reader::decode_compared(std::size_t depth) {
  // A counter, not a flag, since a key may itself hold a set or map: leaving the inner one must
  // not allow ranges again while the outer key is still being decoded.
  ++compared_;
  try {
    Value value = decode_value(depth);
    --compared_;
    return value;
  } catch (...) {
    --compared_;
    throw;
  }
}

// The tag and its array together make one value: one charge, made by decode_value, and one nesting
// level.
Value Reader::decode_tagged(std::uint64_t tag, std::size_t depth, std::size_t start) {
  if (tag != SET_TAG) fail("unsupported tag " + std::to_string(tag), start);
  std::size_t array_start = pos_;
  std::uint8_t initial = take_byte();
  if (initial >> 5 != ARRAY) fail("tag 258 must enclose an array", array_start);
  std::size_t n = checked_length(take_argument(initial & 0x1f, array_start), 1, array_start);
  const std::size_t inner = enter(depth, start);
  Value::List items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(decode_compared(inner));
  Value set = Value::set(std::move(items));
  // Equal items collapse when the set is made, so fewer items than the head announced means a
  // repeat: 1, 2, 1 leaves two of three.
  if (set.items().size() != n) fail("repeated item in set", start);
  return set;
}

// Halves and singles are widened to double, so encoding such a value again takes nine bytes,
// whatever it took in the input. Anything not listed, such as 23 or 24, is refused.
Value Reader::decode_simple(std::uint8_t info, std::size_t start) {
  switch (info) {
    case 20:
      return Value(false);
    case 21:
      return Value(true);
    case 22:
      return Value();
    case 25:
      return Value(half_to_double(static_cast<std::uint16_t>(take_uint(2))));
    case 26:
      return Value(
          static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(take_uint(4)))));
    case 27:
      return Value(std::bit_cast<double>(take_uint(8)));
    case 31:
      fail("unexpected break code", start);
    default:
      fail("unsupported simple value " + std::to_string(info), start);
  }
}

void encode(const Value& value, Bytes& out) { put_value(out, value); }

// Positions count from the start of out.inline_bytes, not of this value, so several values can be
// appended to one `out` in turn.
void encode_gathered(const Value& value, std::size_t large_from, GatheredEncoding& out) {
  Splices splices{large_from, out.large};
  put_value(out.inline_bytes, value, &splices);
}

std::uint64_t GatheredEncoding::size() const {
  std::uint64_t total = inline_bytes.size();
  for (const Piece& piece : large) total += piece.size();
  return total;
}

// The total is taken once and decides when the reader is done, so the encoding must not change
// from here on.
GatheredReader::GatheredReader(const GatheredEncoding& encoding)
    : encoding_(encoding), total_(encoding.size()) {}

// Alternates between the inline run up to the next piece's position and that piece, stopping at
// `max` and resuming from the members. With 10 inline bytes, a 100-byte piece at position 4 and
// `max` 50, the calls hand out 4 inline and 46 of the piece, then 50 of the piece, then its last 4
// and 6 inline.
std::size_t GatheredReader::next(std::size_t max, std::vector<BytesView>& out) {
  // The inline bytes and the sourced ones that must be read go into
  // scratch_ one after another, so that a piece of heads and blocks is one
  // buffer (one TLS record, not two per block); in-memory strings, large by
  // definition, and what sources hold in memory stay views. Scratch runs
  // are kept as offsets until the end, as scratch_ may move while it grows.
  struct Part {
    BytesView view;          // when not in scratch
    std::size_t offset = 0;  // in scratch_
    std::size_t size = 0;
    bool scratch = false;
  };
  std::vector<Part> parts;
  auto copy_in = [&](std::size_t n) -> std::span<std::uint8_t> {
    const std::size_t at = scratch_.size();
    scratch_.resize(at + n);
    // Neighbouring scratch parts are contiguous, as scratch_ grows only here, so they merge into
    // one; a view in between starts a new part. The returned span must be filled before the next
    // call, which may move scratch_.
    if (!parts.empty() && parts.back().scratch) {
      parts.back().size += n;
    } else {
      parts.push_back({{}, at, n, true});
    }
    return std::span(scratch_).subspan(at, n);
  };
  // Restored when a source fails, so that a failed call hands out nothing.
  const std::uint64_t position = position_;
  const std::size_t piece = piece_, inline_at = inline_at_;
  const bool in_piece = in_piece_;
  const std::uint64_t piece_at = piece_at_;
  const BytesView inline_bytes(encoding_.inline_bytes);
  std::size_t taken = 0;
  // Ends the life of the views handed out by the previous call, while keeping the capacity for
  // this one.
  scratch_.clear();
  try {
    while (taken < max && !done()) {
      if (!in_piece_) {
        // After the last piece the inline run extends to the end. When two pieces share a position
        // the run is empty, and the second follows the first directly.
        const std::size_t end = piece_ < encoding_.large.size() ? encoding_.large[piece_].position
                                                                : inline_bytes.size();
        if (inline_at_ < end) {
          const std::size_t n = std::min(end - inline_at_, max - taken);
          const BytesView run = inline_bytes.subspan(inline_at_, n);
          std::copy(run.begin(), run.end(), copy_in(n).begin());
          inline_at_ += n;
          taken += n;
          position_ += n;
          continue;
        }
        in_piece_ = true;
        piece_at_ = 0;
      }
      // In range, because with all inline bytes and all pieces handed out position_ would equal
      // total_ and the loop would have ended.
      const GatheredEncoding::Piece& p = encoding_.large[piece_];
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(p.size() - piece_at_, max - taken));
      if (n > 0 && p.sourced.source) {
        // What the source holds in memory goes out where it lies, the rest
        // is read.
        std::size_t viewed = 0;
        while (viewed < n) {
          const BytesView v = p.sourced.view(piece_at_ + viewed, n - viewed);
          // A view may cover less than was asked, so the loop goes on from its end; an empty one
          // means the source does not hold the next byte in memory, and everything from there on
          // is read.
          if (v.empty()) break;
          parts.push_back({v, 0, v.size(), false});
          viewed += v.size();
        }
        if (viewed < n) p.sourced.read(piece_at_ + viewed, copy_in(n - viewed));
      } else if (n > 0) {
        parts.push_back({p.bytes.subspan(static_cast<std::size_t>(piece_at_), n), 0, n, false});
      }
      piece_at_ += n;
      taken += n;
      position_ += n;
      // An empty string gets here with n == 0 and is passed at once, so it cannot stall the loop.
      if (piece_at_ == p.size()) {
        in_piece_ = false;
        ++piece_;
      }
    }
  } catch (...) {
    // `out` needs no restoring, as it is filled only after the loop. The views of the previous
    // call are gone all the same, since scratch_ was cleared.
    position_ = position;
    piece_ = piece;
    inline_at_ = inline_at;
    in_piece_ = in_piece;
    piece_at_ = piece_at;
    throw;
  }
  for (const Part& part : parts) {
    out.push_back(part.scratch ? BytesView(scratch_).subspan(part.offset, part.size) : part.view);
  }
  return taken;
}

Bytes dumps(const Value& value) {
  Bytes out;
  put_value(out, value);
  return out;
}

void dump(const Value& value, std::ostream& stream) {
  // Encoded in full first, so a value that cannot be encoded throws before the stream has received
  // a byte.
  Bytes out = dumps(value);
  stream.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

Value decode(BytesView data, const DecodeOptions& options) {
  Reader reader(data, options);
  Value value = reader.read_value();
  // Runs before the value is returned, so a valid value with bytes after it is refused as a whole.
  reader.finish();
  return value;
}

static constexpr const char* kUseValidator =
    "CBOR is decoded only through the schema validator: validate the message against its CDDL "
    "schema, which decodes it";

Value loads(BytesView) { throw std::runtime_error(kUseValidator); }
Value load(std::istream&) { throw std::runtime_error(kUseValidator); }

}  // namespace merva::util::cbor
