// Mutable container versions; see mutable_schema.hpp.
#include "node/storage/mutable_schema.hpp"

#include <algorithm>
#include <stdexcept>

#include "node/storage/bigendian.hpp"
#include "node/storage/storage_format.hpp"

namespace merva::storage {

// Recognises a container version by its leading magic and builds the bytes of a new one.
// schema_from_header tries each version in turn, and the schema it finds supplies the lease
// serializer for later reads and writes. Input shorter than the magic matches no version.
bool MutableSchema::magic_matches(BytesView candidate) const {
  return candidate.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), candidate.begin());
}

Bytes MutableSchema::header(BytesView nodeid, BytesView write_enabler) const {
  if (nodeid.size() != format::NODEID_SIZE || write_enabler.size() != format::SECRET_SIZE) {
    throw std::invalid_argument(
        "mutable container needs a 20-byte node id and a 32-byte "
        "write enabler");
  }
  // Zero filling already yields four empty lease slots and an extra-lease count of 0.
  Bytes out(format::MUTABLE_INITIAL_SIZE, 0);
  std::copy(magic.begin(), magic.end(), out.begin());
  std::copy(nodeid.begin(), nodeid.end(), out.begin() + format::MUTABLE_NODEID_OFFSET);
  std::copy(write_enabler.begin(), write_enabler.end(),
            out.begin() + format::MUTABLE_WRITE_ENABLER_OFFSET);
  be::put_u64(out.data() + format::MUTABLE_DATA_LENGTH_OFFSET, 0);
  // Zero would not do here: Slots::read_offsets rejects an extra-lease offset below the start of
  // the data.
  be::put_u64(out.data() + format::MUTABLE_EXTRA_LEASE_OFFSET, format::MUTABLE_DATA_OFFSET);
  return out;
}

const MutableSchema MUTABLE_SCHEMA_V1{1, &v1_mutable, format::MUTABLE_MAGIC_V1};
const MutableSchema MUTABLE_SCHEMA_V2{2, &v2_mutable, format::MUTABLE_MAGIC_V2};
const MutableSchema& NEWEST_MUTABLE_SCHEMA = MUTABLE_SCHEMA_V2;

const MutableSchema* schema_from_header(BytesView header) {
  for (const MutableSchema* schema : {&MUTABLE_SCHEMA_V1, &MUTABLE_SCHEMA_V2}) {
    if (schema->magic_matches(header)) return schema;
  }
  return nullptr;
}

}  // namespace merva::storage
