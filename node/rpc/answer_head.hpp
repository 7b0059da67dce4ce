// The transport's look at the head of a large frame: an answer whose result
// is one byte string (a share read) has its bytes read straight into the
// buffer the result keeps, and the loop neither decodes nor copies them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "node/util/bytes.hpp"

namespace merva::rpc::wire {

// Frames at least this large have their head looked at, and the most bytes
// that head can take: an array head and three item heads.
inline constexpr std::size_t LARGE_ANSWER = 64 * 1024;
inline constexpr std::size_t LARGE_ANSWER_HEAD = 1 + 9 + 9 + 9;

// The request id and where the result's bytes begin in a frame of
// `frame_size` bytes that is [ANSWER, request id, byte string] with the
// string running to the frame's end; none for any other frame. `head` holds
// the frame's first bytes (at most LARGE_ANSWER_HEAD are looked at). Heads
// of any width pass, as the frame decoder takes them.
std::optional<std::pair<std::uint64_t, std::size_t>> large_answer_head(BytesView head,
                                                                       std::uint64_t frame_size);

}  // namespace merva::rpc::wire
