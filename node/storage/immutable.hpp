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
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/storage/container.hpp"
#include "node/storage/immutable_schema.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/spans.hpp"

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

class StorageServer;

// One immutable share upload. Open from construction until `close` (the share
// is renamed to its final place) or `abort` (the incoming file is deleted);
// both are final. An upload left without writes for IDLE_TIMEOUT seconds
// aborts itself. The storage server keeps every open writer; the protocol
// layer that made the upload holds it too while the upload lasts.
class BucketWriter : public std::enable_shared_from_this<BucketWriter> {
 public:
  // Seconds without a write after which the upload is aborted.
  static constexpr double IDLE_TIMEOUT = 1800;

  // Creates the incoming container with `lease` as its first lease and
  // starts the idle timer on `clock`. Owned through std::shared_ptr.
  BucketWriter(std::weak_ptr<StorageServer> ss, std::string incominghome, std::string finalhome,
               std::uint64_t max_size, const LeaseInfo& lease, util::EventLoop& clock);
  ~BucketWriter();
  BucketWriter(const BucketWriter&) = delete;
  BucketWriter& operator=(const BucketWriter&) = delete;

  std::uint64_t allocated_size() const { return max_size_; }
  // The half-open ranges of [0, allocated size) not written yet, ascending.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> required_ranges() const;
  bool closed() const { return closed_; }
  const std::string& incominghome() const { return incominghome_; }
  const std::string& finalhome() const { return finalhome_; }
  // Discard mode: writes are accepted and dropped.
  void set_throw_out_all_data(bool discard) { throw_out_all_data_ = discard; }

  // Stores `data` at `offset`; true when the whole share is now written.
  // Bytes already written may be written again only identically
  // (ConflictingWriteError); past the allocated size, DataTooLargeError.
  // Nothing is stored when either fails. std::logic_error once closed.
  bool write(std::uint64_t offset, BytesView data);
  // Moves the share to its final place; std::logic_error once closed. Does
  // not check that every byte was written.
  void close();
  // Deletes the incoming file; on a closed writer it only logs and counts.
  void abort();
  // The uploader's connection is gone: abort unless closed.
  void disconnected();

 private:
  void count(std::string_view name);
  void on_timeout();

  std::weak_ptr<StorageServer> ss_;
  std::string incominghome_;
  std::string finalhome_;
  std::uint64_t max_size_;
  util::EventLoop& clock_;
  std::optional<ShareFile> sharefile_;  // dropped on close and abort
  util::Spans already_written_;
  util::DelayedCall timeout_;
  bool closed_ = false;
  bool throw_out_all_data_ = false;
};

// Read access to one stored immutable share.
class BucketReader {
 public:
  BucketReader(std::weak_ptr<StorageServer> ss, std::string sharefname, Bytes storage_index,
               unsigned shnum);

  // At most `length` data bytes from `offset`; counted and timed as "read".
  Bytes read(std::uint64_t offset, std::uint64_t length);
  // Reports this share as corrupt to the server (share type "immutable").
  void advise_corrupt_share(BytesView reason);
  std::uint64_t get_length() const { return sharefile_.get_length(); }
  const Bytes& storage_index() const { return storage_index_; }
  unsigned shnum() const { return shnum_; }
  // "<BucketReader <12 base32 characters of the index> <shnum>>".
  std::string repr() const;

 private:
  std::weak_ptr<StorageServer> ss_;
  ShareFile sharefile_;
  Bytes storage_index_;
  unsigned shnum_;
};

}  // namespace merva::storage
