// The share directory layout: the text form of storage indexes, bucket paths,
// share-number file names, and the errors shared by the share containers.
//
// Layout under a storage directory (doc/storage_format.md):
//   shares/<prefix>/<si>/<shnum>            stored shares (immutable or mutable)
//   shares/incoming/<prefix>/<si>/<shnum>   immutable uploads in progress
//   corruption-advisories/<time>--<si>-<shnum>
// where si is the 26-character base32 storage index and prefix its first two
// characters. Used by every module of node/storage; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/util/bytes.hpp"

namespace merva::storage {

// Base32 text of a storage index, as bytes; and back.
Bytes si_b2a(BytesView storage_index);
Bytes si_a2b(BytesView ascii_storageindex);
// The base32 text as a text string, for logs and paths.
std::string si_to_human_readable(BytesView storage_index);
// "<prefix>/<si>": the bucket's path relative to the shares directory.
std::string storage_index_to_dir(BytesView storage_index);

// Outside input checks; both throw std::invalid_argument naming the value.
void check_storage_index(BytesView storage_index);
void check_share_number(std::int64_t shnum);

// The share number a bucket entry names: decimal digits only ("03" is share 3)
// and at most 255; anything else is not a share.
std::optional<unsigned> parse_share_number(std::string_view name);

// The shares of a bucket directory, (number, path) in directory order; empty
// when the directory does not exist.
std::vector<std::pair<unsigned, std::string>> list_bucket_shares(const std::string& bucketdir);

// Printable forms for error messages: an escaped byte string (b'..' with
// \xNN for bytes outside printable ASCII) and a quoted file name.
std::string escaped_bytes(BytesView data);
std::string quoted_filename(std::string_view filename);

// A share file whose container version is not recognised.
class UnknownContainerVersionError : public std::runtime_error {
 public:
  UnknownContainerVersionError(std::string filename, std::string version_text);
  const std::string& filename() const { return filename_; }

 private:
  std::string filename_;
};

class UnknownImmutableContainerVersionError : public UnknownContainerVersionError {
 public:
  UnknownImmutableContainerVersionError(std::string filename, std::uint32_t version);
  std::uint32_t version() const { return version_; }

 private:
  std::uint32_t version_;
};

class UnknownMutableContainerVersionError : public UnknownContainerVersionError {
 public:
  UnknownMutableContainerVersionError(std::string filename, Bytes header);
  const Bytes& header() const { return header_; }

 private:
  Bytes header_;
};

// A share file too short for the header or lease records it claims.
class CorruptShareError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads whose data would exceed what one answer carries: an answer is built
// whole in memory and sent as one message (an RPC frame holds at most 2 GiB).
inline constexpr std::uint64_t MAX_READ_ANSWER_SIZE = (std::uint64_t(1) << 31) - (1u << 16);
class ReadTooLargeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// Adds to `answer_size` what `readv` returns from a share of `share_length`
// data bytes; ReadTooLargeError, before anything is read, past the bound.
void check_answer_size(std::uint64_t& answer_size, std::uint64_t share_length,
                       const std::vector<std::pair<std::uint64_t, std::uint64_t>>& readv);

// A lease, lease slot or share that was looked for and is not there.
class LookupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace merva::storage
