// Capability strings: one class per kind of cap, the parser `from_string`
// that turns any string into a cap or an `UnknownURI`, and the rules of the
// alleged read-only ("ro.") and alleged immutable ("imm.") prefixes.
//
// Caps are stored in directory entries, typed on the command line and pasted
// into web URLs, so their text form is a stable external format. The classes
// are plain immutable values: they derive their storage index and weaker caps
// from the keys they hold and never touch the network. They are held by
// std::shared_ptr<const ...>; `get_readonly` of a read-only cap answers that
// very object. Used by the node maker, the directory code, the uploaders and
// downloaders, the web gateway and the command line; pure, any thread.
//
// Parsing bounds the decimal fields: sizes must fit 64 bits, share counts
// must lie in 1..256. A cap outside those bounds is malformed (`BadURIError`),
// never an overflow.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "node/core/cap_interfaces.hpp"
#include "node/core/errors.hpp"
#include "node/util/bytes.hpp"

namespace merva {

inline constexpr std::string_view ALLEGED_READONLY_PREFIX = "ro.";
inline constexpr std::string_view ALLEGED_IMMUTABLE_PREFIX = "imm.";

// Bounds of the decimal fields of CHK caps (inclusive).
inline constexpr std::uint32_t MIN_SHARE_COUNT = 1;
inline constexpr std::uint32_t MAX_SHARE_COUNT = 256;

// A string of no recognised kind, or of a recognised kind that is malformed or
// breaks the constraint of the place it was found in. It keeps the string
// unchanged (prefixes included) and the reason, if any. Not a cap: it has no
// storage index, and it equals only itself.
class UnknownURI final : public ParsedURI {
 public:
  explicit UnknownURI(Bytes uri, std::shared_ptr<const CapConstraintError> error = nullptr);

  Bytes to_string() const override { return uri_; }
  std::shared_ptr<const IURI> get_readonly() const override { return nullptr; }
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override { return nullptr; }
  // The held error, or null.
  const std::shared_ptr<const CapConstraintError>& get_error() const { return error_; }

 private:
  Bytes uri_;
  std::shared_ptr<const CapConstraintError> error_;
};

// Equality of parsed caps: two caps are equal exactly when their strings are,
// whatever their classes; an `UnknownURI` equals only itself.
bool operator==(const ParsedURI& a, const ParsedURI& b);
// Hash consistent with equality for caps (the hash of `to_string`).
struct ParsedURIHash {
  std::size_t operator()(const ParsedURI& uri) const;
};

// The printable name of a cap's class, such as "CHKFileURI", for messages.
std::string_view class_name(const ParsedURI& uri);

// --- Immutable file caps ----------------------------------------------------

class CHKFileVerifierURI;

// "URI:CHK:" key ":" UEB hash ":" k ":" N ":" size: the read cap of an
// immutable file.
class CHKFileURI final : public IURI, public IImmutableFileURI {
 public:
  static constexpr std::string_view PREFIX = "URI:CHK:";
  static constexpr std::string_view NAME = "CHKFileURI";

  // `key` must be 16 bytes (else BadURIError "storage index must be 16 bytes
  // long"); `uri_extension_hash` 32 bytes, share counts in 1..256
  // (std::invalid_argument otherwise).
  CHKFileURI(Bytes key, Bytes uri_extension_hash, std::uint32_t needed_shares,
             std::uint32_t total_shares, std::uint64_t size);
  // Parses a string of exactly this kind; BadURIError otherwise.
  static std::shared_ptr<const CHKFileURI> init_from_string(BytesView uri);

  const Bytes& key() const { return key_; }
  const Bytes& uri_extension_hash() const { return uri_extension_hash_; }
  std::uint32_t needed_shares() const { return needed_shares_; }
  std::uint32_t total_shares() const { return total_shares_; }
  std::uint64_t size() const { return size_; }
  const Bytes& storage_index() const { return storage_index_; }

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  std::shared_ptr<const IURI> get_readonly() const override { return readonly_cap(); }
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override;
  std::optional<Bytes> get_storage_index() const override { return storage_index_; }
  std::uint64_t get_size() const override { return size_; }

  // Typed forms of get_readonly and get_verify_cap.
  std::shared_ptr<const CHKFileURI> readonly_cap() const;
  std::shared_ptr<const CHKFileVerifierURI> verify_cap() const;

 private:
  Bytes key_;
  Bytes uri_extension_hash_;
  std::uint32_t needed_shares_;
  std::uint32_t total_shares_;
  std::uint64_t size_;
  Bytes storage_index_;
};

// "URI:CHK-Verifier:" storage index ":" UEB hash ":" k ":" N ":" size; bytes
// after the size digits are ignored.
class CHKFileVerifierURI final : public IVerifierURI {
 public:
  static constexpr std::string_view PREFIX = "URI:CHK-Verifier:";
  static constexpr std::string_view NAME = "CHKFileVerifierURI";

  // A storage index of any length but 16 bytes is a programming error
  // (std::invalid_argument), as are the field checks of CHKFileURI.
  CHKFileVerifierURI(Bytes storage_index, Bytes uri_extension_hash, std::uint32_t needed_shares,
                     std::uint32_t total_shares, std::uint64_t size);
  static std::shared_ptr<const CHKFileVerifierURI> init_from_string(BytesView uri);

  const Bytes& storage_index() const { return storage_index_; }
  const Bytes& uri_extension_hash() const { return uri_extension_hash_; }
  std::uint32_t needed_shares() const { return needed_shares_; }
  std::uint32_t total_shares() const { return total_shares_; }
  std::uint64_t size() const { return size_; }

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  std::shared_ptr<const IURI> get_readonly() const override { return readonly_cap(); }
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override { return verify_cap(); }
  std::optional<Bytes> get_storage_index() const override { return storage_index_; }

  std::shared_ptr<const CHKFileVerifierURI> readonly_cap() const;
  std::shared_ptr<const CHKFileVerifierURI> verify_cap() const;

 private:
  Bytes storage_index_;
  Bytes uri_extension_hash_;
  std::uint32_t needed_shares_;
  std::uint32_t total_shares_;
  std::uint64_t size_;
};

// "URI:LIT:" base32 of the file's bytes: a small file carried in the cap.
class LiteralFileURI final : public IURI, public IImmutableFileURI {
 public:
  static constexpr std::string_view PREFIX = "URI:LIT:";
  static constexpr std::string_view NAME = "LiteralFileURI";

  explicit LiteralFileURI(Bytes data);
  static std::shared_ptr<const LiteralFileURI> init_from_string(BytesView uri);

  const Bytes& data() const { return data_; }

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  std::shared_ptr<const IURI> get_readonly() const override { return readonly_cap(); }
  // Literal files are not on servers: nothing to verify.
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override { return nullptr; }
  std::optional<Bytes> get_storage_index() const override { return std::nullopt; }
  std::uint64_t get_size() const override { return data_.size(); }

  std::shared_ptr<const LiteralFileURI> readonly_cap() const;

 private:
  Bytes data_;
};

// --- Mutable file caps (SDMF "SSK" and MDMF) --------------------------------

enum class MutableFormat { SSK, MDMF };

// Per-format prefixes and names. MDMF caps admit ":" and anything after the
// fingerprint (room for later fields), which is dropped; SSK caps end there.
template <MutableFormat F>
struct MutableFormatTraits;
template <>
struct MutableFormatTraits<MutableFormat::SSK> {
  static constexpr std::string_view WRITE_PREFIX = "URI:SSK:";
  static constexpr std::string_view READ_PREFIX = "URI:SSK-RO:";
  static constexpr std::string_view VERIFY_PREFIX = "URI:SSK-Verifier:";
  static constexpr std::string_view WRITE_NAME = "WriteableSSKFileURI";
  static constexpr std::string_view READ_NAME = "ReadonlySSKFileURI";
  static constexpr std::string_view VERIFY_NAME = "SSKVerifierURI";
  static constexpr bool ALLOWS_EXTENSION = false;
};
template <>
struct MutableFormatTraits<MutableFormat::MDMF> {
  static constexpr std::string_view WRITE_PREFIX = "URI:MDMF:";
  static constexpr std::string_view READ_PREFIX = "URI:MDMF-RO:";
  static constexpr std::string_view VERIFY_PREFIX = "URI:MDMF-Verifier:";
  static constexpr std::string_view WRITE_NAME = "WriteableMDMFFileURI";
  static constexpr std::string_view READ_NAME = "ReadonlyMDMFFileURI";
  static constexpr std::string_view VERIFY_NAME = "MDMFVerifierURI";
  static constexpr bool ALLOWS_EXTENSION = true;
};

// prefix storage index ":" fingerprint.
template <MutableFormat F>
class MutableVerifierURI final : public IVerifierURI {
 public:
  static constexpr std::string_view PREFIX = MutableFormatTraits<F>::VERIFY_PREFIX;
  static constexpr std::string_view NAME = MutableFormatTraits<F>::VERIFY_NAME;

  // A storage index of any length but 16 bytes, or a fingerprint of any but
  // 32, is a programming error (std::invalid_argument).
  MutableVerifierURI(Bytes storage_index, Bytes fingerprint);
  static std::shared_ptr<const MutableVerifierURI> init_from_string(BytesView uri);

  const Bytes& storage_index() const { return storage_index_; }
  const Bytes& fingerprint() const { return fingerprint_; }

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return false; }
  std::shared_ptr<const IURI> get_readonly() const override { return readonly_cap(); }
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override { return verify_cap(); }
  std::optional<Bytes> get_storage_index() const override { return storage_index_; }

  std::shared_ptr<const MutableVerifierURI> readonly_cap() const;
  std::shared_ptr<const MutableVerifierURI> verify_cap() const;

 private:
  Bytes storage_index_;
  Bytes fingerprint_;
};

// prefix read key ":" fingerprint; the storage index derives from the read key.
template <MutableFormat F>
class ReadonlyMutableFileURI final : public IURI, public IMutableFileURI {
 public:
  static constexpr std::string_view PREFIX = MutableFormatTraits<F>::READ_PREFIX;
  static constexpr std::string_view NAME = MutableFormatTraits<F>::READ_NAME;

  // The read key must be 16 bytes and the fingerprint 32 (std::invalid_argument).
  ReadonlyMutableFileURI(Bytes readkey, Bytes fingerprint);
  static std::shared_ptr<const ReadonlyMutableFileURI> init_from_string(BytesView uri);

  const Bytes& readkey() const { return readkey_; }
  const Bytes& fingerprint() const { return fingerprint_; }
  const Bytes& storage_index() const { return storage_index_; }

  Bytes to_string() const override;
  bool is_readonly() const override { return true; }
  bool is_mutable() const override { return true; }
  std::shared_ptr<const IURI> get_readonly() const override { return readonly_cap(); }
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override { return verify_cap(); }
  std::optional<Bytes> get_storage_index() const override { return storage_index_; }

  std::shared_ptr<const ReadonlyMutableFileURI> readonly_cap() const;
  std::shared_ptr<const MutableVerifierURI<F>> verify_cap() const;

  // Base32 of the first 5 bytes of the read key (8 characters).
  std::string abbrev() const;
  // The first 5 characters of the base32 storage index.
  std::string abbrev_si() const;
  // The class name with the abbreviation, e.g. "<ReadonlySSKFileURI abcdefgh>".
  std::string repr() const;

 private:
  Bytes readkey_;
  Bytes fingerprint_;
  Bytes storage_index_;
};

// prefix write key ":" fingerprint; the read key derives from the write key.
template <MutableFormat F>
class WriteableMutableFileURI final : public IURI, public IMutableFileURI {
 public:
  static constexpr std::string_view PREFIX = MutableFormatTraits<F>::WRITE_PREFIX;
  static constexpr std::string_view NAME = MutableFormatTraits<F>::WRITE_NAME;

  // The write key must be 16 bytes and the fingerprint 32 (std::invalid_argument).
  WriteableMutableFileURI(Bytes writekey, Bytes fingerprint);
  static std::shared_ptr<const WriteableMutableFileURI> init_from_string(BytesView uri);

  const Bytes& writekey() const { return writekey_; }
  const Bytes& readkey() const { return readkey_; }
  const Bytes& fingerprint() const { return fingerprint_; }
  const Bytes& storage_index() const { return storage_index_; }

  Bytes to_string() const override;
  bool is_readonly() const override { return false; }
  bool is_mutable() const override { return true; }
  std::shared_ptr<const IURI> get_readonly() const override { return readonly_cap(); }
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override { return verify_cap(); }
  std::optional<Bytes> get_storage_index() const override { return storage_index_; }

  std::shared_ptr<const ReadonlyMutableFileURI<F>> readonly_cap() const;
  std::shared_ptr<const MutableVerifierURI<F>> verify_cap() const;

  // Base32 of the first 5 bytes of the write key (8 characters).
  std::string abbrev() const;
  std::string abbrev_si() const;
  std::string repr() const;

 private:
  Bytes writekey_;
  Bytes fingerprint_;
  Bytes readkey_;
  Bytes storage_index_;
};

extern template class MutableVerifierURI<MutableFormat::SSK>;
extern template class MutableVerifierURI<MutableFormat::MDMF>;
extern template class ReadonlyMutableFileURI<MutableFormat::SSK>;
extern template class ReadonlyMutableFileURI<MutableFormat::MDMF>;
extern template class WriteableMutableFileURI<MutableFormat::SSK>;
extern template class WriteableMutableFileURI<MutableFormat::MDMF>;

using WriteableSSKFileURI = WriteableMutableFileURI<MutableFormat::SSK>;
using ReadonlySSKFileURI = ReadonlyMutableFileURI<MutableFormat::SSK>;
using SSKVerifierURI = MutableVerifierURI<MutableFormat::SSK>;
using WriteableMDMFFileURI = WriteableMutableFileURI<MutableFormat::MDMF>;
using ReadonlyMDMFFileURI = ReadonlyMutableFileURI<MutableFormat::MDMF>;
using MDMFVerifierURI = MutableVerifierURI<MutableFormat::MDMF>;

// --- Directory caps ---------------------------------------------------------

// A directory cap wraps exactly one file cap (its inner class) and holds
// nothing else; its string is its own prefix followed by the inner cap's
// string after the inner prefix.
template <class Inner>
struct DirectoryTraits;

struct NoDirectoryMarker {};

template <>
struct DirectoryTraits<WriteableSSKFileURI> {
  static constexpr std::string_view PREFIX = "URI:DIR2:";
  static constexpr std::string_view NAME = "DirectoryURI";
  using Marker = IDirectoryURI;
};
template <>
struct DirectoryTraits<ReadonlySSKFileURI> {
  static constexpr std::string_view PREFIX = "URI:DIR2-RO:";
  static constexpr std::string_view NAME = "ReadonlyDirectoryURI";
  using Marker = IReadonlyDirectoryURI;
};
template <>
struct DirectoryTraits<SSKVerifierURI> {
  static constexpr std::string_view PREFIX = "URI:DIR2-Verifier:";
  static constexpr std::string_view NAME = "DirectoryURIVerifier";
  using Marker = IVerifierURI;
};
template <>
struct DirectoryTraits<CHKFileURI> {
  static constexpr std::string_view PREFIX = "URI:DIR2-CHK:";
  static constexpr std::string_view NAME = "ImmutableDirectoryURI";
  using Marker = NoDirectoryMarker;
};
template <>
struct DirectoryTraits<CHKFileVerifierURI> {
  static constexpr std::string_view PREFIX = "URI:DIR2-CHK-Verifier:";
  static constexpr std::string_view NAME = "ImmutableDirectoryURIVerifier";
  using Marker = IVerifierURI;
};
template <>
struct DirectoryTraits<LiteralFileURI> {
  static constexpr std::string_view PREFIX = "URI:DIR2-LIT:";
  static constexpr std::string_view NAME = "LiteralDirectoryURI";
  using Marker = NoDirectoryMarker;
};
template <>
struct DirectoryTraits<WriteableMDMFFileURI> {
  static constexpr std::string_view PREFIX = "URI:DIR2-MDMF:";
  static constexpr std::string_view NAME = "MDMFDirectoryURI";
  using Marker = IDirectoryURI;
};
template <>
struct DirectoryTraits<ReadonlyMDMFFileURI> {
  static constexpr std::string_view PREFIX = "URI:DIR2-MDMF-RO:";
  static constexpr std::string_view NAME = "ReadonlyMDMFDirectoryURI";
  using Marker = IReadonlyDirectoryURI;
};
template <>
struct DirectoryTraits<MDMFVerifierURI> {
  static constexpr std::string_view PREFIX = "URI:DIR2-MDMF-Verifier:";
  static constexpr std::string_view NAME = "MDMFDirectoryURIVerifier";
  using Marker = IVerifierURI;
};

template <class Inner>
class DirectoryCap final : public virtual IURI,
                           public IDirnodeURI,
                           public DirectoryTraits<Inner>::Marker {
 public:
  using INNER_URI_CLASS = Inner;
  static constexpr std::string_view PREFIX = DirectoryTraits<Inner>::PREFIX;
  static constexpr std::string_view NAME = DirectoryTraits<Inner>::NAME;

  // A null inner cap is a programming error (std::invalid_argument); the
  // inner class itself is fixed by the type.
  explicit DirectoryCap(std::shared_ptr<const Inner> filenode_cap);
  // The string must start with this class's prefix (else BadURIError); the
  // rest is parsed by the inner class, whose BadURIError passes through.
  static std::shared_ptr<const DirectoryCap> init_from_string(BytesView uri);

  // The wrapped file cap.
  const std::shared_ptr<const Inner>& get_filenode_cap() const { return inner_; }

  Bytes to_string() const override;
  bool is_readonly() const override { return inner_->is_readonly(); }
  bool is_mutable() const override { return inner_->is_mutable(); }
  std::shared_ptr<const IURI> get_readonly() const override;
  std::shared_ptr<const IVerifierURI> get_verify_cap() const override;
  std::optional<Bytes> get_storage_index() const override { return inner_->get_storage_index(); }

  // The first 5 characters of the third colon-separated field of the inner
  // cap's string.
  std::string abbrev() const;
  // The first 5 characters of the base32 storage index, or "<LIT>".
  std::string abbrev_si() const;
  std::string repr() const;

 private:
  std::shared_ptr<const Inner> inner_;
};

extern template class DirectoryCap<WriteableSSKFileURI>;
extern template class DirectoryCap<ReadonlySSKFileURI>;
extern template class DirectoryCap<SSKVerifierURI>;
extern template class DirectoryCap<CHKFileURI>;
extern template class DirectoryCap<CHKFileVerifierURI>;
extern template class DirectoryCap<LiteralFileURI>;
extern template class DirectoryCap<WriteableMDMFFileURI>;
extern template class DirectoryCap<ReadonlyMDMFFileURI>;
extern template class DirectoryCap<MDMFVerifierURI>;

using DirectoryURI = DirectoryCap<WriteableSSKFileURI>;
using ReadonlyDirectoryURI = DirectoryCap<ReadonlySSKFileURI>;
using DirectoryURIVerifier = DirectoryCap<SSKVerifierURI>;
using ImmutableDirectoryURI = DirectoryCap<CHKFileURI>;
using ImmutableDirectoryURIVerifier = DirectoryCap<CHKFileVerifierURI>;
using LiteralDirectoryURI = DirectoryCap<LiteralFileURI>;
using MDMFDirectoryURI = DirectoryCap<WriteableMDMFFileURI>;
using ReadonlyMDMFDirectoryURI = DirectoryCap<ReadonlyMDMFFileURI>;
using MDMFDirectoryURIVerifier = DirectoryCap<MDMFVerifierURI>;

// --- Module operations ------------------------------------------------------

inline constexpr std::string_view UNKNOWN_CHILD_NAME = "<unknown name>";

// Any string to a cap object, or to an `UnknownURI` that keeps the whole
// string and the reason: never fails. One leading "imm." or "ro." is
// stripped and restricts what may follow (see uri.cpp); `deep_immutable`
// restricts as "imm." does. `name` is the child name that constraint errors
// carry. Text is taken as its UTF-8 bytes.
std::shared_ptr<const ParsedURI> from_string(BytesView uri, bool deep_immutable = false,
                                             std::string_view name = UNKNOWN_CHILD_NAME);
std::shared_ptr<const ParsedURI> from_string(std::string_view uri, bool deep_immutable = false,
                                             std::string_view name = UNKNOWN_CHILD_NAME);

// The typed parsers: the result of `from_string`, which must provide the named
// interface; anything else (an `UnknownURI` included) is an assertion error
// (util::PreconditionError naming the class found).
std::shared_ptr<const IURI> from_string_dirnode(BytesView uri, bool deep_immutable = false,
                                                std::string_view name = UNKNOWN_CHILD_NAME);
std::shared_ptr<const IURI> from_string_filenode(BytesView uri, bool deep_immutable = false,
                                                 std::string_view name = UNKNOWN_CHILD_NAME);
std::shared_ptr<const IURI> from_string_mutable_filenode(
    BytesView uri, bool deep_immutable = false, std::string_view name = UNKNOWN_CHILD_NAME);
std::shared_ptr<const IVerifierURI> from_string_verifier(
    BytesView uri, bool deep_immutable = false, std::string_view name = UNKNOWN_CHILD_NAME);

// The directory cap around a file cap: SSK write to DirectoryURI, SSK read to
// ReadonlyDirectoryURI, CHK to ImmutableDirectoryURI, LIT to
// LiteralDirectoryURI, MDMF write and read to their directory caps. Any other
// cap is a programming error (std::invalid_argument "cannot interpret as a
// directory cap: <class>").
std::shared_ptr<const IURI> wrap_dirnode_cap(const std::shared_ptr<const IURI>& filecap);

// True for every text or byte string (an unrecognised one becomes an
// UnknownURI); false for values of other types.
inline bool is_uri(BytesView) { return true; }
inline bool is_uri(std::string_view) { return true; }
template <class T>
requires(!std::is_convertible_v<const T&, BytesView> &&
         !std::is_convertible_v<const T&, std::string_view>) bool is_uri(const T&) {
  return false;
}

// True when the string starts with "URI:LIT:", or with "ro." or "imm."
// followed by "URI:LIT:".
bool is_literal_file_uri(BytesView uri);
bool is_literal_file_uri(std::string_view uri);
// True when the string starts with "URI:", or with "ro." or "imm." followed by
// "URI:".
bool has_uri_prefix(BytesView uri);
bool has_uri_prefix(std::string_view uri);

}  // namespace merva
