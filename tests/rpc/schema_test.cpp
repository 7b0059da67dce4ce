/*
 * Runs each kind of schema against values it must accept and values it must refuse, then pins the
 * exact wording of violations and descriptions. A table of cases feeds one parameterized test, and
 * every check there is given the same stand-alone set of marks, which tells references and
 * copyables from plain tuples. The last test goes one level up: a remote interface looks up an
 * operation by name, checks its arguments and later checks its result with the same schemas.
 * Nothing here opens a connection.
 */
#include "node/rpc/schema.hpp"

// GCC 12 reports false "may be used uninitialized" warnings inside
// std::variant when many Values are built in one initializer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace merva::rpc {
namespace {

using ::testing::HasSubstr;

// In these tests a reference is the tuple ("ref", interface name) and a
// copyable the tuple ("copy", type name); the RPC layer has its own marks.
class TestMarks final : public WireMarks {
 public:
  std::optional<std::string> reference_interface(const Value& value) const override {
    // A value without the mark yields none, so the schema sees an ordinary tuple and not a
    // reference to something unnamed.
    return tagged(value, "ref");
  }
  std::optional<std::string> copyable_type(const Value& value) const override {
    return tagged(value, "copy");
  }

 private:
  // Both marks share one layout and differ only in the tag, so a value can never count as a
  // reference and a copyable at once.
  static std::optional<std::string> tagged(const Value& value, std::string_view tag) {
    // The order matters: the kind and the size are settled before the first item is touched, and
    // that item is known to be text before it is read as text.
    if (!value.is_tuple() || value.size() != 2 || !value.items()[0].is_text() ||
        value.items()[0].as_text() != tag) {
      return std::nullopt;
    }
    // The second item is read as text with no test of its own, so a tagged pair must carry text
    // there; the two helpers below see to that.
    return value.items()[1].as_text();
  }
};
const TestMarks MARKS;

Value ref(std::string interface) { return Value::tuple({"ref", std::move(interface)}); }
Value copy(std::string type) { return Value::tuple({"copy", std::move(type)}); }
Value bytes_of(std::size_t n) { return Value(Bytes(n, 'x')); }
// One more than the largest unsigned 64-bit number. The shift is done in 128 bits because shifting
// a 64-bit integer by 64 is undefined in C++.
const Int128 TWO_64 = Int128(1) << 64;

// One row of the table: a schema with values from both sides of its limits. The label appears in
// failure messages.
struct ShapeCase {
  std::string label;
  Schema schema;
  std::vector<Value> accepted;
  std::vector<Value> refused;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. A failing case is then shown by its label.
void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.label; }

class Shapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shapes, AcceptAndRefuse) {
  const ShapeCase& c = GetParam();
  // EXPECT rather than ASSERT lets the loop go on, so one run reports every wrong value in a row.
  for (const Value& v : c.accepted) {
    EXPECT_NO_THROW(c.schema.check(v, "value", &MARKS)) << c.label << " should accept " << v.repr();
  }
  for (const Value& v : c.refused) {
    // Only a Violation counts as a refusal; an exception of another type fails the test.
    EXPECT_THROW(c.schema.check(v, "value", &MARKS), Violation)
        << c.label << " should refuse " << v.repr();
  }
}

// Rows sit on the edges of each limit: 0 and 255 pass for 0..255, while -1 and 256 do not. They
// also fix which kinds may stand in for each other: a list and a tuple are interchangeable, a set
// is neither, and a boolean or a float such as 1.0 is no integer.
INSTANTIATE_TEST_SUITE_P(
    Schema, Shapes,
    ::testing::Values(
        ShapeCase{"any", Schema::any(), {Value(), 5, "t", Value::map({{1, 2}}), ref("RIX")}, {}},
        ShapeCase{"none", Schema::none(), {Value()}, {0, false, Bytes()}},
        ShapeCase{"boolean", Schema::boolean(), {true, false}, {0, 1, Value()}},
        ShapeCase{"integer bounds are inclusive",
                  Schema::integer(0, 255),
                  {0, 255, 17},
                  {-1, 256, Value::integer(TWO_64 - 1), true, 1.0, Bytes{1}}},
        ShapeCase{"64-bit non-negative",
                  Schema::integer(0, TWO_64 - 1),
                  {0, Value::integer(TWO_64 - 1)},
                  {-1, Value::integer(-(TWO_64))}},
        ShapeCase{"float", Schema::floating(), {1.5, 0.0}, {1, Value()}},
        ShapeCase{"exact bytes",
                  Schema::exact_bytes(32),
                  {bytes_of(32)},
                  {bytes_of(31), bytes_of(33), std::string(32, 'x'), Value()}},
        ShapeCase{"bytes at most", Schema::bytes(16), {bytes_of(0), bytes_of(16)}, {bytes_of(17)}},
        ShapeCase{"bytes unbounded", Schema::bytes(), {bytes_of(0), bytes_of(100000)}, {"text"}},
        ShapeCase{"text", Schema::text(3), {"", "abc"}, {"abcd", Bytes{'a'}}},
        ShapeCase{"list with a maximum count",
                  Schema::list_of(Schema::integer(0, 9), 2),
                  {Value::list(), Value::list({1, 2}), Value::tuple({3})},
                  {Value::list({1, 2, 3}), Value::list({10}), Value::set({1}), 1}},
        ShapeCase{"set with a maximum count",
                  Schema::set_of(Schema::integer(0, 255), 256),
                  {Value::set(), Value::set({0, 255})},
                  {Value::list({1}), Value::set({256}), [] {
                     Value::List many;
                     // Builds 257 distinct numbers, 0 to 256, one over the maximum of 256. Only
                     // 256 distinct integers fit in 0..255, so a set this large must also hold an
                     // item outside the range.
                     for (int i = 0; i < 257; ++i) many.push_back(i);
                     return Value::set(many);
                   }()}},
        ShapeCase{"mapping checks keys, values and count",
                  Schema::map_of(Schema::bytes(), Schema::integer(0, 1), 2),
                  {Value::map(), Value::map({{Bytes{'a'}, 0}, {Bytes{'b'}, 1}})},
                  {Value::map({{"a", 0}}), Value::map({{Bytes{'a'}, 2}}),
                   Value::map({{Bytes{'a'}, 0}, {Bytes{'b'}, 1}, {Bytes{'c'}, 0}}),
                   Value::list()}},
        ShapeCase{"tuple demands its exact length",
                  Schema::tuple_of({Schema::integer(0, 9), Schema::bytes()}),
                  {Value::tuple({1, Bytes()}), Value::list({1, Bytes()})},
                  {Value::tuple({1}), Value::tuple({1, Bytes(), 2}), Value::tuple({Bytes(), 1})}},
        ShapeCase{"X or none",
                  Schema::or_none(Schema::integer(0, 9)),
                  {Value(), 3},
                  {10, "3"}},
        ShapeCase{"typed reference",
                  Schema::reference("RIBucketWriter"),
                  {ref("RIBucketWriter")},
                  {ref("RIBucketReader"), ref(""), Value(), "RIBucketWriter"}},
        ShapeCase{"any reference", Schema::any_reference(), {ref(""), ref("RIFoo")}, {copy("x")}},
        ShapeCase{"copyable",
                  Schema::copyable("kestrovia.upload.UploadResults.x"),
                  {copy("kestrovia.upload.UploadResults.x")},
                  {copy("other"), ref("kestrovia.upload.UploadResults.x"), Value::map()}}));

TEST(Schema, ReferencesNeedTheRpcLayersMarks) {
  // With no marks passed, the tuple is just a tuple and a reference schema has to refuse it; the
  // next line changes nothing but the marks.
  EXPECT_FALSE(Schema::any_reference().accepts(ref("RIFoo")));
  EXPECT_TRUE(Schema::any_reference().accepts(ref("RIFoo"), &MARKS));
  EXPECT_FALSE(Schema::copyable("T").accepts(copy("T")));
}

// Returns the message of the refusal, or an empty string when the value passes, so an empty result
// means acceptance. Exceptions of other types go through to the test.
std::string violation(const Schema& schema, const Value& value) {
  try {
    schema.check(value, "argument x", &MARKS);
  } catch (const Violation& error) {
    return error.what();
  }
  return "";
}

TEST(Schema, ViolationsSayWhereAndWhatButNotTheValue) {
  EXPECT_EQ(violation(Schema::exact_bytes(32), bytes_of(31)),
            "argument x: expected a byte string of exactly 32 bytes, got a byte string of 31 "
            "bytes");
  // Nested values are named by their position.
  Schema vectors =
      Schema::map_of(Schema::integer(0, 255),
                     Schema::tuple_of({Schema::list_of(Schema::integer(0, 9)), Schema::bytes(2)}));
  Value secret_bytes(to_bytes("secret"));
  // The path is read left to right: entry 0 of the mapping, then item 1 of its tuple. Key 3 and
  // the empty list pass, so the first fault met is the 6 bytes against a maximum of 2.
  EXPECT_EQ(violation(vectors, Value::map({{3, Value::tuple({Value::list(), secret_bytes})}})),
            "argument x[entry 0][1]: expected a byte string of at most 2 bytes, got a byte string "
            "of 6 bytes");
  // The none held under this key is no tuple either, yet the message names the key: a key is
  // checked before its value.
  EXPECT_EQ(violation(vectors, Value::map({{300, Value()}})),
            "argument x[key of entry 0]: expected an integer in 0..255, got an integer out of "
            "that range");
  // The message gives the index of the bad item, 2, but not the number 77 itself.
  EXPECT_EQ(violation(Schema::list_of(Schema::integer(0, 9)), Value::list({1, 2, 77})),
            "argument x[2]: expected an integer in 0..9, got an integer out of that range");
  EXPECT_EQ(violation(Schema::set_of(Schema::integer(0, 255), 256), Value::list()),
            "argument x: expected a set of an integer in 0..255 (at most 256), got a list of 0 "
            "items");
  // Interface names are the exception to hiding what was sent: the one received is quoted beside
  // the one expected.
  EXPECT_EQ(violation(Schema::reference("RIBucketWriter"), ref("RIBucketReader")),
            "argument x: expected a reference to RIBucketWriter, got a reference to "
            "RIBucketReader");
  // An unbounded byte string accepts these bytes, so there is no message at all.
  EXPECT_THAT(violation(Schema::bytes(), to_bytes("secret")), ::testing::IsEmpty());
  EXPECT_THAT(violation(Schema::text(), secret_bytes), ::testing::Not(HasSubstr("secret")));
}

TEST(Schema, DescriptionsOfEveryShape) {
  EXPECT_EQ(Schema::or_none(Schema::reference("RIUploadHelper.x")).describe(),
            "a reference to RIUploadHelper.x or none");
  EXPECT_EQ(Schema::tuple_of({Schema::boolean(), Schema::none()}).describe(),
            "a tuple of (a boolean, none)");
  EXPECT_EQ(Schema::map_of(Schema::bytes(), Schema::any()).describe(),
            "a mapping from a byte string to any value");
  // The maximum comes first and the minimum second, so (10, 5) reads as 5 to 10.
  EXPECT_EQ(Schema::bytes(10, 5).describe(), "a byte string of 5 to 10 bytes");
  EXPECT_EQ(Schema::integer(-(TWO_64 - 1), TWO_64 - 1).describe(),
            "an integer in -18446744073709551615..18446744073709551615");
  // Limits that cross are refused when the schema is built, not when a value is checked. In the
  // next line the maximum is 1 and the minimum 2.
  EXPECT_THROW(Schema::integer(2, 1), std::invalid_argument);
  EXPECT_THROW(Schema::bytes(1, 2), std::invalid_argument);
}

RemoteInterface example() {
  return RemoteInterface(
      "RIExample", "",
      {Operation{"put",
                 {{"offset", Schema::integer(0, TWO_64 - 1)}, {"data", Schema::bytes()}},
                 Schema::none()},
       Operation{"get_version", {}, Schema::map_of(Schema::bytes(), Schema::any())}});
}

TEST(RemoteInterface, CallsAreCheckedBeforeDispatch) {
  RemoteInterface ri = example();
  EXPECT_EQ(ri.wire_name(), "RIExample");  // the default wire name
  // Comparing addresses shows that check_call hands back the interface's own operation and not a
  // copy, so the result is valid only as long as the interface is.
  EXPECT_EQ(&ri.check_call("put", {5, Bytes{1}}), ri.find("put"));
  EXPECT_EQ(ri.find("remote_put"), nullptr);

  // Gives the refusal's message, or an empty string if the call would be let through.
  auto refused = [&](std::string_view op, std::vector<Value> args) {
    try {
      ri.check_call(op, args);
    } catch (const Violation& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  EXPECT_EQ(refused("delete_everything", {}), "RIExample has no operation 'delete_everything'");
  // The newline comes back as a question mark, so a name chosen by the caller cannot split the
  // message over two lines.
  EXPECT_EQ(refused("bad\nname", {}), "RIExample has no operation 'bad?name'");
  EXPECT_EQ(refused("put", {5}), "RIExample.put takes 2 arguments, got 1");
  // The label is put together from the interface, the operation and the argument's name, so the
  // position of the argument needs no counting.
  EXPECT_EQ(refused("put", {-1, Bytes()}),
            "RIExample.put argument offset: expected an integer in 0..18446744073709551615, got "
            "an integer out of that range");

  const Operation& version = *ri.find("get_version");
  EXPECT_NO_THROW(ri.check_result(version, Value::map({{Bytes{'k'}, 1}})));
  // The mapping's keys must be byte strings; the same key as text breaks the result's schema even
  // though any value is allowed under it.
  EXPECT_THROW(ri.check_result(version, Value::map({{"k", 1}})), Violation);
}

}  // namespace
}  // namespace merva::rpc
