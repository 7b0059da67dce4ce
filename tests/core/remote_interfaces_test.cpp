/*
 * Checks what the storage, helper and control interfaces admit and refuse, working on values in
 * memory with no tub or connection. Small builders make the arguments, and call_ok() runs them
 * through an interface's check and turns a Violation into false, while answers go straight to
 * check_result(). MARKS tells the checks which values stand for references, so it is passed
 * wherever an answer holds one. The remaining tests pin the wire names, protocol identifiers and
 * plain schemas, and the reading of one flag from a server's version record.
 */
#include "node/core/remote_interfaces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/core/storage_interfaces.hpp"

// GCC 12 reports false "may be used uninitialized" warnings inside
// std::variant when many Values are built in one initializer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace merva {
namespace {

using rpc::Violation;

// A reference is ("ref", interface wire name) here; the RPC layer has its own marks.
class TestMarks final : public rpc::WireMarks {
 public:
  // Returns the interface name if the value is a reference and nothing if it is ordinary data. The
  // type and size are tested before items()[0] is looked at, so values of other shapes are simply
  // not references.
  std::optional<std::string> reference_interface(const Value& value) const override {
    if (!value.is_tuple() || value.size() != 2 || value.items()[0] != Value("ref")) {
      return std::nullopt;
    }
    return value.items()[1].as_text();
  }
  std::optional<std::string> copyable_type(const Value&) const override { return std::nullopt; }
};
// The checks take its address, so it is one constant shared by all the tests.
const TestMarks MARKS;

// For the bucket writer this gives the pair ("ref", "RIBucketWriter"), which TestMarks recognises.
Value ref(const rpc::RemoteInterface& target) { return Value::tuple({"ref", target.wire_name()}); }
// Passes where a reference of whatever interface will do, as in allocate_buckets, but not where a
// certain one is required, as in the helper's upload.
Value canary() { return Value::tuple({"ref", ""}); }
// Only the length matters to the schemas tested here, so the fill byte is arbitrary.
Value bytes_of(std::size_t n, std::uint8_t fill = 'x') { return Value(Bytes(n, fill)); }

// The set holds 0 to count - 1, so it has exactly `count` members: 256 gives the numbers 0 to 255.
Value share_numbers(int count) {
  Value::List numbers;
  for (int i = 0; i < count; ++i) numbers.push_back(i);
  return Value::set(numbers);
}

// The arguments are positional. Tests overwrite index 4, the allocated size, and index 5, the
// canary, so the order here must match both the operation and those tests.
std::vector<Value> allocate_args(Value storage_index, Value renew, Value sharenums) {
  return {std::move(storage_index),
          std::move(renew),
          bytes_of(32),
          std::move(sharenums),
          1000,
          canary()};
}

// Only a Violation counts as a refusal; another exception escapes and fails the test. An
// undeclared operation is a Violation as well, so false does not tell which part was refused. That
// is why refused calls are best kept one change away from an accepted one.
bool call_ok(const rpc::RemoteInterface& ri, std::string_view op, const std::vector<Value>& args) {
  try {
    ri.check_call(op, args, &MARKS);
    return true;
  } catch (const Violation&) {
    return false;
  }
}

// Each limit is tried on both sides: 256 share numbers pass and 257 do not, a storage index of 16
// bytes passes and one of 17 does not, and a secret must have exactly 32 bytes, so 31 and 33 both
// fail.
TEST(RemoteInterfaces, AllocateBucketsBounds) {
  const auto& ri = RIStorageServer();
  EXPECT_TRUE(call_ok(ri, "allocate_buckets",
                      allocate_args(bytes_of(16), bytes_of(32), share_numbers(256))));
  EXPECT_TRUE(
      call_ok(ri, "allocate_buckets", allocate_args(bytes_of(16), bytes_of(32), Value::set())));
  // The schema lets a short storage index through; the storage server refuses it.
  EXPECT_TRUE(
      call_ok(ri, "allocate_buckets", allocate_args(bytes_of(15), bytes_of(32), share_numbers(3))));
  EXPECT_FALSE(call_ok(ri, "allocate_buckets",
                       allocate_args(bytes_of(16), bytes_of(32), share_numbers(257))));
  EXPECT_FALSE(
      call_ok(ri, "allocate_buckets", allocate_args(bytes_of(17), bytes_of(32), share_numbers(3))));
  EXPECT_FALSE(
      call_ok(ri, "allocate_buckets", allocate_args(bytes_of(16), bytes_of(31), share_numbers(3))));
  EXPECT_FALSE(
      call_ok(ri, "allocate_buckets", allocate_args(bytes_of(16), bytes_of(33), share_numbers(3))));
  // The canary must be a reference.
  auto args = allocate_args(bytes_of(16), bytes_of(32), share_numbers(3));
  args[5] = Value();
  EXPECT_FALSE(call_ok(ri, "allocate_buckets", args));
  // A negative allocated size is refused.
  args = allocate_args(bytes_of(16), bytes_of(32), share_numbers(3));
  args[4] = -1;
  EXPECT_FALSE(call_ok(ri, "allocate_buckets", args));

  // find() gives a pointer, which is dereferenced at once, so the operation has to be declared.
  const rpc::Operation& op = *ri.find("allocate_buckets");
  Value answer = Value::tuple({share_numbers(2), Value::map({{5, ref(RIBucketWriter())}})});
  EXPECT_NO_THROW(ri.check_result(op, answer, &MARKS));
  // The same shape as the accepted answer, with a reader in place of the writer: the check
  // compares the interface of a reference and does not stop at its being one.
  Value wrong = Value::tuple({share_numbers(2), Value::map({{5, ref(RIBucketReader())}})});
  EXPECT_THROW(ri.check_result(op, wrong, &MARKS), Violation);
}

TEST(RemoteInterfaces, UndeclaredOperationsAreRefused) {
  // Operations go by their bare names on the wire; a "remote_" prefix makes the name unknown.
  EXPECT_FALSE(call_ok(RIStorageServer(), "remote_get_version", {}));
  EXPECT_FALSE(call_ok(RIStorageServer(), "delete_share", {bytes_of(16)}));
  // The same arguments pass on the reader in the next line, so the refusal here is due to the
  // interface alone.
  EXPECT_FALSE(call_ok(RIBucketWriter(), "read", {0, 10}));
  EXPECT_TRUE(call_ok(RIBucketReader(), "read", {0, 10}));
  EXPECT_FALSE(call_ok(RIBucketReader(), "read", {-5, 10}));
  EXPECT_FALSE(call_ok(RIBucketReader(), "read", {0, -10}));
}

// The largest messages our own clients send must pass.
TEST(RemoteInterfaces, AdmitTheLargestWritesOfOurClients) {
  // An immutable upload: one batch of just under 1,000,000 bytes plus a whole
  // 1 MiB block, at an offset beyond 32 bits.
  const Int128 big_offset = Int128(1) << 40;
  EXPECT_TRUE(call_ok(RIBucketWriter(), "write",
                      {Value::integer(big_offset), bytes_of(999'999 + 1'048'576)}));
  // The highest 64-bit offset must pass, and so must a write of no bytes.
  EXPECT_TRUE(
      call_ok(RIBucketWriter(), "write", {Value::integer((Int128(1) << 64) - 1), bytes_of(0)}));
  EXPECT_FALSE(call_ok(RIBucketWriter(), "write", {-1, bytes_of(1)}));

  // An MDMF publish: one data vector per segment (here 5000 segments) plus
  // the header pieces, all in one call; an SDMF publish: one large vector.
  Value::List mdmf_vectors;
  for (int segment = 0; segment < 5000; ++segment) {
    // Each vector starts where the one before it ended: segment 0 at 2167, segment 1 at 45874, the
    // last at 218,493,460. These offsets still fit an int, and the data comes to about 218 MB in
    // one call.
    mdmf_vectors.push_back(Value::tuple({2167 + segment * 43707, bytes_of(43707)}));
  }
  Value::List sdmf_vector = {Value::tuple({0, bytes_of(3'000'000)})};
  // One test: 41 bytes at offset 0 compared by "eq" with a value of the same length.
  Value test_vector = Value::list({Value::tuple({0, 41, Bytes{'e', 'q'}, bytes_of(41)})});
  // Maps a share number to its tests, its writes and its new length. Share 0 leaves the length as
  // None; share 1 has no tests and gives 3,000,000, exactly where its only write ends.
  Value tw_vectors = Value::map({
      {0, Value::tuple({test_vector, Value::list(mdmf_vectors), Value()})},
      {1, Value::tuple({Value::list(), Value::list(sdmf_vector), 3'000'000})},
  });
  Value secrets = Value::tuple({bytes_of(32), bytes_of(32), bytes_of(32)});
  Value read_vector = Value::list({Value::tuple({0, 41})});
  EXPECT_TRUE(call_ok(RIStorageServer(), "slot_testv_and_readv_and_writev",
                      {bytes_of(16), secrets, tw_vectors, read_vector}));

  // But not a secret of the wrong length, or a negative new length.
  Value bad_secrets = Value::tuple({bytes_of(32), bytes_of(20), bytes_of(32)});
  EXPECT_FALSE(call_ok(RIStorageServer(), "slot_testv_and_readv_and_writev",
                       {bytes_of(16), bad_secrets, tw_vectors, read_vector}));
  // Both vector lists are empty, which share 1 above shows to be allowed for the tests, leaving -1
  // as the value under trial.
  Value negative_length = Value::map({{0, Value::tuple({Value::list(), Value::list(), -1})}});
  EXPECT_FALSE(call_ok(RIStorageServer(), "slot_testv_and_readv_and_writev",
                       {bytes_of(16), secrets, negative_length, read_vector}));

  const rpc::Operation& op = *RIStorageServer().find("slot_testv_and_readv_and_writev");
  // The answer pairs a boolean with a map from share number to the list of byte strings read.
  EXPECT_NO_THROW(RIStorageServer().check_result(
      op, Value::tuple({false, Value::map({{0, Value::list({bytes_of(41)})}})}), &MARKS));
}

TEST(RemoteInterfaces, MutableReadsAndAdvisories) {
  const auto& ri = RIStorageServer();
  Value readv = Value::list({Value::tuple({0, 4000})});
  // An empty list of share numbers is a valid request, and so is a single number. 256 is refused,
  // in line with share numbers that end at 255.
  EXPECT_TRUE(call_ok(ri, "slot_readv", {bytes_of(16), Value::list(), readv}));
  EXPECT_TRUE(call_ok(ri, "slot_readv", {bytes_of(16), Value::list({7}), readv}));
  EXPECT_FALSE(call_ok(ri, "slot_readv", {bytes_of(16), Value::list({256}), readv}));
  EXPECT_TRUE(call_ok(ri, "advise_corrupt_share",
                      {to_bytes("immutable"), bytes_of(16), 3, to_bytes("bad hash")}));
  // The same characters as in the accepted call, but as text: the schema tells byte strings from
  // text and wants bytes.
  EXPECT_FALSE(call_ok(ri, "advise_corrupt_share",
                       {std::string("immutable"), bytes_of(16), 3, to_bytes("bad hash")}));
  EXPECT_TRUE(call_ok(ri, "get_buckets", {bytes_of(16)}));
  EXPECT_NO_THROW(
      ri.check_result(*ri.find("get_buckets"), Value::map({{0, ref(RIBucketReader())}}), &MARKS));
}

TEST(RemoteInterfaces, HelperProtocol) {
  const auto& helper = RIHelper();
  EXPECT_TRUE(call_ok(helper, "upload_chk", {bytes_of(16)}));
  const rpc::Operation& upload_chk = *helper.find("upload_chk");
  // Either half of the answer may be None: here there is a helper and no results, in the next
  // check results and no helper. A reference to RIHelper itself is refused, as it is the wrong
  // interface.
  EXPECT_NO_THROW(
      helper.check_result(upload_chk, Value::tuple({Value(), ref(RICHKUploadHelper())}), &MARKS));
  EXPECT_NO_THROW(helper.check_result(upload_chk, Value::tuple({Value::map(), Value()}), &MARKS));
  EXPECT_THROW(helper.check_result(upload_chk, Value::tuple({Value(), ref(RIHelper())}), &MARKS),
               Violation);

  EXPECT_TRUE(call_ok(RICHKUploadHelper(), "upload", {ref(RIEncryptedUploadable())}));
  EXPECT_FALSE(call_ok(RICHKUploadHelper(), "upload", {canary()}));

  const auto& uploadable = RIEncryptedUploadable();
  // No MARKS are needed, since the tuple holds only numbers. 131073 is one more than 128 KiB, so
  // that size is not the ceiling. The refused tuple below differs only in its first number, 0.
  EXPECT_NO_THROW(uploadable.check_result(*uploadable.find("get_all_encoding_parameters"),
                                          Value::tuple({3, 7, 10, 131073})));
  EXPECT_THROW(uploadable.check_result(*uploadable.find("get_all_encoding_parameters"),
                                       Value::tuple({0, 7, 10, 131073})),
               Violation);
  EXPECT_TRUE(call_ok(uploadable, "read_encrypted", {1'000'000, 65536}));
}

TEST(RemoteInterfaces, WireNamesAndProtocolIdentifiers) {
  EXPECT_EQ(RIStorageServer().wire_name(), "RIStorageServer" + std::string(WIRE_NAME_SUFFIX));
  EXPECT_EQ(RIHelper().wire_name(), "RIHelper" + std::string(WIRE_NAME_SUFFIX));
  // The name on the wire lacks the "CHK" of the C++ function, so it cannot be derived from the
  // function's name.
  EXPECT_EQ(RICHKUploadHelper().wire_name(), "RIUploadHelper" + std::string(WIRE_NAME_SUFFIX));
  EXPECT_EQ(RIEncryptedUploadable().wire_name(),
            "RIEncryptedUploadable" + std::string(WIRE_NAME_SUFFIX));
  // The bucket and control interfaces carry no suffix, unlike the four above. Peers find
  // interfaces by these exact strings, so a suffix added here would break the match.
  EXPECT_EQ(RIBucketWriter().wire_name(), "RIBucketWriter");
  EXPECT_EQ(RIBucketReader().wire_name(), "RIBucketReader");
  EXPECT_EQ(RIControlClient().wire_name(), "RIControlClient");
  EXPECT_EQ(upload_results_type_name(),
            "kestrovia.upload.UploadResults" + std::string(WIRE_NAME_SUFFIX));
  EXPECT_EQ(WIRE_NAME_SUFFIX.front(), '.');

  const std::string host = "http://" + std::string(PROTOCOL_HOST);
  EXPECT_EQ(to_text(storage_protocol_v1()), host + "/merva/protocols/storage/v1");
  EXPECT_EQ(to_text(introducer_protocol_v2()), host + "/merva/protocols/introducer/v2");
  EXPECT_EQ(to_text(helper_protocol_v1()), host + "/merva/protocols/helper/v1");
  EXPECT_EQ(to_text(chk_upload_helper_protocol_v1()),
            host + "/merva/protocols/helper/chk-upload/v1");

  // Version records are keyed by byte strings, not text.
  Value version = Value::map({{storage_protocol_v1(), Value::map()}});
  EXPECT_TRUE(schemas::VersionMessage().accepts(version));
  EXPECT_FALSE(schemas::VersionMessage().accepts(
      Value::map({{to_text(storage_protocol_v1()), Value::map()}})));
}

TEST(RemoteInterfaces, DeclaredSchemas) {
  // A node id has exactly 20 bytes, whereas a FURL has an upper limit: 1000 bytes pass and 1001 do
  // not.
  EXPECT_TRUE(schemas::Nodeid().accepts(bytes_of(20)));
  EXPECT_FALSE(schemas::Nodeid().accepts(bytes_of(19)));
  EXPECT_TRUE(schemas::FURL().accepts(bytes_of(1000)));
  EXPECT_FALSE(schemas::FURL().accepts(bytes_of(1001)));
  EXPECT_FALSE(schemas::URI().accepts(bytes_of(301)));
  EXPECT_FALSE(schemas::URIExtensionData().accepts(bytes_of(1001)));
  // Number admits negative values, Offset does not, so the two cannot stand in for each other.
  EXPECT_TRUE(schemas::Number().accepts(-5));
  EXPECT_FALSE(schemas::Offset().accepts(-5));
  EXPECT_TRUE(schemas::UploadResults().accepts(Value::map({{"anything", 1}})));
  EXPECT_TRUE(call_ok(RIControlClient(), "speed_test", {1, 100, true}));
}

// The flag a download takes from a server's version record: true only
// where the storage protocol's entry says so with a boolean true.
TEST(RemoteInterfaces, ReadOverrunIsToleratedOnlyWhereTheVersionSaysSo) {
  // A byte string, like the keys of the version record; the same characters as text would be a
  // different key.
  const Value flag(to_bytes("tolerates-immutable-read-overrun"));
  // Puts `entry` under the storage protocol's key, next to an unrelated one, so the lookup has to
  // pick the right key.
  auto version = [&](Value entry) {
    return Value::map({{Value(storage_protocol_v1()), std::move(entry)},
                       {Value(to_bytes("application-version")), Value(to_bytes("1.0"))}});
  };
  struct Case {
    const char* what;
    Value version;
    bool tolerated;
  };
  // The number 1 does not count as true, and a flag at the top level, outside the storage entry,
  // is not found. Where the entry or the whole record is not a map the answer must be false, not
  // an exception, because a peer can send a value of another shape.
  const std::vector<Case> cases = {
      {"flag true", version(Value::map({{flag, Value(true)}})), true},
      {"flag false", version(Value::map({{flag, Value(false)}})), false},
      {"flag not a boolean", version(Value::map({{flag, Value(1)}})), false},
      {"no flag", version(Value::map({{Value(to_bytes("other")), Value(true)}})), false},
      {"entry not a map", version(Value(true)), false},
      {"no storage entry", Value::map({{flag, Value(true)}}), false},
      {"record not a map", Value(to_bytes("version")), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tolerates_immutable_read_overrun(c.version), c.tolerated) << c.what;
  }
}

}  // namespace
}  // namespace merva
