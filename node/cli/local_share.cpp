// Local share readers (see local_share.hpp).
#include "node/cli/local_share.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "node/mutable/common.hpp"
#include "node/storage/raw_file.hpp"
#include "node/storage/storage_format.hpp"

namespace merva::cli {

namespace {

// Bytes of share data that read_sdmf_share tries first; a share that needs more costs a second
// read.
constexpr std::uint64_t SDMF_FIRST_READ = 2000;

}  // namespace

Bytes read_file_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  storage::RawFile file(path, storage::RawFile::Mode::kRead);
  return file.read_at(offset, length);  // bounded by the file's size
}

// Tries the mutable header first, then the immutable one. A file under 32 bytes yields a shorter
// prefix, which is still put to both checks.
ShareKind share_kind(const std::string& path) {
  Bytes prefix = read_file_range(path, 0, 32);
  if (storage::MutableShareFile::is_valid_header(prefix)) return ShareKind::kMutable;
  if (storage::ShareFile::is_valid_header(prefix)) return ShareKind::kImmutable;
  return ShareKind::kUnknown;
}

// The base class gets null for its remote parts; read() below answers from the share file instead.
LocalReadBucketProxy::LocalReadBucketProxy(const storage::ShareFile& share)
    : ReadBucketProxy(nullptr, nullptr, {}), share_(share) {}

Deferred<Bytes> LocalReadBucketProxy::read(std::uint64_t offset, std::uint64_t length) {
  return succeed(share_.read_share_data(offset, length));
}

// Here too the base gets no server. data_length is kept so that read() can stop at the end of the
// slot's data, even where the file goes on.
LocalSlotReadProxy::LocalSlotReadProxy(std::string path, std::uint64_t data_length)
    : MDMFSlotReadProxy(nullptr, {}, 0), path_(std::move(path)), data_length_(data_length) {}

Deferred<ReadData> LocalSlotReadProxy::read(ReadVector readv) {
  storage::RawFile file(path_, storage::RawFile::Mode::kRead);
  std::vector<Bytes> pieces;
  pieces.reserve(readv.size());
  for (const auto& [offset, length] : readv) {
    // As a server answers: cut at the data length.
    if (offset >= data_length_) {
      // An empty piece holds the place, so the pieces stay in step with the ranges asked for.
      pieces.emplace_back();
      continue;
    }
    // The subtraction cannot wrap, as offset is below data_length_ here. With 1000 bytes of data,
    // a request for 200 at 900 gets 100.
    std::uint64_t wanted = std::min(length, data_length_ - offset);
    // Offsets in readv count from the start of the share data, which lies behind the container's
    // header.
    pieces.push_back(file.read_at(storage::format::MUTABLE_DATA_OFFSET + offset, wanted));
  }
  return succeed(ReadData{{0, std::move(pieces)}});
}

// The type is the first byte of the share data; none when the file ends before it.
std::optional<std::uint8_t> slot_share_type(const storage::MutableShareFile& slot) {
  Bytes first = read_file_range(slot.filename(), storage::format::MUTABLE_DATA_OFFSET, 1);
  if (first.empty()) return std::nullopt;
  return first.front();
}

// Parses the first bytes and, if the parser asks for more, reads again from the start with the
// length it names: 2000 first, then 3000 if that is needed. A second NeedMoreDataError goes to the
// caller. `raw`, when not null, receives the bytes that the successful parse used.
mutable_::SDMFShare read_sdmf_share(const storage::MutableShareFile& slot, Bytes* raw) {
  const std::uint64_t data_length = slot.read_data_length();
  auto read = [&](std::uint64_t length) {
    // Cut at the slot's data length, so whatever follows the data in the file is not taken for
    // part of the share.
    return read_file_range(slot.filename(), storage::format::MUTABLE_DATA_OFFSET,
                           std::min(data_length, length));
  };
  Bytes data = read(SDMF_FIRST_READ);
  mutable_::SDMFShare share;
  try {
    share = mutable_::unpack_share(data);
  } catch (const mutable_::NeedMoreDataError& e) {
    data = read(e.needed_bytes);
    share = mutable_::unpack_share(data);
  }
  if (raw) *raw = std::move(data);
  return share;
}

// None when there are no leases.
std::optional<double> earliest_expiry(const std::vector<storage::LeasePtr>& leases) {
  std::optional<double> earliest;
  for (const auto& lease : leases) {
    double t = lease->get_expiration_time();
    if (!earliest || t < *earliest) earliest = t;
  }
  return earliest;
}

double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Figures are cut toward zero: 90000 seconds left gives "90000s (1 days)". The limits are strict,
// so exactly 86400 reads "86400s (24 hours)". A lease already expired gives a negative number of
// seconds with no larger unit.
std::string expiry_text(double expiration_time, double now) {
  const double remaining = expiration_time - now;
  auto whole = [](double v) { return std::to_string(static_cast<long long>(std::trunc(v))); };
  std::string text = whole(remaining) + "s";
  if (remaining > 86400) {
    text += " (" + whole(remaining / 86400) + " days)";
  } else if (remaining > 3600) {
    text += " (" + whole(remaining / 3600) + " hours)";
  }
  return text;
}

}  // namespace merva::cli
