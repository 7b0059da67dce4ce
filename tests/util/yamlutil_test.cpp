#include "node/util/yamlutil.hpp"

#include <gtest/gtest.h>

#include "tests/support/peak_allocation.hpp"

#include <cmath>
#include <sstream>

namespace merva::util::yamlutil {
namespace {
using namespace merva::literals;

TEST(YamlLoad, PlainScalarsResolveByYaml11Rules) {
  struct Case {
    const char* text;
    Value value;
  };
  for (const auto& [text, value] : std::vector<Case>{
           {"~", Value()},
           {"null", Value()},
           {"", Value()},
           {"yes", true},
           {"Off", false},
           {"TRUE", true},
           {"y", "y"},
           {"12", 12},
           {"-12", -12},
           {"1_000", 1000},
           {"0x1f", 31},
           {"017", 15},
           {"0b101", 5},
           {"1:30", 90},
           {"0", 0},
           {"18446744073709551615", UINT64_MAX},
           {"1.5", 1.5},
           {"1.", 1.0},
           {"1.0e+3", 1000.0},
           {"1e3", "1e3"},  // YAML 1.1 floats need a point
           {".5", 0.5},
           {"-.inf", -INFINITY},
           {"2001-12-14", "2001-12-14"},  // timestamps stay text
           {"'yes'", "yes"},
           {"\"12\"", "12"},
           {"!!str 12", "12"},
           {"!!int '12'", 12},
           {"!!float '2'", 2.0},
           {"!!binary YWJj", "abc"_b},
           {"hello world", "hello world"},
       }) {
    EXPECT_EQ(safe_load(text), value) << text;
  }
  EXPECT_TRUE(std::isnan(safe_load(".nan").as_double()));
}

TEST(YamlLoad, Collections) {
  Value v = safe_load(
      "servers:\n"
      "  v0-abc:\n"
      "    ann:\n"
      "      nickname: one\n"
      "      anonymous-storage-FURL: pb://x@tcp:1/y\n"
      "list: [1, two, {k: v}]\n"
      "set: !!set {a, b}\n"
      "anchored: &x [1]\n"
      "alias: *x\n");
  EXPECT_EQ(
      v, Value::map(
             {{"servers",
               Value::map(
                   {{"v0-abc", Value::map({{"ann", Value::map({
                                                       {"nickname", "one"},
                                                       {"anonymous-storage-FURL", "pb://x@tcp:1/y"},
                                                   })}})}})},
              {"list", Value::list({1, "two", Value::map({{"k", "v"}})})},
              {"set", Value::set({"a", "b"})},
              {"anchored", Value::list({1})},
              {"alias", Value::list({1})}}));
  std::istringstream stream("- 1\n- 2\n");
  EXPECT_EQ(safe_load(stream), Value::list({1, 2}));
}

TEST(YamlLoad, EmptyDocumentIsNone) {
  EXPECT_EQ(safe_load(""), Value());
  EXPECT_EQ(safe_load("---\n"), Value());
  EXPECT_EQ(safe_load("# only a comment\n"), Value());
}

TEST(YamlLoad, RefusesUnsafeOrBrokenInput) {
  for (const char* bad : {
           "!!python/object:os.system {}",
           "!custom 3",
           "a: !foo [1]",
           "a: [1",
           "--- 1\n--- 2\n",
           "!!int abc",
           "99999999999999999999999",
           "\xff: 1",
       }) {
    EXPECT_THROW(safe_load(bad), YAMLError) << bad;
  }
}

TEST(YamlLoad, RefusesAliasesThatExplode) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 8; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 0; j < 9; ++j) text += ", " + prev;
    text += "]\n";
  }
  EXPECT_THROW(safe_load(text), YAMLError);
}

TEST(YamlLoad, BombsFailCleanly) {
  // Each alias of a long scalar copies it: 2,500 aliases of 400 KB.
  std::string copies = "a: &a " + std::string(400000, 'x') + "\nb: [";
  for (int i = 0; i < 2500; ++i) copies += "*a, ";
  copies += "*a]\n";
  std::string deep(MAX_DEPTH + 1, '[');
  deep += std::string(MAX_DEPTH + 1, ']');
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"a lone comma", ",", "YAML: "},
           {"a node holding itself", "&a [*a]", "undefined alias 'a'"},
           {"a mapping holding itself", "&m {k: *m}", "undefined alias 'm'"},
           {"an alias never anchored", "[*nope]", "undefined alias 'nope'"},
           {"aliases of a long scalar", copies, "expands beyond"},
           {"nesting too deep", deep, "nesting deeper than"},
       }) {
    try {
      safe_load(c.text);
      ADD_FAILURE() << c.name << " loaded";
    } catch (const YAMLError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
  std::string ok(MAX_DEPTH, '[');
  ok += std::string(MAX_DEPTH, ']');
  EXPECT_NO_THROW(safe_load(ok));
}

TEST(YamlLoad, AliasesWithinTheBudgetCopyTheirNode) {
  EXPECT_EQ(safe_load("a: &x {k: [1, 2]}\nb: *x\n"),
            Value::map({{"a", Value::map({{"k", Value::list({1, 2})}})},
                        {"b", Value::map({{"k", Value::list({1, 2})}})}}));
  EXPECT_EQ(safe_load("!!set {a, b}"), Value::set({"a", "b"}));
  EXPECT_EQ(safe_load("!!binary aGVs\n bG8="), Value(to_bytes("hello")));
  EXPECT_THROW(safe_load("!!binary a*b"), YAMLError);
}

TEST(YamlLoad, PeakAllocationIsBoundedByTheInput) {
  if (!merva::testing::PeakAllocation::available()) GTEST_SKIP() << "needs the sanitizer's hooks";
  constexpr std::size_t N = 100000;
  std::string flow = "[";
  for (std::size_t i = 0; i < N; ++i) flow += "a,";
  flow += "a]";
  std::string block;
  for (std::size_t i = 0; i < N; ++i) block += "k" + std::to_string(i) + ": v\n";
  std::string aliases = "a: &a [x, y]\nb: [";
  for (std::size_t i = 0; i < N / 4; ++i) aliases += "*a,";
  aliases += "*a]\n";
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"flow sequence of one-letter scalars", flow},
                                         {"block mapping", block},
                                         {"aliases of a small node", aliases},
                                         {"open flow sequences", std::string(N, '[')},
                                         {"a lone comma", ","}}) {
    merva::testing::PeakAllocation peak;
    try {
      safe_load(c.text);
    } catch (const YAMLError&) {
    }
    // Values cost about sizeof(Value) per two bytes of input at worst.
    EXPECT_LE(peak.bytes(), 256 * c.text.size() + (1u << 20)) << c.name;
  }
}

TEST(YamlDump, RoundTripsEveryKindItWrites) {
  Value v = Value::map({
      {"text", "hello"},
      {"looks like bool", "yes"},
      {"looks like int", "12"},
      {"looks like null", "~"},
      {"empty", ""},
      {"date", "2001-12-14"},
      {"special", "a: #b\n\x01 \xc3\xa9"},
      {"int", -5},
      {"big", UINT64_MAX},
      {"floats", Value::list({1.5, 1e16, -0.0, INFINITY})},
      {"bools", Value::list({true, false})},
      {"none", Value()},
      {"bytes", "\x00\xff"_b},
      {"set", Value::set({1, 2})},
      {"empty list", Value::list()},
      {"empty map", Value::map()},
      {12, "int key"},
      {Value::tuple({1, 2}), "tuple key"},
  });
  std::string text = safe_dump(v);
  Value back = safe_load(text);
  Value expected = v;
  // Tuples come back as lists.
  ValueMap& map = expected.as_map();
  map.erase(Value::tuple({1, 2}));
  map.insert_or_assign(Value::list({1, 2}), "tuple key");
  EXPECT_EQ(back, expected) << text;
}

// The emitter writes these characters as they stand, where the loader reads
// them as line breaks (a nickname "node\r" came back "node").
TEST(YamlDump, LineBreaksAndControlCharactersReadBackUnchanged) {
  for (std::string text : {"node\r", "a\rb", "\r", "x\xe2\x80\xa8y", "x\xe2\x80\xa9",
                           "\xc2\x85", "\xef\xbb\xbfx", "caf\xc3\xa9\r", "\x7f", "\x1b[0m"}) {
    Value v = Value::map({{"nickname", text}, {"list", Value::list({text, "caf\xc3\xa9"})}});
    std::string written = safe_dump(v);
    EXPECT_EQ(safe_load(written), v) << written;
  }
}

// Written plain, these would read back as document boundaries.
TEST(YamlDump, DocumentMarkersReadBackAsText) {
  for (std::string text : {"---", "...", "--- x", "...x", "----"}) {
    for (const Value& v : {Value(text), Value::list({text}), Value::map({{text, text}})}) {
      std::string written = safe_dump(v);
      EXPECT_EQ(safe_load(written), v) << written;
    }
  }
}

TEST(YamlDump, BlockStyleInInsertionOrder) {
  EXPECT_EQ(safe_dump(Value::map({{"b", 1}, {"a", Value::list({"x", "yes"})}})),
            "b: 1\na:\n  - x\n  - \"yes\"\n");
}

}  // namespace
}  // namespace merva::util::yamlutil
