/*
 * Turns capability strings into typed const objects, prints them back and derives weaker caps from
 * stronger ones. from_string strips an alleged prefix, finds the kind in a prefix table, checks it
 * against the context and calls that class's init_from_string; a string that is malformed,
 * misplaced or of no known kind comes back as an UnknownURI holding the original bytes. The
 * parsers read their fields through one forward-only reader, while the constructors check lengths
 * themselves because they also accept raw bytes. Directory caps hold a file cap and reuse its
 * parser and printer by exchanging the prefix. Equality and hashing rest on the printed form.
 */
#include "node/core/uri.hpp"

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <utility>

#include "node/util/assertutil.hpp"
#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"

namespace merva {
namespace {

// 128 bits at 5 bits a character need 26 characters, which carry 130 bits, so the last character
// has 2 spare bits.
constexpr std::size_t KEY_CHARS = 26;   // base32 of 16 bytes
// 256 bits need 52 characters, which carry 260 bits and leave 4 spare bits in the last one.
constexpr std::size_t HASH_CHARS = 52;  // base32 of 32 bytes
constexpr std::size_t KEY_BYTES = 16;
constexpr std::size_t HASH_BYTES = 32;

// The cap string in printable form for messages: printable ASCII stays,
// quote and backslash are escaped, other bytes become \xNN.
std::string printable(BytesView text) {
  std::string out;
  out.reserve(text.size());
  for (std::uint8_t byte : text) {
    if (byte == '\'' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += static_cast<char>(byte);
    } else {
      // Room for the backslash, the x, two hex digits and the terminating zero; a byte never needs
      // more than two digits.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    }
  }
  return out;
}

// "%r doesn't look like a %s cap" (and its "'%s'" variant, which prints the
// same here: the string quoted and escaped).
BadURIError doesnt_look_like(BytesView uri, std::string_view class_name,
                             std::string_view detail = {}) {
  // The error is returned rather than thrown, so that the throw stays visible at each call site.
  std::string message =
      "'" + printable(uri) + "' doesn't look like a " + std::string(class_name) + " cap";
  if (!detail.empty()) message += " (" + std::string(detail) + ")";
  return BadURIError(std::move(message));
}

// Reads the fields of a cap string from the front. Each step answers false or
// none when the grammar does not match, and then the reader is left where it
// was in the middle; callers give up on the first mismatch.
class CapReader {
 public:
  // Only a view is kept, and digits() hands out views into the same text, so the text must outlive
  // both the reader and those results. The parsers meet this by reading the caller's bytes and
  // converting the digits before they return.
  explicit CapReader(BytesView text) : rest_(text) {}

  bool literal(std::string_view expected) {
    if (!starts_with(rest_, expected)) return false;
    rest_ = rest_.subspan(expected.size());
    return true;
  }

  // Exactly `chars` characters of exact base32 (the spare bits of the last
  // character zero), decoded.
  std::optional<Bytes> base32_field(std::size_t chars) {
    if (rest_.size() < chars) return std::nullopt;
    auto field = exact_base32(rest_.first(chars));
    // The position moves only after a successful decode; a field with a wrong character or nonzero
    // spare bits leaves the reader in front of it.
    if (field) rest_ = rest_.subspan(chars);
    return field;
  }

  // One or more ASCII digits; leading zeros allowed.
  std::optional<BytesView> digits() {
    std::size_t n = 0;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    BytesView field = rest_.first(n);
    rest_ = rest_.subspan(n);
    return field;
  }

  // The end of the string; a single line feed as the very last byte counts as
  // the end too.
  bool at_end() const { return rest_.empty() || (rest_.size() == 1 && rest_[0] == '\n'); }

  // The end, or ":" followed by anything (fields added by later versions).
  bool at_end_or_extension() const { return at_end() || rest_[0] == ':'; }

  // Everything up to the end (without a final line feed).
  BytesView rest_to_end() const {
    if (!rest_.empty() && rest_.back() == '\n') return rest_.first(rest_.size() - 1);
    return rest_;
  }

  // Decodes text only if it is the one canonical spelling of its bytes. Because of this, a key or
  // hash that was parsed prints back to the same characters, and two different spellings cannot
  // name the same cap.
  static std::optional<Bytes> exact_base32(BytesView text) {
    // This must come before a2b, which is then only given text that has passed the alphabet and
    // length test.
    if (!util::could_be_base32_encoded(text)) return std::nullopt;
    Bytes decoded = util::a2b(text);
    // The lenient test above admits one spare bit set; an exact encoding
    // re-encodes to itself.
    if (!equal(util::b2a(decoded), text)) return std::nullopt;
    return decoded;
  }

 private:
  BytesView rest_;
};

// A decimal field within [min, max]; none when it is outside (leading zeros
// never overflow: they add nothing).
std::optional<std::uint64_t> bounded_number(BytesView digits, std::uint64_t min,
                                            std::uint64_t max) {
  // The limit is tested before multiplying, so value never exceeds max and cannot wrap. With max
  // 256, the text 256 reaches value 25 and digit 6: (256 - 6) / 10 is 25, so it passes. For 257
  // the quotient (256 - 7) / 10 is 24, and 25 is refused. max must be at least 9, or max - d would
  // wrap.
  std::uint64_t value = 0;
  for (std::uint8_t digit : digits) {
    std::uint64_t d = digit - '0';
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (value < min) return std::nullopt;
  return value;
}

// The fields shared by CHK read and verify caps after their first field.
struct CHKFields {
  // Holds the key when a read cap is parsed and the storage index when a verify cap is; both are
  // 16 bytes, so one parser serves both.
  Bytes first;  // key or storage index
  Bytes uri_extension_hash;
  std::uint32_t needed_shares = 0;
  std::uint32_t total_shares = 0;
  std::uint64_t size = 0;
};

// prefix K ":" H ":" D ":" D ":" D; `exact_end` demands the end after the
// size, else anything may follow it.
CHKFields parse_chk(BytesView uri, std::string_view prefix, std::string_view class_name,
                    bool exact_end) {
  CapReader reader(uri);
  std::optional<Bytes> first, hash;
  std::optional<BytesView> k, n, size;
  // The chain stops at the first mismatch, so every optional is known to be filled once ok is
  // true, and the dereferences below rely on that. The assignments inside it are intended: each
  // stores the field and tests it at once.
  bool ok = reader.literal(prefix) && (first = reader.base32_field(KEY_CHARS)) &&
            reader.literal(":") && (hash = reader.base32_field(HASH_CHARS)) &&
            reader.literal(":") && (k = reader.digits()) && reader.literal(":") &&
            (n = reader.digits()) && reader.literal(":") && (size = reader.digits()) &&
            (!exact_end || reader.at_end());
  if (!ok) throw doesnt_look_like(uri, class_name);
  // Grammar and range are separate steps, so that a well-formed cap with a count such as 0 or 300
  // gets a message that names the range. The bounds also make the narrowing to 32 bits below
  // lossless.
  auto needed = bounded_number(*k, MIN_SHARE_COUNT, MAX_SHARE_COUNT);
  auto total = bounded_number(*n, MIN_SHARE_COUNT, MAX_SHARE_COUNT);
  if (!needed || !total) {
    throw doesnt_look_like(uri, class_name, "share counts must lie in 1..256");
  }
  // The maximum is the whole 64-bit range, so the only way to fail is a number too large to
  // represent. 18446744073709551615 is accepted and the next number up is not.
  auto file_size = bounded_number(*size, 0, UINT64_MAX);
  if (!file_size) throw doesnt_look_like(uri, class_name, "size must fit in 64 bits");
  return {std::move(*first), std::move(*hash), static_cast<std::uint32_t>(*needed),
          static_cast<std::uint32_t>(*total), *file_size};
}

// prefix K ":" H, then the end (or, where extensions are allowed, ":" and
// anything).
std::pair<Bytes, Bytes> parse_key_and_fingerprint(BytesView uri, std::string_view prefix,
                                                  std::string_view class_name,
                                                  bool allows_extension) {
  CapReader reader(uri);
  std::optional<Bytes> key, fingerprint;
  // Where an extension is allowed it is checked only for its leading colon and then dropped; it is
  // not part of the returned pair, so a cap printed again comes out without it.
  bool ok = reader.literal(prefix) && (key = reader.base32_field(KEY_CHARS)) &&
            reader.literal(":") && (fingerprint = reader.base32_field(HASH_CHARS)) &&
            (allows_extension ? reader.at_end_or_extension() : reader.at_end());
  if (!ok) throw doesnt_look_like(uri, class_name);
  return {std::move(*key), std::move(*fingerprint)};
}

// Guards the constructors against raw fields of the wrong size. It throws std::invalid_argument, a
// caller's mistake, whereas a bad string is reported by the parsers as BadURIError.
void require_length(const Bytes& field, std::size_t length, std::string_view what,
                    std::string_view class_name) {
  if (field.size() != length) {
    throw std::invalid_argument(std::string(class_name) + ": " + std::string(what) + " must be " +
                                std::to_string(length) + " bytes, not " +
                                std::to_string(field.size()));
  }
}

// Repeats the range test of parse_chk for counts that were passed directly to a constructor. Both
// ends are inclusive, so 1 and 256 are valid.
void require_share_counts(std::uint32_t needed, std::uint32_t total, std::string_view class_name) {
  if (needed < MIN_SHARE_COUNT || needed > MAX_SHARE_COUNT || total < MIN_SHARE_COUNT ||
      total > MAX_SHARE_COUNT) {
    throw std::invalid_argument(std::string(class_name) + ": share counts " +
                                std::to_string(needed) + " and " + std::to_string(total) +
                                " must lie in 1..256");
  }
}

// Colons go between fields only, not between the prefix and the first field, so the prefix has to
// bring its own separator. The fields are views, often of temporaries made in the call itself;
// they live until the call's full expression ends, so the list must not be stored and used later.
Bytes cap_string(std::string_view prefix, std::initializer_list<BytesView> fields) {
  Bytes out = to_bytes(prefix);
  bool first = true;
  for (BytesView field : fields) {
    if (!first) out.push_back(':');
    first = false;
    append(out, field);
  }
  return out;
}

// Writes no leading zeros, so a size read as 007 is printed as 7. Caps that differ only in such
// zeros therefore compare equal.
Bytes decimal(std::uint64_t value) { return to_bytes(std::to_string(value)); }

// Field order here must match the order in which parse_chk reads, since both CHK classes depend on
// the round trip.
Bytes chk_string(std::string_view prefix, const Bytes& first, const Bytes& hash,
                 std::uint32_t needed, std::uint32_t total, std::uint64_t size) {
  return cap_string(
      prefix, {util::b2a(first), util::b2a(hash), decimal(needed), decimal(total), decimal(size)});
}

// The object itself as a typed shared pointer (it is always owned by one).
template <class T>
std::shared_ptr<const T> self(const T* object) {
  // The aliasing constructor shares ownership with the pointer from shared_from_this but stores
  // the typed object pointer, which spares a cast down from the base. An object that no shared_ptr
  // owns would make shared_from_this throw std::bad_weak_ptr.
  return std::shared_ptr<const T>(object->shared_from_this(), object);
}

std::string first_chars(BytesView text, std::size_t n) {
  // The minimum matters for short texts, since taking more elements than the view holds is
  // undefined.
  return to_text(text.first(std::min(n, text.size())));
}

// Encodes the first 5 bytes, not the first 5 characters: 40 bits give exactly 8 base32 characters
// with no spare bits. The key must hold at least 5 bytes, which the 16-byte check in the
// constructors ensures.
std::string mutable_abbrev(const Bytes& key) { return to_text(util::b2a(BytesView(key).first(5))); }
// Here the 5 counts characters of the encoded index, so the result is shorter than that of
// mutable_abbrev.
std::string abbrev_of_si(const Bytes& storage_index) {
  return first_chars(util::b2a(storage_index), 5);
}

}  // namespace

// --- UnknownURI and equality --------------------------------------------------

UnknownURI::UnknownURI(Bytes uri, std::shared_ptr<const CapConstraintError> error)
    : uri_(std::move(uri)), error_(std::move(error)) {}

// Caps that provide IURI are equal when their printed forms are, whichever objects hold them. If
// either side does not provide it, only the same object is equal to itself, even when two such
// objects carry identical text.
bool operator==(const ParsedURI& a, const ParsedURI& b) {
  if (!provides<IURI>(a) || !provides<IURI>(b)) return &a == &b;
  return a.to_string() == b.to_string();
}

// Consistent with operator==: equal caps are the same object or print the same, so they hash the
// same. Distinct objects outside IURI with the same text share a hash yet stay unequal, which a
// hash table allows.
std::size_t ParsedURIHash::operator()(const ParsedURI& uri) const {
  return BytesHash{}(uri.to_string());
}

namespace {
template <class... Classes>
struct ClassNames {
  // Tries the classes in list order and stops at the first that matches, because the comma
  // expression yields true and ends the fold over ||. An object of a class missing from the list
  // is reported as UnknownURI, so a new cap class has to be added to AllCapClasses.
  static std::string_view of(const ParsedURI& uri) {
    std::string_view name = "UnknownURI";
    ((dynamic_cast<const Classes*>(&uri) ? (name = Classes::NAME, true) : false) || ...);
    return name;
  }
};
using AllCapClasses =
    ClassNames<CHKFileURI, CHKFileVerifierURI, LiteralFileURI, WriteableSSKFileURI,
               ReadonlySSKFileURI, SSKVerifierURI, WriteableMDMFFileURI, ReadonlyMDMFFileURI,
               MDMFVerifierURI, DirectoryURI, ReadonlyDirectoryURI, DirectoryURIVerifier,
               ImmutableDirectoryURI, ImmutableDirectoryURIVerifier, LiteralDirectoryURI,
               MDMFDirectoryURI, ReadonlyMDMFDirectoryURI, MDMFDirectoryURIVerifier>;
}  // namespace

std::string_view class_name(const ParsedURI& uri) { return AllCapClasses::of(uri); }

// --- CHK ----------------------------------------------------------------------

CHKFileURI::CHKFileURI(Bytes key, Bytes uri_extension_hash, std::uint32_t needed_shares,
                       std::uint32_t total_shares, std::uint64_t size)
    : key_(std::move(key)),
      uri_extension_hash_(std::move(uri_extension_hash)),
      needed_shares_(needed_shares),
      total_shares_(total_shares),
      size_(size) {
  if (key_.size() != KEY_BYTES) throw BadURIError("storage index must be 16 bytes long");
  require_length(uri_extension_hash_, HASH_BYTES, "uri_extension_hash", NAME);
  require_share_counts(needed_shares_, total_shares_, NAME);
  // Derived once, after the key length is checked, and kept so that verify_cap can pass it on
  // without handing out the key.
  storage_index_ = util::storage_index_hash(key_);
}

// The strict form: nothing but a single final line feed may follow the size.
std::shared_ptr<const CHKFileURI> CHKFileURI::init_from_string(BytesView uri) {
  CHKFields f = parse_chk(uri, PREFIX, NAME, true);
  return std::make_shared<const CHKFileURI>(std::move(f.first), std::move(f.uri_extension_hash),
                                            f.needed_shares, f.total_shares, f.size);
}

Bytes CHKFileURI::to_string() const {
  return chk_string(PREFIX, key_, uri_extension_hash_, needed_shares_, total_shares_, size_);
}

std::shared_ptr<const CHKFileURI> CHKFileURI::readonly_cap() const { return self(this); }

std::shared_ptr<const IVerifierURI> CHKFileURI::get_verify_cap() const { return verify_cap(); }

// Builds a new object on each call, so compare results with operator== and not by pointer. It
// carries the storage index in place of the key; the hash, the share counts and the size are the
// same.
std::shared_ptr<const CHKFileVerifierURI> CHKFileURI::verify_cap() const {
  return std::make_shared<const CHKFileVerifierURI>(storage_index_, uri_extension_hash_,
                                                    needed_shares_, total_shares_, size_);
}

CHKFileVerifierURI::CHKFileVerifierURI(Bytes storage_index, Bytes uri_extension_hash,
                                       std::uint32_t needed_shares, std::uint32_t total_shares,
                                       std::uint64_t size)
    : storage_index_(std::move(storage_index)),
      uri_extension_hash_(std::move(uri_extension_hash)),
      needed_shares_(needed_shares),
      total_shares_(total_shares),
      size_(size) {
  require_length(storage_index_, KEY_BYTES, "storage index", NAME);
  require_length(uri_extension_hash_, HASH_BYTES, "uri_extension_hash", NAME);
  require_share_counts(needed_shares_, total_shares_, NAME);
}

// Unlike the read cap, this accepts text after the size. The digits are read greedily, so 1234:x
// gives size 1234, and the rest is dropped and does not reappear in to_string.
std::shared_ptr<const CHKFileVerifierURI> CHKFileVerifierURI::init_from_string(BytesView uri) {
  CHKFields f = parse_chk(uri, PREFIX, NAME, false);
  return std::make_shared<const CHKFileVerifierURI>(
      std::move(f.first), std::move(f.uri_extension_hash), f.needed_shares, f.total_shares, f.size);
}

Bytes CHKFileVerifierURI::to_string() const {
  return chk_string(PREFIX, storage_index_, uri_extension_hash_, needed_shares_, total_shares_,
                    size_);
}

// A verify cap is already the weakest form, so both derivations return this object itself and
// create nothing.
std::shared_ptr<const CHKFileVerifierURI> CHKFileVerifierURI::readonly_cap() const {
  return self(this);
}
std::shared_ptr<const CHKFileVerifierURI> CHKFileVerifierURI::verify_cap() const {
  return self(this);
}

// --- LIT ----------------------------------------------------------------------

LiteralFileURI::LiteralFileURI(Bytes data) : data_(std::move(data)) {}

// The data is the cap: everything after the prefix is decoded as one base32 field of no fixed
// length, so there is no key, hash or share count to check. A final line feed is removed first,
// because it would fail the base32 test.
std::shared_ptr<const LiteralFileURI> LiteralFileURI::init_from_string(BytesView uri) {
  CapReader reader(uri);
  if (!reader.literal(PREFIX)) throw doesnt_look_like(uri, NAME);
  auto data = CapReader::exact_base32(reader.rest_to_end());
  if (!data) throw doesnt_look_like(uri, NAME);
  return std::make_shared<const LiteralFileURI>(std::move(*data));
}

Bytes LiteralFileURI::to_string() const {
  return concat({as_bytes_view(PREFIX), util::b2a(data_)});
}

std::shared_ptr<const LiteralFileURI> LiteralFileURI::readonly_cap() const { return self(this); }

// --- SSK and MDMF ---------------------------------------------------------------

template <MutableFormat F>
MutableVerifierURI<F>::MutableVerifierURI(Bytes storage_index, Bytes fingerprint)
    : storage_index_(std::move(storage_index)), fingerprint_(std::move(fingerprint)) {
  // A verifier is given its storage index directly and derives nothing; it only has to hold fields
  // of the right size.
  require_length(storage_index_, KEY_BYTES, "storage index", NAME);
  require_length(fingerprint_, HASH_BYTES, "fingerprint", NAME);
}

template <MutableFormat F>
std::shared_ptr<const MutableVerifierURI<F>> MutableVerifierURI<F>::init_from_string(
    BytesView uri) {
  // Whether text may follow the fingerprint depends on the format's trait, which is the only
  // difference between the formats in parsing besides prefix and name.
  auto [storage_index, fingerprint] =
      parse_key_and_fingerprint(uri, PREFIX, NAME, MutableFormatTraits<F>::ALLOWS_EXTENSION);
  return std::make_shared<const MutableVerifierURI>(std::move(storage_index),
                                                    std::move(fingerprint));
}

template <MutableFormat F>
Bytes MutableVerifierURI<F>::to_string() const {
  return cap_string(PREFIX, {util::b2a(storage_index_), util::b2a(fingerprint_)});
}

template <MutableFormat F>
std::shared_ptr<const MutableVerifierURI<F>> MutableVerifierURI<F>::readonly_cap() const {
  return self(this);
}
template <MutableFormat F>
std::shared_ptr<const MutableVerifierURI<F>> MutableVerifierURI<F>::verify_cap() const {
  return self(this);
}

template <MutableFormat F>
ReadonlyMutableFileURI<F>::ReadonlyMutableFileURI(Bytes readkey, Bytes fingerprint)
    : readkey_(std::move(readkey)), fingerprint_(std::move(fingerprint)) {
  require_length(readkey_, KEY_BYTES, "read key", NAME);
  require_length(fingerprint_, HASH_BYTES, "fingerprint", NAME);
  // The same hash of the read key is taken in the write cap's constructor, so a write cap and the
  // read cap derived from it agree on the storage index.
  storage_index_ = util::ssk_storage_index_hash(readkey_);
}

template <MutableFormat F>
std::shared_ptr<const ReadonlyMutableFileURI<F>> ReadonlyMutableFileURI<F>::init_from_string(
    BytesView uri) {
  auto [readkey, fingerprint] =
      parse_key_and_fingerprint(uri, PREFIX, NAME, MutableFormatTraits<F>::ALLOWS_EXTENSION);
  return std::make_shared<const ReadonlyMutableFileURI>(std::move(readkey), std::move(fingerprint));
}

template <MutableFormat F>
Bytes ReadonlyMutableFileURI<F>::to_string() const {
  return cap_string(PREFIX, {util::b2a(readkey_), util::b2a(fingerprint_)});
}

template <MutableFormat F>
std::shared_ptr<const ReadonlyMutableFileURI<F>> ReadonlyMutableFileURI<F>::readonly_cap() const {
  return self(this);
}
template <MutableFormat F>
std::shared_ptr<const MutableVerifierURI<F>> ReadonlyMutableFileURI<F>::verify_cap() const {
  // Passes on the storage index but not the read key, so the holder of the result cannot get the
  // read cap from this object's fields.
  return std::make_shared<const MutableVerifierURI<F>>(storage_index_, fingerprint_);
}

template <MutableFormat F>
std::string ReadonlyMutableFileURI<F>::abbrev() const {
  return mutable_abbrev(readkey_);
}
template <MutableFormat F>
std::string ReadonlyMutableFileURI<F>::abbrev_si() const {
  return abbrev_of_si(storage_index_);
}
template <MutableFormat F>
std::string ReadonlyMutableFileURI<F>::repr() const {
  return "<" + std::string(NAME) + " " + abbrev() + ">";
}

template <MutableFormat F>
WriteableMutableFileURI<F>::WriteableMutableFileURI(Bytes writekey, Bytes fingerprint)
    : writekey_(std::move(writekey)), fingerprint_(std::move(fingerprint)) {
  require_length(writekey_, KEY_BYTES, "write key", NAME);
  require_length(fingerprint_, HASH_BYTES, "fingerprint", NAME);
  // The order matters: the read key is hashed from the write key, and the storage index from that
  // read key, not from the write key. Swapping the two lines would hash an empty read key and give
  // an index that the read cap does not share.
  readkey_ = util::ssk_readkey_hash(writekey_);
  storage_index_ = util::ssk_storage_index_hash(readkey_);
}

template <MutableFormat F>
std::shared_ptr<const WriteableMutableFileURI<F>> WriteableMutableFileURI<F>::init_from_string(
    BytesView uri) {
  auto [writekey, fingerprint] =
      parse_key_and_fingerprint(uri, PREFIX, NAME, MutableFormatTraits<F>::ALLOWS_EXTENSION);
  return std::make_shared<const WriteableMutableFileURI>(std::move(writekey),
                                                         std::move(fingerprint));
}

template <MutableFormat F>
Bytes WriteableMutableFileURI<F>::to_string() const {
  return cap_string(PREFIX, {util::b2a(writekey_), util::b2a(fingerprint_)});
}

template <MutableFormat F>
std::shared_ptr<const ReadonlyMutableFileURI<F>> WriteableMutableFileURI<F>::readonly_cap() const {
  // Only the derived read key and the fingerprint are handed on; the write key stays in this
  // object.
  return std::make_shared<const ReadonlyMutableFileURI<F>>(readkey_, fingerprint_);
}
template <MutableFormat F>
std::shared_ptr<const MutableVerifierURI<F>> WriteableMutableFileURI<F>::verify_cap() const {
  return std::make_shared<const MutableVerifierURI<F>>(storage_index_, fingerprint_);
}

template <MutableFormat F>
std::string WriteableMutableFileURI<F>::abbrev() const {
  return mutable_abbrev(writekey_);
}
template <MutableFormat F>
std::string WriteableMutableFileURI<F>::abbrev_si() const {
  return abbrev_of_si(storage_index_);
}
template <MutableFormat F>
std::string WriteableMutableFileURI<F>::repr() const {
  return "<" + std::string(NAME) + " " + abbrev() + ">";
}

// The member templates are defined in this source file, so other sources can link only against the
// instantiations listed here. A new format needs its own line for each of the three classes.
template class MutableVerifierURI<MutableFormat::SSK>;
template class MutableVerifierURI<MutableFormat::MDMF>;
template class ReadonlyMutableFileURI<MutableFormat::SSK>;
template class ReadonlyMutableFileURI<MutableFormat::MDMF>;
template class WriteableMutableFileURI<MutableFormat::SSK>;
template class WriteableMutableFileURI<MutableFormat::MDMF>;

// --- Directories ----------------------------------------------------------------

template <class Inner>
DirectoryCap<Inner>::DirectoryCap(std::shared_ptr<const Inner> filenode_cap)
    : inner_(std::move(filenode_cap)) {
  // The other methods dereference inner_ without a test and rely on this check.
  if (!inner_) throw std::invalid_argument(std::string(NAME) + " needs an inner cap");
}

template <class Inner>
std::shared_ptr<const DirectoryCap<Inner>> DirectoryCap<Inner>::init_from_string(BytesView uri) {
  if (!starts_with(uri, PREFIX)) throw doesnt_look_like(uri, NAME);
  // Exchanges the directory prefix for the file cap's and lets that class parse the rest, so the
  // rules on extensions, exact end and final line feed are the inner class's. An error in the
  // fields therefore names the inner class and quotes the rewritten text.
  Bytes inner = concat({as_bytes_view(Inner::PREFIX), uri.subspan(PREFIX.size())});
  return std::make_shared<const DirectoryCap>(Inner::init_from_string(inner));
}

template <class Inner>
Bytes DirectoryCap<Inner>::to_string() const {
  // The reverse exchange: it counts on the inner string starting with Inner::PREFIX, as the file
  // caps print it. The local must stay alive until concat has copied the view into it.
  Bytes inner = inner_->to_string();
  return concat({as_bytes_view(PREFIX), BytesView(inner).subspan(Inner::PREFIX.size())});
}

// The type that the inner cap's readonly_cap returns decides at compile time. When it is Inner
// itself, the directory is already read-only and returns itself; otherwise the weaker inner cap is
// wrapped, as DirectoryCap<WriteableSSKFileURI> gives DirectoryCap<ReadonlySSKFileURI>.
template <class Inner>
std::shared_ptr<const IURI> DirectoryCap<Inner>::get_readonly() const {
  using Readonly = typename decltype(inner_->readonly_cap())::element_type;
  if constexpr (std::is_same_v<std::remove_const_t<Readonly>, Inner>) {
    return self(this);
  } else {
    return std::make_shared<const DirectoryCap<std::remove_const_t<Readonly>>>(
        inner_->readonly_cap());
  }
}

// Three cases chosen at compile time. An inner cap that is its own verifier returns this object,
// one with a different verifier type gets that verifier wrapped, as CHKFileURI leads to
// DirectoryCap<CHKFileVerifierURI>, and one without a verify_cap method gives null, which callers
// have to expect.
template <class Inner>
std::shared_ptr<const IVerifierURI> DirectoryCap<Inner>::get_verify_cap() const {
  if constexpr (requires { inner_->verify_cap(); }) {
    using Verifier = std::remove_const_t<typename decltype(inner_->verify_cap())::element_type>;
    if constexpr (std::is_same_v<Verifier, Inner>) {
      return self(this);
    } else {
      return std::make_shared<const DirectoryCap<Verifier>>(inner_->verify_cap());
    }
  } else {
    return nullptr;  // literal directories are not on servers
  }
}

// Takes up to 5 characters of the third colon-separated part of the inner string: a:b:cdefghij:k
// gives cdefg. These are encoded characters, so the result differs in length from the abbrev of a
// mutable file cap.
template <class Inner>
std::string DirectoryCap<Inner>::abbrev() const {
  Bytes inner = inner_->to_string();
  BytesView rest(inner);
  for (int colons = 0; colons < 2; ++colons) {
    auto at = std::find(rest.begin(), rest.end(), ':');
    // With fewer than two colons the rest becomes an empty view, the later search ends at once and
    // the result is an empty string.
    rest = at == rest.end() ? BytesView() : rest.subspan(at - rest.begin() + 1);
  }
  auto end = std::find(rest.begin(), rest.end(), ':');
  return first_chars(rest.first(end - rest.begin()), 5);
}

template <class Inner>
std::string DirectoryCap<Inner>::abbrev_si() const {
  // A cap without a storage index yields an empty result here, and a fixed marker stands in for
  // the abbreviation.
  auto storage_index = get_storage_index();
  return storage_index ? abbrev_of_si(*storage_index) : "<LIT>";
}

template <class Inner>
std::string DirectoryCap<Inner>::repr() const {
  return "<" + std::string(NAME) + " " + abbrev() + ">";
}

// As with the file caps, other sources can use only the instantiations named here. The list has to
// cover the types that get_readonly and get_verify_cap wrap, not just those parsed from strings.
template class DirectoryCap<WriteableSSKFileURI>;
template class DirectoryCap<ReadonlySSKFileURI>;
template class DirectoryCap<SSKVerifierURI>;
template class DirectoryCap<CHKFileURI>;
template class DirectoryCap<CHKFileVerifierURI>;
template class DirectoryCap<LiteralFileURI>;
template class DirectoryCap<WriteableMDMFFileURI>;
template class DirectoryCap<ReadonlyMDMFFileURI>;
template class DirectoryCap<MDMFVerifierURI>;

// --- from_string ------------------------------------------------------------------

namespace {

// Which context a kind of cap needs: write caps need a place that may hold
// writeable caps, mutable read caps one that may hold mutable caps.
enum class Needs { Nothing, Writeable, Mutable };

using Parser = std::shared_ptr<const ParsedURI> (*)(BytesView);

// The init_from_string functions return different pointer types and so could not share one
// function pointer type; this wrapper converts each result to the common base for the table.
template <class Cap>
std::shared_ptr<const ParsedURI> parse_as(BytesView uri) {
  return Cap::init_from_string(uri);
}

// One row of the prefix table. The first row whose prefix matches decides, so a prefix that is
// itself the start of a later one would hide it. kind_text is read only when a context is
// breached, which a row with Needs::Nothing cannot do, hence its empty text.
struct Kind {
  std::string_view prefix;
  Parser parse;  // null for the testing prefixes, which name no cap
  Needs needs;
  std::string_view kind_text;
};

// In the order in which prefixes are tested.
constexpr Kind KINDS[] = {
    {CHKFileURI::PREFIX, parse_as<CHKFileURI>, Needs::Nothing, ""},
    {CHKFileVerifierURI::PREFIX, parse_as<CHKFileVerifierURI>, Needs::Nothing, ""},
    {LiteralFileURI::PREFIX, parse_as<LiteralFileURI>, Needs::Nothing, ""},
    {WriteableSSKFileURI::PREFIX, parse_as<WriteableSSKFileURI>, Needs::Writeable,
     "URI:SSK file writecap"},
    {ReadonlySSKFileURI::PREFIX, parse_as<ReadonlySSKFileURI>, Needs::Mutable,
     "URI:SSK-RO readcap to a mutable file"},
    {SSKVerifierURI::PREFIX, parse_as<SSKVerifierURI>, Needs::Nothing, ""},
    {WriteableMDMFFileURI::PREFIX, parse_as<WriteableMDMFFileURI>, Needs::Writeable,
     "URI:MDMF file writecap"},
    {ReadonlyMDMFFileURI::PREFIX, parse_as<ReadonlyMDMFFileURI>, Needs::Mutable,
     "URI:MDMF-RO readcap to a mutable file"},
    {MDMFVerifierURI::PREFIX, parse_as<MDMFVerifierURI>, Needs::Nothing, ""},
    {DirectoryURI::PREFIX, parse_as<DirectoryURI>, Needs::Writeable, "URI:DIR2 directory writecap"},
    {ReadonlyDirectoryURI::PREFIX, parse_as<ReadonlyDirectoryURI>, Needs::Mutable,
     "URI:DIR2-RO readcap to a mutable directory"},
    {DirectoryURIVerifier::PREFIX, parse_as<DirectoryURIVerifier>, Needs::Nothing, ""},
    {ImmutableDirectoryURI::PREFIX, parse_as<ImmutableDirectoryURI>, Needs::Nothing, ""},
    {ImmutableDirectoryURIVerifier::PREFIX, parse_as<ImmutableDirectoryURIVerifier>, Needs::Nothing,
     ""},
    {LiteralDirectoryURI::PREFIX, parse_as<LiteralDirectoryURI>, Needs::Nothing, ""},
    {MDMFDirectoryURI::PREFIX, parse_as<MDMFDirectoryURI>, Needs::Writeable,
     "URI:DIR2-MDMF directory writecap"},
    {ReadonlyMDMFDirectoryURI::PREFIX, parse_as<ReadonlyMDMFDirectoryURI>, Needs::Mutable,
     "URI:DIR2-MDMF-RO readcap to a mutable directory"},
    {MDMFDirectoryURIVerifier::PREFIX, parse_as<MDMFDirectoryURIVerifier>, Needs::Nothing, ""},
    // Forward-compatibility test prefixes: caps of a future kind that need a
    // writeable or a mutable context.
    {"x-merva-future-test-writeable:", nullptr, Needs::Writeable,
     "x-merva-future-test-writeable: testing cap"},
    {"x-merva-future-test-mutable:", nullptr, Needs::Mutable,
     "x-merva-future-test-mutable: testing cap"},
};

std::shared_ptr<const ParsedURI> unknown(
    BytesView uri, std::shared_ptr<const CapConstraintError> error = nullptr) {
  // Copies the bytes, so the result does not depend on the caller's buffer, and keeps any alleged
  // prefix because callers here pass the full string.
  return std::make_shared<const UnknownURI>(Bytes(uri.begin(), uri.end()), std::move(error));
}

// Permissions start from deep_immutable and an alleged prefix can only take them away. A mutable
// read cap behind the read-only prefix still parses, since it needs only may_be_mutable; a write
// cap there becomes an UnknownURI with MustBeReadonlyError; behind the immutable prefix both are
// refused. At most one alleged prefix is removed, so a second one is left in place and matched
// against the table like any other text.
std::shared_ptr<const ParsedURI> parse_in_context(BytesView uri, bool deep_immutable,
                                                  std::string_view name) {
  bool may_be_mutable = !deep_immutable;
  bool may_be_writeable = !deep_immutable;
  BytesView stripped = uri;
  if (starts_with(stripped, ALLEGED_IMMUTABLE_PREFIX)) {
    may_be_mutable = may_be_writeable = false;
    stripped = stripped.subspan(ALLEGED_IMMUTABLE_PREFIX.size());
  } else if (starts_with(stripped, ALLEGED_READONLY_PREFIX)) {
    may_be_writeable = false;
    stripped = stripped.subspan(ALLEGED_READONLY_PREFIX.size());
  }

  for (const Kind& kind : KINDS) {
    if (!starts_with(stripped, kind.prefix)) continue;
    // Tested before parsing, so a write cap in the wrong place reports the constraint error even
    // if its fields are malformed too.
    bool breach = (kind.needs == Needs::Writeable && !may_be_writeable) ||
                  (kind.needs == Needs::Mutable && !may_be_mutable);
    if (breach) {
      std::string kind_text(kind.kind_text);
      // Whenever mutable caps are barred, writeable ones are barred as well, so the stricter
      // context has to be asked about first; otherwise a write cap in an immutable place would be
      // reported as merely needing to be read-only.
      if (!may_be_mutable) {
        return unknown(uri, std::make_shared<const MustBeDeepImmutableError>(
                                kind_text + " used in an immutable context", std::string(name)));
      }
      return unknown(uri, std::make_shared<const MustBeReadonlyError>(
                              kind_text + " used in a read-only context", std::string(name)));
    }
    // A testing prefix in a context that permits it is treated as a kind not known yet: an
    // UnknownURI without an error.
    if (!kind.parse) return unknown(uri);
    // The parser sees the text without the alleged prefix, so the resulting cap does not print it.
    // A malformed string throws from here and is handled in from_string.
    return kind.parse(stripped);
  }
  // No prefix matched. The missing error distinguishes an unfamiliar kind of cap from a known kind
  // that is malformed or misplaced.
  return unknown(uri);
}

// The typed parsers' demand: an assertion error naming the parser, the
// interface and the class found (never the cap string, which may be secret).
template <class I>
std::shared_ptr<const I> typed(std::string_view parser, std::string_view wanted,
                               std::shared_ptr<const ParsedURI> parsed) {
  // parsed must not be null: class_name dereferences it while the arguments of the check are
  // built, even when the cast succeeds. The from_string results passed in meet this, since every
  // path there returns an object.
  auto result = std::dynamic_pointer_cast<const I>(parsed);
  util::precondition(result != nullptr,
                     std::string(parser) + " needs a cap providing " + std::string(wanted),
                     util::named("got", std::string(class_name(*parsed))));
  return result;
}

}  // namespace

std::shared_ptr<const ParsedURI> from_string(BytesView uri, bool deep_immutable,
                                             std::string_view name) {
  try {
    return parse_in_context(uri, deep_immutable, name);
  } catch (const BadURIError& error) {
    // The error is copied into the result, so callers learn of a malformed cap by looking at the
    // returned object and need no catch of their own.
    return unknown(uri, std::make_shared<const BadURIError>(error));
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the string, so it is passed on. This handler has to
    // stand before the one for std::exception, from which std::bad_alloc derives.
    throw;
  } catch (const std::exception& error) {
    // Not expected from the parsers above; still, a malformed string must
    // never escape as an exception.
    return unknown(uri, std::make_shared<const BadURIError>(error.what()));
  }
}

std::shared_ptr<const ParsedURI> from_string(std::string_view uri, bool deep_immutable,
                                             std::string_view name) {
  return from_string(as_bytes_view(uri), deep_immutable, name);
}

std::shared_ptr<const IURI> from_string_dirnode(BytesView uri, bool deep_immutable,
                                                std::string_view name) {
  auto parsed = from_string(uri, deep_immutable, name);
  // Two steps: the first call only enforces that the cap is a directory cap and its result is
  // dropped, the second yields the IURI pointer to return. Both name IDirnodeURI, so the message
  // is the same whichever fails. A malformed string, which from_string itself does not throw for,
  // ends in an assertion error here.
  typed<IDirnodeURI>("from_string_dirnode", "IDirnodeURI", parsed);
  return typed<IURI>("from_string_dirnode", "IDirnodeURI", parsed);
}

std::shared_ptr<const IURI> from_string_filenode(BytesView uri, bool deep_immutable,
                                                 std::string_view name) {
  auto parsed = from_string(uri, deep_immutable, name);
  // Same two steps as for directories, with IFileURI as the enforced interface.
  typed<IFileURI>("from_string_filenode", "IFileURI", parsed);
  return typed<IURI>("from_string_filenode", "IFileURI", parsed);
}

std::shared_ptr<const IURI> from_string_mutable_filenode(BytesView uri, bool deep_immutable,
                                                         std::string_view name) {
  auto parsed = from_string(uri, deep_immutable, name);
  // Narrower than from_string_filenode: IMutableFileURI is demanded before the conversion to IURI.
  typed<IMutableFileURI>("from_string_mutable_filenode", "IMutableFileURI", parsed);
  return typed<IURI>("from_string_mutable_filenode", "IMutableFileURI", parsed);
}

std::shared_ptr<const IVerifierURI> from_string_verifier(BytesView uri, bool deep_immutable,
                                                         std::string_view name) {
  // One step is enough, because the demanded interface is also the return type.
  return typed<IVerifierURI>("from_string_verifier", "IVerifierURI",
                             from_string(uri, deep_immutable, name));
}

// Tries each file cap type that has a directory form. The new directory shares the given cap
// object and does not copy it. Verify caps are not among the types tried and end in the exception,
// as does null, since casting a null pointer gives null at each step.
std::shared_ptr<const IURI> wrap_dirnode_cap(const std::shared_ptr<const IURI>& filecap) {
  if (auto cap = std::dynamic_pointer_cast<const WriteableSSKFileURI>(filecap)) {
    return std::make_shared<const DirectoryURI>(cap);
  }
  if (auto cap = std::dynamic_pointer_cast<const ReadonlySSKFileURI>(filecap)) {
    return std::make_shared<const ReadonlyDirectoryURI>(cap);
  }
  if (auto cap = std::dynamic_pointer_cast<const CHKFileURI>(filecap)) {
    return std::make_shared<const ImmutableDirectoryURI>(cap);
  }
  if (auto cap = std::dynamic_pointer_cast<const LiteralFileURI>(filecap)) {
    return std::make_shared<const LiteralDirectoryURI>(cap);
  }
  if (auto cap = std::dynamic_pointer_cast<const WriteableMDMFFileURI>(filecap)) {
    return std::make_shared<const MDMFDirectoryURI>(cap);
  }
  if (auto cap = std::dynamic_pointer_cast<const ReadonlyMDMFFileURI>(filecap)) {
    return std::make_shared<const ReadonlyMDMFDirectoryURI>(cap);
  }
  // Only the class name goes into the message, not the cap's text; null needs its own word because
  // class_name takes a reference.
  std::string_view name = filecap ? class_name(*filecap) : std::string_view("null");
  throw std::invalid_argument("cannot interpret as a directory cap: " + std::string(name));
}

namespace {
// Removes one alleged prefix at most, as parse_in_context does, so the tests below look at the
// same text that the prefix table would.
BytesView without_alleged_prefix(BytesView uri) {
  if (starts_with(uri, ALLEGED_READONLY_PREFIX)) return uri.subspan(ALLEGED_READONLY_PREFIX.size());
  if (starts_with(uri, ALLEGED_IMMUTABLE_PREFIX)) {
    return uri.subspan(ALLEGED_IMMUTABLE_PREFIX.size());
  }
  return uri;
}
}  // namespace

// Looks at the prefix only. True does not mean that the base32 after it is valid, so from_string
// may still return an UnknownURI for the same text.
bool is_literal_file_uri(BytesView uri) {
  return starts_with(without_alleged_prefix(uri), LiteralFileURI::PREFIX);
}
bool is_literal_file_uri(std::string_view uri) { return is_literal_file_uri(as_bytes_view(uri)); }

// Also a test of the beginning alone: a string of an unknown kind passes as long as it starts with
// URI: after the alleged prefix.
bool has_uri_prefix(BytesView uri) { return starts_with(without_alleged_prefix(uri), "URI:"); }
bool has_uri_prefix(std::string_view uri) { return has_uri_prefix(as_bytes_view(uri)); }

}  // namespace merva
