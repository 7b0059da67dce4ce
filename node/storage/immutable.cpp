// The immutable share container; see immutable.hpp.
#include "node/storage/immutable.hpp"

#include <filesystem>
#include <limits>
#include <stdexcept>

#include "node/core/errors.hpp"
#include "node/storage/bigendian.hpp"
#include "node/storage/common.hpp"
#include "node/storage/raw_file.hpp"
#include "node/storage/storage_format.hpp"
#include "node/util/fileutil.hpp"

namespace merva::storage {

namespace {

std::uint32_t read_lease_count(const RawFile& file) {
  return be::get_u32(
      file.read_exact(format::IMMUTABLE_LEASE_COUNT_OFFSET, 4, "lease count").data());
}

void write_lease_count(RawFile& file, std::uint64_t count) {
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    throw std::out_of_range("too many leases for one share: " + std::to_string(count));
  }
  file.write_at(format::IMMUTABLE_LEASE_COUNT_OFFSET,
                be::u32_bytes(static_cast<std::uint32_t>(count)));
}

}  // namespace

ShareFile::ShareFile(std::string filename, const ImmutableSchema& schema, std::uint64_t max_size)
    : filename_(std::move(filename)),
      schema_(&schema),
      max_size_(max_size),
      lease_offset_(DATA_OFFSET + max_size) {}

ShareFile::ShareFile(std::string filename) : filename_(std::move(filename)) {
  RawFile file(filename_, RawFile::Mode::kRead);
  Bytes header = file.read_exact(0, format::IMMUTABLE_HEADER_SIZE, "container header");
  std::uint32_t version = be::get_u32(header.data());
  schema_ = schema_from_version(version);
  if (schema_ == nullptr) throw UnknownImmutableContainerVersionError(filename_, version);
  std::uint64_t lease_bytes =
      std::uint64_t{be::get_u32(header.data() + format::IMMUTABLE_LEASE_COUNT_OFFSET)} * LEASE_SIZE;
  std::uint64_t size = file.size();
  if (size < DATA_OFFSET + lease_bytes) {
    throw CorruptShareError(filename_ + ": file too short for its lease records");
  }
  lease_offset_ = size - lease_bytes;
}

ShareFile ShareFile::create(std::string filename, std::uint64_t max_size,
                            const ImmutableSchema& schema) {
  if (max_size > std::numeric_limits<std::uint64_t>::max() - DATA_OFFSET - 1024 * LEASE_SIZE) {
    throw std::invalid_argument("share size " + std::to_string(max_size) + " is too large");
  }
  util::make_dirs(std::filesystem::path(filename).parent_path().string());
  // Exclusive creation: an existing file is refused and left untouched.
  RawFile file(filename, RawFile::Mode::kCreateNew);
  file.write_at(0, schema.header(max_size));
  return ShareFile(std::move(filename), schema, max_size);
}

bool ShareFile::is_valid_header(BytesView header) {
  return header.size() >= 4 && schema_from_version(be::get_u32(header.data())) != nullptr;
}

Bytes ShareFile::read_share_data(std::uint64_t offset, std::uint64_t length) const {
  std::uint64_t data_length = lease_offset_ - DATA_OFFSET;
  if (offset >= data_length) return {};
  length = std::min(length, data_length - offset);
  RawFile file(filename_, RawFile::Mode::kRead);
  return file.read_at(DATA_OFFSET + offset, length);
}

void ShareFile::write_share_data(std::uint64_t offset, BytesView data) {
  std::uint64_t length = data.size();
  if (max_size_ && (offset > *max_size_ || length > *max_size_ - offset)) {
    throw DataTooLargeError("(" + std::to_string(*max_size_) + ", " + std::to_string(offset) +
                            ", " + std::to_string(length) + ")");
  }
  if (offset > std::numeric_limits<std::uint64_t>::max() - DATA_OFFSET) {
    throw std::out_of_range("share data offset " + std::to_string(offset) + " is too large");
  }
  RawFile file(filename_, RawFile::Mode::kReadWrite);
  file.write_at(DATA_OFFSET + offset, data);
}

std::vector<LeasePtr> ShareFile::get_leases() const {
  RawFile file(filename_, RawFile::Mode::kRead);
  std::uint32_t count = read_lease_count(file);
  std::vector<LeasePtr> leases;
  for (std::uint64_t i = 0; i < count; ++i) {
    Bytes record = file.read_at(lease_offset_ + i * LEASE_SIZE, LEASE_SIZE);
    // Records missing at the end of the file are skipped.
    if (record.size() != LEASE_SIZE) break;
    leases.push_back(schema_->lease_serializer->unserialize(record));
  }
  return leases;
}

void ShareFile::add_lease(const ILeaseInfo& lease) {
  RawFile file(filename_, RawFile::Mode::kReadWrite);
  std::uint64_t count = read_lease_count(file);
  // Encode the new count first, so a count that does not fit changes nothing.
  if (count + 1 > std::numeric_limits<std::uint32_t>::max()) {
    throw std::out_of_range("too many leases for one share: " + std::to_string(count + 1));
  }
  Bytes record = schema_->lease_serializer->serialize(lease);
  file.write_at(lease_offset_ + count * LEASE_SIZE, record);
  write_lease_count(file, count + 1);
}

void ShareFile::renew_lease(BytesView renew_secret, double new_expire_time, bool allow_backdate) {
  std::vector<LeasePtr> leases = get_leases();
  for (std::size_t i = 0; i < leases.size(); ++i) {
    if (!leases[i]->is_renew_secret(renew_secret)) continue;
    if (allow_backdate || new_expire_time > leases[i]->get_expiration_time()) {
      Bytes record = schema_->lease_serializer->serialize(*leases[i]->renew(new_expire_time));
      RawFile file(filename_, RawFile::Mode::kReadWrite);
      file.write_at(lease_offset_ + i * LEASE_SIZE, record);
    }
    return;
  }
  throw LookupError("unable to renew non-existent lease");
}

void ShareFile::add_or_renew_lease(std::optional<std::uint64_t> available_space,
                                   const LeaseInfo& lease) {
  try {
    renew_lease(lease.renew_secret_bytes(), lease.get_expiration_time());
  } catch (const LookupError&) {
    if (available_space && *available_space < LEASE_SIZE)
      throw NoSpace("no space for a new lease record");
    add_lease(lease);
  }
}

std::uint64_t ShareFile::cancel_lease(const CancelSecret& cancel_secret) {
  std::vector<LeasePtr> leases = get_leases();
  std::vector<LeasePtr> remaining;
  for (const LeasePtr& lease : leases) {
    if (!lease->is_cancel_secret(cancel_secret)) remaining.push_back(lease);
  }
  std::uint64_t removed = leases.size() - remaining.size();
  if (removed == 0) throw LookupError("unable to find matching lease to cancel");
  std::uint64_t file_size;
  {
    RawFile file(filename_, RawFile::Mode::kReadWrite);
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      file.write_at(lease_offset_ + i * LEASE_SIZE,
                    schema_->lease_serializer->serialize(*remaining[i]));
    }
    write_lease_count(file, remaining.size());
    file_size = lease_offset_ + remaining.size() * LEASE_SIZE;
    file.truncate(file_size);
  }
  std::uint64_t freed = removed * LEASE_SIZE;
  if (remaining.empty()) {
    freed += file_size;
    unlink();
  }
  return freed;
}

void ShareFile::unlink() { util::remove(filename_); }

}  // namespace merva::storage
