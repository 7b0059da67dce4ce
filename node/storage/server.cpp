// The storage server; see server.hpp.
#include "node/storage/server.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>

#include "node/core/errors.hpp"
#include "node/core/remote_interfaces.hpp"
#include "node/core/stats.hpp"
#include "node/storage/common.hpp"
#include "node/storage/crawler.hpp"
#include "node/storage/expirer.hpp"
#include "node/storage/raw_file.hpp"
#include "node/storage/storage_format.hpp"
#include "node/util/base32.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/log.hpp"
#include "node/util/time_format.hpp"
#include "node/util/version.hpp"

namespace merva::storage {

namespace {

constexpr std::string_view SERVER_FACILITY = "merva.storage";

std::string join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// Uses the overload that reports through an error code, so a path that cannot be examined counts
// as absent instead of throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

void check_secret_size(BytesView secret, const char* what) {
  if (secret.size() != format::SECRET_SIZE) {
    throw std::invalid_argument(std::string(what) + " must be 32 bytes long, not " +
                                std::to_string(secret.size()));
  }
}

// The check has to see the signed number first: the cast alone would turn -1 into 4294967295 and
// hide that it was negative.
unsigned checked_share_number(std::int64_t shnum) {
  check_share_number(shnum);
  return static_cast<unsigned>(shnum);
}

// Text for a corruption report and the log: valid UTF-8 stays as it is,
// except that backslashes, control characters and line separators are
// escaped, so a peer's text cannot forge report lines or log records; bytes
// that are not UTF-8 become \xNN.
std::string escape_report_text(BytesView bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  // Writes `digits` hex digits, highest first. A newline (0x0a) with two digits takes shifts 4 and
  // 0 and gives \x0a.
  auto hex_escape = [&](std::string_view prefix, unsigned value, int digits) {
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HEX[(value >> shift) & 15];
  };
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t n = utf8_sequence_length(text, pos);
    auto c = static_cast<unsigned char>(text[pos]);
    // Zero means no valid sequence starts here. Only this one byte is escaped and skipped, so
    // valid text right after a stray byte is still recognised.
    if (n == 0) {
      hex_escape("\\x", c, 2);
      ++pos;
      continue;
    }
    if (n == 1) {
      // Doubled so that a backslash typed by the peer stays distinguishable from the escapes
      // produced here.
      if (c == '\\') {
        out += "\\\\";
      } else if (c < 0x20 || c == 0x7f) {
        hex_escape("\\x", c, 2);
      } else {
        out += static_cast<char>(c);
      }
    } else {
      // Decode the code point to spot C1 controls and line separators.
      unsigned cp = c & (0xff >> (n + 1));
      for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (text[pos + i] & 0x3f);
      if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
        hex_escape("\\u", cp, 4);
      } else {
        out.append(text.substr(pos, n));
      }
    }
    pos += n;
  }
  return out;
}

}  // namespace

StorageServer::StorageServer(std::string storedir, Bytes nodeid, StorageServerOptions options,
                             util::EventLoop& clock)
    : storedir_(std::move(storedir)),
      sharedir_(join(storedir_, format::SHARES_DIR)),
      incomingdir_(join(sharedir_, format::INCOMING_DIR)),
      corruption_advisory_dir_(join(storedir_, format::CORRUPTION_ADVISORY_DIR)),
      my_nodeid_(std::move(nodeid)),
      options_(std::move(options)),
      clock_(clock) {
  // Checked before any directory is made or cleared, so a wrong node id leaves the disk untouched.
  if (my_nodeid_.size() != format::NODEID_SIZE) {
    throw std::invalid_argument("storage server node id must be 20 bytes long, not " +
                                std::to_string(my_nodeid_.size()));
  }
  set_name("storage");
  util::make_dirs(sharedir_);
  util::make_dirs(corruption_advisory_dir_);
  // Nothing of an upload survives a restart.
  util::rm_dir(incomingdir_);
  // Has to follow the removal above: the directory must exist and be empty before the first upload
  // is allocated.
  util::make_dirs(incomingdir_);
  util::msg("StorageServer created", {}, {.facility = SERVER_FACILITY});
  // Only an unknown amount of space triggers the warning. A read-only server gets a present value
  // of 0 from get_available_space and stays quiet.
  if (options_.reserved_space != 0 && !get_available_space()) {
    util::msg(
        "warning: [storage]reserved_space= is set, but this platform does not support an API "
        "to get disk statistics (statvfs(2) or GetDiskFreeSpaceEx), so this reservation cannot "
        "be honored",
        {}, {.level = util::LogLevel::UNUSUAL, .facility = SERVER_FACILITY});
  }

  bucket_counter_ = std::make_shared<BucketCountingCrawler>(
      sharedir_, join(storedir_, format::BUCKET_COUNTER_STATE), clock_);
  add_service(bucket_counter_);
  lease_checker_ = std::make_shared<LeaseCheckingCrawler>(
      sharedir_, join(storedir_, format::LEASE_CHECKER_STATE),
      join(storedir_, format::LEASE_CHECKER_HISTORY), clock_, options_.expiration_enabled,
      options_.expiration_mode, options_.expiration_override_lease_duration,
      options_.expiration_cutoff_date, options_.expiration_sharetypes);
  add_service(lease_checker_);
  // Registered last: a constructor that fails above leaves no dangling
  // producer behind.
  if (options_.stats_provider) options_.stats_provider->register_producer(*this);
}

// The provider was handed a reference to this object, so the registration must end before the
// object does.
StorageServer::~StorageServer() {
  if (options_.stats_provider) options_.stats_provider->unregister_producer(*this);
}

void StorageServer::start_service() { util::MultiService::start_service(); }

Deferred<void> StorageServer::stop_service() {
  // Copy: each abort removes its writer from the table.
  std::vector<std::shared_ptr<BucketWriter>> writers;
  for (auto& [path, writer] : open_writers_) writers.push_back(writer);
  // Uploads in progress are ended before the child services are stopped. Each writer leaves
  // open_writers_ through bucket_writer_closed, which also runs the close handlers.
  for (auto& writer : writers) writer->disconnected();
  return util::MultiService::stop_service();
}

std::string StorageServer::repr() const {
  return "<StorageServer " + to_text(util::b2a(my_nodeid_)).substr(0, 8) + ">";
}

// The index is checked before it becomes part of a path. The public methods rely on this and call
// it early, so a malformed index is refused before they count, log or open anything.
std::string StorageServer::bucket_dir(BytesView storage_index) const {
  check_storage_index(storage_index);
  return join(sharedir_, storage_index_to_dir(storage_index));
}

// Both secrets are checked for size and copied, because the views belong to the caller while the
// lease lives on. The expiry time is counted from the moment of this call, not from when an upload
// completes.
LeaseInfo StorageServer::make_lease(BytesView renew_secret, BytesView cancel_secret,
                                    std::uint32_t owner_num) const {
  check_secret_size(renew_secret, "renew secret");
  check_secret_size(cancel_secret, "cancel secret");
  return LeaseInfo(owner_num, Bytes(renew_secret.begin(), renew_secret.end()),
                   Bytes(cancel_secret.begin(), cancel_secret.end()),
                   clock_.seconds() + static_cast<double>(format::DEFAULT_RENEWAL_TIME),
                   my_nodeid_);
}

// Three kinds of answer: 0 when read-only, a byte count with the reserve already taken off, or
// nothing when the disk cannot be measured. Callers must treat nothing as "no known limit", not as
// zero. A free_space function in the options replaces the measurement of the disk.
std::optional<std::uint64_t> StorageServer::get_available_space() const {
  if (options_.readonly_storage) return 0;
  if (!options_.free_space) return util::get_available_space(sharedir_, options_.reserved_space);
  std::optional<std::uint64_t> free = options_.free_space();
  if (!free) return std::nullopt;
  // Taking the smaller value keeps the unsigned result from wrapping: 100 free with 30 reserved
  // leaves 70, and 20 free with 30 reserved leaves 0.
  return *free - std::min(*free, options_.reserved_space);
}

// Adds up what the open writers were promised. A writer counts from its entry in open_writers_
// until bucket_writer_closed removes it.
std::uint64_t StorageServer::allocated_size() const {
  std::uint64_t total = 0;
  for (const auto& [path, writer] : open_writers_) total += writer->allocated_size();
  return total;
}

bool StorageServer::have_shares() const {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(sharedir_, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Any other entry counts as a share without a look inside it. The loop stops at the first one,
    // and a directory that cannot be listed gives false.
    if (it->path().filename() != format::INCOMING_DIR) return true;
  }
  return false;
}

// Builds the announcement on every call, so the space figures are current. The same figure is
// given as free space and as the largest immutable share, which makes both 0 on a read-only
// server.
Value StorageServer::get_version() const {
  // An unmeasurable disk announces the largest 64-bit size.
  std::uint64_t space = get_available_space().value_or(std::numeric_limits<std::uint64_t>::max());
  // Keys are byte strings here, unlike the text keys of get_stats.
  auto key = [](std::string_view name) { return Value(to_bytes(name)); };
  Value storage = Value::map({
      {key("maximum-immutable-share-size"), Value(space)},
      {key("maximum-mutable-share-size"), Value(format::MAX_MUTABLE_SHARE_SIZE)},
      {key("available-space"), Value(space)},
      {key("tolerates-immutable-read-overrun"), Value(true)},
      {key("delete-mutable-shares-with-zero-length-writev"), Value(true)},
      {key("fills-holes-with-zero-bytes"), Value(true)},
      {key("prevents-read-past-end-of-share-data"), Value(true)},
  });
  return Value::map({{Value(storage_protocol_v1()), std::move(storage)},
                     {key("application-version"), Value(to_bytes(full_app_version))}});
}

// Sorts the requested shares into those already stored, those that get a new writer, and those in
// neither group because an upload of them is under way or space is short. The caller has to infer
// the third group from its absence. Shares already stored are reported, and have their leases
// renewed, even if they were not asked for.
StorageServer::AllocateResult StorageServer::allocate_buckets(
    BytesView storage_index, BytesView renew_secret, BytesView cancel_secret,
    const std::set<std::int64_t>& sharenums, std::uint64_t allocated_size, std::uint32_t owner_num,
    bool renew_leases) {
  std::string bucketdir = bucket_dir(storage_index);
  std::set<unsigned> wanted;
  // All numbers and both secrets are checked before the first lease or writer is touched, so one
  // bad argument refuses the whole call.
  for (std::int64_t shnum : sharenums) wanted.insert(checked_share_number(shnum));
  LeaseInfo lease = make_lease(renew_secret, cancel_secret, owner_num);
  double start = clock_.seconds();
  // Counted before the work and timed after it: a call that throws in between raises the counter
  // but leaves no latency sample. The other operations follow the same pattern.
  count("allocate");
  std::string si_s = si_to_human_readable(storage_index);
  util::msg("storage: allocate_buckets %(si)r", {{"si", si_s}}, {.facility = SERVER_FACILITY});

  // Space already promised to uploads in progress is not available.
  std::optional<std::uint64_t> remaining = get_available_space();
  // Stops at 0 when uploads were promised more than is free now: with 100 available and 120
  // promised, nothing is left instead of a huge wrapped number.
  if (remaining) *remaining -= std::min(*remaining, this->allocated_size());

  AllocateResult result;
  for (const auto& [shnum, path] : list_bucket_shares(bucketdir)) {
    ShareFile share(path);
    result.alreadygot.insert(shnum);
    if (renew_leases) share.add_or_renew_lease(get_available_space(), lease);
  }

  std::string prefix_si = storage_index_to_dir(storage_index);
  // Each writer is given a shared pointer to the server. This requires the server itself to be
  // owned by a shared_ptr; otherwise shared_from_this throws.
  auto self = std::static_pointer_cast<StorageServer>(shared_from_this());
  for (unsigned shnum : wanted) {
    std::string incominghome = join(join(incomingdir_, prefix_si), std::to_string(shnum));
    std::string finalhome = join(bucketdir, std::to_string(shnum));
    // An unfinished upload of the same share must not get a second writer on the same incoming
    // path, and a finished share must not be uploaded again.
    if (exists(incominghome) || exists(finalhome)) continue;
    // With 100 bytes remaining and 40 per share, shares 0 and 1 get writers and leave 60, then 20;
    // share 2 is passed over. Without a known limit nothing is refused here.
    if (remaining && *remaining < allocated_size) continue;
    auto writer = std::make_shared<BucketWriter>(self, incominghome, finalhome, allocated_size,
                                                 lease, clock_);
    if (options_.discard_storage) writer->set_throw_out_all_data(true);
    // The incoming path is the key by which bucket_writer_closed finds the entry again. The table
    // and the result share ownership, so the writer survives a caller that drops it.
    open_writers_[incominghome] = writer;
    result.allocated[shnum] = std::move(writer);
    if (remaining) *remaining -= allocated_size;
  }
  // The final directory is made only when something will be uploaded into it, so a request that
  // allocates nothing leaves no empty directory.
  if (!result.allocated.empty()) util::make_dirs(bucketdir);
  add_latency("allocate", clock_.seconds() - start);
  return result;
}

// Opens each share under the class its leading bytes call for, so lease operations work on mutable
// and immutable shares alike. A file whose header fits neither class is left out without an error.
std::vector<std::unique_ptr<ShareContainer>> StorageServer::lease_containers(
    BytesView storage_index) const {
  std::vector<std::unique_ptr<ShareContainer>> containers;
  for (const auto& [shnum, path] : list_bucket_shares(bucket_dir(storage_index))) {
    Bytes header;
    {
      RawFile file(path, RawFile::Mode::kRead);
      header = file.read_at(0, format::MUTABLE_MAGIC_SIZE);
    }
    if (MutableShareFile::is_valid_header(header)) {
      containers.push_back(std::make_unique<MutableShareFile>(path));
    } else if (ShareFile::is_valid_header(header)) {
      containers.push_back(std::make_unique<ShareFile>(path));
    }
  }
  return containers;
}

// An index with no shares here is not an error: the loop has nothing to do and the call succeeds,
// in contrast to renew_lease. Available space is asked for anew for each share, since adding a
// lease may have used some.
void StorageServer::add_lease(BytesView storage_index, BytesView renew_secret,
                              BytesView cancel_secret, std::uint32_t owner_num) {
  check_storage_index(storage_index);
  LeaseInfo lease = make_lease(renew_secret, cancel_secret, owner_num);
  double start = clock_.seconds();
  count("add-lease");
  for (auto& container : lease_containers(storage_index)) {
    container->add_or_renew_lease(get_available_space(), lease);
  }
  add_latency("add-lease", clock_.seconds() - start);
}

void StorageServer::renew_lease(BytesView storage_index, BytesView renew_secret) {
  check_storage_index(storage_index);
  double start = clock_.seconds();
  count("renew");
  double new_expire_time = start + static_cast<double>(format::DEFAULT_RENEWAL_TIME);
  auto containers = lease_containers(storage_index);
  for (auto& container : containers) container->renew_lease(renew_secret, new_expire_time);
  add_latency("renew", clock_.seconds() - start);
  // Thrown only when no share was recognised at all, and after the latency sample was taken.
  // Failures for a single share come from its container instead.
  if (containers.empty()) throw LookupError("no such lease to renew");
}

std::map<unsigned, std::shared_ptr<BucketReader>> StorageServer::get_buckets(
    BytesView storage_index) {
  std::string bucketdir = bucket_dir(storage_index);
  double start = clock_.seconds();
  count("get");
  util::msg("storage: get_buckets %(si)r", {{"si", si_to_human_readable(storage_index)}},
            {.facility = SERVER_FACILITY});
  std::map<unsigned, std::shared_ptr<BucketReader>> readers;
  auto self = std::static_pointer_cast<StorageServer>(shared_from_this());
  // The argument is only a view of the caller's memory, while the readers are returned and used
  // after this call, so the index needs storage of its own.
  Bytes si(storage_index.begin(), storage_index.end());
  for (const auto& [shnum, path] : list_bucket_shares(bucketdir)) {
    readers[shnum] = std::make_shared<BucketReader>(self, path, si, shnum);
  }
  add_latency("get", clock_.seconds() - start);
  return readers;
}

// Reads the same ranges from each selected share. Numbers that are not stored are simply missing
// from the result; they raise no error.
std::map<unsigned, std::vector<Bytes>> StorageServer::slot_readv(
    BytesView storage_index, const std::vector<std::int64_t>& shares, const ReadVector& readv) {
  std::string bucketdir = bucket_dir(storage_index);
  std::set<unsigned> wanted;
  for (std::int64_t shnum : shares) wanted.insert(checked_share_number(shnum));
  double start = clock_.seconds();
  count("readv");
  util::MessageId parent =
      util::msg("storage: slot_readv %(si)r %(shares)r",
                {{"si", si_to_human_readable(storage_index)},
                 {"shares", std::vector<unsigned>(wanted.begin(), wanted.end())}},
                {.level = util::LogLevel::OPERATIONAL, .facility = SERVER_FACILITY});
  std::map<unsigned, std::vector<Bytes>> datavs;
  std::uint64_t answer_size = 0;
  for (const auto& [shnum, path] : list_bucket_shares(bucketdir)) {
    // An empty request selects every stored share, so the filter applies only when numbers were
    // given.
    if (!wanted.empty() && !wanted.contains(shnum)) continue;
    MutableShareFile share(path);
    // The size check comes before the read, so each share's ranges are judged before its data is
    // loaded.
    check_answer_size(answer_size, share.get_length(), readv);
    datavs[shnum] = share.readv(readv);
  }
  std::vector<unsigned> returned;
  for (const auto& [shnum, data] : datavs) returned.push_back(shnum);
  util::msg("returning shares %(shares)s", {{"shares", returned}},
            {.level = util::LogLevel::NOISY, .facility = SERVER_FACILITY, .parent = parent});
  add_latency("readv", clock_.seconds() - start);
  return datavs;
}

// Runs in a fixed order: check arguments, check the write enabler on the stored shares, evaluate
// the tests, read, and only then write and renew leases. Moving a write ahead of any earlier stage
// would break the promise that a refused call changes nothing. A failed test is not an exception:
// the caller gets false together with the data read.
std::pair<bool, std::map<unsigned, std::vector<Bytes>>>
StorageServer::slot_testv_and_readv_and_writev(
    BytesView storage_index, const SlotSecrets& secrets,
    const std::map<std::int64_t, SlotTestAndWriteVectors>& test_and_write_vectors,
    const ReadVector& read_vector, bool renew_leases) {
  // Everything that can be refused is refused before any file is touched,
  // so a failing call changes no share.
  std::string bucketdir = bucket_dir(storage_index);
  check_secret_size(secrets.write_enabler, "write enabler");
  LeaseInfo lease = make_lease(secrets.renew_secret, secrets.cancel_secret, 1);
  for (const auto& [shnum, vectors] : test_and_write_vectors) {
    checked_share_number(shnum);
    check_test_operators(vectors.test);
    // A new length of exactly 0 deletes the share and its writes are ignored, so their ranges need
    // no check. An absent length does not equal 0 and deletes nothing.
    if (vectors.new_length == std::optional<std::uint64_t>(0)) continue;
    for (const auto& [offset, data] : vectors.write) {
      // The first test guarantees that the subtraction cannot wrap. At an offset equal to the
      // maximum, an empty write passes and a single byte is refused.
      if (offset > format::MAX_MUTABLE_SHARE_SIZE ||
          data.size() > format::MAX_MUTABLE_SHARE_SIZE - offset) {
        throw DataTooLargeError("share " + std::to_string(shnum) + ": a write at " +
                                std::to_string(offset) + " of " + std::to_string(data.size()) +
                                " bytes exceeds the maximum mutable share size of " +
                                std::to_string(format::MAX_MUTABLE_SHARE_SIZE));
      }
    }
  }
  double start = clock_.seconds();
  count("writev");
  std::string si_s = si_to_human_readable(storage_index);
  util::msg("storage: slot_writev %(si)r", {{"si", si_s}}, {.facility = SERVER_FACILITY});

  std::map<unsigned, MutableShareFile> shares;
  for (const auto& [shnum, path] : list_bucket_shares(bucketdir)) {
    MutableShareFile share(path);
    // Covers every share in the bucket, including those the request does not name.
    share.check_write_enabler(secrets.write_enabler, si_s);
    shares.emplace(shnum, std::move(share));
  }

  bool testv_is_good = true;
  for (const auto& [shnum, vectors] : test_and_write_vectors) {
    auto it = shares.find(static_cast<unsigned>(shnum));
    // A share that does not exist is tested as an empty one, which lets a caller make creation
    // conditional on the share being absent.
    bool passed = it != shares.end() ? it->second.check_testv(vectors.test)
                                     : EmptyShare().check_testv(vectors.test);
    if (!passed) {
      util::msg(it != shares.end() ? "testv failed: [%(shnum)s]: %(testv)s"
                                   : "testv failed (empty): [%(shnum)s] %(testv)s",
                {{"shnum", shnum}, {"testv", std::to_string(vectors.test.size()) + " tests"}},
                {.facility = SERVER_FACILITY});
      testv_is_good = false;
      // One failed test decides for all shares, so the remaining ones are not evaluated.
      break;
    }
  }

  std::map<unsigned, std::vector<Bytes>> read_data;
  std::uint64_t answer_size = 0;
  // All shares are sized up before the first is read, and both loops cover each stored share, not
  // just those being written.
  for (const auto& [shnum, share] : shares) {
    check_answer_size(answer_size, share.get_length(), read_vector);
  }
  // Must stay ahead of the writes: the caller is owed the contents as they were before this call,
  // which after a failed test show what is really stored. Shares created below do not appear in
  // the answer.
  for (const auto& [shnum, share] : shares) read_data[shnum] = share.readv(read_vector);

  if (testv_is_good) {
    std::vector<unsigned> remaining;
    for (const auto& [shnum64, vectors] : test_and_write_vectors) {
      auto shnum = static_cast<unsigned>(shnum64);
      auto it = shares.find(shnum);
      if (vectors.new_length == std::optional<std::uint64_t>(0)) {
        if (it != shares.end()) {
          it->second.unlink();
          // Dropped from the map as well, so that nothing later in the call works on the deleted
          // file.
          shares.erase(it);
        }
        std::error_code ec;
        // The directory goes only when no other share is left in it. Errors are ignored, including
        // the one for a directory that never existed.
        if (std::filesystem::is_empty(bucketdir, ec) && !ec) std::filesystem::remove(bucketdir, ec);
        continue;
      }
      if (it == shares.end()) {
        // Repeated for each new share because an earlier deletion may have removed the directory:
        // deleting the only share 0 and creating share 1 in one call takes this path. An entry
        // without any writes still creates its share.
        util::make_dirs(bucketdir);
        it = shares
                 .emplace(shnum, create_mutable_sharefile(join(bucketdir, std::to_string(shnum)),
                                                          my_nodeid_, secrets.write_enabler))
                 .first;
      }
      it->second.writev(vectors.write, vectors.new_length);
      // Deleted shares are skipped by the `continue` above, so each number listed here is in
      // `shares` and the lookup with at() below succeeds.
      remaining.push_back(shnum);
    }
    if (renew_leases) {
      for (unsigned shnum : remaining) {
        shares.at(shnum).add_or_renew_lease(get_available_space(), lease);
      }
    }
  }
  add_latency("writev", clock_.seconds() - start);
  return {testv_is_good, std::move(read_data)};
}

// Records a peer's claim without testing it: the share itself is neither read nor changed. The
// claim goes to the log and, if there is room, to a file of its own in the advisory directory.
void StorageServer::advise_corrupt_share(BytesView share_type, BytesView storage_index,
                                         std::int64_t shnum, BytesView reason) {
  std::string bucketdir = bucket_dir(storage_index);
  unsigned number = checked_share_number(shnum);
  std::string type = to_text(share_type);
  // The type goes into the report unescaped, which is acceptable only because it must equal one of
  // these two words. The refused text is escaped before it enters the error message.
  if (type != "immutable" && type != "mutable") {
    throw std::invalid_argument("share type must be 'immutable' or 'mutable', not " +
                                escape_report_text(share_type));
  }
  std::string si_s = si_to_human_readable(storage_index);
  auto shares = list_bucket_shares(bucketdir);
  bool held = std::any_of(shares.begin(), shares.end(),
                          [&](const auto& share) { return share.first == number; });
  // Claims about shares not stored here leave no file, so peers cannot fill the directory with
  // reports on invented shares.
  if (!held) {
    util::msg("discarding client corruption claim for %(si)s/%(shnum)d which I do not have",
              {{"si", si_s}, {"shnum", number}}, {.facility = SERVER_FACILITY});
    return;
  }
  std::string reason_text = escape_report_text(reason);
  util::msg("client claims corruption in (%(share_type)s) %(si)s-%(shnum)d: %(reason)s",
            {{"share_type", type}, {"si", si_s}, {"shnum", number}, {"reason", reason_text}},
            {.level = util::LogLevel::SCARY, .facility = SERVER_FACILITY, .umid = "SGx2fA"});
  std::string report = "report: Share Corruption\ntype: " + type + "\nstorage_index: " + si_s +
                       "\nshare_number: " + std::to_string(number) + "\n\n" + reason_text + "\n\n";
  std::optional<std::uint64_t> space = get_available_space();
  // The log entry above has been made by now, so only the file is skipped. A read-only server has
  // 0 bytes available and therefore never writes one; an unknown amount of space does not prevent
  // it.
  if (space && report.size() > *space) return;
  std::string name =
      util::iso_utc(clock_.seconds(), "T") + "--" + si_s + "-" + std::to_string(number);
  // Colons are not allowed in file names on some platforms; a time such as 12:30:05 becomes
  // 123005.
  std::erase(name, ':');
  util::write(join(corruption_advisory_dir_, name), as_bytes_view(report));
}

std::vector<std::pair<unsigned, std::string>> StorageServer::get_shares(
    BytesView storage_index) const {
  return list_bucket_shares(bucket_dir(storage_index));
}

// Lists the numbers of all shares in the bucket; no header is read to tell the kinds apart.
std::set<unsigned> StorageServer::enumerate_mutable_shares(BytesView storage_index) const {
  std::set<unsigned> numbers;
  for (const auto& [shnum, path] : get_shares(storage_index)) numbers.insert(shnum);
  return numbers;
}

std::uint64_t StorageServer::get_immutable_share_length(BytesView storage_index,
                                                        std::int64_t share_number_in) {
  unsigned shnum = checked_share_number(share_number_in);
  return ShareFile(join(bucket_dir(storage_index), std::to_string(shnum))).get_length();
}

std::uint64_t StorageServer::get_mutable_share_length(BytesView storage_index,
                                                      std::int64_t share_number_in) {
  unsigned shnum = checked_share_number(share_number_in);
  std::string path = join(bucket_dir(storage_index), std::to_string(shnum));
  // Tested first so that a missing share is reported as a LookupError and not as a failure to open
  // a file.
  if (!exists(path)) throw LookupError("No such storage index or share number");
  return MutableShareFile(path).get_length();
}

std::vector<LeasePtr> StorageServer::get_leases(BytesView storage_index) const {
  auto shares = get_shares(storage_index);
  if (shares.empty()) return {};
  // Only the first listed share is consulted; its leases stand for the whole bucket.
  // get_slot_leases does the same with the mutable format.
  return ShareFile(shares.front().second).get_leases();
}

std::vector<LeasePtr> StorageServer::get_slot_leases(BytesView storage_index) const {
  auto shares = get_shares(storage_index);
  if (shares.empty()) return {};
  return MutableShareFile(shares.front().second).get_leases();
}

void StorageServer::register_bucket_writer_close_handler(CloseHandler handler) {
  close_handlers_.push_back(std::move(handler));
}

// Ends the server's part in an upload. The table's reference to the writer is dropped before the
// handlers run, so the caller must keep `bw` alive for the whole call. Handlers already see
// allocated_size() without this writer.
void StorageServer::bucket_writer_closed(BucketWriter& bw, std::uint64_t consumed_size) {
  if (options_.stats_provider) {
    options_.stats_provider->count("storage_server.bytes_added",
                                   static_cast<std::int64_t>(consumed_size));
  }
  open_writers_.erase(bw.incominghome());
  for (auto& handler : close_handlers_) handler(bw);
}

void StorageServer::count(std::string_view name, std::int64_t delta) {
  if (options_.stats_provider) {
    options_.stats_provider->count("storage_server." + std::string(name), delta);
  }
}

// Keeps a sliding window per category: once MAX_LATENCY_SAMPLES is exceeded the oldest sample
// goes, so memory stays bounded and the figures follow recent calls.
void StorageServer::add_latency(std::string_view category, double latency) {
  auto it = latencies_.find(category);
  if (it == latencies_.end())
    it = latencies_.emplace(std::string(category), std::deque<double>()).first;
  it->second.push_back(latency);
  if (it->second.size() > MAX_LATENCY_SAMPLES) it->second.pop_front();
}

Value StorageServer::get_latencies() const {
  struct Percentile {
    const char* key;
    double p;
    // The fewest samples for which the percentile is given; below that its value is null, but the
    // key is still present.
    std::size_t minimum;
  };
  static constexpr Percentile PERCENTILES[] = {
      {"01_0_percentile", 0.01, 100},  {"10_0_percentile", 0.1, 10},
      {"50_0_percentile", 0.5, 10},    {"90_0_percentile", 0.9, 10},
      {"95_0_percentile", 0.95, 20},   {"99_0_percentile", 0.99, 100},
      {"99_9_percentile", 0.999, 1000}};
  ValueMap output;
  for (const auto& [category, samples] : latencies_) {
    if (samples.empty()) continue;
    // Sorted as a copy, because the deque must keep its order of arrival for add_latency to drop
    // the oldest sample.
    std::vector<double> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t count = sorted.size();
    ValueMap stats;
    stats.insert_or_assign(Value("samplesize"), Value(count));
    // A single sample gives a null mean, although samplesize is reported as 1.
    stats.insert_or_assign(Value("mean"),
                           count >= 2 ? Value(std::accumulate(sorted.begin(), sorted.end(), 0.0) /
                                              static_cast<double>(count))
                                      : Value());
    for (const Percentile& pct : PERCENTILES) {
      Value v;
      if (count >= pct.minimum) {
        // The position is rounded down: for 25 samples, 0.9 gives 22.5 and so index 22, the 23rd
        // smallest. The limit to count - 1 keeps the index inside the array whatever the rounding.
        auto index = static_cast<std::size_t>(std::floor(pct.p * static_cast<double>(count)));
        v = Value(sorted[std::min(index, count - 1)]);
      }
      stats.insert_or_assign(Value(pct.key), v);
    }
    output.insert_or_assign(Value(category), Value(std::move(stats)));
  }
  return Value(std::move(output));
}

ValueMap StorageServer::get_stats() const {
  ValueMap stats;
  stats.insert_or_assign(Value("storage_server.allocated"), Value(allocated_size()));
  stats.insert_or_assign(Value("storage_server.reserved_space"), Value(options_.reserved_space));
  const Value latencies = get_latencies();
  for (const auto& [category, values] : latencies.as_map()) {
    for (const auto& [name, value] : values.as_map()) {
      // Flattens the nested map into dotted names, for example
      // storage_server.latencies.allocate.mean. Values too few to compute stay null.
      stats.insert_or_assign(
          Value("storage_server.latencies." + category.as_text() + "." + name.as_text()), value);
    }
  }
  bool writable = true;
  try {
    // Measures the disk itself; a free_space function in the options is not consulted here.
    util::DiskStats disk = util::get_disk_stats(sharedir_, options_.reserved_space);
    stats.insert_or_assign(Value("storage_server.disk_total"), Value(disk.total));
    stats.insert_or_assign(Value("storage_server.disk_used"), Value(disk.used));
    stats.insert_or_assign(Value("storage_server.disk_free_for_root"), Value(disk.free_for_root));
    stats.insert_or_assign(Value("storage_server.disk_free_for_nonroot"),
                           Value(disk.free_for_nonroot));
    stats.insert_or_assign(Value("storage_server.disk_avail"), Value(disk.avail));
    writable = disk.avail > 0;
  } catch (const std::system_error&) {
    util::msg("OS call to get disk statistics failed", {},
              {.level = util::LogLevel::UNUSUAL, .facility = SERVER_FACILITY});
    // Without disk figures the disk keys are left out and the server shows as not accepting
    // shares, although get_version announces unlimited space in the case of an unknown amount.
    writable = false;
  }
  if (options_.readonly_storage) {
    // Replaces the measured value, or adds the key if the measurement failed, so a read-only
    // server reports 0 either way.
    stats.insert_or_assign(Value("storage_server.disk_avail"), Value(0));
    writable = false;
  }
  stats.insert_or_assign(Value("storage_server.accepting_immutable_shares"),
                         Value(writable ? 1 : 0));
  // The key is left out both before the first complete count and when that count is 0, so readers
  // must cope with its absence.
  if (auto buckets = bucket_counter_->last_complete_bucket_count(); buckets && *buckets != 0) {
    stats.insert_or_assign(Value("storage_server.total_bucket_count"), Value(*buckets));
  }
  return stats;
}

}  // namespace merva::storage
