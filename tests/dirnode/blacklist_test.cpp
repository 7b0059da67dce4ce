/*
 * Runs a Blacklist against a real file that the tests write, replace, break and delete between
 * lookups. A lookup gives the reason listed for a storage index, or nothing, and first takes in a
 * changed file. The file's modification time tells it about the change, so the fixture sets that
 * time itself. The last test covers ProhibitedNode, which wraps another node, still tells its caps
 * and refuses its contents.
 */
#include "node/dirnode/blacklist.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "node/core/unknown.hpp"
#include "node/util/base32.hpp"
#include "tests/util/capture.hpp"

namespace merva::dirnode {
namespace {

using namespace merva::literals;

class BlacklistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("blacklist-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "access.blacklist").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the file with a modification time of `mtime` seconds.
  void write(const std::string& contents, std::time_t mtime) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << contents;
    // The first entry is the access time and the second the modification time. Setting them
    // outright makes two quick writes differ in time, or match, as a test needs.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  static std::string si_text(const Bytes& si) { return to_text(util::b2a(si)); }

  std::filesystem::path dir_;
  std::string path_;
  const Bytes si1_ = Bytes(16, 0x11);
  const Bytes si2_ = Bytes(16, 0x22);
};

TEST_F(BlacklistTest, MissingFileListsNothing) {
  Blacklist blacklist(path_);
  EXPECT_EQ(blacklist.check_storageindex(si1_), std::nullopt);
  EXPECT_EQ(blacklist.check_storageindex(std::nullopt), std::nullopt);
}

TEST_F(BlacklistTest, ParsesEntriesAndLaterLinesWin) {
  // The second line for the same index replaces the first. A tab separates as well as spaces do;
  // the double space inside the reason stays, but the space at its end goes.
  write("# operator's list\n\n  " + si_text(si1_) + "   first reason\n" + si_text(si1_) +
            "\tsecond  reason \n" + si_text(si2_) + " other\n",
        1000);
  Blacklist blacklist(path_);
  EXPECT_EQ(blacklist.check_storageindex(si1_), "second  reason"_b);
  EXPECT_EQ(blacklist.check_storageindex(si2_), "other"_b);
}

TEST_F(BlacklistTest, NewerFileTakesEffectWithoutRestart) {
  write(si_text(si1_) + " r\n", 1000);
  Blacklist blacklist(path_);
  write(si_text(si2_) + " r\n", 2000);
  EXPECT_EQ(blacklist.check_storageindex(si1_), std::nullopt);
  EXPECT_EQ(blacklist.check_storageindex(si2_), "r"_b);
}

TEST_F(BlacklistTest, DeletingLiftsBlocksAndRestoringBlocksAgain) {
  write(si_text(si1_) + " r\n", 1000);
  Blacklist blacklist(path_);
  std::filesystem::remove(path_);
  // This lookup must also forget the remembered time, or the file put back with time 1000 would
  // look unchanged and block nothing.
  EXPECT_EQ(blacklist.check_storageindex(si1_), std::nullopt);
  // Put back with its old time: it blocks again.
  write(si_text(si1_) + " r\n", 1000);
  EXPECT_EQ(blacklist.check_storageindex(si1_), "r"_b);
}

TEST_F(BlacklistTest, MalformedLinesFailTheRefreshUntilMended) {
  util::testing::Captured captured;
  // The lines lack a reason, hold a character outside base32, and give an index of four
  // characters, 20 bits, far short of 16 bytes.
  for (const std::string& bad :
       {si_text(si1_) + "\n", std::string("notbase32! reason\n"), std::string("aaaa reason\n")}) {
    SCOPED_TRACE(bad);
    write(bad, 1000);
    EXPECT_THROW(Blacklist{path_}, std::invalid_argument);
  }
  EXPECT_NE(captured.logged().back().find("unparseable blacklist file"), std::string::npos);

  write(si_text(si1_) + " r\n", 1000);
  Blacklist blacklist(path_);
  write(si_text(si2_) + " fine\nbroken\n", 2000);
  // The index asked for is on a good line, yet the broken line after it fails the whole refresh.
  EXPECT_THROW(blacklist.check_storageindex(si2_), std::invalid_argument);
  // The file is read again (the time was not remembered); mended, it works.
  write(si_text(si2_) + " fine\n", 2000);
  EXPECT_EQ(blacklist.check_storageindex(si2_), "fine"_b);
}

TEST_F(BlacklistTest, ProhibitedNodeTellsCapsAndRefusesContents) {
  NodePtr inner = std::make_shared<UnknownNode>(std::nullopt, "imm.x-future:cap"_b);
  ProhibitedNode node(inner, "court order"_b);
  EXPECT_EQ(node.get_uri(), inner->get_uri());
  EXPECT_NO_THROW(node.raise_error());
  EXPECT_EQ(node.get_size(), std::nullopt);
  try {
    (void)node.download_best_version();
    ADD_FAILURE() << "download was allowed";
  } catch (const FileProhibited& e) {
    EXPECT_STREQ(e.what(), "Access Prohibited: court order");
    EXPECT_EQ(e.reason(), "court order"_b);
  }
  EXPECT_THROW((void)node.read(nullptr), FileProhibited);
  EXPECT_THROW(node.get_writekey(), FileProhibited);
  // No event loop runs here, so the check must already have its result when it returns.
  auto check = node.check(nullptr);
  ASSERT_TRUE(check.succeeded());
}

}  // namespace
}  // namespace merva::dirnode
