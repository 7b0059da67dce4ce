// The share directory layout; see common.hpp.
#include "node/storage/common.hpp"

#include <algorithm>
#include <filesystem>

#include "node/storage/storage_format.hpp"
#include "node/util/base32.hpp"

namespace merva::storage {

// Turns storage indexes into base32 text and bucket paths, and bucket file names back into share
// numbers. The directory listing keeps just the entries that the share-number parser accepts, so
// foreign files in a bucket are skipped. The escaping helpers supply the text of the version
// errors. No state is held between calls; the read-size check keeps its running total in the
// caller's variable.
Bytes si_b2a(BytesView storage_index) { return util::b2a(storage_index); }

Bytes si_a2b(BytesView ascii_storageindex) { return util::a2b(ascii_storageindex); }

std::string si_to_human_readable(BytesView storage_index) {
  return to_text(util::b2a(storage_index));
}

std::string storage_index_to_dir(BytesView storage_index) {
  std::string si = to_text(util::b2a(storage_index));
  return si.substr(0, 2) + "/" + si;
}

void check_storage_index(BytesView storage_index) {
  if (storage_index.size() != format::STORAGE_INDEX_SIZE) {
    throw std::invalid_argument("storage index must be 16 bytes long, not " +
                                std::to_string(storage_index.size()));
  }
}

void check_share_number(std::int64_t shnum) {
  if (shnum < 0 || static_cast<std::uint64_t>(shnum) > format::MAX_SHARE_NUMBER) {
    throw std::invalid_argument("share number " + std::to_string(shnum) + " is outside 0-255");
  }
}

std::optional<unsigned> parse_share_number(std::string_view name) {
  if (name.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    // No overflow here: value is at most 255 from the previous round, so the result is at most
    // 2559. "256" passes as 2 and 25, then is refused at 256. Leading zeros add nothing, so "3"
    // and "03" both give 3.
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stop before the value can overflow; any such name is out of range.
    if (value > format::MAX_SHARE_NUMBER) return std::nullopt;
  }
  return value;
}

std::vector<std::pair<unsigned, std::string>> list_bucket_shares(const std::string& bucketdir) {
  std::vector<std::pair<unsigned, std::string>> shares;
  std::error_code ec;
  std::filesystem::directory_iterator it(bucketdir, ec), end;
  // A directory that cannot be opened sets ec, so the loop body never runs. An error while
  // advancing ends the loop too, and the shares gathered so far are returned.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (auto shnum = parse_share_number(name)) shares.emplace_back(*shnum, it->path().string());
  }
  return shares;
}

std::string escaped_bytes(BytesView data) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "b'";
  for (std::uint8_t byte : data) {
    // Backslash and quote are escaped so that neither can be mistaken for an escape or the closing
    // quote.
    if (byte == '\\' || byte == '\'') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += static_cast<char>(byte);
    } else {
      out += "\\x";
      // High nibble first: byte 0x0a becomes \x0a.
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    }
  }
  return out + "'";
}

std::string quoted_filename(std::string_view filename) {
  std::string escaped = escaped_bytes(as_bytes_view(filename));
  // Drop the b prefix: a file name is text.
  return escaped.substr(1);
}

// The base class is initialised before filename_, so the message is built before filename is moved
// from.
UnknownContainerVersionError::UnknownContainerVersionError(std::string filename,
                                                           std::string version_text)
    : std::runtime_error("sharefile " + quoted_filename(filename) + " had unexpected version " +
                         version_text),
      filename_(std::move(filename)) {}

UnknownImmutableContainerVersionError::UnknownImmutableContainerVersionError(std::string filename,
                                                                             std::uint32_t version)
    : UnknownContainerVersionError(std::move(filename), std::to_string(version)),
      version_(version) {}

UnknownMutableContainerVersionError::UnknownMutableContainerVersionError(std::string filename,
                                                                         Bytes header)
    : UnknownContainerVersionError(std::move(filename), escaped_bytes(header)),
      header_(std::move(header)) {}

void check_answer_size(std::uint64_t& answer_size, std::uint64_t share_length,
                       const std::vector<std::pair<std::uint64_t, std::uint64_t>>& readv) {
  for (auto [offset, length] : readv) {
    // A read at or past the end counts as 0, which also keeps the subtraction from wrapping. With
    // 100 data bytes, offset 90 and length 50 count as 10.
    std::uint64_t available = offset < share_length ? share_length - offset : 0;
    std::uint64_t read = std::min(length, available);
    // Comparing with the room left avoids overflow in a sum, but needs answer_size to be within
    // the bound on entry.
    if (read > MAX_READ_ANSWER_SIZE - answer_size) {
      throw ReadTooLargeError("the reads asked for return more than " +
                              std::to_string(MAX_READ_ANSWER_SIZE) + " bytes in one answer");
    }
    answer_size += read;
  }
}

}  // namespace merva::storage
