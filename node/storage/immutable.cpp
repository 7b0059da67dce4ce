// The immutable share container; see immutable.hpp.
#include "node/storage/immutable.hpp"

#include <chrono>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "node/core/errors.hpp"
#include "node/storage/bigendian.hpp"
#include "node/storage/common.hpp"
#include "node/storage/raw_file.hpp"
#include "node/storage/server.hpp"
#include "node/storage/storage_format.hpp"
#include "node/util/base32.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/log.hpp"

namespace merva::storage {

namespace {

// Read from the file on each use and not cached, so a count written through another ShareFile on
// the same file is seen.
std::uint32_t read_lease_count(const RawFile& file) {
  return be::get_u32(
      file.read_exact(format::IMMUTABLE_LEASE_COUNT_OFFSET, 4, "lease count").data());
}

void write_lease_count(RawFile& file, std::uint64_t count) {
  // The count arrives in 64 bits so that it can be checked before narrowing; 4294967296 would
  // otherwise be stored as 0.
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    throw std::out_of_range("too many leases for one share: " + std::to_string(count));
  }
  file.write_at(format::IMMUTABLE_LEASE_COUNT_OFFSET,
                be::u32_bytes(static_cast<std::uint32_t>(count)));
}

}  // namespace

// For a container whose size is known: the leases start right after the reserved data area. The
// file is not touched, and max_size_ makes write_share_data enforce the limit.
ShareFile::ShareFile(std::string filename, const ImmutableSchema& schema, std::uint64_t max_size)
    : filename_(std::move(filename)),
      schema_(&schema),
      max_size_(max_size),
      lease_offset_(DATA_OFFSET + max_size) {}

// Opens an existing container and finds the leases from the end: with two leases, they start at
// the file size minus 2 * LEASE_SIZE. Of the header only the version and the lease count are used.
// max_size_ stays unset, so writes through this object have no size limit.
ShareFile::ShareFile(std::string filename) : filename_(std::move(filename)) {
  RawFile file(filename_, RawFile::Mode::kRead);
  Bytes header = file.read_exact(0, format::IMMUTABLE_HEADER_SIZE, "container header");
  std::uint32_t version = be::get_u32(header.data());
  schema_ = schema_from_version(version);
  if (schema_ == nullptr) throw UnknownImmutableContainerVersionError(filename_, version);
  std::uint64_t lease_bytes =
      std::uint64_t{be::get_u32(header.data() + format::IMMUTABLE_LEASE_COUNT_OFFSET)} * LEASE_SIZE;
  std::uint64_t size = file.size();
  // Without this test the subtraction below could wrap, or place the leases inside the header.
  if (size < DATA_OFFSET + lease_bytes) {
    throw CorruptShareError(filename_ + ": file too short for its lease records");
  }
  lease_offset_ = size - lease_bytes;
}

ShareFile ShareFile::create(std::string filename, std::uint64_t max_size,
                            const ImmutableSchema& schema) {
  // Leaves room for the header and 1024 leases, so that offsets computed from max_size do not wrap
  // around 64 bits.
  if (max_size > std::numeric_limits<std::uint64_t>::max() - DATA_OFFSET - 1024 * LEASE_SIZE) {
    throw std::invalid_argument("share size " + std::to_string(max_size) + " is too large");
  }
  util::make_dirs(std::filesystem::path(filename).parent_path().string());
  // Exclusive creation: an existing file is refused and left untouched.
  RawFile file(filename, RawFile::Mode::kCreateNew);
  // Only the header is written. The data area gets its extent when the first lease is stored
  // behind it.
  file.write_at(0, schema.header(max_size));
  return ShareFile(std::move(filename), schema, max_size);
}

// Looks at the version alone, the first four bytes; a shorter input is simply not valid.
bool ShareFile::is_valid_header(BytesView header) {
  return header.size() >= 4 && schema_from_version(be::get_u32(header.data())) != nullptr;
}

// Reads are cut at the start of the leases, so lease records are not handed out as share data.
// With 100 data bytes, offset 90 and length 50 give 10 bytes, and offset 100 gives none.
Bytes ShareFile::read_share_data(std::uint64_t offset, std::uint64_t length) const {
  std::uint64_t data_length = lease_offset_ - DATA_OFFSET;
  if (offset >= data_length) return {};
  length = std::min(length, data_length - offset);
  RawFile file(filename_, RawFile::Mode::kRead);
  return file.read_at(DATA_OFFSET + offset, length);
}

void ShareFile::write_share_data(std::uint64_t offset, BytesView data) {
  std::uint64_t length = data.size();
  // Compared by subtraction, since offset + length could wrap. With a maximum of 100, offset 90
  // takes 10 bytes, while 11 bytes throw before the file is opened.
  if (max_size_ && (offset > *max_size_ || length > *max_size_ - offset)) {
    throw DataTooLargeError("(" + std::to_string(*max_size_) + ", " + std::to_string(offset) +
                            ", " + std::to_string(length) + ")");
  }
  // Matters for containers opened without a maximum: adding DATA_OFFSET must not wrap and land in
  // the header.
  if (offset > std::numeric_limits<std::uint64_t>::max() - DATA_OFFSET) {
    throw std::out_of_range("share data offset " + std::to_string(offset) + " is too large");
  }
  RawFile file(filename_, RawFile::Mode::kReadWrite);
  file.write_at(DATA_OFFSET + offset, data);
}

// The position in the result equals the record's slot in the file, which renew_lease relies on
// when it writes a record back. Reading therefore stops at the first short record and does not
// step over it.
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
  // The record is stored before the count, so the count does not cover a slot that is still
  // unfilled.
  file.write_at(lease_offset_ + count * LEASE_SIZE, record);
  write_lease_count(file, count + 1);
}

// Renews the first lease whose secret matches, overwriting its slot in place, so the count and the
// file size stay the same. An expiry that is not later counts as success but writes nothing,
// unless allow_backdate is set.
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
  // Renewal is tried first because it needs no space; the space check applies only to a new
  // record. An empty available_space means that no check is made.
  try {
    renew_lease(lease.renew_secret_bytes(), lease.get_expiration_time());
  } catch (const LookupError&) {
    if (available_space && *available_space < LEASE_SIZE)
      throw NoSpace("no space for a new lease record");
    add_lease(lease);
  }
}

// Drops each lease that matches the secret and packs the others into the first slots. Cancelling
// the second of three moves the third into slot 1, sets the count to 2, cuts off the last record
// and frees LEASE_SIZE bytes.
std::uint64_t ShareFile::cancel_lease(const CancelSecret& cancel_secret) {
  std::vector<LeasePtr> leases = get_leases();
  std::vector<LeasePtr> remaining;
  for (const LeasePtr& lease : leases) {
    if (!lease->is_cancel_secret(cancel_secret)) remaining.push_back(lease);
  }
  std::uint64_t removed = leases.size() - remaining.size();
  // Thrown before the file is opened for writing, so a wrong secret changes nothing.
  if (removed == 0) throw LookupError("unable to find matching lease to cancel");
  std::uint64_t file_size;
  {
    // The inner block closes the file before it may be unlinked below.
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
    // With no lease left, file_size equals lease_offset_, so the header and the data area are
    // added to the freed records.
    freed += file_size;
    unlink();
  }
  return freed;
}

void ShareFile::unlink() { util::remove(filename_); }

namespace {

std::string parent_dir(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// Removes a directory when it is empty; any failure (not empty, gone) is
// fine, since the directory is only tidied away.
void remove_dir_if_empty(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove(dir, ec);
}

}  // namespace

// Creates the incoming file at once, and creation is exclusive, so a second upload to the same
// path fails here.
BucketWriter::BucketWriter(std::weak_ptr<StorageServer> ss, std::string incominghome,
                           std::string finalhome, std::uint64_t max_size, const LeaseInfo& lease,
                           util::EventLoop& clock)
    : ss_(std::move(ss)),
      incominghome_(std::move(incominghome)),
      finalhome_(std::move(finalhome)),
      max_size_(max_size),
      clock_(clock),
      sharefile_(ShareFile::create(incominghome_, max_size)) {
  // The first lease lands right after the reserved data area. An incoming
  // file left behind would refuse this share number until a restart.
  try {
    sharefile_->add_lease(lease);
  } catch (...) {
    std::error_code ignored;
    // A failed removal is ignored so that the original exception is the one that reaches the
    // caller.
    std::filesystem::remove(incominghome_, ignored);
    throw;
  }
  // The callback holds a plain pointer to this object, which is why the destructor cancels it.
  timeout_ = clock_.call_later(IDLE_TIMEOUT, [this] { on_timeout(); });
}

BucketWriter::~BucketWriter() {
  if (timeout_.active()) timeout_.cancel();
}

// Returns what is still missing, as start and exclusive end. With a size of 100 and the first 40
// bytes written, the answer is the single range 40 to 100.
std::vector<std::pair<std::uint64_t, std::uint64_t>> BucketWriter::required_ranges() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  if (max_size_ == 0) return ranges;
  for (auto [start, length] : util::Spans(0, max_size_) - already_written_) {
    ranges.emplace_back(start, start + length);
  }
  return ranges;
}

// Accepts pieces in any order and answers true once every byte has been written. Repeating bytes
// already stored is allowed if they are identical, so a client can retry; a difference throws
// before anything is written.
bool BucketWriter::write(std::uint64_t offset, BytesView data) {
  if (closed_) throw std::logic_error("write to the closed upload " + incominghome_);
  // Each write restarts the idle period, so only an upload without activity times out.
  if (timeout_.active()) timeout_.reset(IDLE_TIMEOUT);
  double start = clock_.seconds();
  if (throw_out_all_data_) return false;
  std::uint64_t length = data.size();
  if (length > 0) {
    if (offset > max_size_ || length > max_size_ - offset) {
      // Called for its exception, so that a write past the end is reported as such before overlaps
      // are compared.
      sharefile_->write_share_data(offset, data);  // throws DataTooLargeError, writes nothing
    }
    // With bytes 0 to 49 stored, a write of 20 bytes at offset 40 overlaps in 10 bytes from 40;
    // they are compared with the first 10 bytes of data. Afterwards 60 bytes count as written.
    for (auto [overlap_start, overlap_length] : already_written_& util::Spans(offset, length)) {
      Bytes stored = sharefile_->read_share_data(overlap_start, overlap_length);
      if (!equal(stored, data.subspan(overlap_start - offset, overlap_length))) {
        throw ConflictingWriteError("Chunk " + std::to_string(overlap_start) + "-" +
                                    std::to_string(overlap_start + overlap_length) +
                                    " doesn't match already written data.");
      }
    }
    sharefile_->write_share_data(offset, data);
    already_written_.add(offset, length);
  }
  if (auto ss = ss_.lock()) {
    ss->add_latency("write", clock_.seconds() - start);
    ss->count("write");
  }
  return already_written_.len() == max_size_;
}

// Moves the finished file to its final place by renaming it, then tells the server how much space
// it uses. It does not check that all ranges were written; that is left to the caller.
void BucketWriter::close() {
  if (closed_) throw std::logic_error("close of the closed upload " + incominghome_);
  auto keep = shared_from_this();  // the server may drop its reference below
  if (timeout_.active()) timeout_.cancel();
  double start = clock_.seconds();
  util::make_dirs(parent_dir(finalhome_));
  util::rename(incominghome_, finalhome_);
  std::string incoming_bucket = parent_dir(incominghome_);
  // The inner directory has to go first, since its parent cannot be empty before. Other uploads
  // still in progress keep either one in place.
  remove_dir_if_empty(incoming_bucket);
  remove_dir_if_empty(parent_dir(incoming_bucket));
  // Set before the server is told, so that code called from there already sees the upload as
  // closed.
  closed_ = true;
  sharefile_.reset();
  // Measured on the final file, so the header and the lease are included along with the data.
  std::uint64_t consumed = std::filesystem::file_size(finalhome_);
  if (auto ss = ss_.lock()) {
    ss->bucket_writer_closed(*this, consumed);
    ss->add_latency("close", clock_.seconds() - start);
    ss->count("close");
  }
}

// Deletes the incoming file and reports 0 bytes used. On an upload that is already closed it only
// logs and counts, and the finished share stays.
void BucketWriter::abort() {
  util::msg("storage: aborting sharefile %(path)s", {{"path", incominghome_}},
            {.level = util::LogLevel::UNUSUAL, .facility = "merva.storage"});
  count("abort");
  if (closed_) return;
  auto keep = shared_from_this();
  util::remove(incominghome_);
  remove_dir_if_empty(parent_dir(incominghome_));
  closed_ = true;
  sharefile_.reset();
  if (auto ss = ss_.lock()) ss->bucket_writer_closed(*this, 0);
  if (timeout_.active()) timeout_.cancel();
}

void BucketWriter::disconnected() {
  // abort would leave a closed upload alone, but it would still log and count an abort; this test
  // avoids that.
  if (!closed_) abort();
}

void BucketWriter::count(std::string_view name) {
  if (auto ss = ss_.lock()) ss->count(name);
}

void BucketWriter::on_timeout() {
  util::msg("storage: aborting sharefile %(path)s due to timeout", {{"path", incominghome_}},
            {.level = util::LogLevel::UNUSUAL, .facility = "merva.storage"});
  abort();
}

BucketReader::BucketReader(std::weak_ptr<StorageServer> ss, std::string sharefname,
                           Bytes storage_index, unsigned shnum)
    : ss_(std::move(ss)),
      sharefile_(std::move(sharefname)),
      storage_index_(std::move(storage_index)),
      shnum_(shnum) {}

Bytes BucketReader::read(std::uint64_t offset, std::uint64_t length) {
  // Timed by the wall clock: the server's clock may be a test clock.
  auto start = std::chrono::steady_clock::now();
  std::uint64_t answer_size = 0;
  // Checked before any data is loaded, with the share's length at hand because a read is cut at
  // the end of the share.
  check_answer_size(answer_size, sharefile_.get_length(), {{offset, length}});
  Bytes data = sharefile_.read_share_data(offset, length);
  if (auto ss = ss_.lock()) {
    ss->add_latency(
        "read", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ss->count("read");
  }
  return data;
}

void BucketReader::advise_corrupt_share(BytesView reason) {
  // If the server object is gone, the report is dropped silently.
  if (auto ss = ss_.lock()) {
    ss->advise_corrupt_share(as_bytes_view("immutable"), storage_index_, shnum_, reason);
  }
}

std::string BucketReader::repr() const {
  // Eight bytes are enough for the 12 base32 characters shown, which carry 60 of their 64 bits. A
  // shorter index is used whole.
  BytesView head(storage_index_.data(), std::min<std::size_t>(8, storage_index_.size()));
  return "<BucketReader " + to_text(util::b2a(head)).substr(0, 12) + " " + std::to_string(shnum_) +
         ">";
}

}  // namespace merva::storage
