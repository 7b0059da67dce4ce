// The CDDL schemas of the HTTPS storage protocol: a table of bodies that
// each schema accepts or refuses, and the decoder's faults reported as
// schema failures.
#include "node/storage/http_schema.hpp"

#include <gtest/gtest.h>

#include "node/core/remote_interfaces.hpp"
#include "node/util/cbor.hpp"

namespace merva::storage {
namespace {

// Builds a set of consecutive integers starting at `first`: numbers(3) is {0, 1, 2} and numbers(1,
// 256) is {256}. Because counting starts at 0, numbers(257) also contains share number 256, which
// the table refuses on its own as well.
Value numbers(std::uint64_t count, std::uint64_t first = 0) {
  Value::List items;
  for (std::uint64_t i = 0; i < count; ++i) items.emplace_back(first + i);
  return Value::set(std::move(items));
}

// Both members are taken as Value rather than as typed arguments, so that a row can put a list, a
// negative number or text where the schema wants something else.
Value allocate(Value shares, Value size = Value(100)) {
  return Value::map({{"share-numbers", std::move(shares)}, {"allocated-size", std::move(size)}});
}

// The vectors are all identical, but a list keeps repeats, so the schema sees exactly `count`
// entries. The table uses this for the limit of 30 tests per share.
Value tests_of(std::size_t count) {
  Value::List items;
  for (std::size_t i = 0; i < count; ++i) {
    items.push_back(
        Value::map({{"offset", Value(0)}, {"size", Value(1)}, {"specimen", Value(Bytes{1})}}));
  }
  return Value::list(std::move(items));
}

// Both keys are present in every body built here; leaving out `reads` gives an empty list, not a
// missing key.
Value rtw(Value vectors, Value reads = Value::list()) {
  return Value::map(
      {{"test-write-vectors", std::move(vectors)}, {"read-vector", std::move(reads)}});
}

// A share's entry with one valid two-byte write, so that only `tests` or `new_length` can make it
// fail. Without a new length the key is still sent, holding a default-constructed Value, and the
// schema accepts that.
Value share_vectors(Value tests, Value new_length = Value()) {
  return Value::map(
      {{"test", std::move(tests)},
       {"write", Value::list({Value::map({{"offset", Value(0)}, {"data", Value(Bytes{1, 2})}})})},
       {"new-length", std::move(new_length)}});
}

// Keys run from 0 to count - 1 and never repeat, so the map has exactly `count` entries. A count
// of 0 gives an empty map, and 257 makes the last key 256.
Value shares_map(std::size_t count) {
  ValueMap map;
  for (std::size_t i = 0; i < count; ++i) map.insert(Value(i), share_vectors(Value::list()));
  return Value(std::move(map));
}

// The schema is held by reference, so the object behind each schemas:: call has to outlive the
// loop over the table.
struct Case {
  const char* name;
  const Cddl& schema;
  Value body;
  bool valid;
};

// Several limits appear as a pair of rows, one at the last accepted value and one just past it
// (256 and 257 shares, 30 and 31 tests, 32765 and 32766 characters), so moving such a limit by one
// breaks a row.
TEST(HttpSchemaTest, TableOfBodies) {
  const std::vector<Case> cases = {
      {"allocate", schemas::allocate_buckets(), allocate(numbers(3)), true},
      {"allocate 256 shares", schemas::allocate_buckets(), allocate(numbers(256)), true},
      {"allocate 257 shares", schemas::allocate_buckets(), allocate(numbers(257)), false},
      {"allocate share 256", schemas::allocate_buckets(), allocate(numbers(1, 256)), false},
      {"allocate a list, not a set", schemas::allocate_buckets(), allocate(Value::list({Value(1)})),
       false},
      {"allocate negative size", schemas::allocate_buckets(), allocate(numbers(1), Value(-1)),
       false},
      {"allocate extra key", schemas::allocate_buckets(),
       Value::map({{"share-numbers", numbers(1)}, {"allocated-size", Value(1)}, {"x", Value(1)}}),
       false},
      {"allocate missing key", schemas::allocate_buckets(),
       Value::map({{"share-numbers", numbers(1)}}), false},
      {"reason", schemas::advise_corrupt_share(), Value::map({{"reason", Value("bad")}}), true},
      {"reason 32765", schemas::advise_corrupt_share(),
       Value::map({{"reason", Value(std::string(32765, 'r'))}}), true},
      {"reason 32766", schemas::advise_corrupt_share(),
       Value::map({{"reason", Value(std::string(32766, 'r'))}}), false},
      {"reason empty", schemas::advise_corrupt_share(), Value::map({{"reason", Value("")}}), false},
      {"reason bytes", schemas::advise_corrupt_share(), Value::map({{"reason", Value(Bytes{1})}}),
       false},
      {"rtw", schemas::mutable_read_test_write(),
       rtw(shares_map(1), Value::list({Value::map({{"offset", Value(0)}, {"size", Value(9)}})})),
       true},
      {"rtw 30 tests", schemas::mutable_read_test_write(),
       rtw(Value::map({{Value(0), share_vectors(tests_of(30), Value(5))}})), true},
      {"rtw 31 tests", schemas::mutable_read_test_write(),
       rtw(Value::map({{Value(0), share_vectors(tests_of(31))}})), false},
      {"rtw 256 shares", schemas::mutable_read_test_write(), rtw(shares_map(256)), true},
      {"rtw 257 shares", schemas::mutable_read_test_write(), rtw(shares_map(257)), false},
      {"rtw text share key", schemas::mutable_read_test_write(),
       rtw(Value::map({{Value("0"), share_vectors(Value::list())}})), false},
      {"rtw new-length text", schemas::mutable_read_test_write(),
       rtw(Value::map({{Value(0), share_vectors(Value::list(), Value("5"))}})), false},
      {"rtw 31 reads", schemas::mutable_read_test_write(),
       rtw(shares_map(0), Value::list(std::vector<Value>(
                              31, Value::map({{"offset", Value(0)}, {"size", Value(1)}})))),
       false},
      {"share list", schemas::list_shares(), numbers(4), true},
      {"write answer", schemas::immutable_write_share_chunk(),
       Value::map(
           {{"required", Value::list({Value::map({{"begin", Value(0)}, {"end", Value(5)}})})}}),
       true},
      {"rtw answer", schemas::mutable_read_test_write_answer(),
       Value::map({{"success", Value(true)},
                   {"data", Value::map({{Value(1), Value::list({Value(Bytes{1})})}})}}),
       true},
      {"rtw answer text data", schemas::mutable_read_test_write_answer(),
       Value::map({{"success", Value(true)},
                   {"data", Value::map({{Value(1), Value::list({Value("x")})}})}}),
       false},
      {"version with text keys", schemas::get_version(),
       Value::map({{"application-version", Value(Bytes{1})}}), false},
  };
  for (const Case& c : cases) {
    Bytes cbor = util::cbor::dumps(c.body);
    if (c.valid) {
      // Acceptance alone is not enough: the decoded value has to equal the one that was encoded,
      // so sets, maps and byte strings must survive the round trip.
      EXPECT_EQ(decode_and_validate(cbor, c.schema), c.body) << c.name;
    } else {
      // The exception has to be a CddlError; a different type thrown from decoding or validation
      // fails the row.
      EXPECT_THROW(decode_and_validate(cbor, c.schema), CddlError) << c.name;
    }
  }
}

TEST(HttpSchemaTest, VersionAnswerHasByteStringKeys) {
  // A literal passed straight to Value would become text, so it is turned into bytes first. The
  // table above has a version body with a text key, and that one is refused.
  auto key = [](const char* k) { return Value(to_bytes(k)); };
  Value version = Value::map(
      {{Value(storage_protocol_v1()), Value::map({{key("maximum-immutable-share-size"), Value(1)},
                                                  {key("maximum-mutable-share-size"), Value(2)},
                                                  {key("available-space"), Value(3)}})},
       {key("application-version"), Value(to_bytes("merva-nusk/1.20.0"))}});
  // Only acceptance is checked here; the decoded value is dropped.
  EXPECT_NO_THROW(decode_and_validate(util::cbor::dumps(version), schemas::get_version()));
}

TEST(HttpSchemaTest, MessagesNameThePlaceNotTheValue) {
  Value body = allocate(numbers(1), Value("secret-looking"));
  // EXPECT_THROW would hide the exception, and the text of what() is needed. FAIL() covers the
  // path where nothing is thrown, which would otherwise pass silently.
  try {
    decode_and_validate(util::cbor::dumps(body), schemas::allocate_buckets());
    FAIL() << "accepted";
  } catch (const CddlError& e) {
    std::string text = e.what();
    // The message must contain the key of the offending member, but not the text that was sent as
    // its value.
    EXPECT_NE(text.find("allocated-size"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-looking"), std::string::npos) << text;
  }
}

// These bytes go to the decoder directly, without dumps, since no Value would encode to them. The
// first is an empty body. Whatever the decoder finds wrong, callers need to handle only CddlError.
TEST(HttpSchemaTest, MalformedCborIsASchemaFailure) {
  for (Bytes bad : {Bytes{}, Bytes{0xa1}, Bytes{0x5f, 0x41, 0x00, 0xff}, Bytes{0xa0, 0x00},
                    Bytes{0xc6, 0x00}}) {
    EXPECT_THROW(decode_and_validate(bad, schemas::advise_corrupt_share()), CddlError);
  }
}

}  // namespace
}  // namespace merva::storage
