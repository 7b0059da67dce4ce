#include "node/util/cbor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <sstream>

#include "tests/support/byte_sources.hpp"
#include "tests/support/peak_allocation.hpp"

namespace merva::util::cbor {
namespace {
using namespace merva::literals;

struct Known {
  Value value;
  const char* hex;
};

// Encodings from RFC 8949 appendix A, plus the node's own conventions.
const std::vector<Known>& known_encodings() {
  static const std::vector<Known> table = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {1000000, "1a000f4240"},
      {4294967296ULL, "1b0000000100000000"},
      {UINT64_MAX, "1bffffffffffffffff"},
      {-1, "20"},
      {-24, "37"},
      {-25, "3818"},
      {-1000, "3903e7"},
      {INT64_MIN, "3b7fffffffffffffff"},
      {Value::integer(-(static_cast<Int128>(1) << 64)), "3bffffffffffffffff"},
      {false, "f4"},
      {true, "f5"},
      {Value(), "f6"},
      {1.1, "fb3ff199999999999a"},
      {-4.1, "fbc010666666666666"},
      {0.0, "fb0000000000000000"},
      {Bytes{}, "40"},
      {"\x01\x02\x03\x04"_b, "4401020304"},
      {"", "60"},
      {"a", "6161"},
      {"IETF", "6449455446"},
      {"\xc3\xbc", "62c3bc"},
      {Value::list(), "80"},
      {Value::list({1, 2, 3}), "83010203"},
      {Value::tuple({1, Value::list({2, 3})}), "8201820203"},
      {Value::map(), "a0"},
      {Value::map({{1, 2}, {3, 4}}), "a201020304"},
      {Value::map({{"a", 1}, {"b", Value::list({2, 3})}}), "a26161016162820203"},
      // Byte-string keys, as in the storage version answer.
      {Value::map({{"k"_b, "v"}}), "a1416b6176"},
      // Sets are tag 258 around an array of sorted items.
      {Value::set({3, 1, 2}), "d9010283010203"},
      {Value::set(), "d9010280"},
  };
  return table;
}

TEST(CborEncode, KnownEncodings) {
  for (const auto& [value, hex] : known_encodings()) {
    EXPECT_EQ(to_hex(dumps(value)), hex) << value.repr();
  }
}

TEST(CborDecode, KnownEncodingsRoundTrip) {
  for (const auto& [value, hex] : known_encodings()) {
    Value decoded = decode(from_hex(hex));
    // Tuples come back as lists: CBOR has one array type.
    Value expected = value.is_tuple() ? Value::list({1, Value::list({2, 3})}) : value;
    EXPECT_EQ(decoded, expected) << hex;
  }
}

TEST(CborDecode, ShorterFloatsAndNonCanonicalHeads) {
  struct Case {
    const char* hex;
    Value value;
  };
  for (const auto& [hex, value] : std::vector<Case>{{"f93c00", 1.0},
                                                    {"f97bff", 65504.0},
                                                    {"f90001", 5.960464477539063e-8},
                                                    {"f9c400", -4.0},
                                                    {"f97c00", INFINITY},
                                                    {"fa47c35000", 100000.0},
                                                    {"1900ff", 255},
                                                    {"5800", Bytes{}}}) {
    EXPECT_EQ(decode(from_hex(hex)), value) << hex;
  }
  EXPECT_TRUE(std::isnan(decode(from_hex("f97e00")).as_double()));
}

TEST(CborDecode, NestedRoundTrip) {
  Value v = Value::map(
      {{"test", Value::list({Value::map({{"offset", 0}, {"size", 3}, {"specimen", "abc"_b}})})},
       {"write", Value::list()},
       {"new-length", Value()},
       {Value::set({"x"_b, "y"_b}), 1.5}});
  EXPECT_EQ(decode(dumps(v)), v);
  std::ostringstream stream;
  dump(v, stream);
  EXPECT_EQ(to_bytes(stream.str()), dumps(v));
}

TEST(CborEncode, GatheredEncodingLeavesLargeStringsInPlace) {
  // A write call's shape: small items around a large byte string, twice.
  const Value v = Value::list({1, "write", Value::list({7, Bytes(70000, 'x')}),
                               Value::map({{"d"_b, Bytes(100, 'y')}, {"e"_b, Bytes(65536, 'z')}})});
  GatheredEncoding gathered;
  gathered.inline_bytes = "head"_b;
  encode_gathered(v, 65536, gathered);
  ASSERT_EQ(gathered.large.size(), 2u);
  EXPECT_EQ(gathered.large[0].bytes.data(), v.items()[2].items()[1].as_bytes().data());
  // Read out: the prefix, then exactly what encode gives.
  EXPECT_EQ(gathered.size(), gathered.inline_bytes.size() + 70000 + 65536);
  Bytes expected = "head"_b;
  encode(v, expected);
  EXPECT_EQ(tests::read_out(gathered, 1 << 20), expected);
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + seed);
  return out;
}

// A write call's shape, with its data as given.
Value write_call(Value small, Value large, Value larger) {
  return Value::list(
      {1, "write",
       Value::list({Value::tuple({0, std::move(small)}), Value::tuple({7, std::move(large)})}),
       Value::map({{"d"_b, std::move(larger)}, {"e"_b, Bytes(100, 'y')}})});
}

// Byte strings held in a source encode to exactly the bytes of the same
// strings in memory: whole, and gathered and read out in pieces of any size.
TEST(CborSourced, EncodeToTheBytesOfTheSameStringsInMemory) {
  const Bytes small = pattern(10, 1), large = pattern(70000, 2), larger = pattern(300001, 3);
  auto source = std::make_shared<const tests::MemorySource>(concat({small, large, larger}));
  const Value in_memory = write_call(small, large, larger);
  const Value sourced =
      write_call(tests::MemorySource::range(source, 0, small.size()),
                 tests::MemorySource::range(source, small.size(), large.size()),
                 tests::MemorySource::range(source, small.size() + large.size(), larger.size()));
  const Bytes expected = dumps(in_memory);
  EXPECT_EQ(dumps(sourced), expected);

  for (const Value* value : {&in_memory, &sourced}) {
    GatheredEncoding gathered;
    encode_gathered(*value, 65536, gathered);
    EXPECT_EQ(gathered.size(), expected.size());
    // Sourced strings stay in their source, however small.
    EXPECT_EQ(gathered.large.size(), value == &sourced ? 3u : 2u);
    for (std::size_t max : {1, 7, 4096, 65536, 262144, 1 << 20}) {
      SCOPED_TRACE(max);
      EXPECT_EQ(tests::read_out(gathered, max), expected);
    }
  }
}

// A source that holds its bytes in memory, in runs, hands them out as views:
// a reader sends them from where they lie (never reading them), split where
// a run ends, and the bytes are those of the strings in memory.
TEST(CborSourced, BytesASourceHoldsInMemoryGoOutAsViews) {
  class Runs final : public IByteSource {
   public:
    explicit Runs(std::vector<Bytes> runs) : runs_(std::move(runs)) {}
    void read_at(std::uint64_t, std::span<std::uint8_t>) const override { ++reads; }
    BytesView view_at(std::uint64_t offset, std::uint64_t length) const override {
      for (const Bytes& run : runs_) {
        if (offset < run.size()) {
          return BytesView(run).subspan(offset, std::min<std::uint64_t>(length, run.size() - offset));
        }
        offset -= run.size();
      }
      return {};
    }
    bool holds(BytesView v) const {
      return std::any_of(runs_.begin(), runs_.end(), [&](const Bytes& run) {
        return v.data() >= run.data() && v.data() + v.size() <= run.data() + run.size();
      });
    }
    mutable std::atomic<int> reads{0};

   private:
    std::vector<Bytes> runs_;
  };
  const Bytes small = pattern(10, 5), large = pattern(70000, 6), larger = pattern(300001, 7);
  auto source = std::make_shared<const Runs>(std::vector<Bytes>{small, large, larger});
  const Value value = write_call(SourcedBytes{source, 0, small.size()},
                                 SourcedBytes{source, small.size(), large.size() + larger.size()},
                                 SourcedBytes{source, 0, small.size() + large.size()});
  const Bytes expected = dumps(write_call(small, concat({large, larger}), concat({small, large})));
  GatheredEncoding gathered;
  encode_gathered(value, 65536, gathered);
  for (std::size_t max : {1, 7, 4096, 262144, 1 << 20}) {
    SCOPED_TRACE(max);
    EXPECT_EQ(tests::read_out(gathered, max), expected);
  }
  GatheredReader reader(gathered);
  std::vector<BytesView> views;
  std::uint64_t viewed = 0;
  while (!reader.done()) reader.next(1 << 20, views);
  for (const BytesView v : views) {
    if (source->holds(v)) viewed += v.size();
  }
  EXPECT_EQ(viewed, 2 * (small.size() + large.size()) + larger.size());
  EXPECT_EQ(source->reads.load(), 0);
}

// A failed read hands out nothing of the piece it failed in: the reader
// stays where it was, the failure is a SourceReadError, and a read that
// works again goes on from there. A whole encoding fails as the read does.
TEST(CborSourced, AFailedReadHandsOutNothing) {
  const Bytes data = pattern(200000, 4);
  auto source = std::make_shared<const tests::FaultySource>(
      std::make_shared<const tests::MemorySource>(data), 2, 1);
  const Value value = Value::list({Value(SourcedBytes{source, 0, data.size()})});
  GatheredEncoding gathered;
  encode_gathered(value, 65536, gathered);
  GatheredReader reader(gathered);
  std::vector<BytesView> views;
  ASSERT_EQ(reader.next(65536, views), 65536u);
  Bytes out;
  for (const BytesView view : views) append(out, view);
  EXPECT_THROW(reader.next(65536, views), SourceReadError);
  EXPECT_EQ(views.size(), 1u);
  EXPECT_EQ(reader.position(), 65536u);
  while (!reader.done()) {
    views.clear();
    reader.next(65536, views);
    for (const BytesView view : views) append(out, view);
  }
  EXPECT_EQ(out, dumps(Value::list({data})));
  const Value short_source(
      SourcedBytes{std::make_shared<const tests::MemorySource>(Bytes(5)), 0, 6});
  EXPECT_THROW(dumps(short_source), SourceReadError);
}

void expect_refused(const std::string& hex, const std::string& message) {
  try {
    decode(from_hex(hex), DecodeOptions{.max_depth = 4});
    ADD_FAILURE() << hex << " decoded";
  } catch (const CborDecodeError& e) {
    EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << hex << ": " << e.what();
  }
}

TEST(CborDecode, RefusesMalformedInput) {
  struct Case {
    const char* hex;
    const char* message;
  };
  for (auto [hex, message] : std::vector<Case>{
           {"", "input ends inside a data item at offset 0"},
           {"19ff", "input ends inside a data item at offset 1"},
           {"fb3ff1", "input ends inside a data item"},
           {"83 0102", "length 3 exceeds the 2 remaining bytes at offset 0"},
           {"82 01 19", "input ends inside a data item at offset 3"},
           {"4401", "length 4 exceeds the 1 remaining bytes at offset 0"},
           {"1bffffffffffffffff", ""},  // a valid integer; sanity of the table
           {"5bffffffffffffffff00", "length 18446744073709551615 exceeds the 1 remaining bytes"},
           {"9bffffffffffffffff", "length 18446744073709551615 exceeds the 0 remaining bytes"},
           {"a3010203", "length 3 exceeds the 3 remaining bytes"},
           {"0000", "1 trailing bytes after the value at offset 1"},
           {"5f4100ff", "indefinite lengths are not supported at offset 0"},
           {"9f01ff", "indefinite lengths are not supported"},
           {"bf01ff", "indefinite lengths are not supported"},
           {"1c", "reserved additional information 28"},
           {"818181818100", "nesting deeper than 4 levels at offset 4"},
           {"a1a1a1a1a10000000000", "nesting deeper than 4 levels"},
           {"62c328", "text string is not UTF-8 at offset 0"},
           {"a2616101616102", "repeated map key at offset 4"},
           {"d901028201 01", "repeated item in set at offset 0"},
           {"d9010201", "tag 258 must enclose an array at offset 3"},
           {"c11a514b67b0", "unsupported tag 1"},
           {"f7", "unsupported simple value 23"},
           {"ff", "unexpected break code"},
       }) {
    std::string clean;
    for (const char* c = hex; *c; ++c) {
      if (*c != ' ') clean.push_back(*c);
    }
    if (*message == '\0') {
      EXPECT_NO_THROW(decode(from_hex(clean)));
      continue;
    }
    expect_refused(clean, message);
  }
}

TEST(CborDecode, DepthLimitAllowsExactlyMaxDepth) {
  EXPECT_EQ(decode(from_hex("81818180"), DecodeOptions{.max_depth = 4}),
            Value::list({Value::list({Value::list({Value::list()})})}));
  // The default limit stops a deep input long before the stack is at risk.
  Bytes deep(100000, 0x81);
  deep.push_back(0x80);
  EXPECT_THROW(decode(deep), CborDecodeError);
}

TEST(CborEncode, RefusesTextThatIsNotUtf8) {
  EXPECT_THROW(dumps(Value(std::string("\xff"))), std::invalid_argument);
}

TEST(Cbor, GeneralDecodeEntryPointsRefuse) {
  EXPECT_THROW(loads(from_hex("00")), std::runtime_error);
  std::istringstream stream("\x00");
  EXPECT_THROW(load(stream), std::runtime_error);
}

// Hostile inputs of a few MiB: what decoding holds at its peak stays within
// a small multiple of the input plus the items' budget, whatever the headers
// claim and whether the input is refused or decoded.
TEST(CborDecode, PeakAllocationIsBoundedByTheInputAndTheBudget) {
  if (!merva::testing::PeakAllocation::available()) GTEST_SKIP() << "needs the sanitizer's hooks";
  constexpr std::size_t SIZE = std::size_t(4) << 20;
  auto with_head = [](std::uint8_t major, std::uint64_t count, Bytes tail) {
    Bytes out{static_cast<std::uint8_t>(major << 5 | 27)};
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    append(out, tail);
    return out;
  };
  // Arrays nested 60 deep, each claiming all the input that follows.
  Bytes nested;
  for (int i = 0; i < 60; ++i) nested = with_head(4, SIZE, nested);
  nested.resize(SIZE, 0x00);
  struct Case {
    const char* name;
    Bytes input;
  };
  std::vector<Case> cases = {
      {"flat array of one-byte items", with_head(4, SIZE, Bytes(SIZE, 0x00))},
      {"flat array of empty arrays", with_head(4, SIZE, Bytes(SIZE, 0x80))},
      {"mapping of one-byte keys", with_head(5, SIZE / 2,
                                             [&] {
                                               Bytes entries;
                                               for (std::size_t i = 0; i < SIZE / 2; ++i) {
                                                 entries.push_back(0x19);  // unique two-byte keys
                                                 entries.push_back(
                                                     static_cast<std::uint8_t>(i >> 8));
                                                 entries.push_back(static_cast<std::uint8_t>(i));
                                                 entries.push_back(0xf6);
                                               }
                                               return entries;
                                             }())},
      {"set of one-byte items",
       [] {
         Bytes out = from_hex("d90102");
         Bytes array = Bytes{0x9a, 0x00, 0x40, 0x00, 0x00};
         append(array, Bytes(SIZE, 0x00));
         append(out, array);
         return out;
       }()},
      {"nested headers claiming the rest", nested},
      {"one large byte string", with_head(2, SIZE, Bytes(SIZE, 0x61))},
  };
  for (const Case& c : cases) {
    merva::testing::PeakAllocation peak;
    try {
      decode(c.input);
    } catch (const CborDecodeError&) {
    }
    EXPECT_LE(peak.bytes(), 3 * c.input.size() + 3 * DEFAULT_MAX_OVERHEAD + (1u << 20)) << c.name;
  }
}

TEST(CborDecode, ItemsBeyondTheBudgetAreRefused) {
  Bytes many = from_hex("9a00010000");  // 65536 one-byte items
  append(many, Bytes(65536, 0x00));
  EXPECT_NO_THROW(decode(many));
  try {
    decode(many, DecodeOptions{.max_overhead = 1000 * sizeof(Value)});
    ADD_FAILURE() << "decoded";
  } catch (const CborDecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("exceed the budget"), std::string::npos) << e.what();
  }
  // Strings are paid by the input; only their items count.
  Bytes big = from_hex("5a00100000");
  append(big, Bytes(1 << 20, 0x00));
  EXPECT_NO_THROW(decode(big, DecodeOptions{.max_overhead = 10 * sizeof(Value)}));
}

TEST(CborReader, ReadsTheHeadBeforeTheRest) {
  Bytes frame = dumps(Value::list({0, "op", Value::list({1, 2})}));
  Reader reader(frame);
  EXPECT_EQ(reader.read_array_head(), 3u);
  EXPECT_EQ(reader.read_value(), Value(0));
  EXPECT_EQ(reader.read_value(), Value("op"));
  EXPECT_THROW(reader.finish(), CborDecodeError);
  EXPECT_EQ(reader.read_value(), Value::list({1, 2}));
  reader.finish();
  EXPECT_EQ(reader.offset(), frame.size());
  Bytes five = dumps(Value(5));
  Reader not_array(five);
  EXPECT_THROW(not_array.read_array_head(), CborDecodeError);
}

// Whether each byte string of `value` (in encoding order) is a range of a
// source.
void note_ranges(const Value& value, std::vector<bool>& out) {
  if (value.is_bytes()) {
    out.push_back(value.is_sourced());
  } else if (value.is_sequence()) {
    for (const Value& item : value.items()) note_ranges(item, out);
  } else if (value.is_map()) {
    for (const auto& [key, item] : value.as_map()) {
      note_ranges(key, out);
      note_ranges(item, out);
    }
  }
}

// Large byte strings come as ranges of the reader's source, the same bytes,
// where they are plain data; never in a map key or a set item (at any depth
// inside one), which are hashed and compared as they are decoded. A string
// after a key or a set is a range again.
TEST(CborReader, LargeStringsComeAsRangesButNotAsKeysOrSetItems) {
  constexpr std::size_t FROM = 1000;
  const Bytes small = pattern(FROM - 1, 1), large = pattern(FROM, 2), larger = pattern(5000, 3);
  struct Case {
    const char* name;
    Value value;
    std::vector<bool> ranges;
  };
  const Case cases[] = {
      {"alone", Value(large), {true}},
      {"small and large in a list", Value::list({small, large, larger}), {false, true, true}},
      {"map key and value", Value::map({{large, larger}, {small, large}}),
       {false, true, false, true}},
      {"list as a map key", Value::map({{Value::tuple({larger, 1}), larger}}), {false, true}},
      {"set items", Value::list({Value::set({large, larger}), larger}), {false, false, true}},
      {"map in a set", Value::set({Value::map({{"d"_b, larger}})}), {false, false}},
      {"set in a map value", Value::map({{"s", Value::set({larger})}, {"d", larger}}),
       {false, true}},
      {"set as a map key", Value::map({{Value::set({large}), Value::list({larger})}}),
       {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<const HeldBytes>(dumps(c.value));
    Reader reader(held->bytes());
    reader.view_large_strings(held, FROM);
    const Value decoded = reader.read_value();
    reader.finish();
    std::vector<bool> ranges;
    note_ranges(decoded, ranges);
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(dumps(decoded), held->bytes());
  }
}

}  // namespace
}  // namespace merva::util::cbor
