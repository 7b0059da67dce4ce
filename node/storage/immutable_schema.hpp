// The versions of the immutable share container: which lease serialiser each
// uses and the 12-byte header of a new container.
//
// Used by `ShareFile`; constant data, any thread.
#pragma once

#include <cstdint>

#include "node/storage/lease_schema.hpp"

namespace merva::storage {

struct ImmutableSchema {
  std::uint32_t version;
  const LeaseSerializer* lease_serializer;

  // Version, allocated size capped to 32 bits, lease count 0.
  Bytes header(std::uint64_t max_size) const;
};

extern const ImmutableSchema IMMUTABLE_SCHEMA_V1;  // clear lease secrets
extern const ImmutableSchema IMMUTABLE_SCHEMA_V2;  // hashed lease secrets
// Every new container uses this one.
extern const ImmutableSchema& NEWEST_IMMUTABLE_SCHEMA;

// The schema of a container version, or nullptr when the version is unknown.
const ImmutableSchema* schema_from_version(std::uint32_t version);

}  // namespace merva::storage
