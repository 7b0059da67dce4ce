/*
 * Compares the writer's output as exact strings and the reader's as Value trees, so spacing,
 * escapes and key order count. Byte strings pass through the writer as text, either strictly,
 * where invalid UTF-8 throws, or in the any-bytes mode, which writes escapes instead. Round trips
 * tie the two directions together, and further tests bound the reader's memory use and nesting
 * depth.
 */
#include "node/util/jsonbytes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "tests/support/peak_allocation.hpp"

namespace merva::util::jsonbytes {
namespace {
using namespace merva::literals;

TEST(JsonDumps, ExactTextOfTheDefaultWriter) {
  struct Case {
    Value value;
    const char* json;
  };
  for (
      const auto& [value, json] : std::vector<Case>{
          {Value::map(
               {{"a", Value::list({1, 2.5, Value(), true})},
                {"b", Value::map({{"c", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\x01\"\\\n"}})}}),
           R"({"a": [1, 2.5, null, true], "b": {"c": "\u00e9\u20ac\ud83d\ude00\u007f\u0001\"\\\n"}})"},
          {Value::list({NAN, INFINITY, -INFINITY, 1e16, 0.1, -0.0, 10000000000000000000ULL}),
           "[NaN, Infinity, -Infinity, 1e+16, 0.1, -0.0, 10000000000000000000]"},
          {Value::map({{1, 2}, {1.5, 3}, {false, 4}, {Value(), 5}}),
           R"({"1": 2, "1.5": 3, "false": 4, "null": 5})"},
          // Tuples and sets are arrays.
          {Value::tuple({1, Value::set({3, 2})}), "[1, [2, 3]]"},
          {Value::map(), "{}"},
          {"\b\f\r\t", R"("\b\f\r\t")"},
      }) {
    EXPECT_EQ(dumps(value), json) << value.repr();
  }
}

TEST(JsonDumps, BytesWriteAsTheirText) {
  Value with_bytes = Value::map({{"ab"_b, "cd"_b}});
  EXPECT_EQ(dumps(with_bytes), dumps(Value::map({{"ab", "cd"}})));
  EXPECT_EQ(dumps(with_bytes), R"({"ab": "cd"})");
  EXPECT_EQ(dumps_bytes(Value::list({"x"_b})), to_bytes(R"(["x"])"));
}

TEST(JsonDumps, StrictModeRefusesBytesThatAreNotUtf8) {
  EXPECT_THROW(dumps(Value("\xff"_b)), UnicodeDecodeError);
  // The byte c3 opens a two-byte sequence that has no second byte; a key is held to the same rule
  // as a value.
  EXPECT_THROW(UTF8BytesJSONEncoder().encode(Value::map({{"\xc3"_b, 1}})), UnicodeDecodeError);
}

TEST(JsonDumps, AnyBytesModeEscapesUndecodableBytes) {
  // The backslash of \xff is itself escaped by JSON.
  EXPECT_EQ(dumps(Value("\xff"_b), {}, true), R"("\\xff")");
  // The literal is split because a hex escape takes as many hex digits as follow, and the letter b
  // would be read as part of \x82. The cut-off sequence e2 82 is escaped byte by byte, while the
  // complete c3 a9 still decodes.
  EXPECT_EQ(AnyBytesJSONEncoder().encode(Value("a\xe2\x82"
                                               "b\xc3\xa9"_b)),
            R"("a\\xe2\\x82b\u00e9")");
}

TEST(JsonDumps, Options) {
  Value v = Value::map({{"b", 1}, {"a", Value::list({1, Value::map()})}, {"c", Value::list()}});
  // Without sort_keys the map's own order b, a, c is kept, and empty containers stay closed up on
  // one line.
  EXPECT_EQ(dumps(v, {.indent = 2}),
            "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    {}\n  ],\n  \"c\": []\n}");
  // The canonical form that certificates sign.
  EXPECT_EQ(dumps(v, {.item_separator = ",", .key_separator = ":", .sort_keys = true}),
            R"({"a":[1,{}],"b":1,"c":[]})");
  // An indent of 0 still breaks lines and merely adds no spaces, so it differs from leaving the
  // indent unset.
  EXPECT_EQ(dumps(Value::list({Value::list()}), {.indent = 0}), "[\n[]\n]");
}

TEST(JsonDumps, SortedKeysUseCodePointOrderAndByteKeysAsText) {
  // The order is by number: z is U+007A and é is U+00E9, so é comes last, where a dictionary order
  // would put it before z.
  Value v = Value::map({{"\xc3\xa9", 1}, {"z"_b, 2}, {"a", 3}});
  EXPECT_EQ(dumps(v, {.sort_keys = true}), R"({"a": 3, "z": 2, "\u00e9": 1})");
}

TEST(JsonDumps, ByteKeyMeetingTheSameTextKeyMerges) {
  // Text "a" and bytes "a" are distinct keys in the Value but one key in JSON. The merged entry
  // keeps the first position and takes the last value, 3.
  Value v = Value::map({{"a", 1}, {"b", 2}, {"a"_b, 3}});
  EXPECT_EQ(dumps(v), R"({"a": 3, "b": 2})");
}

TEST(JsonDumps, ContainerKeysAndBadTextAreRefused) {
  EXPECT_THROW(dumps(Value::map({{Value::tuple({1}), 1}})), std::invalid_argument);
  EXPECT_THROW(dumps(Value(std::string("\xff"))), std::invalid_argument);
}

TEST(BytesToUnicode, ConvertsKeysValuesAndSequences) {
  // Sets and tuples both come out as lists. The integer key 7 stays an integer, unlike in the
  // writer, which turns such keys into text.
  Value v = Value::map({{"k"_b, Value::set({"x"_b})}, {7, Value::tuple({"y"_b, 1})}});
  EXPECT_EQ(bytes_to_unicode(false, v),
            Value::map({{"k", Value::list({"x"})}, {7, Value::list({"y", 1})}}));
  EXPECT_EQ(bytes_to_unicode(true, Value("\xfe"_b)), Value("\\xfe"));
  EXPECT_EQ(bytes_to_unicode(false, Value(1.5)), Value(1.5));
  EXPECT_THROW(bytes_to_unicode(false, Value("\xfe"_b)), UnicodeDecodeError);
}

TEST(JsonLoads, ReadsIntoValues) {
  // The two large numbers sit at the edges: 18446744073709551615 is the largest unsigned 64-bit
  // value, and -18446744073709551616 is -2^64, which fits no 64-bit type and is therefore built
  // from an Int128 below.
  Value v = loads(R"( {"b": [1, -2, 2.5, 1e3, true, null, "\u00e9"], "a": {},
                       "big": 18446744073709551615, "neg": -18446744073709551616} )");
  EXPECT_EQ(v, Value::map({{"b", Value::list({1, -2, 2.5, 1000.0, true, Value(), "\xc3\xa9"})},
                           {"a", Value::map()},
                           {"big", UINT64_MAX},
                           {"neg", Value::integer(-(static_cast<Int128>(1) << 64))}}));
  // Keys keep their first position and their last value.
  EXPECT_EQ(loads(R"({"x": 1, "y": 2, "x": 3})"), Value::map({{"x", 3}, {"y", 2}}));
  EXPECT_EQ(loads(to_bytes("[\"a\"]")), Value::list({"a"}));
  std::istringstream stream("{\"k\": [1]}");
  EXPECT_EQ(load(stream), Value::map({{"k", Value::list({1})}}));
}

TEST(JsonLoads, RoundTripOfTheWriter) {
  Value v = Value::map({{"text", "\xf0\x9f\x98\x80 \"q\""}, {"n", Value::list({0, -1, 0.25})}});
  EXPECT_EQ(loads(dumps(v)), v);
}

TEST(JsonLoads, ReadsBackTheNonFiniteFloatsTheWriterWrites) {
  // The last entry repeats the special words inside a key and a string, where they must stay text
  // and not be read as numbers.
  Value v = Value::map({{"nan", NAN},
                        {"inf", Value::list({INFINITY, -INFINITY, 1.5, 2})},
                        {"NaN Infinity", "NaN, -Infinity"}});
  std::string text = dumps(v);
  EXPECT_EQ(text,
            "{\"nan\": NaN, \"inf\": [Infinity, -Infinity, 1.5, 2], "
            "\"NaN Infinity\": \"NaN, -Infinity\"}");
  EXPECT_EQ(loads(text), v);  // Value's order makes NaN equal itself
  // Just the spellings the writer produces are accepted; other case, a sign before NaN, a plus
  // sign or a trailing letter is refused.
  for (const char* bad : {"nan", "[Infinite]", "[-NaN]", "[+Infinity]", "NaNa"}) {
    EXPECT_THROW(loads(std::string_view(bad)), JSONDecodeError) << bad;
  }
}

TEST(JsonLoads, PeakAllocationIsBoundedByTheInput) {
  if (!merva::testing::PeakAllocation::available()) GTEST_SKIP() << "needs the sanitizer's hooks";
  constexpr std::size_t N = std::size_t(1) << 20;
  // Joins N + 1 copies of the item with commas; for "0" that makes 2 * 2^20 + 3 bytes of text.
  // Short items give many decoded values for little input.
  auto repeated = [](std::string_view open, std::string_view item, std::string_view close) {
    std::string out(open);
    for (std::size_t i = 0; i < N; ++i) {
      out += item;
      out += ',';
    }
    out += item;
    out += close;
    return out;
  };
  std::string keys = "{";
  for (std::size_t i = 0; i < N / 8; ++i) keys += "\"" + std::to_string(i) + "\":0,";
  keys += "\"x\":0}";
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"flat array of zeros", repeated("[", "0", "]")},
                                         {"flat array of empty arrays", repeated("[", "[]", "]")},
                                         {"array of NaN", repeated("[", "NaN", "]")},
                                         {"object of many keys", keys}}) {
    merva::testing::PeakAllocation peak;
    // Refusing the text is as good as reading it here, since the test is about how much gets
    // allocated before the reader finishes or gives up.
    try {
      loads(c.text);
    } catch (const JSONDecodeError&) {
    }
    // The allowance grows in proportion to the text and adds a fixed part that does not depend on
    // it.
    EXPECT_LE(peak.bytes(), 2 * DECODED_OVERHEAD_FACTOR * c.text.size() +
                                2 * MAX_DECODED_OVERHEAD + 4 * c.text.size())
        << c.name;
  }
}

TEST(JsonLoads, RefusesBadInput) {
  for (const char* bad :
       {"", "[1,", "{\"a\" 1}", "[1] 2", "\"\xff\"", "18446744073709551616999", "tru"}) {
    EXPECT_THROW(loads(std::string_view(bad)), JSONDecodeError) << bad;
  }
  // The limit is inclusive: MAX_DEPTH nested arrays are read and one more is refused. The brackets
  // balance in both texts, so depth alone decides the outcome.
  std::string deep(MAX_DEPTH + 1, '[');
  deep += std::string(MAX_DEPTH + 1, ']');
  EXPECT_THROW(loads(deep), JSONDecodeError);
  std::string ok(MAX_DEPTH, '[');
  ok += std::string(MAX_DEPTH, ']');
  EXPECT_NO_THROW(loads(ok));
}

}  // namespace
}  // namespace merva::util::jsonbytes
