// Lease records: a storage server's promise to keep a share until a given time.
//
// `LeaseInfo` holds the secrets in clear (version 1 containers, and every
// lease as the server first makes it); `HashedLeaseInfo` wraps a `LeaseInfo`
// whose secrets are replaced by their BLAKE2b-256 hashes (version 2
// containers). Both are immutable values behind `ILeaseInfo`; `renew` makes a
// new record. Used by the share containers, the storage server and the lease
// checker; pure values, usable on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "node/util/bytes.hpp"

namespace merva::storage {

// A cancel secret that is already hashed. Only the server's own code makes
// one: the lease checker reads it from a stored lease and presents it back to
// cancel that lease. It never comes from a client.
struct HashedCancelSecret {
  Bytes hashed_value;
};

// What a cancellation presents: a clear secret (hashed before comparing with a
// hashed lease) or a stored hash (compared as it is).
using CancelSecret = std::variant<Bytes, HashedCancelSecret>;

class ILeaseInfo;
using LeasePtr = std::shared_ptr<const ILeaseInfo>;

class ILeaseInfo {
 public:
  virtual ~ILeaseInfo() = default;

  // A new lease equal to this one with the given expiration time.
  virtual LeasePtr renew(double new_expire_time) const = 0;
  // Seconds since the epoch; may carry a fraction in memory.
  virtual double get_expiration_time() const = 0;
  // The grant or last-renewal time: expiration minus the lease duration.
  double get_grant_renew_time_time() const;
  // `now` minus the grant time, in seconds; the overload without `now` uses
  // the wall clock.
  double get_age(double now) const;
  double get_age() const;

  // The 72-byte immutable form and the 92-byte mutable form. Both throw
  // std::out_of_range when the expiration time does not fit 32 bits.
  virtual Bytes to_immutable_data() const = 0;
  virtual Bytes to_mutable_data() const = 0;
  static constexpr std::uint64_t immutable_size() { return 72; }
  static constexpr std::uint64_t mutable_size() { return 92; }

  // Constant-time comparisons of presented secrets.
  virtual bool is_renew_secret(BytesView candidate) const = 0;
  virtual bool is_cancel_secret(const CancelSecret& candidate) const = 0;
  // The secrets as text for people (base32; "hash:" + base32 when hashed).
  virtual std::string present_renew_secret() const = 0;
  virtual std::string present_cancel_secret() const = 0;

  virtual std::uint32_t owner_num() const = 0;
  virtual const std::optional<Bytes>& nodeid() const = 0;
  // The cancel secret to present back to this lease's container.
  virtual CancelSecret cancel_secret() const = 0;
  // Printable form for error messages and logs; never shows a secret.
  virtual std::string repr() const = 0;
};

class LeaseInfo final : public ILeaseInfo {
 public:
  // Secrets are 32 bytes; `nodeid`, when given, exactly 20 bytes (else
  // std::invalid_argument).
  LeaseInfo(std::uint32_t owner_num, Bytes renew_secret, Bytes cancel_secret,
            double expiration_time, std::optional<Bytes> nodeid = std::nullopt);

  // Decoders of the two byte forms; the immutable form has no node id.
  static LeaseInfo from_immutable_data(BytesView data);
  static LeaseInfo from_mutable_data(BytesView data);

  LeasePtr renew(double new_expire_time) const override;
  LeaseInfo renewed(double new_expire_time) const;
  double get_expiration_time() const override { return expiration_time_; }
  Bytes to_immutable_data() const override;
  Bytes to_mutable_data() const override;
  bool is_renew_secret(BytesView candidate) const override;
  bool is_cancel_secret(const CancelSecret& candidate) const override;
  std::string present_renew_secret() const override;
  std::string present_cancel_secret() const override;
  std::uint32_t owner_num() const override { return owner_num_; }
  const std::optional<Bytes>& nodeid() const override { return nodeid_; }
  CancelSecret cancel_secret() const override { return cancel_secret_; }
  std::string repr() const override;

  const Bytes& renew_secret_bytes() const { return renew_secret_; }
  const Bytes& cancel_secret_bytes() const { return cancel_secret_; }

  friend bool operator==(const LeaseInfo&, const LeaseInfo&) = default;

 private:
  std::uint32_t owner_num_;
  Bytes renew_secret_;
  Bytes cancel_secret_;
  double expiration_time_;
  std::optional<Bytes> nodeid_;
};

// The hash applied to lease secrets before a version 2 container stores them.
using LeaseHashFunction = Bytes (*)(BytesView);

// BLAKE2b with a 32-byte digest and no key (libsodium).
Bytes blake2b_256(BytesView data);

class HashedLeaseInfo final : public ILeaseInfo {
 public:
  // `lease` holds hashes in place of its secrets, made by `hash`.
  HashedLeaseInfo(LeaseInfo lease, LeaseHashFunction hash);

  LeasePtr renew(double new_expire_time) const override;
  double get_expiration_time() const override { return lease_.get_expiration_time(); }
  Bytes to_immutable_data() const override { return lease_.to_immutable_data(); }
  Bytes to_mutable_data() const override { return lease_.to_mutable_data(); }
  bool is_renew_secret(BytesView candidate) const override;
  bool is_cancel_secret(const CancelSecret& candidate) const override;
  std::string present_renew_secret() const override;
  std::string present_cancel_secret() const override;
  std::uint32_t owner_num() const override { return lease_.owner_num(); }
  const std::optional<Bytes>& nodeid() const override { return lease_.nodeid(); }
  // The stored hash, which this lease's container accepts without hashing.
  CancelSecret cancel_secret() const override;
  std::string repr() const override;

  const LeaseInfo& wrapped() const { return lease_; }
  LeaseHashFunction hash_function() const { return hash_; }

 private:
  LeaseInfo lease_;
  LeaseHashFunction hash_;
};

}  // namespace merva::storage
