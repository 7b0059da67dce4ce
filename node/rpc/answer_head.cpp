/*
 * Reads the four CBOR item heads that open a frame, each advancing one shared position, and gives
 * up at the first that does not fit.
 */
#include "node/rpc/answer_head.hpp"

#include "node/rpc/wire_format.hpp"

namespace merva::rpc::wire {

std::optional<std::pair<std::uint64_t, std::size_t>> large_answer_head(BytesView head,
                                                                       std::uint64_t frame_size) {
  std::size_t pos = 0;
  auto argument = [&](std::uint8_t major) -> std::optional<std::uint64_t> {
    if (pos >= head.size() || (head[pos] >> 5) != major) return std::nullopt;
    const std::uint8_t info = head[pos++] & 0x1f;
    if (info < 24) return info;
    if (info > 27) return std::nullopt;
    // An info of 24 to 27 announces 1, 2, 4 or 8 big-endian bytes: 25 gives 1 << 1 = 2.
    const std::size_t width = std::size_t{1} << (info - 24);
    if (head.size() - pos < width) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | head[pos++];
    return value;
  };
  constexpr std::uint8_t UNSIGNED = 0, BYTE_STRING = 2, ARRAY = 4;
  const auto items = argument(ARRAY);
  if (!items || *items != 3) return std::nullopt;
  const auto kind = argument(UNSIGNED);
  if (!kind || *kind != static_cast<std::uint64_t>(ANSWER)) return std::nullopt;
  const auto request = argument(UNSIGNED);
  if (!request) return std::nullopt;
  const auto length = argument(BYTE_STRING);
  // Testing frame_size < pos first keeps the subtraction from wrapping. With pos 8, a frame of
  // 65544 needs a length of 65536.
  if (!length || frame_size < pos || *length != frame_size - pos) return std::nullopt;
  return std::make_pair(*request, pos);
}

}  // namespace merva::rpc::wire
