// Lease serialisers of the container versions; see lease_schema.hpp.
#include "node/storage/lease_schema.hpp"

#include <stdexcept>

namespace merva::storage {

// Turns leases into stored bytes and back for both container versions. The two classes differ in
// how they treat secrets, while the function pointers given to the constants at the end choose the
// record form, so each class serves immutable and mutable containers. A lease type that the
// version cannot represent is refused with an exception.
Bytes CleartextLeaseSerializer::serialize(const ILeaseInfo& lease) const {
  if (dynamic_cast<const LeaseInfo*>(&lease) == nullptr) {
    throw std::invalid_argument("ShareFile v1 schema only supports LeaseInfo, not " + lease.repr());
  }
  return (lease.*to_data_)();
}

LeasePtr CleartextLeaseSerializer::unserialize(BytesView data) const {
  return std::make_shared<LeaseInfo>(from_data_(data));
}

HashedLeaseInfo HashedLeaseSerializer::hash_lease(const ILeaseInfo& lease) const {
  const auto* clear = dynamic_cast<const LeaseInfo*>(&lease);
  // A hashed lease is refused because a hash of a hash would match no secret.
  if (clear == nullptr) {
    throw std::invalid_argument("Can only hash LeaseInfo, not " + lease.repr());
  }
  return HashedLeaseInfo(
      LeaseInfo(clear->owner_num(), hash_(clear->renew_secret_bytes()),
                hash_(clear->cancel_secret_bytes()), clear->get_expiration_time(), clear->nodeid()),
      hash_);
}

Bytes HashedLeaseSerializer::serialize(const ILeaseInfo& lease) const {
  if (dynamic_cast<const LeaseInfo*>(&lease) != nullptr) return (hash_lease(lease).*to_data_)();
  // Already hashed: written as it is, never hashed a second time.
  if (dynamic_cast<const HashedLeaseInfo*>(&lease) != nullptr) return (lease.*to_data_)();
  throw std::invalid_argument("ShareFile v2 schema cannot represent lease " + lease.repr());
}

LeasePtr HashedLeaseSerializer::unserialize(BytesView data) const {
  // The decoded LeaseInfo holds hashes in its secret fields; the wrapper makes later comparisons
  // hash the candidate first.
  return std::make_shared<HashedLeaseInfo>(from_data_(data), hash_);
}

// Each constant must pair an encoder and a decoder of the same form, since the decoders throw on a
// wrong length, such as 92 bytes where 72 are expected.
const CleartextLeaseSerializer v1_immutable(&ILeaseInfo::to_immutable_data,
                                            &LeaseInfo::from_immutable_data);
const HashedLeaseSerializer v2_immutable(&blake2b_256, &ILeaseInfo::to_immutable_data,
                                         &LeaseInfo::from_immutable_data);
const CleartextLeaseSerializer v1_mutable(&ILeaseInfo::to_mutable_data,
                                          &LeaseInfo::from_mutable_data);
const HashedLeaseSerializer v2_mutable(&blake2b_256, &ILeaseInfo::to_mutable_data,
                                       &LeaseInfo::from_mutable_data);

}  // namespace merva::storage
