// The node's structured value: what RPC arguments, CBOR bodies, JSON records,
// YAML files and crawler state hold.
//
// A `Value` is one of: none, bool, integer (any value from -2^64 to 2^64-1,
// the range CBOR can carry), float (double), bytes, text (UTF-8), list, tuple,
// set or mapping. Mappings keep insertion order and take keys of any kind,
// byte strings included; sets keep their items sorted and unique, so two
// equal sets iterate, encode and print the same way. Every value has a total
// order (kind first, then content), so values can be sorted and compared
// deterministically.
//
// Bytes and text are different kinds: b"ab" and "ab" are never equal. Ints,
// floats and bools are different kinds too (1, 1.0 and true are three values).
//
// A byte string may stay in a source (util::SourcedBytes) until it is
// encoded: share data that a transport reads as it sends it. It is a bytes
// value of its length that the CBOR encoders read (cbor.hpp); `as_bytes`
// refuses it, comparing or hashing it reads the source, and `repr` shows
// only its length.
//
// Used everywhere; a plain value type with no thread affinity.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "node/util/bytes.hpp"
#include "node/util/sourced_bytes.hpp"

namespace merva {

namespace util {
class KeyedHasher;
}

class Value;

// Signed 128-bit integer, wide enough for every CBOR integer.
__extension__ using Int128 = __int128;

// Thrown by the as_* accessors and by operations that need another kind.
class ValueKindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An insertion-ordered mapping from Value to Value with lookup by key.
// Lookup is by hash, so large mappings (crawler state) stay fast.
class ValueMap {
 public:
  using Entry = std::pair<Value, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  ValueMap();
  ValueMap(std::initializer_list<Entry> entries);
  ValueMap(const ValueMap&);
  ValueMap(ValueMap&&) noexcept;
  ValueMap& operator=(const ValueMap&);
  ValueMap& operator=(ValueMap&&) noexcept;
  ~ValueMap();

  // Defined below class Value: the entries need it complete.
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  // Mutable iteration may change values, never keys.
  iterator begin();
  iterator end();

  bool contains(const Value& key) const;
  // nullptr when the key is absent.
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  // Throws std::out_of_range naming the key when it is absent.
  const Value& at(const Value& key) const;
  Value& at(const Value& key);
  // Inserts none for an absent key (appended at the end).
  Value& operator[](const Value& key);
  // Replaces the value of an existing key in place, else appends.
  void insert_or_assign(Value key, Value value);
  // Appends; returns false (and changes nothing) when the key exists.
  bool insert(Value key, Value value);
  // Removes the key; returns whether it was present. Keeps the others' order.
  bool erase(const Value& key);
  void clear();

 private:
  std::size_t index_of(const Value& key) const;  // size() when absent
  void rebuild_index();

  std::vector<Entry> entries_;
  // Hash of key -> positions in entries_, so lookups avoid a linear scan.
  std::unordered_multimap<std::size_t, std::size_t> index_;
};

class Value {
 public:
  // Declaration order is also the order of kinds in comparisons.
  enum class Kind : std::uint8_t {
    none,
    boolean,
    integer,
    floating,
    bytes,
    text,
    list,
    tuple,
    set,
    map
  };
  using List = std::vector<Value>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::boolean), data_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T i)
      : kind_(Kind::integer), data_(static_cast<Int128>(i)) {}
  Value(double d) : kind_(Kind::floating), data_(d) {}
  Value(Bytes b) : kind_(Kind::bytes), data_(std::move(b)) {}
  Value(BytesView b) : Value(Bytes(b.begin(), b.end())) {}
  Value(util::SourcedBytes b) : kind_(Kind::bytes), data_(std::move(b)) {}
  // Text is expected to be UTF-8; the encoders refuse text that is not.
  Value(std::string s) : kind_(Kind::text), data_(std::move(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  // Other pointers would silently become bools.
  template <class T>
  requires(!std::same_as<std::remove_cv_t<T>, char>) Value(T*)
  = delete;
  Value(ValueMap m) : kind_(Kind::map), data_(std::move(m)) {}

  // Constructors for the container kinds, as an initializer list would be ambiguous.
  static Value list(List items = {});
  static Value tuple(List items = {});
  // Sorts and removes repeated items.
  static Value set(List items = {});
  static Value map(std::initializer_list<ValueMap::Entry> entries = {});
  // Throws std::out_of_range outside -2^64 .. 2^64-1.
  static Value integer(Int128 i);

  Kind kind() const { return kind_; }
  // "none", "bool", "integer", "float", "bytes", "text", "list", "tuple", "set", "mapping".
  static std::string_view kind_name(Kind kind);
  std::string_view kind_name() const { return kind_name(kind_); }

  bool is_none() const { return kind_ == Kind::none; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_integer() const { return kind_ == Kind::integer; }
  bool is_float() const { return kind_ == Kind::floating; }
  bool is_bytes() const { return kind_ == Kind::bytes; }
  // Bytes that stay in their source until encoded.
  bool is_sourced() const { return std::holds_alternative<util::SourcedBytes>(data_); }
  bool is_text() const { return kind_ == Kind::text; }
  bool is_list() const { return kind_ == Kind::list; }
  bool is_tuple() const { return kind_ == Kind::tuple; }
  bool is_set() const { return kind_ == Kind::set; }
  bool is_map() const { return kind_ == Kind::map; }
  // List, tuple or set: the kinds whose items are a sequence of values.
  bool is_sequence() const {
    return kind_ == Kind::list || kind_ == Kind::tuple || kind_ == Kind::set;
  }

  // Accessors throw ValueKindError ("expected text, got integer 5") on another kind.
  bool as_bool() const;
  Int128 as_int128() const;
  // These also throw ValueKindError when the integer does not fit.
  std::int64_t as_int64() const;
  std::uint64_t as_uint64() const;
  double as_double() const;  // float only; integers are not converted
  // Bytes in memory: ValueKindError for sourced ones too.
  const Bytes& as_bytes() const;
  Bytes& as_bytes();
  // ValueKindError unless is_sourced().
  const util::SourcedBytes& as_sourced() const;
  const std::string& as_text() const;
  std::string& as_text();
  // The items of a list, tuple or set (a set's items are sorted; do not
  // reorder them or add duplicates through the mutable form).
  const List& items() const;
  List& items();
  const ValueMap& as_map() const;
  ValueMap& as_map();

  // Mapping lookups; throw ValueKindError when this is not a mapping.
  const Value* find(const Value& key) const { return as_map().find(key); }
  const Value& at(const Value& key) const { return as_map().at(key); }
  bool contains(const Value& key) const { return as_map().contains(key); }
  // Number of items of a container, bytes of bytes, bytes of text.
  std::size_t size() const;

  // Total order: kind first, then content (numbers by value, bytes and text
  // bytewise, containers lexicographically, mappings entry by entry in order).
  // Floats compare by IEEE total order, so NaN equals itself.
  std::strong_ordering operator<=>(const Value& other) const;
  bool operator==(const Value& other) const { return (*this <=> other) == 0; }

  // Consistent with ==. Keyed per process: keys from outside cannot be
  // chosen to collide, and hashes are never stored or sent.
  std::size_t hash() const;

  // A readable form for messages and tests: None, True, 5, 1.5, b'a\x00',
  // 'text', [1, 2], (1,), {1, 2}, set(), {'k': 'v'}.
  std::string repr() const;

 private:
  Value(Kind kind, List items) : kind_(kind), data_(std::move(items)) {}
  [[noreturn]] void wrong_kind(std::string_view expected) const;
  // The bytes of a bytes value: its own, or those of its source read into `scratch`.
  BytesView bytes_view(Bytes& scratch) const;
  void feed_hash(util::KeyedHasher& hasher) const;

  Kind kind_ = Kind::none;
  std::variant<std::monostate, bool, Int128, double, Bytes, std::string, List, ValueMap,
               util::SourcedBytes>
      data_;
};

inline std::size_t ValueMap::size() const { return entries_.size(); }
inline bool ValueMap::empty() const { return entries_.empty(); }
inline ValueMap::const_iterator ValueMap::begin() const { return entries_.begin(); }
inline ValueMap::const_iterator ValueMap::end() const { return entries_.end(); }
inline ValueMap::iterator ValueMap::begin() { return entries_.begin(); }
inline ValueMap::iterator ValueMap::end() { return entries_.end(); }
inline bool ValueMap::contains(const Value& key) const { return find(key) != nullptr; }

struct ValueHash {
  std::size_t operator()(const Value& v) const { return v.hash(); }
};

// The shortest text that reads back as the same double, with at least one
// digit after the point: 1.0, 0.1, 1e-05, 1.5e+16, nan, inf, -inf. JSON and
// YAML write floats this way.
std::string float_text(double d);

// UTF-8 checks shared by the encoders and decoders. Refuses overlong forms,
// surrogates and code points above U+10FFFF, as strict decoders do.
//
// The length of the valid UTF-8 sequence starting at `pos`, or 0 when none does.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);
bool is_valid_utf8(std::string_view text);
inline bool is_valid_utf8(BytesView bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace merva
