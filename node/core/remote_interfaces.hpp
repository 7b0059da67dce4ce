// The remote interfaces of the storage server, its bucket objects and the
// upload helper, as declared operation tables with their argument and result
// schemas; the named schemas they are built from; the wire names; and the
// URL-shaped protocol identifiers that key version records.
//
// The RPC layer enforces these tables on receipt: a call that names an
// undeclared operation or breaks a schema is refused before any serving code
// runs. Served by the storage server, the upload helper and the client's
// assisted uploader; the tables are built once and never change (any thread).
//
// Bounds where the protocol itself gives none: byte strings (share data,
// specimens, reasons) and the counts of vectors are limited only by the RPC
// layer's frame limit, because our own clients send them that large: an
// immutable upload writes batches of at least 1,000,000 bytes plus one whole
// block or hash-tree region, an SDMF publish writes its whole share in one
// data vector, and an MDMF publish sends one data vector per segment in a
// single call. Offsets, lengths and sizes are integers in 0..2^64-1
// (negative ones are refused); share numbers lie in 0..255 and share counts
// in 1..256, as every file of ours has at most 256 shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "node/rpc/schema.hpp"
#include "node/util/bytes.hpp"

namespace merva {

// The one host of every protocol identifier of the system, and the one
// dotted suffix of every remote interface wire name and copyable type name.
inline constexpr std::string_view PROTOCOL_HOST = "merva-nusk.invalid";
inline constexpr std::string_view WIRE_NAME_SUFFIX = ".merva-nusk.invalid";

// "http://" PROTOCOL_HOST path, as bytes (version records have byte-string keys).
Bytes protocol_identifier(std::string_view path);
// .../merva/protocols/storage/v1
const Bytes& storage_protocol_v1();
// .../merva/protocols/introducer/v2
const Bytes& introducer_protocol_v2();
// .../merva/protocols/helper/v1
const Bytes& helper_protocol_v1();
// .../merva/protocols/helper/chk-upload/v1
const Bytes& chk_upload_helper_protocol_v1();

// `name` followed by WIRE_NAME_SUFFIX.
std::string wire_name(std::string_view name);
// The copyable type name of the helper's upload results:
// "kestrovia.upload.UploadResults" followed by WIRE_NAME_SUFFIX.
const std::string& upload_results_type_name();

// Named schemas.
namespace schemas {
const rpc::Schema& Hash();  // exactly 32 bytes
const rpc::Schema& WriteEnablerSecret();
const rpc::Schema& LeaseRenewSecret();
const rpc::Schema& LeaseCancelSecret();
const rpc::Schema& StorageIndex();  // at most 16 bytes
const rpc::Schema& ShareData();
const rpc::Schema& Number();  // magnitude below 2^64
const rpc::Schema& Offset();  // 0 .. 2^64-1
const rpc::Schema& ReadSize();
const rpc::Schema& ShareNum();  // a share number: 0 .. 255
const rpc::Schema& TestVector();
const rpc::Schema& DataVector();
const rpc::Schema& TestAndWriteVectorsForShares();
const rpc::Schema& ReadVector();
const rpc::Schema& ReadData();
const rpc::Schema& UploadResults();
const rpc::Schema& Nodeid();            // exactly 20 bytes
const rpc::Schema& FURL();              // at most 1000 bytes
const rpc::Schema& URI();               // at most 300 bytes
const rpc::Schema& URIExtensionData();  // at most 1000 bytes
const rpc::Schema& VersionMessage();
}  // namespace schemas

// The remote interfaces.
const rpc::RemoteInterface& RIBucketWriter();
const rpc::RemoteInterface& RIBucketReader();
const rpc::RemoteInterface& RIStorageServer();
const rpc::RemoteInterface& RIHelper();
const rpc::RemoteInterface& RICHKUploadHelper();
const rpc::RemoteInterface& RIEncryptedUploadable();
// Declared only: nothing in the node serves or calls it.
const rpc::RemoteInterface& RIControlClient();

}  // namespace merva
