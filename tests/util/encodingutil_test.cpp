/*
 * Checks how text, bytes and paths are quoted, normalized, decoded and split, mostly against exact
 * expected output. Two small helpers build the rows of the quoting table, and one parameterized
 * test picks the matching overload for each row. The other tests call the path, argument and
 * encoding functions directly, including with input they must refuse. Only the listing case
 * creates anything on disk, in a temporary directory of its own.
 */
#include "node/util/encodingutil.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/util/assertutil.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::util {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// One row of the quoting table. The input holds raw octets for both kinds, and is_bytes decides
// how they are passed. With quote_newlines unset the function chooses, and the rows show that
// choice following quotemarks: newlines are escaped with quote marks on and left raw with them
// off.
struct QuoteCase {
  std::string input;
  bool is_bytes;
  bool quotemarks;
  std::optional<bool> quote_newlines;
  std::optional<std::string> encoding;
  std::string expected;
};

QuoteCase text(std::string in, std::string expected, bool quotemarks = true,
               std::optional<bool> quote_newlines = std::nullopt,
               std::optional<std::string> encoding = std::nullopt) {
  return {std::move(in),      false, quotemarks, quote_newlines, std::move(encoding),
          std::move(expected)};
}

// Takes no encoding, so rows of bytes run with the default one.
QuoteCase bytes(std::string in, std::string expected, bool quotemarks = true,
                std::optional<bool> quote_newlines = std::nullopt) {
  return {std::move(in), true, quotemarks, quote_newlines, std::nullopt, std::move(expected)};
}

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// QuoteCase. The prefix tells a row of bytes from a row of text with the same octets.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << (c.is_bytes ? "b:" : "") << c.input; }

class QuoteOutput : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteOutput, ShowsTheText) {
  const QuoteCase& c = GetParam();
  // The argument type selects the overload. The same octets can give different results: ED A0 80
  // is an escaped surrogate as text but falls back to the b"..." form as bytes.
  std::string shown =
      c.is_bytes
          ? quote_output(as_bytes_view(c.input), c.quotemarks, c.quote_newlines, c.encoding)
          : quote_output(std::string_view(c.input), c.quotemarks, c.quote_newlines, c.encoding);
  EXPECT_EQ(shown, c.expected);
}

// The NUL row gives its length explicitly, because a plain literal would end at the zero byte and
// become an empty input. Escapes widen with the code point: two hex digits for 0x09, four for
// 0xfdd0, eight for 0x1f600. The surrogate pair is D83D DE00, which combines as 0x10000 + 0x3d *
// 0x400 + 0x200 = 0x1f600.
INSTANTIATE_TEST_SUITE_P(
    Classes, QuoteOutput,
    ::testing::Values(
        // Safe text: between apostrophes, or bare without quote marks.
        text("abc", "'abc'"), text("abc", "abc", false), text("", "''"), text("", "", false),
        text("$5 `ls` ~", "'$5 `ls` ~'"), text("caf\xc3\xa9", "'caf\xc3\xa9'"),
        // Bare text that begins with a quotation mark still gets apostrophes.
        text("\"x", "'\"x'", false),
        // The apostrophe forces double quotes and is itself left alone there.
        text("it's", "\"it's\""), text("it's $5", "\"it's \\$5\""),
        text("'\"\\`", "\"'\\\"\\\\\\`\""),
        // Newlines: escaped by default, raw when not quoted.
        text("a\nb", "\"a\\x0ab\""), text("a\nb", "a\nb", false),
        text("a\nb", "'a\nb'", true, false), text("a\nb", "\"a\\x0ab\"", false, true),
        // Control and invisible characters, by code point.
        text("a\tb", "\"a\\x09b\""), text(std::string("\0", 1), "\"\\x00\""),
        text("\x7f", "\"\\x7f\""), text("\xc2\x85", "\"\\x85\""),
        text("\xef\xb7\x90", "\"\\ufdd0\""), text("\xef\xbf\xbd", "\"\\ufffd\""),
        text("\xef\xbf\xbc", "'\xef\xbf\xbc'"), text("\xf0\x9f\x98\x80", "\"\\U0001f600\""),
        text("\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\\U0001f600\""),
        // Surrogates that text may carry; a pair counts as one code point.
        text("\xed\xa0\x80", "\"\\ud800\""), text("\xed\xa0\xbd\xed\xb8\x80", "\"\\U0001f600\""),
        // What the encoding cannot represent is escaped.
        text("caf\xc3\xa9", "\"caf\\xe9\"", true, std::nullopt, "ascii"),
        text("caf\xc3\xa9", "'caf\xc3\xa9'", true, std::nullopt, "latin-1"),
        text("\xe2\x82\xac", "\"\\u20ac\"", true, std::nullopt, "ISO-8859-1"),
        // Bytes: UTF-8 reads as text, anything else is b"..." whatever quotemarks says.
        bytes("abc", "'abc'"), bytes("\xff", "b\"\\xff\""), bytes("\xff", "b\"\\xff\"", false),
        bytes("\xfe\"$\\`\n'a", "b\"\\xfe\\\"\\$\\\\\\`\\x0a'a\""),
        bytes("\xfe\n", "b\"\\xfe\n\"", false), bytes("\xed\xa0\x80", "b\"\\xed\\xa0\\x80\"")));

TEST(QuoteOutputEncoding, UnknownEncodingIsRefused) {
  // The input is plain ASCII, so the refusal can only come from the name of the encoding, not from
  // a character it lacks.
  EXPECT_THROW(quote_output("x", true, std::nullopt, "koi8-r"), AssertionError);
}

TEST(QuotePath, JoinsSegmentsAndAlwaysQuotesNewlines) {
  EXPECT_EQ(quote_path(std::vector<std::string>{"a", "b c"}), "'a/b c'");
  EXPECT_EQ(quote_path(std::vector<std::string>{"a", "b c"}, false), "a/b c");
  // Quote marks are off, yet the newline still forces double quotes and an escape; quote_output
  // with the same flag would leave it raw.
  EXPECT_EQ(quote_path(std::vector<std::string>{"a", "b\nc"}, false), "\"a/b\\x0ac\"");
  // One undecodable segment puts the whole joined path into the bytes form, including the segment
  // that is readable by itself.
  EXPECT_EQ(quote_path(std::vector<Bytes>{to_bytes("a"), Bytes{0xff}}), "b\"a/\\xff\"");
  EXPECT_EQ(quote_local_unicode_path("/x\ny", false), "\"/x\\x0ay\"");
  EXPECT_EQ(quote_filepath(std::filesystem::path("/x y")), "'/x y'");
}

struct NfcCase {
  const char* name;
  const char* input;
  const char* expected;
};

class Normalize : public ::testing::TestWithParam<NfcCase> {};

TEST_P(Normalize, GivesNfc) { EXPECT_EQ(normalize(GetParam().input), GetParam().expected); }

// Two rows put the same two marks on an a in opposite orders and must agree on U+1EAD:
// normalization sorts marks by combining class, dot below (220) before circumflex (230), and only
// then composes. The last row has no composed form, so it must come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, Normalize,
    ::testing::Values(NfcCase{"ascii", "plain name.txt", "plain name.txt"},
                      NfcCase{"combining acute", "e\xcc\x81", "\xc3\xa9"},
                      NfcCase{"already composed", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
                      NfcCase{"ring above", "A\xcc\x8a", "\xc3\x85"},
                      NfcCase{"angstrom sign singleton", "\xe2\x84\xab", "\xc3\x85"},
                      NfcCase{"marks reordered", "a\xcc\x82\xcc\xa3", "\xe1\xba\xad"},
                      NfcCase{"marks in order", "a\xcc\xa3\xcc\x82", "\xe1\xba\xad"},
                      NfcCase{"hangul jamo", "\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},
                      NfcCase{"no composition exists", "q\xcc\x81", "q\xcc\x81"}));

TEST(NormalizeErrors, NotUtf8IsRefused) {
  EXPECT_THROW(normalize("caf\xff"), std::invalid_argument);
}

TEST(Arguments, UndecodableBytesAndDashPathsAreUsageErrors) {
  try {
    argv_to_unicode(Bytes{'a', 0xff});
    FAIL();
  } catch (const UsageError& e) {
    // The argument cannot be shown as text, so the message carries it in the escaped bytes form.
    EXPECT_STREQ(e.what(), "Argument b\"a\\xff\" cannot be decoded as utf-8.");
  }
  try {
    argv_to_abspath("-x");
    FAIL();
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(),
                 "Path argument '-x' cannot start with '-'.\nUse './-x' if you intended to refer "
                 "to a file.");
  }
  EXPECT_EQ(argv_to_unicode(to_bytes("caf\xc3\xa9")), "caf\xc3\xa9");
  // The x and the dot-dot after it cancel out, and the rest is resolved against the given base, so
  // the result does not depend on the working directory.
  EXPECT_EQ(argv_to_abspath(to_bytes("x/../y"), "/b"), "/b/y");
}

TEST(Encodings, CanonicalNamesAndChecks) {
  EXPECT_EQ(canonical_encoding(std::nullopt), "utf-8");
  EXPECT_EQ(canonical_encoding("UTF-8"), "utf-8");
  EXPECT_EQ(canonical_encoding("cp65001"), "utf-8");
  EXPECT_EQ(canonical_encoding("US-ASCII"), "ascii");
  EXPECT_EQ(canonical_encoding("646"), "ascii");
  EXPECT_EQ(canonical_encoding("ANSI_X3.4-1968"), "ascii");
  EXPECT_EQ(canonical_encoding("Latin-1"), "latin-1");
  // The names themselves are not pinned, only that the check accepts both.
  EXPECT_NO_THROW(check_encoding(get_io_encoding()));
  EXPECT_NO_THROW(check_encoding(get_filesystem_encoding()));
  try {
    check_encoding("koi8-r");
    FAIL();
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "The character encoding 'koi8-r' is not supported for conversion.");
  }
}

TEST(Encodings, BytesAndText) {
  // Empty input passes because no byte fails. Carriage return and newline count as printable here,
  // while tab and DEL do not.
  EXPECT_TRUE(is_printable_ascii(to_bytes("")));
  EXPECT_TRUE(is_printable_ascii(to_bytes("a b~\r\n")));
  EXPECT_FALSE(is_printable_ascii(to_bytes("a\tb")));
  EXPECT_FALSE(is_printable_ascii(Bytes{0x7f}));
  EXPECT_EQ(from_utf8_or_none(std::nullopt), std::nullopt);
  EXPECT_EQ(from_utf8_or_none(to_bytes("\xc3\xa9")), "\xc3\xa9");
  // The byte 0xc3 opens a two-byte sequence that never ends, so it is an error and not none.
  EXPECT_THROW(from_utf8_or_none(Bytes{0xc3}), std::invalid_argument);
  EXPECT_EQ(unicode_to_url("\xc3\xa9"), (Bytes{0xc3, 0xa9}));
}

TEST(FilePaths, SegmentsAndListing) {
  EXPECT_THAT(unicode_segments_from("/a/b/c", "/a"), ElementsAre("b", "c"));
  EXPECT_THAT(unicode_segments_from("/a/b/c", "/a/"), ElementsAre("b", "c"));
  EXPECT_TRUE(unicode_segments_from("/a", "/a").empty());
  EXPECT_THROW(unicode_segments_from("/x/y", "/a"), std::invalid_argument);
  // The string /ab begins with /a but is not beneath it, so the comparison has to go by whole
  // segments and not by characters.
  EXPECT_THROW(unicode_segments_from("/ab", "/a"), std::invalid_argument);
  EXPECT_EQ(extend_filepath(to_filepath("/a"), std::vector<std::string>{"b", "c"}), "/a/b/c");
  EXPECT_EQ(unicode_from_filepath(to_filepath("/a/b")), "/a/b");

  tests::TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_directory(dir / "caf\xc3\xa9");
  // Directory iteration has no set order, so the matchers ignore it. Both listings give bare entry
  // names without the directory in front.
  EXPECT_THAT(listdir_unicode(dir.path()), UnorderedElementsAre("sub", "caf\xc3\xa9"));
  EXPECT_THAT(listdir_filepath(dir.path()), UnorderedElementsAre("sub", "caf\xc3\xa9"));
}

}  // namespace
}  // namespace merva::util
