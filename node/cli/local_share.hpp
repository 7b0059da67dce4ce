// Share files read straight from a storage directory on local disk, for the
// debug commands: the immutable share reader and the mutable share reader
// with their reading primitive pointed at the file instead of a server, and
// the SDMF share parsed from the file's data.
//
// Share files here are hostile input like any other: every range is bounded
// by the file's own size before it sizes an allocation, and the readers
// check what they parse. Synchronous; the answers of the readers are ready
// when their calls return.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "node/immutable/layout.hpp"
#include "node/mutable/layout.hpp"
#include "node/mutable/share_reader.hpp"
#include "node/storage/immutable.hpp"
#include "node/storage/mutable.hpp"
#include "node/util/bytes.hpp"

namespace merva::cli {

// At most `length` bytes of the file at `offset` (fewer at its end).
Bytes read_file_range(const std::string& path, std::uint64_t offset, std::uint64_t length);

// The kind of a share file by its first 32 bytes.
enum class ShareKind { kMutable, kImmutable, kUnknown };
ShareKind share_kind(const std::string& path);

// The immutable share reader over a container's share data.
class LocalReadBucketProxy final : public immutable::ReadBucketProxy {
 public:
  explicit LocalReadBucketProxy(const storage::ShareFile& share);

 protected:
  Deferred<Bytes> read(std::uint64_t offset, std::uint64_t length) override;

 private:
  const storage::ShareFile& share_;
};

// The mutable share reader over a slot's data (share number 0).
class LocalSlotReadProxy final : public mutable_::MDMFSlotReadProxy {
 public:
  LocalSlotReadProxy(std::string path, std::uint64_t data_length);

 protected:
  Deferred<ReadData> read(ReadVector readv) override;

 private:
  std::string path_;
  std::uint64_t data_length_;
};

// The value of a Deferred that the local readers have already fired;
// std::logic_error when it has not fired.
template <class T>
T ready_value(const Deferred<T>& d) {
  if (!d.called()) throw std::logic_error("a local share read did not complete");
  if constexpr (std::is_void_v<T>) {
    d.value();
  } else {
    return d.value();
  }
}

// The first byte of a slot's share data (0 SDMF, 1 MDMF), or none for a slot
// whose file ends there.
std::optional<std::uint8_t> slot_share_type(const storage::MutableShareFile& slot);

// The SDMF share of a slot: min(data length, 2000) bytes parsed, and once
// more with the bytes the parser asked for when those were too few.
mutable_::SDMFShare read_sdmf_share(const storage::MutableShareFile& slot, Bytes* raw = nullptr);

// The earliest expiry among the leases, or none without leases.
std::optional<double> earliest_expiry(const std::vector<storage::LeasePtr>& leases);

// Seconds since the epoch, from the system clock.
double wall_clock_now();

// "<seconds>s", with " (<n> days)" past a day or " (<n> hours)" past an
// hour; the seconds are negative once expired.
std::string expiry_text(double expiration_time, double now);

}  // namespace merva::cli
