// The immutable share container and the objects that upload and read one.
//
// `ShareFile` reads and changes one container file: a 12-byte header, the
// share data, then the lease records. `BucketWriter` carries one upload from
// allocation in shares/incoming/ to its rename into shares/ (or its abort);
// `BucketReader` reads a stored share. The storage server makes both; the RPC
// and HTTPS storage layers expose them. Loop thread only; every call opens and
// closes the file it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "node/storage/container.hpp"
#include "node/storage/immutable_schema.hpp"

namespace merva::storage {

class ShareFile final : public ShareContainer {
 public:
  static constexpr std::uint64_t LEASE_SIZE = 72;
  static constexpr std::string_view SHARETYPE = "immutable";

  // Opens an existing container; UnknownImmutableContainerVersionError for a
  // version other than 1 or 2, CorruptShareError for a file too short for
  // its header or leases.
  explicit ShareFile(std::string filename);
  // Creates a new container of `max_size` data bytes; the file must not exist
  // (its parent directories are made).
  static ShareFile create(std::string filename, std::uint64_t max_size,
                          const ImmutableSchema& schema = NEWEST_IMMUTABLE_SCHEMA);

  // True when the first 4 bytes name a known version.
  static bool is_valid_header(BytesView header);

  std::string_view sharetype() const override { return SHARETYPE; }
  const std::string& filename() const override { return filename_; }
  const ImmutableSchema& schema() const { return *schema_; }
  // The data length of a container opened for reading.
  std::uint64_t get_length() const override { return lease_offset_ - DATA_OFFSET; }

  // At most `length` bytes from `offset`, never past the start of the leases.
  Bytes read_share_data(std::uint64_t offset, std::uint64_t length) const;
  // Writes `data` at `offset`; a created container refuses writes past its
  // size with DataTooLargeError (maximum size, offset, length), writing nothing.
  void write_share_data(std::uint64_t offset, BytesView data);

  std::vector<LeasePtr> get_leases() const override;
  // Appends a lease record (no space check).
  void add_lease(const ILeaseInfo& lease);
  void renew_lease(BytesView renew_secret, double new_expire_time,
                   bool allow_backdate = false) override;
  void add_or_renew_lease(std::optional<std::uint64_t> available_space,
                          const LeaseInfo& lease) override;
  std::uint64_t cancel_lease(const CancelSecret& cancel_secret) override;
  void unlink() override;

 private:
  static constexpr std::uint64_t DATA_OFFSET = 12;

  ShareFile(std::string filename, const ImmutableSchema& schema, std::uint64_t max_size);

  std::string filename_;
  const ImmutableSchema* schema_;
  std::optional<std::uint64_t> max_size_;  // set for a container this object created
  std::uint64_t lease_offset_;
};

}  // namespace merva::storage
