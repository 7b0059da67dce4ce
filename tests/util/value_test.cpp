#include "node/util/value.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/byte_sources.hpp"

namespace merva {
namespace {
using namespace merva::literals;

TEST(Value, KindsAreDistinct) {
  // Bytes and text, and the numeric kinds, never compare equal.
  EXPECT_NE(Value("ab"_b), Value("ab"));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(true), Value(1));
  EXPECT_NE(Value::list({1}), Value::tuple({1}));
  EXPECT_EQ(Value(), Value(nullptr));
  EXPECT_TRUE(Value("x").is_text());
  EXPECT_TRUE(Value(std::string_view("x")).is_text());
  static_assert(!std::is_constructible_v<Value, int*>);
  char buffer[] = "y";
  EXPECT_TRUE(Value(static_cast<char*>(buffer)).is_text());
}

TEST(Value, AccessorsRefuseOtherKindsWithTheValueShown) {
  try {
    (void)Value(5).as_text();
    FAIL();
  } catch (const ValueKindError& e) {
    EXPECT_STREQ(e.what(), "expected text, got integer 5");
  }
  EXPECT_THROW((void)Value("x").as_bytes(), ValueKindError);
  EXPECT_THROW((void)Value(1).items(), ValueKindError);
  EXPECT_THROW((void)Value(1.0).as_int64(), ValueKindError);
  EXPECT_THROW((void)Value(1).as_double(), ValueKindError);
}

TEST(Value, IntegerRangeIsCborRange) {
  EXPECT_EQ(Value(UINT64_MAX).as_uint64(), UINT64_MAX);
  EXPECT_EQ(Value(INT64_MIN).as_int64(), INT64_MIN);
  EXPECT_THROW((void)Value(-1).as_uint64(), ValueKindError);
  EXPECT_THROW((void)Value(UINT64_MAX).as_int64(), ValueKindError);
  Int128 lowest = -(static_cast<Int128>(1) << 64);
  EXPECT_EQ(Value::integer(lowest).as_int128(), lowest);
  EXPECT_EQ(Value::integer(lowest).repr(), "-18446744073709551616");
  EXPECT_THROW(Value::integer(lowest - 1), std::out_of_range);
  EXPECT_THROW(Value::integer(static_cast<Int128>(1) << 64), std::out_of_range);
}

TEST(Value, SetsAreSortedAndUnique) {
  Value s = Value::set({3, 1, 2, 1});
  EXPECT_EQ(s.items(), (Value::List{1, 2, 3}));
  EXPECT_EQ(s, Value::set({2, 3, 1}));
  EXPECT_EQ(s.repr(), "{1, 2, 3}");
  EXPECT_EQ(Value::set().repr(), "set()");
}

TEST(Value, TotalOrderIsKindThenContent) {
  Value::List values = {
      Value::map(), Value::set(), Value::tuple(), Value::list(), "a", "a"_b, 1.5, 2,
      false,        Value()};
  std::sort(values.begin(), values.end());
  EXPECT_EQ(Value::list(values).repr(), "[None, False, 2, 1.5, b'a', 'a', [], (), set(), {}]");
  EXPECT_LT(Value(-5), Value(3));
  EXPECT_LT(Value("ab"), Value("b"));
  EXPECT_LT(Value::list({1, 2}), Value::list({1, 3}));
  EXPECT_LT(Value::list({1}), Value::list({1, 0}));
  // NaN equals itself, so it can be a key or a set item.
  EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
}

TEST(ValueMap, KeepsInsertionOrderAndLooksUpAnyKeyKind) {
  ValueMap m;
  m.insert_or_assign("b", 1);
  m.insert_or_assign("a"_b, 2);
  m.insert_or_assign(Value::tuple({1, 2}), 3);
  m.insert_or_assign("b", 4);  // replaced in place
  EXPECT_FALSE(m.insert("a"_b, 9));
  EXPECT_EQ(Value(m).repr(), "{'b': 4, b'a': 2, (1, 2): 3}");
  EXPECT_EQ(m.at("a"_b), Value(2));
  EXPECT_EQ(m.find("a"), nullptr);
  EXPECT_THROW((void)m.at("a"), std::out_of_range);
  EXPECT_TRUE(m.erase("b"));
  EXPECT_FALSE(m.erase("b"));
  EXPECT_EQ(Value(m).repr(), "{b'a': 2, (1, 2): 3}");
  m["new"] = 7;
  EXPECT_EQ(m.at("new"), Value(7));
}

TEST(ValueMap, LargeMappingsStayConsistentThroughErasure) {
  // Past the indexed size, lookups go through the hash index; erasing rebuilds it.
  ValueMap m;
  for (int i = 0; i < 100; ++i) m.insert_or_assign(i, i * 10);
  for (int i = 0; i < 100; i += 2) EXPECT_TRUE(m.erase(i));
  EXPECT_EQ(m.size(), 50u);
  for (int i = 0; i < 100; ++i) {
    const Value* v = m.find(i);
    if (i % 2 == 0) {
      EXPECT_EQ(v, nullptr) << i;
    } else {
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(*v, Value(i * 10));
    }
  }
  EXPECT_EQ(m.begin()->first, Value(1));
}

TEST(Value, MappingsCompareInOrder) {
  Value a = Value::map({{"x", 1}, {"y", 2}});
  EXPECT_EQ(a, Value::map({{"x", 1}, {"y", 2}}));
  EXPECT_NE(a, Value::map({{"y", 2}, {"x", 1}}));
  EXPECT_EQ(a.at("y"), Value(2));
  EXPECT_EQ(a.hash(), Value::map({{"x", 1}, {"y", 2}}).hash());
}

// A byte string in a source is a bytes value of its length; only the
// accessor of bytes in memory refuses it, and printing shows no contents.
TEST(Value, BytesInASourceAreBytes) {
  auto source = std::make_shared<const tests::MemorySource>("abcdef"_b);
  const Value sourced(util::SourcedBytes{source, 1, 3});
  EXPECT_TRUE(sourced.is_bytes());
  EXPECT_TRUE(sourced.is_sourced());
  EXPECT_EQ(sourced.size(), 3u);
  EXPECT_EQ(sourced, Value("bcd"_b));
  EXPECT_LT(sourced, Value("bce"_b));
  EXPECT_EQ(sourced.hash(), Value("bcd"_b).hash());
  EXPECT_EQ(sourced.as_sourced().read(), "bcd"_b);
  EXPECT_THROW((void)sourced.as_bytes(), ValueKindError);
  EXPECT_THROW((void)Value("x"_b).as_sourced(), ValueKindError);
  EXPECT_EQ(sourced.repr(), "<3 bytes in a source>");
}

TEST(Value, Repr) {
  EXPECT_EQ(Value("a'\n\x01").repr(), "'a\\'\\n\\x01'");
  EXPECT_EQ(Value("\x00\xff"_b).repr(), "b'\\x00\\xff'");
  EXPECT_EQ(Value::tuple({1}).repr(), "(1,)");
  EXPECT_EQ(Value(true).repr(), "True");
}

TEST(FloatText, ShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  for (auto [value, text] : std::initializer_list<Case>{{1.0, "1.0"},
                                                        {-0.0, "-0.0"},
                                                        {0.1, "0.1"},
                                                        {1.5, "1.5"},
                                                        {123.456, "123.456"},
                                                        {0.0001, "0.0001"},
                                                        {0.00001, "1e-05"},
                                                        {1.5e-7, "1.5e-07"},
                                                        {1e15, "1000000000000000.0"},
                                                        {1e16, "1e+16"},
                                                        {1.25e100, "1.25e+100"},
                                                        {INFINITY, "inf"},
                                                        {NAN, "nan"}}) {
    EXPECT_EQ(float_text(value), text) << text;
  }
}

TEST(Utf8, RefusesWhatStrictDecodersRefuse) {
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff",
                          "\xc3", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(std::string_view(bad))) << Value(to_bytes(bad)).repr();
  }
}

}  // namespace
}  // namespace merva
