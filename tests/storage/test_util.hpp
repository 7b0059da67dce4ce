// Helpers shared by the storage tests: a temporary directory removed at the
// end of the test, whole-file reads and writes, and fixed secrets.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "node/util/bytes.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::storage::testing {

using TempDir = merva::tests::TempDir;

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, BytesView contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(contents.data()),
            static_cast<std::streamsize>(contents.size()));
}

// 32 bytes of one value: a distinct, recognisable secret.
inline Bytes secret(std::uint8_t fill) { return Bytes(32, fill); }
inline Bytes nodeid(std::uint8_t fill) { return Bytes(20, fill); }

// BLAKE2b-256 of secret(0x11) and secret(0x22), computed independently.
inline const std::string BLAKE_11 =
    "d4ffaeeac45aa41825e0bc3f875570af061acbf0b950ad752ff0f9463fe13ad5";
inline const std::string BLAKE_22 =
    "e2a94e18647fe0c6283a31e40c46ae1cc5f0867650f6834e4f01e34284adc9c7";

}  // namespace merva::storage::testing
