// The URI extension block: the record of encoding parameters and root hashes
// that every share of an immutable file carries alike.
//
// Its byte form is the entries sorted by key, each `key:` followed by the
// netstring of the value, with nothing between or around them; integers are
// written in decimal. The CHK cap holds the block's tagged hash, so readers (the
// download node, the checker) verify the bytes before unpacking them; the
// upload helper unpacks blocks fetched from servers. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "node/util/bytes.hpp"

namespace merva {

// An integer or a byte string.
using UEBValue = std::variant<std::uint64_t, Bytes>;
// Text keys to values, in key order (which is the block's order).
using UEBData = std::map<std::string, UEBValue>;

// Packs the entries. Keys must be one or more ASCII letters, underscores or
// hyphens (std::invalid_argument otherwise: keys are the caller's constants).
Bytes pack_extension(const UEBData& data);

// Unpacks a block. The keys size, segment_size, num_segments, needed_shares and
// total_shares hold integers, every other key bytes; a repeated key keeps its last
// value. A block not of the form above, a key that is not UTF-8, or an integer key
// whose value is not a decimal number throws std::invalid_argument starting
// "malformed URI extension block"; nothing is returned then.
UEBData unpack_extension(BytesView block);

// For diagnostics only: unpack_extension plus "UEB_hash", the block's
// uri_extension_hash, with the value of every key that contains "hash" turned
// into its base32 text.
UEBData unpack_extension_readable(BytesView block);

}  // namespace merva
