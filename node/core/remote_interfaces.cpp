/*
 * Builds each protocol identifier, named schema and operation table on its first use and hands out
 * a reference to that one object from then on. The layers stack: small schemas go into vector and
 * map schemas, those go into the argument and result schemas of operations, and the operations
 * form one table per remote interface. A function that needs another schema or table calls its
 * accessor, so dependencies are built first whatever the order of calls. Apart from the tables,
 * one function reads a peer's version record, which is keyed by these same identifiers.
 */
#include "node/core/remote_interfaces.hpp"

#include "node/core/interfaces.hpp"
#include "node/core/uri.hpp"

namespace merva {

using rpc::Argument;
using rpc::Operation;
using rpc::RemoteInterface;
using rpc::Schema;

// Nothing is inserted between host and path, so the path must bring its own leading slash.
Bytes protocol_identifier(std::string_view path) {
  return concat({as_bytes_view("http://"), as_bytes_view(PROTOCOL_HOST), as_bytes_view(path)});
}

// The function-local static is built once even when several threads make the first call, and the
// reference stays valid for the rest of the run. The other identifier, schema and table accessors
// rely on the same rule.
const Bytes& storage_protocol_v1() {
  static const Bytes id = protocol_identifier("/merva/protocols/storage/v1");
  return id;
}
// Declared in storage_interfaces.hpp, whose VersionMessage (a Value) would
// clash here with the schema of the same name.
bool tolerates_immutable_read_overrun(const Value& version) {
  // The flag sits two maps deep: the version record holds a map under the storage protocol
  // identifier, and that map holds the flag. A record with no such entry, with something other
  // than a map there, or with a flag that is not a boolean gives false, so support is assumed only
  // when the peer states it outright.
  static const Value flag_key(to_bytes("tolerates-immutable-read-overrun"));
  if (!version.is_map()) return false;
  const Value* storage = version.find(Value(storage_protocol_v1()));
  if (!storage || !storage->is_map()) return false;
  const Value* flag = storage->find(flag_key);
  // The order matters: the pointer is null when the key is absent, and the type is tested before
  // the value is read as a boolean.
  return flag && flag->is_bool() && flag->as_bool();
}

const Bytes& introducer_protocol_v2() {
  static const Bytes id = protocol_identifier("/merva/protocols/introducer/v2");
  return id;
}
const Bytes& helper_protocol_v1() {
  static const Bytes id = protocol_identifier("/merva/protocols/helper/v1");
  return id;
}
const Bytes& chk_upload_helper_protocol_v1() {
  static const Bytes id = protocol_identifier("/merva/protocols/helper/chk-upload/v1");
  return id;
}

// The suffix already starts with a dot, so the name is passed without a trailing one.
std::string wire_name(std::string_view name) {
  return std::string(name) + std::string(WIRE_NAME_SUFFIX);
}

const std::string& upload_results_type_name() {
  static const std::string name = wire_name("kestrovia.upload.UploadResults");
  return name;
}

namespace schemas {
namespace {
// Needs the 128-bit type, since 2^64 is one more than the largest unsigned 64-bit value. The
// integer schemas subtract 1 from it to get their inclusive upper bound.
const Int128 TWO_64 = Int128(1) << 64;
}  // namespace

const Schema& Hash() {
  static const Schema s = Schema::exact_bytes(HASH_SIZE);
  return s;
}
// The three secrets share the Hash schema object, so a change to the length of Hash changes what
// is accepted for each of them too.
const Schema& WriteEnablerSecret() { return Hash(); }
const Schema& LeaseRenewSecret() { return Hash(); }
const Schema& LeaseCancelSecret() { return Hash(); }

const Schema& StorageIndex() {
  // The storage server itself refuses any length but 16.
  static const Schema s = Schema::bytes(16);
  return s;
}

const Schema& ShareData() {
  static const Schema s = Schema::bytes(rpc::UNBOUNDED);
  return s;
}

const Schema& Number() {
  static const Schema s = Schema::integer(-(TWO_64 - 1), TWO_64 - 1);
  return s;
}

const Schema& Offset() {
  static const Schema s = Schema::integer(0, TWO_64 - 1);
  return s;
}

const Schema& ReadSize() { return Offset(); }

const Schema& ShareNum() {
  // Both bounds are inclusive, hence the minus 1: with 256 shares the last number is 255, and 256
  // is refused.
  static const Schema s = Schema::integer(0, MAX_SHARE_COUNT - 1);
  return s;
}

const Schema& TestVector() {
  // (offset, length, operator, specimen); the only operator is "eq".
  static const Schema s =
      Schema::list_of(Schema::tuple_of({Offset(), ReadSize(), Schema::bytes(), Schema::bytes()}));
  return s;
}

const Schema& DataVector() {
  static const Schema s = Schema::list_of(Schema::tuple_of({Offset(), ShareData()}));
  return s;
}

const Schema& TestAndWriteVectorsForShares() {
  // The third element of each tuple may be none, but it cannot be left out: the tuple has three
  // elements for every share.
  static const Schema s = Schema::map_of(
      ShareNum(), Schema::tuple_of({TestVector(), DataVector(), Schema::or_none(Offset())}),
      MAX_BUCKETS);
  return s;
}

const Schema& ReadVector() {
  // Offset and length are checked one by one, not as a range: offset 2^64-1 with length 1 passes,
  // although their sum no longer fits in 64 bits.
  static const Schema s = Schema::list_of(Schema::tuple_of({Offset(), ReadSize()}));
  return s;
}

const Schema& ReadData() {
  // One byte string per list entry. The schema does not tie the number of entries to the number of
  // ranges in the ReadVector of the same call.
  static const Schema s = Schema::list_of(ShareData());
  return s;
}

const Schema& UploadResults() {
  // Any value passes, so checking the shape of the results is left to the code that receives them.
  static const Schema s = Schema::any();
  return s;
}

const Schema& Nodeid() {
  static const Schema s = Schema::exact_bytes(20);
  return s;
}
const Schema& FURL() {
  static const Schema s = Schema::bytes(1000);
  return s;
}
const Schema& URI() {
  static const Schema s = Schema::bytes(300);
  return s;
}
const Schema& URIExtensionData() {
  static const Schema s = Schema::bytes(1000);
  return s;
}

const Schema& VersionMessage() {
  // Only the outer keys are constrained, to byte strings. Values can be of any type, which is why
  // tolerates_immutable_read_overrun tests for a map before it looks inside one.
  static const Schema s = Schema::map_of(Schema::bytes(), Schema::any());
  return s;
}

}  // namespace schemas

namespace {

// This and the other helpers returning a Schema by value build a new one per call. They are called
// only from the static tables' initializers, so that work is not repeated for each remote call.
Schema share_numbers_set() { return Schema::set_of(schemas::ShareNum(), MAX_BUCKETS); }
Schema references_by_share(const RemoteInterface& target) {
  return Schema::map_of(schemas::ShareNum(), Schema::reference(target.wire_name()), MAX_BUCKETS);
}
Schema read_data_by_share() {
  return Schema::map_of(schemas::ShareNum(), schemas::ReadData(), MAX_BUCKETS);
}
// Counts start at the minimum and include 256, unlike share numbers, which stop at 255; the two
// schemas are not interchangeable.
Schema share_count() { return Schema::integer(MIN_SHARE_COUNT, MAX_SHARE_COUNT); }

// The answer of a bucket reader's "read": at most 2^27 bytes. Our readers
// never ask for more at once (the share reader splits larger ranges), so a
// server cannot make a reader hold a frame-sized answer.
const Schema& ShareRead() {
  static const Schema s = Schema::bytes(std::uint64_t{1} << 27);
  return s;
}
Schema plain_count() { return schemas::Offset(); }

}  // namespace

const RemoteInterface& RIBucketWriter() {
  using namespace schemas;
  static const RemoteInterface ri(
      "RIBucketWriter", "",
      {
          Operation{"write", {{"offset", Offset()}, {"data", ShareData()}}, Schema::none()},
          Operation{"close", {}, Schema::none()},
          Operation{"abort", {}, Schema::none()},
      });
  return ri;
}

const RemoteInterface& RIBucketReader() {
  using namespace schemas;
  // The requested length may be anything up to 2^64-1, while the answer is capped by ShareRead. A
  // length of 2^27 + 1 therefore passes as an argument, but a full answer to it would break the
  // result schema.
  static const RemoteInterface ri(
      "RIBucketReader", "",
      {
          Operation{"read", {{"offset", Offset()}, {"length", ReadSize()}}, ShareRead()},
          Operation{"advise_corrupt_share", {{"reason", Schema::bytes()}}, Schema::none()},
      });
  return ri;
}

const RemoteInterface& RIStorageServer() {
  using namespace schemas;
  // Building this table calls RIBucketWriter and RIBucketReader for the names their references
  // carry, so those tables are built first. They must not refer back to this one: re-entering a
  // static's initializer while it runs is undefined behaviour.
  static const RemoteInterface ri(
      "RIStorageServer", wire_name("RIStorageServer"),
      {
          Operation{"get_version", {}, VersionMessage()},
          Operation{"allocate_buckets",
                    {{"storage_index", StorageIndex()},
                     {"renew_secret", LeaseRenewSecret()},
                     {"cancel_secret", LeaseCancelSecret()},
                     {"sharenums", share_numbers_set()},
                     {"allocated_size", Offset()},
                     {"canary", Schema::any_reference()}},
                    Schema::tuple_of({share_numbers_set(), references_by_share(RIBucketWriter())})},
          Operation{"add_lease",
                    {{"storage_index", StorageIndex()},
                     {"renew_secret", LeaseRenewSecret()},
                     {"cancel_secret", LeaseCancelSecret()}},
                    Schema::any()},
          Operation{"get_buckets",
                    {{"storage_index", StorageIndex()}},
                    references_by_share(RIBucketReader())},
          Operation{"slot_readv",
                    {{"storage_index", StorageIndex()},
                     {"shares", Schema::list_of(ShareNum(), MAX_BUCKETS)},
                     {"readv", ReadVector()}},
                    read_data_by_share()},
          Operation{"slot_testv_and_readv_and_writev",
                    {{"storage_index", StorageIndex()},
                     {"secrets", Schema::tuple_of({WriteEnablerSecret(), LeaseRenewSecret(),
                                                   LeaseCancelSecret()})},
                     {"tw_vectors", TestAndWriteVectorsForShares()},
                     {"r_vector", ReadVector()}},
                    Schema::tuple_of({Schema::boolean(), read_data_by_share()})},
          Operation{"advise_corrupt_share",
                    {{"share_type", Schema::bytes()},
                     {"storage_index", StorageIndex()},
                     {"shnum", ShareNum()},
                     {"reason", Schema::bytes()}},
                    Schema::none()},
      });
  return ri;
}

const RemoteInterface& RIEncryptedUploadable() {
  using namespace schemas;
  // The encoding parameters are three share counts, each in 1..256, followed by one integer with
  // the wider Offset range.
  static const RemoteInterface ri(
      "RIEncryptedUploadable", wire_name("RIEncryptedUploadable"),
      {
          Operation{"get_size", {}, Offset()},
          Operation{"get_all_encoding_parameters",
                    {},
                    Schema::tuple_of({share_count(), share_count(), share_count(), Offset()})},
          Operation{"read_encrypted",
                    {{"offset", Offset()}, {"length", ReadSize()}},
                    Schema::list_of(Schema::bytes())},
          Operation{"close", {}, Schema::none()},
          // (ciphertext hash, ciphertext hash tree root) of the whole file by
          // the client's own segment size: the helper checks the ciphertext
          // it holds against them before any share is closed.
          Operation{"get_crypttext_hashes", {}, Schema::tuple_of({Hash(), Hash()})},
      });
  return ri;
}

const RemoteInterface& RICHKUploadHelper() {
  using namespace schemas;
  // The wire name here differs from the local name. Peers match references by wire name, so the
  // two must not be aligned on one side alone.
  static const RemoteInterface ri(
      "RICHKUploadHelper", wire_name("RIUploadHelper"),
      {
          Operation{"get_version", {}, VersionMessage()},
          Operation{"upload",
                    {{"reader", Schema::reference(RIEncryptedUploadable().wire_name())}},
                    UploadResults()},
      });
  return ri;
}

const RemoteInterface& RIHelper() {
  using namespace schemas;
  // The second element of the upload_chk answer is either none or a reference to a
  // RICHKUploadHelper, so a caller has to handle both. The reference chain runs one way, from this
  // table to RICHKUploadHelper and on to RIEncryptedUploadable, which keeps the nested first-use
  // initialization free of cycles.
  static const RemoteInterface ri(
      "RIHelper", wire_name("RIHelper"),
      {
          Operation{"get_version", {}, VersionMessage()},
          Operation{"upload_chk",
                    {{"si", StorageIndex()}},
                    Schema::tuple_of({UploadResults(), Schema::or_none(Schema::reference(
                                                           RICHKUploadHelper().wire_name()))})},
      });
  return ri;
}

const RemoteInterface& RIControlClient() {
  // Counts and sizes here go through plain_count, so zero is accepted and negative values are
  // refused.
  static const RemoteInterface ri(
      "RIControlClient", "",
      {
          Operation{"wait_for_client_connections", {{"num_clients", plain_count()}}, Schema::any()},
          Operation{"upload_random_data_from_file",
                    {{"size", plain_count()}, {"convergence", Schema::bytes()}},
                    Schema::text()},
          Operation{"download_to_tempfile_and_delete", {{"uri", Schema::bytes()}}, Schema::none()},
          Operation{"get_memory_usage", {}, Schema::map_of(Schema::bytes(), plain_count())},
          Operation{"speed_test",
                    {{"count", plain_count()}, {"size", plain_count()}, {"mutable", Schema::any()}},
                    Schema::tuple_of({Schema::floating(), Schema::floating()})},
          Operation{"measure_peer_response_time",
                    {},
                    Schema::map_of(Schema::bytes(), Schema::floating())},
      });
  return ri;
}

}  // namespace merva
