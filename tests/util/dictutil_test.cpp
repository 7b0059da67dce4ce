/*
 * Checks the dictionary types and the filter helper on small literal inputs, comparing contents
 * and often order after each change. The cases dwell on the edges: absent keys, keys whose last
 * value goes, and keys of the wrong kind. Each test builds its own containers, so no state passes
 * between them.
 */
#include "node/util/dictutil.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace merva::util {
namespace {
using namespace merva::literals;

// Gathers keys in iteration order, so comparing the result with a vector checks order as well as
// membership.
template <class Map>
std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> keys;
  for (const auto& entry : m) keys.push_back(entry.first);
  return keys;
}

TEST(DictOfSets, EmptySetsDisappear) {
  DictOfSets<int, int> d;
  d.add(7, 1);
  d.add(7, 1);
  // The set absorbed the second add of 1, so a single discard empties it and the key goes with it.
  d.discard(7, 1);
  EXPECT_FALSE(d.contains(7));
  EXPECT_TRUE(d.empty());
  d.discard(7, 1);  // absent key: no error
  d.discard(8, 2);
}

TEST(DictOfSets, KeysKeepFirstInsertionOrderAndUpdateIsUnion) {
  DictOfSets<std::string, int> d;
  d.add("b", 1);
  d.add("a", 2);
  d.add("b", 3);
  // Here a holds {2} and gains only 4, since 2 is already there; c is new and so goes last.
  d.update(std::map<std::string, std::vector<int>>{{"a", {4, 2}}, {"c", {5}}});
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(d.at("a"), (std::set<int>{2, 4}));
  EXPECT_EQ(d.at("b"), (std::set<int>{1, 3}));
  d.discard("b", 1);
  EXPECT_EQ(d.at("b"), (std::set<int>{3}));
  EXPECT_EQ(d.find("zz"), nullptr);
  EXPECT_THROW((void)d.at("zz"), std::out_of_range);
}

TEST(AuxValueDict, PlainAssignmentClearsTheAuxiliaryValue) {
  AuxValueDict<std::string, int, std::string> d;
  d.set_with_aux("child", 1, "packed");
  EXPECT_EQ(d.get_aux("child"), "packed");
  d.set("child", 2);
  EXPECT_EQ(d.at("child"), 2);
  EXPECT_EQ(d.get_aux("child"), std::nullopt);
  // A present key with no auxiliary value gives none, not the default.
  EXPECT_EQ(d.get_aux("child", "default"), std::nullopt);
  EXPECT_EQ(d.get_aux("absent", "default"), "default");
  EXPECT_TRUE(d.erase("child"));
  EXPECT_FALSE(d.contains("child"));
  EXPECT_EQ(d.get_aux("child"), std::nullopt);
}

TEST(Filter, KeepsPassingEntriesInOrder) {
  ValueMap m{{"c", 3}, {"a", 10}, {"b", 5}};
  ValueMap kept = filter([](const Value& v) { return v.as_int64() > 4; }, m);
  EXPECT_EQ(Value(kept), Value::map({{"a", 10}, {"b", 5}}));
  std::map<int, int> plain{{1, 1}, {2, 2}};
  EXPECT_EQ(filter([](int v) { return v == 2; }, plain), (std::map<int, int>{{2, 2}}));
}

TEST(TypedKeyDict, WrongKeyKindIsATypeError) {
  try {
    UnicodeKeyDict d(ValueMap{{"ok", 1}, {"bad"_b, 2}});
    FAIL();
  } catch (const KeyTypeError& e) {
    EXPECT_STREQ(e.what(), "b'bad' must be of type text");
  }
  BytesKeyDict b;
  b.set("k"_b, 1);
  EXPECT_EQ(b.at("k"_b), Value(1));
  EXPECT_EQ(b.get("x"_b, 9), Value(9));
  // The key k already holds 1, so the default 5 is ignored; the absent n below stores its default,
  // as the final map shows.
  EXPECT_EQ(b.setdefault("k"_b, 5), Value(1));
  EXPECT_EQ(b.setdefault("n"_b, 5), Value(5));
  EXPECT_THROW(b.set("k", 1), KeyTypeError);
  EXPECT_THROW((void)b.at("k"), KeyTypeError);
  EXPECT_THROW((void)b.get("k"), KeyTypeError);
  EXPECT_THROW(b.setdefault("k"), KeyTypeError);
  EXPECT_THROW(b.erase("k"), KeyTypeError);
  // Membership, update and pop do not check.
  EXPECT_FALSE(b.contains("k"));
  // A text key gets into a bytes-keyed dictionary this way, and pop must take it out again before
  // the final comparison.
  b.update(ValueMap{{"text", 3}});
  EXPECT_EQ(b.pop("text"), Value(3));
  b.erase("k"_b);
  EXPECT_EQ(Value(b.as_map()), Value::map({{"n"_b, 5}}));
}

}  // namespace
}  // namespace merva::util
