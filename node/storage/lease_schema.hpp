// Lease serialisers: how each container version turns a lease into its stored
// bytes and back. Version 1 containers keep the secrets in clear, version 2
// containers keep only their BLAKE2b-256 hashes.
//
// Used by the immutable and mutable container schemas; stateless, any thread.
#pragma once

#include "node/storage/lease.hpp"

namespace merva::storage {

class LeaseSerializer {
 public:
  virtual ~LeaseSerializer() = default;
  virtual Bytes serialize(const ILeaseInfo& lease) const = 0;
  virtual LeasePtr unserialize(BytesView data) const = 0;
};

// The byte form a serialiser writes (immutable 72 bytes or mutable 92 bytes).
using LeaseToBytes = Bytes (ILeaseInfo::*)() const;
using BytesToLease = LeaseInfo (*)(BytesView);

// Writes only a `LeaseInfo`, with its clear secrets; reads a `LeaseInfo`.
class CleartextLeaseSerializer final : public LeaseSerializer {
 public:
  constexpr CleartextLeaseSerializer(LeaseToBytes to_data, BytesToLease from_data)
      : to_data_(to_data), from_data_(from_data) {}
  Bytes serialize(const ILeaseInfo& lease) const override;
  LeasePtr unserialize(BytesView data) const override;

 private:
  LeaseToBytes to_data_;
  BytesToLease from_data_;
};

// Hashes the secrets of a `LeaseInfo` before writing; writes a
// `HashedLeaseInfo` unchanged; reads a `HashedLeaseInfo`.
class HashedLeaseSerializer final : public LeaseSerializer {
 public:
  constexpr HashedLeaseSerializer(LeaseHashFunction hash, LeaseToBytes to_data,
                                  BytesToLease from_data)
      : hash_(hash), to_data_(to_data), from_data_(from_data) {}
  Bytes serialize(const ILeaseInfo& lease) const override;
  LeasePtr unserialize(BytesView data) const override;
  // The `HashedLeaseInfo` that stands for `lease` (a `LeaseInfo` only).
  HashedLeaseInfo hash_lease(const ILeaseInfo& lease) const;

 private:
  LeaseHashFunction hash_;
  LeaseToBytes to_data_;
  BytesToLease from_data_;
};

extern const CleartextLeaseSerializer v1_immutable;
extern const HashedLeaseSerializer v2_immutable;
extern const CleartextLeaseSerializer v1_mutable;
extern const HashedLeaseSerializer v2_mutable;

}  // namespace merva::storage
