// The structured Value: accessors, ordering, hashing and the readable form.
#include "node/util/value.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "node/util/keyed_hash.hpp"

namespace merva {

namespace {

// Pairs a kind tag with a variant, and builds comparison, hashing and printing as switches over
// that tag which recurse into containers. Mappings keep their entries in a vector and, from a
// certain size on, also an index from key hash to position; one search serves every lookup and
// relies on hashing and equality agreeing. Accessors test the tag before they read the variant and
// report a mismatch with the value's printed form. The float and UTF-8 helpers at the end work on
// plain doubles and text.
constexpr Int128 kMaxInteger = (static_cast<Int128>(1) << 64) - 1;
// Reaches one further from zero than the upper bound, because a negative CBOR integer stands for
// -1 - n with an unsigned 64-bit n: n = 2^64-1 gives -2^64.
constexpr Int128 kMinInteger = -(static_cast<Int128>(1) << 64);

// Peels digits off the magnitude from the low end, adds the sign last and reverses the whole: -120
// collects 0, 2, 1, - and becomes -120. Zero returns early because the digit loop would leave it
// empty.
std::string int128_to_text(Int128 i) {
  if (i == 0) return "0";
  bool negative = i < 0;
  // Negate through unsigned arithmetic so that no value overflows.
  __extension__ unsigned __int128 magnitude =
      negative ? -static_cast<unsigned __int128>(i) : static_cast<unsigned __int128>(i);
  std::string digits;
  while (magnitude != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

void append_quoted(std::string& out, std::string_view body, bool is_bytes) {
  if (is_bytes) out.push_back('b');
  out.push_back('\'');
  // Unsigned, so that bytes from 0x80 up compare as large numbers. As negative chars they would
  // pass the `c < 0x20` test and text would lose its non-ASCII characters to hex.
  for (unsigned char c : body) {
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Text keeps its non-ASCII characters; bytes show them in hex.
        if (c < 0x20 || c == 0x7f || (is_bytes && c >= 0x80)) {
          // A backslash, an x, two hex digits and the terminating null fill the five bytes
          // exactly.
          char escape[5];
          std::snprintf(escape, sizeof escape, "\\x%02x", c);
          out += escape;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('\'');
}

}  // namespace

// ---- ValueMap ----

// Below this size a linear scan beats maintaining the hash index.
static constexpr std::size_t kIndexThreshold = 8;

// The special members are defaulted here, where Value is complete. Copies and moves keep the index
// valid because it holds positions, not pointers, and travels together with the entries.
ValueMap::ValueMap() = default;
ValueMap::ValueMap(const ValueMap&) = default;
ValueMap::ValueMap(ValueMap&&) noexcept = default;
ValueMap& ValueMap::operator=(const ValueMap&) = default;
ValueMap& ValueMap::operator=(ValueMap&&) noexcept = default;
ValueMap::~ValueMap() = default;

// A key repeated in the list keeps its first position and takes its last value: {a: 1, b: 2, a: 3}
// becomes {a: 3, b: 2}.
ValueMap::ValueMap(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) insert_or_assign(key, value);
}

// An empty index means a small mapping, which is scanned in order. Otherwise the index has to
// cover every entry, a rule that insert, erase and clear maintain, or present keys would be
// reported absent.
std::size_t ValueMap::index_of(const Value& key) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return i;
    }
    return entries_.size();
  }
  auto [first, last] = index_.equal_range(key.hash());
  for (auto it = first; it != last; ++it) {
    // Different keys may share a hash, so a candidate counts only after a full comparison.
    if (entries_[it->second].first == key) return it->second;
  }
  return entries_.size();
}

// Returning with the index empty puts index_of back into scanning mode, as when a mapping shrinks
// from 8 entries to 7.
void ValueMap::rebuild_index() {
  index_.clear();
  if (entries_.size() < kIndexThreshold) return;
  index_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first.hash(), i);
}

// The pointer leads into the entries vector, so a later insertion or erasure can leave it
// dangling.
const Value* ValueMap::find(const Value& key) const {
  std::size_t i = index_of(key);
  return i == entries_.size() ? nullptr : &entries_[i].second;
}

Value* ValueMap::find(const Value& key) {
  std::size_t i = index_of(key);
  return i == entries_.size() ? nullptr : &entries_[i].second;
}

const Value& ValueMap::at(const Value& key) const {
  const Value* v = find(key);
  if (v == nullptr) throw std::out_of_range("key " + key.repr() + " not in mapping");
  return *v;
}

Value& ValueMap::at(const Value& key) {
  Value* v = find(key);
  if (v == nullptr) throw std::out_of_range("key " + key.repr() + " not in mapping");
  return *v;
}

bool ValueMap::insert(Value key, Value value) {
  if (index_of(key) != entries_.size()) return false;
  // Hashed before the key is moved into the entries, since a moved-from key no longer has the same
  // content.
  std::size_t h = key.hash();
  entries_.emplace_back(std::move(key), std::move(value));
  if (!index_.empty()) {
    index_.emplace(h, entries_.size() - 1);
  } else if (entries_.size() >= kIndexThreshold) {
    // The entry that brings the size to 8 builds the index for all of them at once, itself
    // included.
    rebuild_index();
  }
  return true;
}

Value& ValueMap::operator[](const Value& key) {
  std::size_t i = index_of(key);
  if (i != entries_.size()) return entries_[i].second;
  insert(key, Value());
  // insert appends, so the new none is the last entry. The reference goes stale once a later
  // insertion makes the vector grow.
  return entries_.back().second;
}

void ValueMap::insert_or_assign(Value key, Value value) {
  std::size_t i = index_of(key);
  if (i != entries_.size()) {
    // The stored key stays, and the equal key passed in is dropped.
    entries_[i].second = std::move(value);
  } else {
    insert(std::move(key), std::move(value));
  }
}

bool ValueMap::erase(const Value& key) {
  std::size_t i = index_of(key);
  if (i == entries_.size()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  // Entries behind the erased one have moved down by one, so their indexed positions are wrong
  // until the index is built again. This hashes every remaining key of a large mapping.
  rebuild_index();
  return true;
}

void ValueMap::clear() {
  entries_.clear();
  index_.clear();
}

// ---- Value ----

Value Value::list(List items) { return Value(Kind::list, std::move(items)); }
Value Value::tuple(List items) { return Value(Kind::tuple, std::move(items)); }

// std::unique removes equal neighbours only, so sorting comes first: 2, 1, 2 sorts to 1, 2, 2 and
// shrinks to 1, 2.
Value Value::set(List items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return Value(Kind::set, std::move(items));
}

Value Value::map(std::initializer_list<ValueMap::Entry> entries) {
  return Value(ValueMap(entries));
}

Value Value::integer(Int128 i) {
  if (i < kMinInteger || i > kMaxInteger) {
    throw std::out_of_range("integer " + int128_to_text(i) + " is outside -2^64 .. 2^64-1");
  }
  // The tag and the variant have to be set as a pair, because accessors test the first and then
  // read the matching alternative of the second.
  Value v;
  v.kind_ = Kind::integer;
  v.data_ = i;
  return v;
}

std::string_view Value::kind_name(Kind kind) {
  switch (kind) {
    case Kind::none:
      return "none";
    case Kind::boolean:
      return "bool";
    case Kind::integer:
      return "integer";
    case Kind::floating:
      return "float";
    case Kind::bytes:
      return "bytes";
    case Kind::text:
      return "text";
    case Kind::list:
      return "list";
    case Kind::tuple:
      return "tuple";
    case Kind::set:
      return "set";
    case Kind::map:
      return "mapping";
  }
  return "unknown";
}

// Prints the value into the message, cut to 77 bytes and three dots when it is longer than 80, so
// that a large container does not swamp the error.
void Value::wrong_kind(std::string_view expected) const {
  std::string shown = repr();
  if (shown.size() > 80) shown = shown.substr(0, 77) + "...";
  throw ValueKindError("expected " + std::string(expected) + ", got " + std::string(kind_name()) +
                       " " + shown);
}

bool Value::as_bool() const {
  if (!is_bool()) wrong_kind("bool");
  return std::get<bool>(data_);
}

Int128 Value::as_int128() const {
  if (!is_integer()) wrong_kind("integer");
  return std::get<Int128>(data_);
}

// Other kinds are refused by as_int128, so the range test here meets integers alone.
std::int64_t Value::as_int64() const {
  Int128 i = as_int128();
  if (i < INT64_MIN || i > INT64_MAX) wrong_kind("64-bit signed integer");
  return static_cast<std::int64_t>(i);
}

std::uint64_t Value::as_uint64() const {
  Int128 i = as_int128();
  if (i < 0 || i > kMaxInteger) wrong_kind("non-negative 64-bit integer");
  return static_cast<std::uint64_t>(i);
}

double Value::as_double() const {
  if (!is_float()) wrong_kind("float");
  return std::get<double>(data_);
}

const Bytes& Value::as_bytes() const {
  if (!is_bytes()) wrong_kind("bytes");
  // Sourced bytes share the bytes kind but sit in another alternative of the variant. Without this
  // test std::get would throw std::bad_variant_access instead of ValueKindError.
  if (is_sourced()) wrong_kind("bytes in memory");
  return std::get<Bytes>(data_);
}

Bytes& Value::as_bytes() {
  if (!is_bytes()) wrong_kind("bytes");
  if (is_sourced()) wrong_kind("bytes in memory");
  return std::get<Bytes>(data_);
}

const util::SourcedBytes& Value::as_sourced() const {
  if (!is_sourced()) wrong_kind("bytes in a source");
  return std::get<util::SourcedBytes>(data_);
}

// Expects a bytes value. The view may point into `scratch`, which therefore has to live as long as
// the view; bytes in memory are viewed without a copy.
BytesView Value::bytes_view(Bytes& scratch) const {
  if (!is_sourced()) return std::get<Bytes>(data_);
  scratch = std::get<util::SourcedBytes>(data_).read();
  return scratch;
}

const std::string& Value::as_text() const {
  if (!is_text()) wrong_kind("text");
  return std::get<std::string>(data_);
}

std::string& Value::as_text() {
  if (!is_text()) wrong_kind("text");
  return std::get<std::string>(data_);
}

const Value::List& Value::items() const {
  if (!is_sequence()) wrong_kind("list, tuple or set");
  return std::get<List>(data_);
}

Value::List& Value::items() {
  if (!is_sequence()) wrong_kind("list, tuple or set");
  return std::get<List>(data_);
}

const ValueMap& Value::as_map() const {
  if (!is_map()) wrong_kind("mapping");
  return std::get<ValueMap>(data_);
}

ValueMap& Value::as_map() {
  if (!is_map()) wrong_kind("mapping");
  return std::get<ValueMap>(data_);
}

std::size_t Value::size() const {
  switch (kind_) {
    case Kind::bytes:
      // The length is known without reading the source.
      if (is_sourced()) return std::get<util::SourcedBytes>(data_).length;
      return std::get<Bytes>(data_).size();
    case Kind::text:
      return std::get<std::string>(data_).size();
    case Kind::list:
    case Kind::tuple:
    case Kind::set:
      return std::get<List>(data_).size();
    case Kind::map:
      return std::get<ValueMap>(data_).size();
    default:
      wrong_kind("container, bytes or text");
  }
}

// Bytes compare as unsigned, so 0x80 sorts after 0x7f, and a string sorts after its own prefix.
static std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::strong_ordering Value::operator<=>(const Value& other) const {
  // Past this line both sides have the same kind, so each case may read the same alternative from
  // both. Integer 5 sorts before float 1.0 because its kind is declared earlier.
  if (kind_ != other.kind_) return kind_ <=> other.kind_;
  switch (kind_) {
    case Kind::none:
      return std::strong_ordering::equal;
    case Kind::boolean:
      return std::get<bool>(data_) <=> std::get<bool>(other.data_);
    case Kind::integer:
      return std::get<Int128>(data_) <=> std::get<Int128>(other.data_);
    case Kind::floating:
      // Tells -0.0 from 0.0, and NaNs with different bits from each other, which matches hashing
      // the bit pattern.
      return std::strong_order(std::get<double>(data_), std::get<double>(other.data_));
    case Kind::bytes: {
      // Either side may be in memory or in a source, and both views are in use at once, so each
      // needs a buffer of its own. Equal content is equal wherever it is kept.
      Bytes a_scratch, b_scratch;
      const BytesView a = bytes_view(a_scratch);
      const BytesView b = other.bytes_view(b_scratch);
      return compare_bytes(to_text(a), to_text(b));
    }
    case Kind::text:
      return compare_bytes(std::get<std::string>(data_), std::get<std::string>(other.data_));
    case Kind::list:
    case Kind::tuple:
    case Kind::set: {
      const List& a = std::get<List>(data_);
      const List& b = std::get<List>(other.data_);
      return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
    }
    case Kind::map: {
      // Entries are compared in insertion order, so {a: 1, b: 2} and {b: 2, a: 1} are unequal and
      // may hash differently.
      const ValueMap& a = std::get<ValueMap>(data_);
      const ValueMap& b = std::get<ValueMap>(other.data_);
      return std::lexicographical_compare_three_way(
          a.begin(), a.end(), b.begin(), b.end(),
          [](const ValueMap::Entry& x, const ValueMap::Entry& y) {
            if (auto c = x.first <=> y.first; c != 0) return c;
            return x.second <=> y.second;
          });
    }
  }
  return std::strong_ordering::equal;
}

// Equal values must give equal hashes, or index_of would look in the wrong place and miss keys
// that are present.
std::size_t Value::hash() const {
  util::KeyedHasher hasher;
  feed_hash(hasher);
  return hasher.finish();
}

// Feeds one hasher through the whole tree. The kind goes first and the length precedes any
// variable content, so the lists ["ab", "c"] and ["a", "bc"] feed different sequences although
// their letters run together the same.
void Value::feed_hash(util::KeyedHasher& hasher) const {
  hasher.update_word(static_cast<std::uint64_t>(kind_));
  switch (kind_) {
    case Kind::none:
      break;
    case Kind::boolean:
      hasher.update_word(std::get<bool>(data_));
      break;
    case Kind::integer: {
      Int128 i = std::get<Int128>(data_);
      hasher.update_word(static_cast<std::uint64_t>(i));
      // The high half carries the sign: -1 feeds two words of all ones, while 2^64-1 feeds one
      // such word and then zero.
      hasher.update_word(static_cast<std::uint64_t>(i >> 64));
      break;
    }
    case Kind::floating:
      hasher.update_word(std::bit_cast<std::uint64_t>(std::get<double>(data_)));
      break;
    case Kind::bytes: {
      Bytes scratch;
      // Hashes the content read from the source, so a sourced value and an equal one in memory
      // share a hash.
      const BytesView bytes = bytes_view(scratch);
      hasher.update_word(bytes.size());
      hasher.update(bytes);
      break;
    }
    case Kind::text:
      hasher.update_word(std::get<std::string>(data_).size());
      hasher.update(std::get<std::string>(data_));
      break;
    case Kind::list:
    case Kind::tuple:
    case Kind::set:
      hasher.update_word(std::get<List>(data_).size());
      for (const Value& item : std::get<List>(data_)) item.feed_hash(hasher);
      break;
    case Kind::map:
      hasher.update_word(std::get<ValueMap>(data_).size());
      for (const auto& [key, value] : std::get<ValueMap>(data_)) {
        key.feed_hash(hasher);
        value.feed_hash(hasher);
      }
      break;
  }
}

std::string Value::repr() const {
  std::string out;
  auto join = [&out](const List& items, const char* open, const char* close) {
    out += open;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      out += items[i].repr();
    }
    out += close;
  };
  switch (kind_) {
    case Kind::none:
      return "None";
    case Kind::boolean:
      return std::get<bool>(data_) ? "True" : "False";
    case Kind::integer:
      return int128_to_text(std::get<Int128>(data_));
    case Kind::floating:
      return float_text(std::get<double>(data_));
    case Kind::bytes:
      if (is_sourced()) {
        return "<" + std::to_string(std::get<util::SourcedBytes>(data_).length) +
               " bytes in a source>";
      }
      append_quoted(out, to_text(std::get<Bytes>(data_)), true);
      return out;
    case Kind::text:
      append_quoted(out, std::get<std::string>(data_), false);
      return out;
    case Kind::list:
      join(std::get<List>(data_), "[", "]");
      return out;
    case Kind::tuple: {
      const List& items = std::get<List>(data_);
      // The comma after a single item tells a tuple from a value in parentheses.
      join(items, "(", items.size() == 1 ? ",)" : ")");
      return out;
    }
    case Kind::set: {
      const List& items = std::get<List>(data_);
      // Empty braces already stand for an empty mapping.
      if (items.empty()) return "set()";
      join(items, "{", "}");
      return out;
    }
    case Kind::map: {
      out += "{";
      bool first = true;
      for (const auto& [key, value] : std::get<ValueMap>(data_)) {
        if (!first) out += ", ";
        first = false;
        out += key.repr();
        out += ": ";
        out += value.repr();
      }
      out += "}";
      return out;
    }
  }
  return out;
}

// ---- Float text ----

std::string float_text(double d) {
  // NaN and infinities come out of to_chars without the exponent that the steps below search for,
  // so they leave first.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // The shortest digits that read back as the same double, in scientific form.
  char buffer[64];
  // A sign, at most 17 digits, a point and an exponent such as e-308 take 24 characters, well
  // within the buffer.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  // Drops the point and keeps the digits: 1.234e+02 gives 1234 with exponent 2, so `point` is 3
  // and the result 123.4.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  // Position of the decimal point relative to the digits: value = 0.DIGITS x 10^point.
  int point = exponent + 1;
  // 0.0001 has point -3 and is written out, while 0.00001 has point -4 and becomes 1e-05. At the
  // other end 1e15 has point 16 and is written out, and 1e16 becomes 1e+16.
  if (point <= -4 || point > 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                  exponent < 0 ? -exponent : exponent);
    out += exp_text;
  } else if (point <= 0) {
    out += "0.";
    // 0.05 has the digit 5 and point -1, so one zero goes in between.
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1200 has the digits 12 and point 4, so two zeros fill up the integer part before .0 is
    // added. Zero itself has the digit 0 and point 1 and comes out as 0.0.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// ---- UTF-8 ----

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Expects `pos` inside the text, as the first byte is read before any length test.
  std::size_t left = text.size() - pos;
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
  // 0xc0 and 0xc1 could begin only overlong forms of ASCII. They fall through to 0, as do
  // continuation bytes in first place.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    if (b0 == 0xe0) low = 0xa0;   // overlong
    if (b0 == 0xed) high = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    if (b0 == 0xf0) low = 0x90;   // overlong
    if (b0 == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  // Comes before the other bytes are read, so a sequence cut off by the end of the text gives 0.
  if (left < length) return 0;
  // Narrowing the second byte is enough to catch the bad ranges: 0xe0 0x9f 0xbf would be U+07FF,
  // which fits in two bytes.
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(pos + i) & 0xc0) != 0x80) return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII are the common case.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t n = utf8_sequence_length(text, pos);
    // Also keeps the loop from standing still, since a length of 0 would not advance `pos`.
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

}  // namespace merva
