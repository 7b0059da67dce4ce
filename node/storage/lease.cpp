// Lease records and their byte forms; see lease.hpp.
#include "node/storage/lease.hpp"

#include <sodium.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "node/storage/bigendian.hpp"
#include "node/storage/common.hpp"
#include "node/storage/storage_format.hpp"
#include "node/util/base32.hpp"
#include "node/util/hashutil.hpp"

namespace merva::storage {

namespace {

// Turns leases into fixed-size records and back, and checks presented secrets against them.
// LeaseInfo does the byte work, and its constructor checks the field sizes for new and decoded
// leases alike. HashedLeaseInfo wraps a LeaseInfo whose secret fields hold hashes: it hashes a
// clear candidate before comparing. Renewing a lease makes a changed copy and leaves the old one
// as it was.
void check_lease_secret(const Bytes& secret, const char* what) {
  if (secret.size() != format::SECRET_SIZE) {
    throw std::invalid_argument(std::string(what) + " must be 32 bytes long, not " +
                                std::to_string(secret.size()));
  }
}

// The whole-second part of the expiration time as an unsigned 32-bit field.
std::uint32_t expiration_field(double expiration_time) {
  double whole = std::trunc(expiration_time);
  // The range test is negated so that NaN, which fails both comparisons, is refused too; the cast
  // below is undefined outside the range. Truncating first lets 4294967295.9 through as 4294967295
  // and -0.5 as 0.
  if (!(whole >= 0.0 && whole <= 4294967295.0)) {
    throw std::out_of_range("lease expiration time " + std::to_string(expiration_time) +
                            " does not fit 32 bits");
  }
  return static_cast<std::uint32_t>(whole);
}

double wall_clock_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

double ILeaseInfo::get_grant_renew_time_time() const {
  // The grant time is not stored but worked out backwards, so it is right only for a lease whose
  // expiration was set exactly DEFAULT_RENEWAL_TIME after the grant.
  return get_expiration_time() - static_cast<double>(format::DEFAULT_RENEWAL_TIME);
}

double ILeaseInfo::get_age(double now) const { return now - get_grant_renew_time_time(); }

double ILeaseInfo::get_age() const { return get_age(wall_clock_now()); }

LeaseInfo::LeaseInfo(std::uint32_t owner_num, Bytes renew_secret, Bytes cancel_secret,
                     double expiration_time, std::optional<Bytes> nodeid)
    : owner_num_(owner_num),
      renew_secret_(std::move(renew_secret)),
      cancel_secret_(std::move(cancel_secret)),
      expiration_time_(expiration_time),
      nodeid_(std::move(nodeid)) {
  // The checks read the members because the parameters have already been moved from.
  check_lease_secret(renew_secret_, "renew secret");
  check_lease_secret(cancel_secret_, "cancel secret");
  if (nodeid_ && nodeid_->size() != format::NODEID_SIZE) {
    throw std::invalid_argument("nodeid value must be 20 bytes long, not " +
                                escaped_bytes(*nodeid_));
  }
}

LeaseInfo LeaseInfo::from_immutable_data(BytesView data) {
  if (data.size() != format::IMMUTABLE_LEASE_SIZE) {
    throw std::invalid_argument("immutable lease record must be 72 bytes, not " +
                                std::to_string(data.size()));
  }
  // The layout is owner number at 0, renew secret at 4, cancel secret at 36 and expiration at 68,
  // so 4 + 32 + 32 + 4 = 72 bytes. to_immutable_data uses the same offsets and must change
  // together with this.
  return LeaseInfo(be::get_u32(data.data()), Bytes(data.begin() + 4, data.begin() + 36),
                   Bytes(data.begin() + 36, data.begin() + 68), be::get_u32(data.data() + 68));
}

LeaseInfo LeaseInfo::from_mutable_data(BytesView data) {
  if (data.size() != format::MUTABLE_LEASE_SIZE) {
    throw std::invalid_argument("mutable lease record must be 92 bytes, not " +
                                std::to_string(data.size()));
  }
  // Unlike in the immutable record, the expiration comes before the secrets, at 4, and the node id
  // fills the last 20 bytes: 4 + 4 + 32 + 32 + 20 = 92. A decoded lease always has a node id, so
  // one written without it comes back with 20 zero bytes, not nullopt.
  return LeaseInfo(be::get_u32(data.data()), Bytes(data.begin() + 8, data.begin() + 40),
                   Bytes(data.begin() + 40, data.begin() + 72), be::get_u32(data.data() + 4),
                   Bytes(data.begin() + 72, data.begin() + 92));
}

LeasePtr LeaseInfo::renew(double new_expire_time) const {
  return std::make_shared<LeaseInfo>(renewed(new_expire_time));
}

LeaseInfo LeaseInfo::renewed(double new_expire_time) const {
  LeaseInfo copy = *this;
  // The new time is not range-checked here; a value that does not fit is refused only when the
  // lease is encoded.
  copy.expiration_time_ = new_expire_time;
  return copy;
}

Bytes LeaseInfo::to_immutable_data() const {
  Bytes out(format::IMMUTABLE_LEASE_SIZE);
  be::put_u32(out.data(), owner_num_);
  std::copy(renew_secret_.begin(), renew_secret_.end(), out.begin() + 4);
  std::copy(cancel_secret_.begin(), cancel_secret_.end(), out.begin() + 36);
  // The fraction of a second is lost here, so a decoded lease can compare unequal to the one that
  // was written.
  be::put_u32(out.data() + 68, expiration_field(expiration_time_));
  return out;
}

Bytes LeaseInfo::to_mutable_data() const {
  Bytes out(format::MUTABLE_LEASE_SIZE);
  be::put_u32(out.data(), owner_num_);
  be::put_u32(out.data() + 4, expiration_field(expiration_time_));
  std::copy(renew_secret_.begin(), renew_secret_.end(), out.begin() + 8);
  std::copy(cancel_secret_.begin(), cancel_secret_.end(), out.begin() + 40);
  // A lease made without a node id (immutable shares) writes zeros there.
  if (nodeid_) std::copy(nodeid_->begin(), nodeid_->end(), out.begin() + 72);
  return out;
}

bool LeaseInfo::is_renew_secret(BytesView candidate) const {
  return util::timing_safe_compare(renew_secret_, candidate);
}

bool LeaseInfo::is_cancel_secret(const CancelSecret& candidate) const {
  // A stored hash never matches a lease that keeps its secret in clear.
  const Bytes* clear = std::get_if<Bytes>(&candidate);
  return clear != nullptr && util::timing_safe_compare(cancel_secret_, *clear);
}

std::string LeaseInfo::present_renew_secret() const { return to_text(util::b2a(renew_secret_)); }

std::string LeaseInfo::present_cancel_secret() const { return to_text(util::b2a(cancel_secret_)); }

std::string LeaseInfo::repr() const {
  std::string out = "LeaseInfo(owner_num=" + std::to_string(owner_num_) +
                    ", expiration_time=" + std::to_string(expiration_time_);
  if (nodeid_) out += ", nodeid=" + to_text(util::b2a(*nodeid_));
  return out + ")";
}

Bytes blake2b_256(BytesView data) {
  Bytes out(format::HASH_SIZE);
  // The null key of length 0 selects the unkeyed hash. The digest must stay as long as a secret,
  // because hashed leases keep it in the secret fields of a LeaseInfo, whose constructor checks
  // their size.
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

HashedLeaseInfo::HashedLeaseInfo(LeaseInfo lease, LeaseHashFunction hash)
    : lease_(std::move(lease)), hash_(hash) {}

LeasePtr HashedLeaseInfo::renew(double new_expire_time) const {
  // The stored hashes are copied as they are; hashing them again would stop the real secrets from
  // matching after a renewal.
  return std::make_shared<HashedLeaseInfo>(lease_.renewed(new_expire_time), hash_);
}

bool HashedLeaseInfo::is_renew_secret(BytesView candidate) const {
  return util::timing_safe_compare(lease_.renew_secret_bytes(), hash_(candidate));
}

bool HashedLeaseInfo::is_cancel_secret(const CancelSecret& candidate) const {
  // The variant's type decides the comparison. A HashedCancelSecret is compared directly, while
  // plain bytes are hashed first, so a stored hash presented as plain bytes does not match.
  if (const auto* hashed = std::get_if<HashedCancelSecret>(&candidate)) {
    return util::timing_safe_compare(lease_.cancel_secret_bytes(), hashed->hashed_value);
  }
  return util::timing_safe_compare(lease_.cancel_secret_bytes(), hash_(std::get<Bytes>(candidate)));
}

std::string HashedLeaseInfo::present_renew_secret() const {
  return "hash:" + to_text(util::b2a(lease_.renew_secret_bytes()));
}

std::string HashedLeaseInfo::present_cancel_secret() const {
  return "hash:" + to_text(util::b2a(lease_.cancel_secret_bytes()));
}

CancelSecret HashedLeaseInfo::cancel_secret() const {
  // The wrapper type is what lets is_cancel_secret skip the hashing; as bare bytes, the lease
  // would refuse its own value.
  return HashedCancelSecret{lease_.cancel_secret_bytes()};
}

std::string HashedLeaseInfo::repr() const { return "HashedLeaseInfo(" + lease_.repr() + ")"; }

}  // namespace merva::storage
