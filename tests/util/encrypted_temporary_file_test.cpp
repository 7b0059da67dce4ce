#include "node/util/encrypted_temporary_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "tests/util/temp_dir.hpp"

namespace merva::util {
namespace {

Bytes pattern(std::size_t size, std::uint8_t start = 0) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

// Makes the files in a directory of the test's own, so that the raw bytes on
// disk can be found through /proc/self/fd.
class EncryptedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) saved_ = old;
    had_ = old != nullptr;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      ::setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // The bytes of the one open file that lives in the test's directory.
  Bytes on_disk() const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (!ec && target.string().starts_with(dir_.path() + "/")) {
        int fd = std::stoi(entry.path().filename().string());
        Bytes raw(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
        EXPECT_EQ(::pread(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
        return raw;
      }
    }
    ADD_FAILURE() << "no open file in " << dir_.path();
    return {};
  }

  tests::TempDir dir_;
  std::string saved_;
  bool had_ = false;
};

TEST_F(EncryptedFile, ReadsBackFromAnyOffsetAndKeepsNoPlaintextOnDisk) {
  EncryptedTemporaryFile file;
  Bytes data = pattern(100);
  file.write(data);
  EXPECT_EQ(file.tell(), 100u);
  file.seek(37);
  EXPECT_EQ(file.read(10), slice(data, 37, 47));
  EXPECT_EQ(file.tell(), 47u);

  Bytes raw = on_disk();
  ASSERT_EQ(raw.size(), 100u);
  for (std::size_t i = 0; i + 8 <= data.size(); ++i) {
    EXPECT_EQ(std::search(raw.begin(), raw.end(), data.begin() + i, data.begin() + i + 8),
              raw.end())
        << "plaintext bytes " << i << ".." << i + 8 << " on disk";
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));  // the file has no name
}

// Positioned reads, as the transports make them from their own threads:
// any range, the position untouched, and a range past the end refused
// whole rather than cut short.
TEST_F(EncryptedFile, PositionedReadsLeaveThePositionAndRefuseShortRanges) {
  EncryptedTemporaryFile file;
  const Bytes data = pattern(1000, 3);
  file.write(data);
  file.seek(5);
  const std::pair<std::size_t, std::size_t> ranges[] = {
      {0, 1000}, {17, 18}, {15, 33}, {999, 1000}, {300, 300}};
  for (auto [from, to] : ranges) {
    Bytes out(to - from);
    file.read_at(from, out);
    EXPECT_EQ(out, slice(data, from, to)) << from;
  }
  EXPECT_EQ(file.tell(), 5u);
  Bytes past(20);
  EXPECT_THROW(file.read_at(990, past), SourceReadError);
  file.close();
  EXPECT_THROW(file.read_at(0, past), SourceReadError);
}

TEST_F(EncryptedFile, WritesInAnyOrderFormOneStream) {
  Bytes data = pattern(300, 7);
  EncryptedTemporaryFile pieces;
  pieces.seek(150);
  pieces.write(slice(data, 150, 300));
  pieces.seek(0);
  pieces.write(slice(data, 0, 150));
  pieces.seek(13);
  pieces.write(slice(data, 13, 29));  // overwrite, unaligned
  pieces.seek(0);
  EXPECT_EQ(pieces.read(), data);
  Bytes raw_pieces = on_disk();
  pieces.close();

  EncryptedTemporaryFile whole;
  whole.write(data);
  whole.seek(0);
  EXPECT_EQ(whole.read(), data);
  // Different random keys: the same plaintext gives different ciphertext.
  EXPECT_NE(on_disk(), raw_pieces);
}

TEST_F(EncryptedFile, SeekTruncateAndClose) {
  EncryptedTemporaryFile file;
  Bytes data = pattern(64);
  file.write(data);
  EXPECT_EQ(file.seek(-4, 2), 60u);
  EXPECT_EQ(file.read(100), slice(data, 60, 64));  // fewer at the end
  EXPECT_EQ(file.read(), Bytes{});
  EXPECT_EQ(file.seek(-24, 1), 40u);
  file.truncate(50);
  EXPECT_EQ(file.read(), slice(data, 40, 50));
  EXPECT_THROW(file.seek(0, 3), std::invalid_argument);
  file.flush();
  file.close();
  EXPECT_THROW(file.read(), std::logic_error);
  EXPECT_THROW(file.close(), std::logic_error);
}

}  // namespace
}  // namespace merva::util
