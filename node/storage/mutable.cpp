// The mutable share container; see mutable.hpp.
#include "node/storage/mutable.hpp"

#include <filesystem>
#include <set>
#include <stdexcept>

#include "node/core/errors.hpp"
#include "node/storage/bigendian.hpp"
#include "node/storage/common.hpp"
#include "node/storage/raw_file.hpp"
#include "node/storage/storage_format.hpp"
#include "node/util/base32.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/hashutil.hpp"
#include "node/util/log.hpp"

namespace merva::storage {

namespace {

// Keeps one mutable share and its leases in a single file, opening it anew for each operation. An
// operation opens a RawFile, wraps it in a short-lived Slots, which turns slot numbers and header
// fields into file offsets, and drops both at the end, so no file state is cached between calls.
// Data starts at a fixed offset and the extra-lease block follows it, so a write that outgrows the
// data area must move that block first. The object itself holds just the filename and the schema,
// which decides how lease records are encoded.
constexpr std::uint64_t MAX_SIZE = format::MAX_MUTABLE_SHARE_SIZE;
constexpr std::uint64_t HEADER_LEASES = format::MUTABLE_HEADER_LEASES;
constexpr std::uint64_t LEASE_SIZE = format::MUTABLE_LEASE_SIZE;
constexpr std::uint64_t DATA_OFFSET = format::MUTABLE_DATA_OFFSET;

// The container's header fields and lease slots over one open file.
class Slots {
 public:
  // Keeps references only, so the file, schema and filename must outlive this object.
  Slots(RawFile& file, const MutableSchema& schema, const std::string& filename)
      : file_(file), schema_(schema), filename_(filename) {}

  std::uint64_t data_length() const { return read_offsets().first; }
  std::uint64_t extra_lease_offset() const { return read_offsets().second; }

  void write_data_length(std::uint64_t length) {
    file_.write_at(format::MUTABLE_DATA_LENGTH_OFFSET, be::u64_bytes(length));
  }
  void write_extra_lease_offset(std::uint64_t offset) {
    file_.write_at(format::MUTABLE_EXTRA_LEASE_OFFSET, be::u64_bytes(offset));
  }

  // The extra-lease block begins with a 4-byte big-endian count, followed by that many lease
  // records.
  std::uint32_t num_extra_leases() const {
    return be::get_u32(file_.read_exact(extra_lease_offset(), 4, "extra lease count").data());
  }
  std::uint64_t num_slots() const { return HEADER_LEASES + num_extra_leases(); }

  // The lease in slot k, or nullptr for an empty slot.
  LeasePtr read(std::uint64_t k) const {
    // Slots 0 to 3 lie in the header and later ones in the extra block. With a 100-byte header and
    // 92-byte leases, slot 2 is at 100 + 2 * 92 = 284, while slot 5 is at the extra offset + 4 +
    // 92.
    std::uint64_t offset;
    if (k < HEADER_LEASES) {
      offset = format::MUTABLE_HEADER_SIZE + k * LEASE_SIZE;
    } else if (k - HEADER_LEASES < num_extra_leases()) {
      offset = extra_lease_offset() + 4 + (k - HEADER_LEASES) * LEASE_SIZE;
    } else {
      throw LookupError("No such lease number " + std::to_string(k));
    }
    LeasePtr lease =
        schema_.lease_serializer->unserialize(file_.read_exact(offset, LEASE_SIZE, "lease slot"));
    // Owner number 0 marks an empty slot, which is why add_lease refuses such a lease and
    // cancel_lease writes one.
    return lease->owner_num() == 0 ? nullptr : lease;
  }

  // Writes slot k; k = 4 + m (the next new slot) then raises the count m.
  // The record goes first: a write that fails (a full disk) leaves the count
  // naming only slots that are whole.
  void write(std::uint64_t k, const ILeaseInfo& lease) {
    Bytes record = schema_.lease_serializer->serialize(lease);
    if (k < HEADER_LEASES) {
      file_.write_at(format::MUTABLE_HEADER_SIZE + k * LEASE_SIZE, record);
      return;
    }
    std::uint64_t extra = extra_lease_offset();
    std::uint32_t m = num_extra_leases();
    // With m = 2 extra leases, slots 4 and 5 are overwritten in place, while slot 6 is new and
    // raises the count to 3.
    const bool new_slot = k - HEADER_LEASES >= m;
    // The count is a 32-bit field, so one more lease at its maximum would wrap it to 0 and drop
    // every extra lease from view.
    if (new_slot && m == std::numeric_limits<std::uint32_t>::max()) {
      throw std::out_of_range("too many leases for one share");
    }
    file_.write_at(extra + 4 + (k - HEADER_LEASES) * LEASE_SIZE, record);
    if (new_slot) file_.write_at(extra, be::u32_bytes(m + 1));
  }

  // Returns a snapshot with the real slot numbers, which may have gaps. Callers can therefore
  // write slots back while looping over it.
  std::vector<std::pair<std::uint64_t, LeasePtr>> enumerate() const {
    std::vector<std::pair<std::uint64_t, LeasePtr>> leases;
    std::uint64_t slots = num_slots();
    for (std::uint64_t k = 0; k < slots; ++k) {
      if (LeasePtr lease = read(k)) leases.emplace_back(k, std::move(lease));
    }
    return leases;
  }

  // Finds a slot that cancel_lease blanked or that was not yet used, header slots first. No value
  // means that a new lease needs a new slot at the end of the extra block.
  std::optional<std::uint64_t> first_empty_slot() const {
    std::uint64_t slots = num_slots();
    for (std::uint64_t k = 0; k < slots; ++k) {
      if (!read(k)) return k;
    }
    return std::nullopt;
  }

  // Moves the extra-lease block to just after a data area of size S.
  void grow_container(std::uint64_t new_size) {
    if (new_size > MAX_SIZE) {
      throw DataTooLargeError("mutable share of " + std::to_string(new_size) +
                              " bytes exceeds the maximum of " + std::to_string(MAX_SIZE));
    }
    std::uint64_t old_offset = extra_lease_offset();
    std::uint64_t new_offset = DATA_OFFSET + new_size;
    // The block moves only towards the end of the file; a smaller size leaves it where it is.
    if (new_offset < old_offset) return;
    std::uint64_t block_size = 4 + std::uint64_t{num_extra_leases()} * LEASE_SIZE;
    Bytes block = file_.read_exact(old_offset, block_size, "extra lease block");
    // The block is written whole at a place it does not share with the old
    // one before the header points there, so a failed write (a full disk)
    // leaves the old block in force. A move shorter than the block goes
    // through a place past both.
    const std::uint64_t old_end = old_offset + block_size;
    // For example, with an empty 4-byte block at 468 and a new size of 2, the new place 470
    // overlaps the old end 472. The block is written at 474 and the header pointed there, then it
    // is written at 470 and the header pointed back, and the file is cut at 474.
    if (new_offset < old_end) {
      const std::uint64_t detour = new_offset + block_size;
      file_.write_at(detour, block);
      write_extra_lease_offset(detour);
      file_.write_at(new_offset, block);
      write_extra_lease_offset(new_offset);
      file_.truncate(detour);
    } else {
      file_.write_at(new_offset, block);
      write_extra_lease_offset(new_offset);
      // Zero the old place, so old lease bytes never show up as share data.
      file_.write_zeros(old_offset, block_size);
    }
  }

 private:
  // (L, E), checked so that later arithmetic on them cannot overflow.
  std::pair<std::uint64_t, std::uint64_t> read_offsets() const {
    // The two 8-byte fields are adjacent, so a single read fetches both.
    Bytes fields = file_.read_exact(format::MUTABLE_DATA_LENGTH_OFFSET, 16, "container header");
    std::uint64_t length = be::get_u64(fields.data());
    std::uint64_t extra = be::get_u64(fields.data() + 8);
    // The order of the tests matters: extra is known to be at least DATA_OFFSET before it is
    // subtracted, so the unsigned difference cannot wrap. With extra = 478 the data area holds 10
    // bytes, so a length of 10 passes and 11 is refused.
    if (extra < DATA_OFFSET || extra - DATA_OFFSET > MAX_SIZE || length > extra - DATA_OFFSET) {
      throw CorruptShareError(filename_ + ": bad data length " + std::to_string(length) +
                              " or extra-lease offset " + std::to_string(extra));
    }
    return {length, extra};
  }

  RawFile& file_;
  const MutableSchema& schema_;
  const std::string& filename_;
};

// The data bytes [offset, offset + length), cut at the data length.
Bytes read_share_data(const RawFile& file, std::uint64_t data_length, std::uint64_t offset,
                      std::uint64_t length) {
  // Returning early for an offset at or past the end also keeps the subtraction below from
  // wrapping. With 10 data bytes, a request for 8 bytes at offset 6 is cut to 4.
  if (offset >= data_length) return {};
  length = std::min(length, data_length - offset);
  return file.read_at(DATA_OFFSET + offset, length);
}

// Builds a list such as 'abc','def' for the lookup errors. The set drops duplicates and fixes the
// order.
std::string nodeids_text(const std::set<Bytes>& nodeids) {
  std::string text;
  for (const Bytes& nodeid : nodeids) {
    if (!text.empty()) text += ",";
    text += "'" + to_text(util::b2a(nodeid)) + "'";
  }
  return text;
}

}  // namespace

// Checks the operator before looking at the data, so an unknown one throws even if the bytes are
// equal.
bool testv_compare(BytesView a, BytesView op, BytesView b) {
  if (!equal(op, as_bytes_view("eq"))) {
    throw std::invalid_argument("unknown test vector operator " + escaped_bytes(op) +
                                " (only 'eq' is supported)");
  }
  return equal(a, b);
}

// Compares empty with empty just for the throw on a bad operator. check_testv stops at the first
// failed test and would not notice a bad operator after it.
void check_test_operators(const TestVector& testv) {
  for (const TestVectorElement& test : testv) testv_compare({}, test.op, {});
}

// Keeps the address of the schema passed in, so that schema must outlive this object unless an
// existing file replaces it.
MutableShareFile::MutableShareFile(std::string filename, const MutableSchema& schema)
    : filename_(std::move(filename)), schema_(&schema) {
  std::error_code ec;
  // The error_code form does not throw: a path whose status cannot be read counts as absent here,
  // and the passed schema stays in force.
  if (!std::filesystem::exists(filename_, ec)) return;
  RawFile file(filename_, RawFile::Mode::kRead);
  Bytes header = file.read_at(0, HEADER_SIZE);
  // The file's own magic overrides the schema argument, so an old container keeps its lease format
  // when it is written to.
  schema_ = schema_from_header(header);
  if (schema_ == nullptr) {
    throw UnknownMutableContainerVersionError(filename_, std::move(header));
  }
}

bool MutableShareFile::is_valid_header(BytesView header) {
  return schema_from_header(header) != nullptr;
}

void MutableShareFile::create(BytesView my_nodeid, BytesView write_enabler) {
  // Built before the file is opened, so a node id or write enabler of the wrong size throws
  // without leaving an empty file behind.
  Bytes initial = schema_->header(my_nodeid, write_enabler);
  RawFile file(filename_, RawFile::Mode::kCreateNew);
  file.write_at(0, initial);
}

std::vector<Bytes> MutableShareFile::readv(const ReadVector& readv) const {
  RawFile file(filename_, RawFile::Mode::kRead);
  // Read once and applied to every pair, so all the ranges are cut at the same data length.
  std::uint64_t data_length = Slots(file, *schema_, filename_).data_length();
  std::vector<Bytes> datav;
  datav.reserve(readv.size());
  for (auto [offset, length] : readv) {
    datav.push_back(read_share_data(file, data_length, offset, length));
  }
  return datav;
}

std::uint64_t MutableShareFile::get_length() const { return read_data_length(); }

void MutableShareFile::check_write_enabler(BytesView write_enabler, std::string_view si_s) const {
  auto [real_write_enabler, nodeid] = read_write_enabler_and_nodeid();
  // The comparison takes the same time wherever the first difference lies, so its duration says
  // nothing about the stored secret.
  if (util::timing_safe_compare(write_enabler, real_write_enabler)) return;
  // Report the node id that recorded the enabler, which lets a client notice
  // a share that moved here from another server.
  std::string nodeid_s = to_text(util::b2a(nodeid));
  util::msg("bad write enabler on SI %(si)s, recorded by nodeid %(nodeid)s",
            {{"si", std::string(si_s)}, {"nodeid", nodeid_s}},
            {.level = util::LogLevel::WEIRD, .facility = "merva.storage", .umid = "cE1eBQ"});
  throw BadWriteEnablerError("The write enabler was recorded by nodeid '" + nodeid_s + "'.");
}

// An empty vector holds. A test that reaches past the data length compares the shortened bytes, so
// it holds only if the specimen is equally short.
bool MutableShareFile::check_testv(const TestVector& testv) const {
  RawFile file(filename_, RawFile::Mode::kRead);
  std::uint64_t data_length = Slots(file, *schema_, filename_).data_length();
  for (const TestVectorElement& test : testv) {
    Bytes data = read_share_data(file, data_length, test.offset, test.length);
    if (!testv_compare(data, test.op, test.specimen)) return false;
  }
  return true;
}

void MutableShareFile::writev(const DataVector& datav, std::optional<std::uint64_t> new_length) {
  RawFile file(filename_, RawFile::Mode::kReadWrite);
  Slots slots(file, *schema_, filename_);
  for (const auto& [offset, data] : datav) {
    std::uint64_t n = data.size();
    // Written as a subtraction because offset + n could overflow. Once this passes, the sums below
    // stay within MAX_SIZE plus the data offset.
    if (offset > MAX_SIZE || n > MAX_SIZE - offset) {
      throw DataTooLargeError("mutable write at " + std::to_string(offset) + " of " +
                              std::to_string(n) + " bytes exceeds the maximum of " +
                              std::to_string(MAX_SIZE));
    }
    std::uint64_t data_length = slots.data_length();
    // Only a write that reaches the data end or goes past it touches the header; one wholly inside
    // the data just overwrites bytes. An empty pair past the end still extends the data, with
    // zeros.
    if (offset + n >= data_length) {
      // Bytes past the old end of the file read as zero without being written.
      std::uint64_t old_file_end = file.size();
      // Must come before the data is written, since the extra leases sit where that data would go.
      if (DATA_OFFSET + offset + n > slots.extra_lease_offset()) slots.grow_container(offset + n);
      if (offset > data_length) {
        // Zero the gap, so it never exposes old data.
        std::uint64_t gap_start = DATA_OFFSET + data_length;
        // Zeroing stops at the old file end, as nothing was stored past it. If 100 bytes were cut
        // to 40 and a write comes at offset 60, bytes 40 to 59 still hold old data and are zeroed
        // here.
        std::uint64_t gap_end = std::min(DATA_OFFSET + offset, std::max(old_file_end, gap_start));
        file.write_zeros(gap_start, gap_end - gap_start);
      }
      slots.write_data_length(offset + n);
    }
    file.write_at(DATA_OFFSET + offset, data);
  }
  // A longer new_length is ignored. The cut changes just the length field: the bytes past it and
  // the extra-lease block stay in place, which is why a later gap has to be zeroed.
  if (new_length && *new_length < slots.data_length()) slots.write_data_length(*new_length);
}

std::vector<LeasePtr> MutableShareFile::get_leases() const {
  std::vector<LeasePtr> leases;
  for (auto& [slot, lease] : enumerate_leases()) leases.push_back(std::move(lease));
  return leases;
}

void MutableShareFile::add_lease(std::optional<std::uint64_t> available_space,
                                 const ILeaseInfo& lease) {
  if (lease.owner_num() == 0) {
    throw std::invalid_argument("a lease's owner number must not be 0 (it marks an empty slot)");
  }
  RawFile file(filename_, RawFile::Mode::kReadWrite);
  Slots slots(file, *schema_, filename_);
  // Reusing an empty slot does not lengthen the file, so available_space is not consulted for it.
  if (auto empty = slots.first_empty_slot()) {
    slots.write(*empty, lease);
    return;
  }
  // No value means no limit. A new slot must find room for one whole lease record.
  if (available_space && LEASE_SIZE > *available_space)
    throw NoSpace("no space for a new lease record");
  // num_slots() is one past the last slot, so this write appends a record and raises the
  // extra-lease count.
  slots.write(slots.num_slots(), lease);
}

// Renews the first lease whose renew secret matches and stops there. Without a match it throws
// LookupError, which add_or_renew_lease relies on to know that it must add the lease.
void MutableShareFile::renew_lease(BytesView renew_secret, double new_expire_time,
                                   bool allow_backdate) {
  std::set<Bytes> nodeids;
  RawFile file(filename_, RawFile::Mode::kReadWrite);
  Slots slots(file, *schema_, filename_);
  for (const auto& [slot, lease] : slots.enumerate()) {
    if (lease->is_renew_secret(renew_secret)) {
      // An expiry that is not later leaves the lease unchanged and still counts as success, unless
      // backdating is allowed.
      if (allow_backdate || new_expire_time > lease->get_expiration_time()) {
        slots.write(slot, *lease->renew(new_expire_time));
      }
      return;
    }
    nodeids.insert(lease->nodeid().value_or(Bytes{}));
  }
  throw LookupError("Unable to renew non-existent lease. I have leases accepted by nodeids: " +
                    nodeids_text(nodeids) + " .");
}

void MutableShareFile::add_or_renew_lease(std::optional<std::uint64_t> available_space,
                                          const LeaseInfo& lease) {
  // Checked here as well as in add_lease, because the renewal path would otherwise accept owner
  // number 0 without complaint.
  if (lease.owner_num() == 0) {
    throw std::invalid_argument("a lease's owner number must not be 0 (it marks an empty slot)");
  }
  // renew_lease has closed its file by the time the exception arrives, so add_lease opens the
  // container afresh.
  try {
    renew_lease(lease.renew_secret_bytes(), lease.get_expiration_time());
  } catch (const LookupError&) {
    add_lease(available_space, lease);
  }
}

std::uint64_t MutableShareFile::cancel_lease(const CancelSecret& cancel_secret) {
  // Owner number 0 makes read() report the slot as empty, so first_empty_slot can hand it out
  // again.
  const LeaseInfo blank(0, Bytes(32, 0), Bytes(32, 0), 0, Bytes(20, 0));
  std::set<Bytes> nodeids;
  std::uint64_t removed = 0, remaining = 0;
  {
    // The inner scope closes the file before its size is taken and it is removed.
    RawFile file(filename_, RawFile::Mode::kReadWrite);
    Slots slots(file, *schema_, filename_);
    for (const auto& [slot, lease] : slots.enumerate()) {
      nodeids.insert(lease->nodeid().value_or(Bytes{}));
      // Every lease with this secret is blanked, not just the first.
      if (lease->is_cancel_secret(cancel_secret)) {
        slots.write(slot, blank);
        ++removed;
      } else {
        ++remaining;
      }
    }
  }
  // Also reached for a share without any leases, so such a share is not deleted by a failed
  // cancel.
  if (removed == 0) {
    throw LookupError("Unable to cancel non-existent lease. I have leases accepted by nodeids: " +
                      nodeids_text(nodeids) + " .");
  }
  // Slots are not compacted, so nothing is freed unless the share goes.
  std::uint64_t freed = 0;
  // Cancelling one of two leases frees 0 bytes; cancelling the last one deletes the file and
  // reports its whole size.
  if (remaining == 0) {
    freed += std::filesystem::file_size(filename_);
    unlink();
  }
  return freed;
}

void MutableShareFile::unlink() { util::remove(filename_); }

std::pair<Bytes, Bytes> MutableShareFile::read_write_enabler_and_nodeid() const {
  RawFile file(filename_, RawFile::Mode::kRead);
  Bytes header = file.read_exact(0, HEADER_SIZE, "container header");
  // The file is reopened on each call, so its magic is checked again in case another container has
  // taken its place since construction.
  if (!schema_->magic_matches(header)) {
    throw UnknownMutableContainerVersionError(filename_, header);
  }
  auto at = [&](std::uint64_t offset, std::uint64_t size) {
    return Bytes(header.begin() + static_cast<std::ptrdiff_t>(offset),
                 header.begin() + static_cast<std::ptrdiff_t>(offset + size));
  };
  return {at(format::MUTABLE_WRITE_ENABLER_OFFSET, format::SECRET_SIZE),
          at(format::MUTABLE_NODEID_OFFSET, format::NODEID_SIZE)};
}

std::uint64_t MutableShareFile::read_data_length() const {
  RawFile file(filename_, RawFile::Mode::kRead);
  return Slots(file, *schema_, filename_).data_length();
}

std::uint64_t MutableShareFile::read_extra_lease_offset() const {
  RawFile file(filename_, RawFile::Mode::kRead);
  return Slots(file, *schema_, filename_).extra_lease_offset();
}

std::uint32_t MutableShareFile::read_num_extra_leases() const {
  RawFile file(filename_, RawFile::Mode::kRead);
  return Slots(file, *schema_, filename_).num_extra_leases();
}

// The leases are fully decoded before the file closes, so the result does not depend on it.
std::vector<std::pair<std::uint64_t, LeasePtr>> MutableShareFile::enumerate_leases() const {
  RawFile file(filename_, RawFile::Mode::kRead);
  return Slots(file, *schema_, filename_).enumerate();
}

// Offset and length play no part: a test holds only if its specimen is empty.
bool EmptyShare::check_testv(const TestVector& testv) const {
  for (const TestVectorElement& test : testv) {
    if (!testv_compare({}, test.op, test.specimen)) return false;
  }
  return true;
}

MutableShareFile create_mutable_sharefile(const std::string& filename, BytesView my_nodeid,
                                          BytesView write_enabler) {
  // The first object only writes the file. The second reads the magic back and takes its schema
  // from it.
  MutableShareFile(filename).create(my_nodeid, write_enabler);
  return MutableShareFile(filename);
}

}  // namespace merva::storage
