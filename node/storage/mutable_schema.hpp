// The versions of the mutable share container: the 32-byte magic that opens
// each, which lease serialiser it uses, and the 472 bytes of a new container.
//
// Used by `MutableShareFile` and `get_share_file`; constant data, any thread.
#pragma once

#include <array>
#include <cstdint>

#include "node/storage/lease_schema.hpp"

namespace merva::storage {

struct MutableSchema {
  std::uint32_t version;
  const LeaseSerializer* lease_serializer;
  std::array<std::uint8_t, 32> magic;

  // True when the candidate's first 32 bytes are this version's magic.
  bool magic_matches(BytesView candidate) const;
  // Magic, node id, write enabler, data length 0, extra-lease offset 468,
  // four empty lease slots and a zero extra-lease count.
  Bytes header(BytesView nodeid, BytesView write_enabler) const;
};

extern const MutableSchema MUTABLE_SCHEMA_V1;  // clear lease secrets
extern const MutableSchema MUTABLE_SCHEMA_V2;  // hashed lease secrets
// Every new container uses this one.
extern const MutableSchema& NEWEST_MUTABLE_SCHEMA;

// The schema whose magic begins `header`, or nullptr.
const MutableSchema* schema_from_header(BytesView header);

}  // namespace merva::storage
