// Immutable container versions; see immutable_schema.hpp.
#include "node/storage/immutable_schema.hpp"

#include <algorithm>

#include "node/storage/bigendian.hpp"
#include "node/storage/storage_format.hpp"

namespace merva::storage {

// Builds the header of a new immutable container and maps a stored version number back to its
// schema. Each schema pairs a version with a lease serialiser, so the version in a header is
// enough to find how that container's leases are encoded.
Bytes ImmutableSchema::header(std::uint64_t max_size) const {
  Bytes out(format::IMMUTABLE_HEADER_SIZE);
  be::put_u32(out.data() + format::IMMUTABLE_VERSION_OFFSET, version);
  // The cap is applied before the narrowing cast, so an oversized value is stored as the cap and
  // not as its low 32 bits.
  be::put_u32(out.data() + format::IMMUTABLE_SIZE_OFFSET,
              static_cast<std::uint32_t>(std::min(max_size, format::IMMUTABLE_SIZE_FIELD_CAP)));
  be::put_u32(out.data() + format::IMMUTABLE_LEASE_COUNT_OFFSET, 0);
  return out;
}

const ImmutableSchema IMMUTABLE_SCHEMA_V1{format::IMMUTABLE_VERSION_CLEARTEXT, &v1_immutable};
const ImmutableSchema IMMUTABLE_SCHEMA_V2{format::IMMUTABLE_VERSION_HASHED, &v2_immutable};
const ImmutableSchema& NEWEST_IMMUTABLE_SCHEMA = IMMUTABLE_SCHEMA_V2;

const ImmutableSchema* schema_from_version(std::uint32_t version) {
  if (version == IMMUTABLE_SCHEMA_V1.version) return &IMMUTABLE_SCHEMA_V1;
  if (version == IMMUTABLE_SCHEMA_V2.version) return &IMMUTABLE_SCHEMA_V2;
  return nullptr;
}

}  // namespace merva::storage
