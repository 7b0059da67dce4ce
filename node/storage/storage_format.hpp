// On-disk constants of the storage directory: lease records, the immutable and
// mutable share containers, and the names of the directories and state files.
//
// Every value here is part of the stored format: changing one makes existing
// storage directories unreadable. doc/storage_format.md describes the grammar.
// Pure constants; usable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace merva::storage::format {

// Sizes of the identifiers a storage server handles.
inline constexpr std::uint64_t STORAGE_INDEX_SIZE = 16;
inline constexpr std::uint64_t NODEID_SIZE = 20;
inline constexpr std::uint64_t SECRET_SIZE = 32;  // renew, cancel secrets and write enablers
inline constexpr std::uint64_t HASH_SIZE = 32;    // BLAKE2b-256 of a lease secret

// Share numbers are 0..255 (at most 256 shares per file).
inline constexpr std::uint64_t MAX_SHARE_NUMBER = 255;

// Lease duration, seconds: every lease granted or renewed ends this long after
// the operation (31 days).
inline constexpr std::uint64_t DEFAULT_RENEWAL_TIME = 2678400;

// Lease records, all integers big-endian.
// Immutable form: owner(4) renew(32) cancel(32) expiration(4).
inline constexpr std::uint64_t IMMUTABLE_LEASE_SIZE = 72;
// Mutable form: owner(4) expiration(4) renew(32) cancel(32) nodeid(20).
inline constexpr std::uint64_t MUTABLE_LEASE_SIZE = 92;

// Immutable share container: version(4) capped-size(4) lease-count(4), then
// the data, then the lease records.
inline constexpr std::uint64_t IMMUTABLE_HEADER_SIZE = 12;
inline constexpr std::uint64_t IMMUTABLE_VERSION_OFFSET = 0;
inline constexpr std::uint64_t IMMUTABLE_SIZE_OFFSET = 4;
inline constexpr std::uint64_t IMMUTABLE_LEASE_COUNT_OFFSET = 8;
inline constexpr std::uint64_t IMMUTABLE_DATA_OFFSET = 12;
// The size field holds min(allocated size, this); it is never read back.
inline constexpr std::uint64_t IMMUTABLE_SIZE_FIELD_CAP = 4294967295u;
inline constexpr std::uint32_t IMMUTABLE_VERSION_CLEARTEXT = 1;  // clear lease secrets
inline constexpr std::uint32_t IMMUTABLE_VERSION_HASHED = 2;     // hashed lease secrets (newest)

// Mutable share container: magic(32) nodeid(20) write-enabler(32)
// data-length(8) extra-lease-offset(8), four lease slots, data, then at the
// extra-lease offset a count(4) and that many further lease slots.
inline constexpr std::uint64_t MUTABLE_MAGIC_SIZE = 32;
inline constexpr std::uint64_t MUTABLE_NODEID_OFFSET = 32;
inline constexpr std::uint64_t MUTABLE_WRITE_ENABLER_OFFSET = 52;
inline constexpr std::uint64_t MUTABLE_DATA_LENGTH_OFFSET = 84;
inline constexpr std::uint64_t MUTABLE_EXTRA_LEASE_OFFSET = 92;
inline constexpr std::uint64_t MUTABLE_HEADER_SIZE = 100;
inline constexpr std::uint64_t MUTABLE_HEADER_LEASES = 4;
inline constexpr std::uint64_t MUTABLE_DATA_OFFSET =
    MUTABLE_HEADER_SIZE + MUTABLE_HEADER_LEASES * MUTABLE_LEASE_SIZE;  // 468
inline constexpr std::uint64_t MUTABLE_EXTRA_LEASE_COUNT_SIZE = 4;
// A new container: header, four empty slots, empty data, zero extra leases.
inline constexpr std::uint64_t MUTABLE_INITIAL_SIZE =
    MUTABLE_DATA_OFFSET + MUTABLE_EXTRA_LEASE_COUNT_SIZE;  // 472
// Largest data area of a mutable share; the same value as the mutable-file
// layer's MAX_MUTABLE_SHARE_SIZE, announced as "maximum-mutable-share-size".
inline constexpr std::uint64_t MAX_MUTABLE_SHARE_SIZE = 69105000000000000ull;
static_assert(MUTABLE_DATA_OFFSET == 468 && MUTABLE_INITIAL_SIZE == 472);

// Magic of mutable container version 1: the 27-byte text then five fixed bytes.
inline constexpr std::array<std::uint8_t, 32> MUTABLE_MAGIC_V1 = {
    'M', 'e', 'r', 'v', 'a', ' ', 'm', 'u', 't', 'a', 'b',  'l',  'e',  ' ',  'c',  'o',
    'n', 't', 'a', 'i', 'n', 'e', 'r', ' ', 'v', '1', '\n', 0x75, 0x09, 0x44, 0x03, 0x8e};
// Version 2: the 27-byte text then the first five bytes of the tagged hash
// (MUTABLE_MAGIC_TAG) of that text; tests recompute them.
inline constexpr std::array<std::uint8_t, 32> MUTABLE_MAGIC_V2 = {
    'M', 'e', 'r', 'v', 'a', ' ', 'm', 'u', 't', 'a', 'b',  'l',  'e',  ' ',  'c',  'o',
    'n', 't', 'a', 'i', 'n', 'e', 'r', ' ', 'v', '2', '\n', 0x02, 0xdc, 0x44, 0x02, 0x02};
inline constexpr std::uint64_t MUTABLE_MAGIC_TEXT_SIZE = 27;
inline constexpr std::string_view MUTABLE_MAGIC_TAG = "kestrovia_mutable_container_header";

// Names under the storage directory.
inline constexpr std::string_view SHARES_DIR = "shares";
inline constexpr std::string_view INCOMING_DIR = "incoming";  // inside SHARES_DIR
inline constexpr std::string_view CORRUPTION_ADVISORY_DIR = "corruption-advisories";
// Crawler files: these names are the older format; the current files have
// JSON_SUFFIX appended and are saved through a TMP_SUFFIX sibling.
inline constexpr std::string_view BUCKET_COUNTER_STATE = "bucket_counter.state";
inline constexpr std::string_view LEASE_CHECKER_STATE = "lease_checker.state";
inline constexpr std::string_view LEASE_CHECKER_HISTORY = "lease_checker.history";
inline constexpr std::string_view JSON_SUFFIX = ".json";
inline constexpr std::string_view TMP_SUFFIX = ".tmp";

}  // namespace merva::storage::format
