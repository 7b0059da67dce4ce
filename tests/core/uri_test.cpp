/*
 * Checks the parsing of capability strings into typed objects, what those objects answer, and how
 * they are written back. Most tests go through from_string, which strips at most one "ro." or
 * "imm." prefix, picks a class by the tag and returns an UnknownURI when the string is not
 * recognised or not acceptable there. The class parsers and the typed parsers throw in such cases.
 * The shared strings at the top are built from one key and one hash, so a test can predict each
 * derived cap from them.
 */
#include "node/core/uri.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "node/util/assertutil.hpp"
#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"

namespace merva {
namespace {

// Deterministic keys and hashes, and their base32 fields.
Bytes counting(std::size_t n, std::uint8_t start) {
  Bytes out(n);
  // The cast makes the values wrap at 256. KEY holds 1 to 16 and HASH holds 100 to 131, so no byte
  // repeats within either and a shifted or swapped field shows up.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}
const Bytes KEY = counting(16, 1);
const Bytes HASH = counting(32, 100);
std::string b32(BytesView data) { return to_text(util::b2a(data)); }
// These strings are initialised in the order they are written, so K and H have to stay above the
// caps that are built from them.
const std::string K = b32(KEY);
const std::string H = b32(HASH);

// The numbers at the end are needed shares, total shares and size in bytes. Three different values
// make a mix-up between them visible.
const std::string CHK = "URI:CHK:" + K + ":" + H + ":3:10:1234";
const std::string CHK_VERIFIER = "URI:CHK-Verifier:" + K + ":" + H + ":3:10:1234";
const std::string LIT = "URI:LIT:" + b32(to_bytes("hello"));
const std::string SSK = "URI:SSK:" + K + ":" + H;
const std::string SSK_RO = "URI:SSK-RO:" + K + ":" + H;
const std::string SSK_VERIFIER = "URI:SSK-Verifier:" + K + ":" + H;
const std::string MDMF = "URI:MDMF:" + K + ":" + H;
const std::string MDMF_RO = "URI:MDMF-RO:" + K + ":" + H;
const std::string MDMF_VERIFIER = "URI:MDMF-Verifier:" + K + ":" + H;
const std::string DIR2 = "URI:DIR2:" + K + ":" + H;
const std::string DIR2_RO = "URI:DIR2-RO:" + K + ":" + H;
const std::string DIR2_VERIFIER = "URI:DIR2-Verifier:" + K + ":" + H;
const std::string DIR2_CHK = "URI:DIR2-CHK:" + K + ":" + H + ":3:10:1234";
const std::string DIR2_CHK_VERIFIER = "URI:DIR2-CHK-Verifier:" + K + ":" + H + ":3:10:1234";
// Holds the same content as LIT, so that wrapping LIT as a directory must give exactly this
// string.
const std::string DIR2_LIT = "URI:DIR2-LIT:" + b32(to_bytes("hello"));
const std::string DIR2_MDMF = "URI:DIR2-MDMF:" + K + ":" + H;
const std::string DIR2_MDMF_RO = "URI:DIR2-MDMF-RO:" + K + ":" + H;
const std::string DIR2_MDMF_VERIFIER = "URI:DIR2-MDMF-Verifier:" + K + ":" + H;

// Serves as both test and accessor: the result is null when the parse gave a known kind, and
// otherwise it gives access to the stored error.
std::shared_ptr<const UnknownURI> as_unknown(const std::shared_ptr<const ParsedURI>& parsed) {
  return std::dynamic_pointer_cast<const UnknownURI>(parsed);
}

std::string text_of(const ParsedURI& parsed) { return to_text(parsed.to_string()); }

// A cap string and what its object must answer. The four flags at the end are the interfaces it
// has to provide, and those marked false are checked to be absent as well.
struct KindCase {
  std::string uri;
  std::string_view class_name;
  bool readonly;
  bool is_mutable;
  std::string_view readonly_class;  // class of get_readonly()
  std::string_view verify_class;    // "" when there is no verify cap
  bool dirnode, file, mutable_file, verifier;
};

class EveryKind : public ::testing::TestWithParam<KindCase> {};

// Parses each cap, writes it back, and then follows it down to its read-only and verify forms. The
// string has to come back unchanged, so the table must hold canonical strings.
TEST_P(EveryKind, RoundTripsAndAnswersAsItsKind) {
  const KindCase& c = GetParam();
  auto parsed = from_string(c.uri);
  ASSERT_FALSE(as_unknown(parsed)) << c.uri;
  EXPECT_EQ(class_name(*parsed), c.class_name);
  EXPECT_EQ(text_of(*parsed), c.uri);

  // ParsedURI also covers unknown strings. The questions about kinds belong to IURI, hence the
  // cast before they are asked.
  auto cap = std::dynamic_pointer_cast<const IURI>(parsed);
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->is_readonly(), c.readonly);
  EXPECT_EQ(cap->is_mutable(), c.is_mutable);
  EXPECT_EQ(provides<IDirnodeURI>(cap), c.dirnode);
  EXPECT_EQ(provides<IFileURI>(cap), c.file);
  // The same flag is used twice because among these kinds a plain file cap is always an immutable
  // one. Mutable files provide IMutableFileURI and not IFileURI.
  EXPECT_EQ(provides<IImmutableFileURI>(cap), c.file);
  EXPECT_EQ(provides<IMutableFileURI>(cap), c.mutable_file);
  EXPECT_EQ(provides<IVerifierURI>(cap), c.verifier);

  auto readonly = cap->get_readonly();
  ASSERT_TRUE(readonly);
  EXPECT_EQ(class_name(*readonly), c.readonly_class);
  EXPECT_TRUE(readonly->is_readonly());
  if (c.readonly) {
    // Compares addresses, not content: a cap that is already read-only returns the same object and
    // builds no copy.
    EXPECT_EQ(readonly.get(), cap.get()) << "read-only caps answer themselves";
  }

  auto verifier = cap->get_verify_cap();
  // Literal caps carry their data inside themselves, so nothing is stored elsewhere, and they have
  // neither a storage index nor a verify cap.
  if (c.verify_class.empty()) {
    EXPECT_FALSE(verifier);
    EXPECT_FALSE(cap->get_storage_index());
  } else {
    ASSERT_TRUE(verifier);
    EXPECT_EQ(class_name(*verifier), c.verify_class);
    // Weakening a cap must not change which stored object it points at, so the index has to be the
    // same on both sides.
    EXPECT_EQ(verifier->get_storage_index(), cap->get_storage_index());
    // A verify cap's own verify cap is itself, and parses back equal.
    EXPECT_EQ(verifier->get_verify_cap().get(), verifier.get());
    EXPECT_TRUE(*from_string(verifier->to_string()) == *verifier);
    EXPECT_EQ(cap->get_storage_index()->size(), 16u);
  }
  // Parsing the same string twice gives equal caps with equal hashes.
  auto again = from_string(c.uri);
  EXPECT_TRUE(*again == *parsed);
  EXPECT_EQ(ParsedURIHash{}(*again), ParsedURIHash{}(*parsed));
}

// A verify cap counts as read-only and not mutable even when it belongs to a mutable file. A
// directory's verify cap provides both the directory and the verifier interface, while a file's
// verify cap does not provide the file interface. An empty verify class marks the two literal
// kinds.
INSTANTIATE_TEST_SUITE_P(
    Caps, EveryKind,
    ::testing::Values(
        KindCase{CHK, "CHKFileURI", true, false, "CHKFileURI", "CHKFileVerifierURI", false, true,
                 false, false},
        KindCase{CHK_VERIFIER, "CHKFileVerifierURI", true, false, "CHKFileVerifierURI",
                 "CHKFileVerifierURI", false, false, false, true},
        KindCase{LIT, "LiteralFileURI", true, false, "LiteralFileURI", "", false, true, false,
                 false},
        KindCase{SSK, "WriteableSSKFileURI", false, true, "ReadonlySSKFileURI", "SSKVerifierURI",
                 false, false, true, false},
        KindCase{SSK_RO, "ReadonlySSKFileURI", true, true, "ReadonlySSKFileURI", "SSKVerifierURI",
                 false, false, true, false},
        KindCase{SSK_VERIFIER, "SSKVerifierURI", true, false, "SSKVerifierURI", "SSKVerifierURI",
                 false, false, false, true},
        KindCase{MDMF, "WriteableMDMFFileURI", false, true, "ReadonlyMDMFFileURI",
                 "MDMFVerifierURI", false, false, true, false},
        KindCase{MDMF_RO, "ReadonlyMDMFFileURI", true, true, "ReadonlyMDMFFileURI",
                 "MDMFVerifierURI", false, false, true, false},
        KindCase{MDMF_VERIFIER, "MDMFVerifierURI", true, false, "MDMFVerifierURI",
                 "MDMFVerifierURI", false, false, false, true},
        KindCase{DIR2, "DirectoryURI", false, true, "ReadonlyDirectoryURI", "DirectoryURIVerifier",
                 true, false, false, false},
        KindCase{DIR2_RO, "ReadonlyDirectoryURI", true, true, "ReadonlyDirectoryURI",
                 "DirectoryURIVerifier", true, false, false, false},
        KindCase{DIR2_VERIFIER, "DirectoryURIVerifier", true, false, "DirectoryURIVerifier",
                 "DirectoryURIVerifier", true, false, false, true},
        KindCase{DIR2_CHK, "ImmutableDirectoryURI", true, false, "ImmutableDirectoryURI",
                 "ImmutableDirectoryURIVerifier", true, false, false, false},
        KindCase{DIR2_CHK_VERIFIER, "ImmutableDirectoryURIVerifier", true, false,
                 "ImmutableDirectoryURIVerifier", "ImmutableDirectoryURIVerifier", true, false,
                 false, true},
        KindCase{DIR2_LIT, "LiteralDirectoryURI", true, false, "LiteralDirectoryURI", "", true,
                 false, false, false},
        KindCase{DIR2_MDMF, "MDMFDirectoryURI", false, true, "ReadonlyMDMFDirectoryURI",
                 "MDMFDirectoryURIVerifier", true, false, false, false},
        KindCase{DIR2_MDMF_RO, "ReadonlyMDMFDirectoryURI", true, true, "ReadonlyMDMFDirectoryURI",
                 "MDMFDirectoryURIVerifier", true, false, false, false},
        KindCase{DIR2_MDMF_VERIFIER, "MDMFDirectoryURIVerifier", true, false,
                 "MDMFDirectoryURIVerifier", "MDMFDirectoryURIVerifier", true, false, false,
                 true}));

// Follows the chain of hashes. For CHK the key hashes to the storage index. For SSK the write key
// hashes to the read key, and that one hashes to the storage index. Each step goes one way, so the
// holder of a weaker cap can find the stored shares but cannot work back to the stronger key.
TEST(Caps, FieldsAndDerivations) {
  auto chk = CHKFileURI::init_from_string(as_bytes_view(CHK));
  EXPECT_EQ(chk->key(), KEY);
  EXPECT_EQ(chk->uri_extension_hash(), HASH);
  EXPECT_EQ(chk->needed_shares(), 3u);
  EXPECT_EQ(chk->total_shares(), 10u);
  EXPECT_EQ(chk->get_size(), 1234u);
  EXPECT_EQ(chk->storage_index(), util::storage_index_hash(KEY));
  EXPECT_EQ(text_of(*chk->get_verify_cap()),
            "URI:CHK-Verifier:" + b32(util::storage_index_hash(KEY)) + ":" + H + ":3:10:1234");

  auto ssk = WriteableSSKFileURI::init_from_string(as_bytes_view(SSK));
  Bytes readkey = util::ssk_readkey_hash(KEY);
  EXPECT_EQ(ssk->readkey(), readkey);
  EXPECT_EQ(ssk->storage_index(), util::ssk_storage_index_hash(readkey));
  EXPECT_EQ(text_of(*ssk->get_readonly()), "URI:SSK-RO:" + b32(readkey) + ":" + H);
  // Five bytes are 40 bits, exactly eight base32 characters, so for this key abbrev is "aebagbaf",
  // the start of K. The storage index is cut to five characters instead.
  EXPECT_EQ(ssk->abbrev(), b32(BytesView(KEY).first(5)));
  EXPECT_EQ(ssk->abbrev().size(), 8u);
  EXPECT_EQ(ssk->abbrev_si(), b32(ssk->storage_index()).substr(0, 5));
  EXPECT_EQ(ssk->repr(), "<WriteableSSKFileURI " + ssk->abbrev() + ">");

  // A directory cap derives through its inner cap.
  auto dir = DirectoryURI::init_from_string(as_bytes_view(DIR2));
  // DIR2 and SSK share the same key and hash, so the values derived from the file cap above also
  // serve as the expected ones here.
  EXPECT_EQ(dir->get_storage_index(), ssk->get_storage_index());
  EXPECT_EQ(text_of(*dir->get_readonly()), "URI:DIR2-RO:" + b32(readkey) + ":" + H);
  EXPECT_EQ(text_of(*dir->get_filenode_cap()), SSK);
  // A directory shortens the key field to five characters, "aebag", where the file cap shows
  // eight.
  EXPECT_EQ(dir->abbrev(), K.substr(0, 5));
  EXPECT_EQ(dir->abbrev_si(), ssk->abbrev_si());
  EXPECT_EQ(LiteralDirectoryURI::init_from_string(as_bytes_view(DIR2_LIT))->abbrev_si(), "<LIT>");
}

TEST(Caps, LiteralOfNothing) {
  // Nothing after the last colon is valid here and means a file of zero bytes. It must not be
  // taken for a missing field.
  auto lit = std::dynamic_pointer_cast<const LiteralFileURI>(from_string("URI:LIT:"));
  ASSERT_TRUE(lit);
  EXPECT_TRUE(lit->data().empty());
  EXPECT_EQ(lit->get_size(), 0u);
  EXPECT_FALSE(lit->get_storage_index());
  EXPECT_FALSE(lit->get_verify_cap());
  EXPECT_EQ(text_of(*lit), "URI:LIT:");
}

// Some strings are accepted although they are not in the form the object writes. Only the
// canonical form survives parsing, so 3:0010:00001234 comes back as 3:10:1234, and a cap read from
// either spelling compares equal.
TEST(Caps, CanonicalFormDropsWhatTheGrammarTolerates) {
  struct Case {
    std::string given;
    std::string canonical;
  };
  const Case cases[] = {
      // Leading zeros in the decimal fields.
      {"URI:CHK:" + K + ":" + H + ":003:10:1234", CHK},
      {"URI:CHK:" + K + ":" + H + ":3:0010:00001234", CHK},
      // One final line feed.
      {CHK + "\n", CHK},
      {SSK + "\n", SSK},
      {LIT + "\n", LIT},
      // MDMF caps take further fields after a colon.
      {MDMF + ":3:131073", MDMF},
      {MDMF_RO + ":", MDMF_RO},
      {DIR2_MDMF + ":extra:fields", DIR2_MDMF},
      // A CHK verify cap ignores whatever follows its size digits.
      {CHK_VERIFIER + "garbage:\xff", CHK_VERIFIER},
      {CHK_VERIFIER + ":more", CHK_VERIFIER},
  };
  for (const Case& c : cases) {
    auto parsed = from_string(c.given);
    ASSERT_FALSE(as_unknown(parsed)) << c.given;
    EXPECT_EQ(text_of(*parsed), c.canonical) << c.given;
    EXPECT_TRUE(*parsed == *from_string(c.canonical));
  }
}

// Works on its own copy of the field, so K and H stay intact. The field must not be empty, because
// back() is undefined then.
std::string with_last_char(std::string field, char last) {
  field.back() = last;
  return field;
}

TEST(Caps, MalformedCapsBecomeUnknownWithBadURIError) {
  // The 16 key bytes are 128 bits, and 26 base32 characters hold 130, so the last character has
  // two spare bits that must be zero. 'b' is 00001 and 'c' is 00010, so each sets one of them. The
  // 52 characters of the hash hold 260 bits for 256, which leaves four spare bits. Accepting such
  // endings would give one key several spellings.
  const std::string key_spare_bit = with_last_char(K, 'b');   // lowest bit set
  const std::string key_second_bit = with_last_char(K, 'c');  // passes the lenient test only
  const std::string hash_spare_bit = with_last_char(H, 'b');
  const std::string cases[] = {
      "URI:CHK:" + K + ":" + H + ":3:10",              // missing size
      "URI:CHK:" + K + ":" + H + ":3:10:1234:5",       // tail after the size
      CHK + "\n\n",                                    // two line feeds
      "URI:CHK:" + K.substr(1) + ":" + H + ":3:10:1",  // short key
      "URI:CHK:" + key_spare_bit + ":" + H + ":3:10:1",
      "URI:CHK:" + key_second_bit + ":" + H + ":3:10:1",
      "URI:CHK:" + K + ":" + hash_spare_bit + ":3:10:1",
      "URI:CHK:" + K + ":" + H + ":-3:10:1",        // signs are not digits
      "URI:CHK:" + K + ":" + H + ":3:10:",          // empty number
      "URI:CHK-Verifier:" + K + ":" + H + ":3:10",  // the verifier still needs a size
      "URI:LIT:a",                                  // impossible base32 length
      "URI:LIT:ab",                                 // spare bits set
      "URI:LIT:NBSWY3DP",                           // upper case
      SSK + ":3:131073",                            // SSK caps take no extension
      "URI:SSK:" + K + ":" + H.substr(1),
      "URI:SSK-RO:" + K,
      "URI:SSK-Verifier:" + K + ":" + H + "x",
      "URI:MDMF:" + K + ":" + H + "x",  // an extension starts with a colon
      "URI:DIR2:" + K,
      "URI:DIR2-CHK:" + K + ":" + H + ":3:10",
      "URI:DIR2-LIT:a",
  };
  // A tag that was recognised but has bad fields gives an UnknownURI with an error, which sets it
  // apart from a tag nobody knows. It keeps the input unchanged and offers no weaker cap, as
  // nothing reliable could be derived from it.
  for (const std::string& uri : cases) {
    auto unknown = as_unknown(from_string(uri));
    ASSERT_TRUE(unknown) << uri;
    EXPECT_EQ(text_of(*unknown), uri);
    ASSERT_TRUE(unknown->get_error()) << uri;
    EXPECT_EQ(unknown->get_error()->type_name(), "BadURIError") << uri;
    EXPECT_FALSE(unknown->get_readonly());
    EXPECT_FALSE(unknown->get_verify_cap());
  }
}

// Share counts run from 1 to 256, and the size takes the full range of 64 bits. Leading zeros do
// not count towards a limit, so a long run of them before a 1 is fine. The value 4294967299 is
// 2^32 + 3: it must be refused before any narrowing, or it would pass as 3.
TEST(Caps, DecimalFieldsAreBoundedAtParseTime) {
  struct Case {
    std::string counts_and_size;
    bool valid;
  };
  const Case cases[] = {
      {"1:1:0", true},
      {"256:256:18446744073709551615", true},
      {"0000000000000000000000000001:0256:0", true},
      {"0:10:5", false},
      {"3:0:5", false},
      {"257:10:5", false},
      {"3:257:5", false},
      {"4294967299:10:5", false},  // would wrap to 3 in 32 bits
      {"3:10:18446744073709551616", false},
      {"3:10:99999999999999999999999999999999", false},
  };
  for (const Case& c : cases) {
    // The file cap, its verify cap and the directory cap each read these numbers, so the limits
    // are tried on all three.
    for (std::string prefix : {"URI:CHK:", "URI:CHK-Verifier:", "URI:DIR2-CHK:"}) {
      std::string uri = prefix + K + ":" + H + ":" + c.counts_and_size;
      auto parsed = from_string(uri);
      auto unknown = as_unknown(parsed);
      if (c.valid) {
        EXPECT_FALSE(unknown) << uri;
      } else {
        ASSERT_TRUE(unknown) << uri;
        ASSERT_TRUE(unknown->get_error());
        EXPECT_EQ(unknown->get_error()->type_name(), "BadURIError");
      }
    }
  }
  auto largest = std::dynamic_pointer_cast<const CHKFileURI>(
      from_string("URI:CHK:" + K + ":" + H + ":256:256:18446744073709551615"));
  ASSERT_TRUE(largest);
  // The largest size has to arrive intact, not merely be accepted.
  EXPECT_EQ(largest->size(), UINT64_MAX);
}

TEST(Caps, BadURIErrorMessagesNameTheClass) {
  // Returns an empty string when the cap parses or is unknown without an error, so a case that
  // unexpectedly succeeds fails the comparison and does not dereference null.
  auto error = [](std::string uri) {
    auto unknown = as_unknown(from_string(uri));
    return unknown && unknown->get_error() ? std::string(unknown->get_error()->what()) : "";
  };
  EXPECT_EQ(error("URI:SSK:zz"), "'URI:SSK:zz' doesn't look like a WriteableSSKFileURI cap");
  EXPECT_EQ(error("URI:LIT:a"), "'URI:LIT:a' doesn't look like a LiteralFileURI cap");
  // A directory cap's inner error names the inner class and the rebuilt string.
  EXPECT_EQ(error("URI:DIR2-RO:zz"), "'URI:SSK-RO:zz' doesn't look like a ReadonlySSKFileURI cap");
  const std::string zero_shares = "URI:CHK:" + K + ":" + H + ":0:1:1";
  EXPECT_EQ(
      error(zero_shares),
      "'" + zero_shares + "' doesn't look like a CHKFileURI cap (share counts must lie in 1..256)");
  // Bytes outside printable ASCII are escaped.
  EXPECT_EQ(error("URI:LIT:\x01'"), "'URI:LIT:\\x01\\'' doesn't look like a LiteralFileURI cap");
  // The class parsers raise it themselves.
  EXPECT_THROW(ReadonlySSKFileURI::init_from_string(as_bytes_view(SSK)), BadURIError);
  // A class parser accepts its own tag only. It throws where from_string would store the error in
  // an UnknownURI.
  EXPECT_THROW(ImmutableDirectoryURI::init_from_string(as_bytes_view(CHK)), BadURIError);
}

// An empty expect means an UnknownURI without an error, which is how an unrecognised string is
// reported. A class name means the cap parsed, and an error type means it was refused in this
// context.
struct ContextCase {
  std::string uri;
  bool deep_immutable;
  std::string_view expect;  // class name, or the error type of an UnknownURI, or "" for none
  std::string message;      // the error's message, when one is expected
};

class Contexts : public ::testing::TestWithParam<ContextCase> {};

// A prefix and the deep_immutable argument are two ways to state the same kind of restriction. The
// third argument is a name for the error to carry, so that a caller reading many entries can tell
// which one failed.
TEST_P(Contexts, PrefixesAndDeepImmutabilityRestrictWhatParses) {
  const ContextCase& c = GetParam();
  auto parsed = from_string(c.uri, c.deep_immutable, "child");
  auto unknown = as_unknown(parsed);
  // The three outcomes are told apart here: a known cap, an unknown string, and a refused cap.
  if (!unknown) {
    EXPECT_EQ(class_name(*parsed), c.expect) << c.uri;
    // The returned cap never carries the stripped prefix.
    EXPECT_EQ(text_of(*parsed).substr(0, 4), "URI:");
    return;
  }
  // An UnknownURI keeps the whole input, prefixes included.
  EXPECT_EQ(text_of(*unknown), c.uri);
  if (c.expect.empty()) {
    EXPECT_FALSE(unknown->get_error()) << c.uri;
    return;
  }
  ASSERT_TRUE(unknown->get_error()) << c.uri;
  EXPECT_EQ(unknown->get_error()->type_name(), c.expect) << c.uri;
  EXPECT_EQ(unknown->get_error()->arg_text(0), c.message);
  EXPECT_EQ(unknown->get_error()->arg_text(1), "child");
}

// "ro." rules out write caps, while "imm." or the flag also rules out read caps to mutable
// objects. The stricter demand wins, so ro. on DIR2_RO fails once the flag is set. Verify caps
// pass in both contexts, even those of mutable files, since they do not count as mutable. A lone
// "imm." leaves an empty string after stripping, which is unknown but no error.
INSTANTIATE_TEST_SUITE_P(
    Caps, Contexts,
    ::testing::Values(
        ContextCase{"ro." + SSK, false, "MustBeReadonlyError",
                    "URI:SSK file writecap used in a read-only context"},
        ContextCase{"imm." + SSK_RO, false, "MustBeDeepImmutableError",
                    "URI:SSK-RO readcap to a mutable file used in an immutable context"},
        ContextCase{DIR2, true, "MustBeDeepImmutableError",
                    "URI:DIR2 directory writecap used in an immutable context"},
        ContextCase{"imm." + MDMF, false, "MustBeDeepImmutableError",
                    "URI:MDMF file writecap used in an immutable context"},
        ContextCase{"ro." + DIR2_MDMF, false, "MustBeReadonlyError",
                    "URI:DIR2-MDMF directory writecap used in a read-only context"},
        ContextCase{MDMF_RO, true, "MustBeDeepImmutableError",
                    "URI:MDMF-RO readcap to a mutable file used in an immutable context"},
        ContextCase{"ro." + DIR2_RO, true, "MustBeDeepImmutableError",
                    "URI:DIR2-RO readcap to a mutable directory used in an immutable context"},
        ContextCase{"imm." + DIR2_MDMF_RO, false, "MustBeDeepImmutableError",
                    "URI:DIR2-MDMF-RO readcap to a mutable directory used in an immutable "
                    "context"},
        // A breach is found before the fields are looked at.
        ContextCase{"ro.URI:SSK:garbage", false, "MustBeReadonlyError",
                    "URI:SSK file writecap used in a read-only context"},
        ContextCase{"ro." + SSK_RO, false, "ReadonlySSKFileURI", ""},
        ContextCase{"ro." + DIR2_RO, false, "ReadonlyDirectoryURI", ""},
        ContextCase{"imm." + CHK, false, "CHKFileURI", ""},
        ContextCase{"imm." + LIT, true, "LiteralFileURI", ""},
        ContextCase{"ro." + SSK_VERIFIER, true, "SSKVerifierURI", ""},
        ContextCase{"imm." + DIR2_VERIFIER, false, "DirectoryURIVerifier", ""},
        ContextCase{DIR2_CHK, true, "ImmutableDirectoryURI", ""},
        ContextCase{SSK, false, "WriteableSSKFileURI", ""},
        // Only one prefix is stripped.
        ContextCase{"imm.ro." + CHK, false, "", ""}, ContextCase{"ro.ro." + CHK, false, "", ""},
        // Testing prefixes: a breach where their context forbids them,
        // otherwise unknown without error.
        ContextCase{"ro.x-merva-future-test-writeable:stuff", false, "MustBeReadonlyError",
                    "x-merva-future-test-writeable: testing cap used in a read-only context"},
        ContextCase{"x-merva-future-test-writeable:stuff", true, "MustBeDeepImmutableError",
                    "x-merva-future-test-writeable: testing cap used in an immutable context"},
        ContextCase{"imm.x-merva-future-test-mutable:stuff", false, "MustBeDeepImmutableError",
                    "x-merva-future-test-mutable: testing cap used in an immutable context"},
        ContextCase{"ro.x-merva-future-test-mutable:stuff", false, "", ""},
        ContextCase{"x-merva-future-test-writeable:stuff", false, "", ""},
        // Strings of no known kind.
        ContextCase{"", false, "", ""}, ContextCase{"URI:NEW-KIND:abc", false, "", ""},
        ContextCase{"imm.", true, "", ""}, ContextCase{"http://example.org/", false, "", ""}));

TEST(Caps, EqualityIsByStringAndUnknownsEqualOnlyThemselves) {
  auto a = from_string(CHK);
  // The prefix affects only what is allowed to parse and is not stored in a known cap, so both
  // strings give equal caps.
  auto b = from_string("imm." + CHK);
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a == *from_string(CHK_VERIFIER));
  auto unknown1 = from_string("URI:NEW-KIND:abc");
  auto unknown2 = from_string("URI:NEW-KIND:abc");
  EXPECT_TRUE(*unknown1 == *unknown1);
  // Two unknown caps with the same text stay unequal, since only the same object matches. Code
  // that has to compare them by text should use to_string, as the set below does.
  EXPECT_FALSE(*unknown1 == *unknown2);
  // A cap and an UnknownURI holding the same string are not equal.
  UnknownURI same_string(to_bytes(CHK));
  // Tried in both directions, because the operator could otherwise answer by the type of its left
  // side alone.
  EXPECT_FALSE(*a == same_string);
  EXPECT_FALSE(same_string == *a);

  std::unordered_set<Bytes, BytesHash> strings;
  // Three spellings of one cap give one canonical string, so that string can serve as a key for
  // finding duplicates.
  for (const auto& uri : {CHK, "imm." + CHK, CHK + "\n"}) {
    strings.insert(from_string(uri)->to_string());
  }
  EXPECT_EQ(strings.size(), 1u);
}

// These parsers are for callers that need one interface and treat anything else as a broken
// assumption, so they throw AssertionError and return no UnknownURI. A directory's verify cap
// passes as a directory and as a verifier. The filenode parser means immutable files: CHK and LIT
// pass, MDMF does not.
TEST(Caps, TypedParsersDemandTheirInterface) {
  EXPECT_TRUE(from_string_dirnode(as_bytes_view(DIR2_RO)));
  EXPECT_TRUE(from_string_dirnode(as_bytes_view(DIR2_CHK_VERIFIER)));
  EXPECT_THROW(from_string_dirnode(as_bytes_view(SSK)), util::AssertionError);
  EXPECT_TRUE(from_string_filenode(as_bytes_view(CHK)));
  EXPECT_TRUE(from_string_filenode(as_bytes_view(LIT)));
  EXPECT_THROW(from_string_filenode(as_bytes_view(MDMF)), util::AssertionError);
  EXPECT_THROW(from_string_filenode(as_bytes_view(DIR2_CHK)), util::AssertionError);
  EXPECT_TRUE(from_string_mutable_filenode(as_bytes_view(MDMF_RO)));
  EXPECT_THROW(from_string_mutable_filenode(as_bytes_view(DIR2)), util::AssertionError);
  EXPECT_TRUE(from_string_verifier(as_bytes_view(MDMF_VERIFIER)));
  EXPECT_TRUE(from_string_verifier(as_bytes_view(DIR2_VERIFIER)));
  EXPECT_THROW(from_string_verifier(as_bytes_view(CHK)), util::AssertionError);
  // An UnknownURI provides nothing.
  EXPECT_THROW(from_string_dirnode(as_bytes_view("URI:NEW-KIND:x")), util::AssertionError);
  // The prefix forbids the write cap, so the inner parse yields an UnknownURI, and that provides
  // no directory interface either.
  EXPECT_THROW(from_string_dirnode(as_bytes_view("ro." + DIR2)), util::AssertionError);
}

// Turns a file cap into the directory cap whose listing is stored in that file. The key, hash and
// numbers are kept and only the tag changes, so SSK becomes DIR2 with the same fields.
TEST(Caps, WrapDirnodeCap) {
  struct Case {
    std::string file;
    std::string directory;
  };
  const Case cases[] = {{SSK, DIR2},     {SSK_RO, DIR2_RO}, {CHK, DIR2_CHK},
                        {LIT, DIR2_LIT}, {MDMF, DIR2_MDMF}, {MDMF_RO, DIR2_MDMF_RO}};
  for (const Case& c : cases) {
    auto file = std::dynamic_pointer_cast<const IURI>(from_string(c.file));
    EXPECT_EQ(text_of(*wrap_dirnode_cap(file)), c.directory);
  }
  auto verifier = std::dynamic_pointer_cast<const IURI>(from_string(SSK_VERIFIER));
  // A try block is used because the message matters too: it has to name the class that could not
  // be wrapped. FAIL leaves the test at once if nothing is thrown.
  try {
    wrap_dirnode_cap(verifier);
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "cannot interpret as a directory cap: SSKVerifierURI");
  }
}

// Objects can also be built without parsing, so the constructors keep the same limits: 16 bytes
// for the key or index, 32 for the hash, and at least one share. The cases miss by one. A 15-byte
// key would be written as 24 characters, and the parser, which wants 26, could not read it back.
TEST(Caps, ConstructorsRefuseFieldsThatCannotRoundTrip) {
  EXPECT_THROW(CHKFileURI(counting(15, 0), HASH, 3, 10, 5), BadURIError);
  EXPECT_THROW(CHKFileURI(KEY, counting(31, 0), 3, 10, 5), std::invalid_argument);
  EXPECT_THROW(CHKFileURI(KEY, HASH, 0, 10, 5), std::invalid_argument);
  EXPECT_THROW(CHKFileVerifierURI(counting(17, 0), HASH, 3, 10, 5), std::invalid_argument);
  EXPECT_THROW(SSKVerifierURI(counting(15, 0), HASH), std::invalid_argument);
  EXPECT_THROW(WriteableMDMFFileURI(KEY, counting(33, 0)), std::invalid_argument);
  EXPECT_THROW(DirectoryURI(nullptr), std::invalid_argument);
}

// These functions look at the start of the string and do not parse the rest, so a true result does
// not mean the cap is valid. is_uri asks even less: text or bytes of any content pass, and a
// number does not. The other two skip one "ro." or "imm." prefix, not two, and the match is
// case-sensitive.
TEST(Caps, PrefixPredicates) {
  EXPECT_TRUE(is_uri(std::string_view("not a cap at all")));
  EXPECT_TRUE(is_uri(to_bytes("")));
  EXPECT_FALSE(is_uri(42));
  EXPECT_TRUE(is_literal_file_uri(std::string_view(LIT)));
  EXPECT_TRUE(is_literal_file_uri(std::string_view("ro.URI:LIT:")));
  EXPECT_TRUE(is_literal_file_uri(std::string_view("imm.URI:LIT:x")));
  EXPECT_FALSE(is_literal_file_uri(std::string_view("imm.ro.URI:LIT:")));
  EXPECT_FALSE(is_literal_file_uri(std::string_view(CHK)));
  EXPECT_TRUE(has_uri_prefix(std::string_view("URI:")));
  EXPECT_TRUE(has_uri_prefix(std::string_view("ro.URI:anything")));
  EXPECT_FALSE(has_uri_prefix(std::string_view("uri:CHK:")));
  EXPECT_FALSE(has_uri_prefix(std::string_view("x-merva-future-test-mutable:")));
}

}  // namespace
}  // namespace merva
