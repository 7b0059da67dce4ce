// Big-endian integer fields of the share containers and lease records.
//
// `put_*` writes into a caller's buffer at an offset the caller has sized;
// `get_*` reads from a view the caller has checked to be long enough. Used by
// node/storage only; pure functions.
#pragma once

#include <cstdint>

#include "node/util/bytes.hpp"

namespace merva::storage::be {

inline void put_u32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

inline void put_u64(std::uint8_t* out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out + 4, static_cast<std::uint32_t>(v));
}

inline std::uint32_t get_u32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

inline std::uint64_t get_u64(const std::uint8_t* in) {
  return (std::uint64_t{get_u32(in)} << 32) | get_u32(in + 4);
}

inline Bytes u32_bytes(std::uint32_t v) {
  Bytes out(4);
  put_u32(out.data(), v);
  return out;
}

inline Bytes u64_bytes(std::uint64_t v) {
  Bytes out(8);
  put_u64(out.data(), v);
  return out;
}

}  // namespace merva::storage::be
