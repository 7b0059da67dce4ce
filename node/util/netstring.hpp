// Netstrings: "<decimal length>:<bytes>," framing of byte strings.
//
// They frame the parts of tagged-hash inputs, the URI extension block and directory contents.
// `split_netstring` reads data from peers and shares, so every length is checked against the
// bytes actually present before it is used. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "node/util/bytes.hpp"

namespace merva::util {

// The netstring of `data`; the empty string gives "0:,".
Bytes netstring(BytesView data);

// Appends the netstring of `data` to `out` (the Put form, for building larger buffers).
void put_netstring(Bytes& out, BytesView data);

struct SplitNetstrings {
  std::vector<BytesView> items;  // views into the data passed in
  std::uint64_t position;        // where the caller continues reading
};

// Reads `numstrings` netstrings from `data`, starting at `position`.
// Fewer items before the data ends: std::invalid_argument "ran out of netstrings". With a
// `required_trailer`, the bytes after the last item must be exactly it (else "leftover data in
// netstrings") and the position returned is the end of the data; without one, it is just after
// the last "," and later bytes are left to the caller. An item without ":", with a length that
// is not a decimal number, shorter than its length or without its ",": std::invalid_argument
// starting "malformed netstring". The items view `data` and live as long as it does.
SplitNetstrings split_netstring(BytesView data, std::uint64_t numstrings,
                                std::uint64_t position = 0,
                                std::optional<BytesView> required_trailer = std::nullopt);

}  // namespace merva::util
