/*
 * Exercises the file helpers against real files, links and permissions in a temporary directory
 * made for each fixture test. Most of these tests set up a state through the fixture's helpers,
 * call a function, and then look at what is on disk, including things that must not have changed,
 * such as a link's target and its mode. Several also pass relative paths or content of the wrong
 * kind and expect an exception. The path tests work on text, apart from HOME and the current
 * directory.
 */
#include "node/util/fileutil.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <system_error>

#include "node/util/assertutil.hpp"
#include "node/util/log.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::util {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class FileUtil : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ / name; }
  void put(const std::string& name, std::string_view text) { write(path(name), text, "w"); }
  std::string contents(const std::string& name) const { return to_text(read(path(name))); }
  bool exists(const std::string& name) const { return get_pathinfo(path(name)).exists; }
  // lstat reports on a link itself rather than its target; the mask 07777 drops the file type and
  // keeps the permission, setuid, setgid and sticky bits.
  mode_t mode_of(const std::string& name) const {
    struct stat st;
    EXPECT_EQ(::lstat(path(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }
  void symlink(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), path(name).c_str()), 0);
  }

  tests::TempDir dir_;
};

// --- write_atomically --------------------------------------------------------

TEST_F(FileUtil, WriteAtomicallyLeavesOnlyTheTarget) {
  // The leftover is longer than the new text: if it were reused without truncation, its tail would
  // survive in the target.
  put("state.tmp", "leftover from a crash, longer than the new contents");
  write_atomically(path("state"), to_bytes("new"));
  EXPECT_EQ(contents("state"), "new");
  EXPECT_FALSE(exists("state.tmp"));
  write_atomically(path("state"), std::string_view("text"), "");
  write_atomically(path("state"), std::string_view("text\n"), "t");
  EXPECT_EQ(contents("state"), "text\n");
}

TEST_F(FileUtil, WriteAtomicallyNeverWritesThroughAPlantedSymlink) {
  put("victim", "precious");
  ::chmod(path("victim").c_str(), 0640);
  // The link sits at the temporary name. Opening that name and following the link would overwrite
  // victim, and setting a mode there would change its 0640.
  symlink(path("victim"), "secret.tmp");
  symlink(path("elsewhere"), "other.tmp");  // dangling: would create "elsewhere"
  write_atomically(path("secret"), to_bytes("key material"));
  write_atomically(path("other"), to_bytes("x"));
  EXPECT_EQ(contents("victim"), "precious");
  EXPECT_EQ(mode_of("victim"), 0640u);
  EXPECT_FALSE(exists("elsewhere"));
  EXPECT_EQ(contents("secret"), "key material");
  // Renaming a link left at the temporary name would make secret itself a link to victim, so the
  // kind of file is checked too.
  EXPECT_FALSE(get_pathinfo(path("secret")).islink);
  EXPECT_FALSE(exists("secret.tmp"));
}

TEST_F(FileUtil, WriteAtomicallyReplacesATargetSymlinkNotItsTarget) {
  put("victim", "precious");
  symlink(path("victim"), "target");
  // A rename replaces the link's own directory entry, whereas opening target for writing would
  // follow it into victim.
  write_atomically(path("target"), to_bytes("new"));
  EXPECT_EQ(contents("victim"), "precious");
  EXPECT_FALSE(get_pathinfo(path("target")).islink);
  EXPECT_EQ(contents("target"), "new");
}

TEST_F(FileUtil, WriteAtomicallyRefusesContentsThatDoNotFitTheMode) {
  // Bytes need a binary mode and text a text mode; a mismatch is refused before f is created.
  EXPECT_THROW(write_atomically(path("f"), std::string_view("text"), "b"), PreconditionError);
  EXPECT_THROW(write_atomically(path("f"), to_bytes("bytes"), ""), PreconditionError);
  EXPECT_THROW(write_atomically(path("f"), to_bytes("bytes"), "t"), PreconditionError);
  EXPECT_FALSE(exists("f"));
}

TEST_F(FileUtil, WriteAtomicallyIntoAMissingDirectoryFailsCleanly) {
  EXPECT_THROW(write_atomically(path("no/such/f"), to_bytes("x")), std::system_error);
}

// --- moving and removing -----------------------------------------------------

TEST_F(FileUtil, MoveIntoPlaceReplaces) {
  put("a", "A");
  put("b", "B");
  move_into_place(path("a"), path("b"));
  EXPECT_EQ(contents("b"), "A");
  EXPECT_FALSE(exists("a"));
  EXPECT_THROW(rename(path("a"), path("c")), std::system_error);
}

TEST_F(FileUtil, RemoveDeletesALinkWithoutTouchingItsTarget) {
  put("victim", "precious");
  ::chmod(path("victim").c_str(), 0444);
  symlink(path("victim"), "link");
  remove(path("link"));
  EXPECT_FALSE(exists("link"));
  // chmod follows links, so a remove that first made the link writable would change victim's 0444.
  EXPECT_EQ(mode_of("victim"), 0444u);
  EXPECT_EQ(contents("victim"), "precious");
}

TEST_F(FileUtil, RemoveOfAMissingFileSucceedsAndADirectoryFails) {
  // A missing file already is the wanted result, so it is no error. A directory is one for remove,
  // while remove_if_possible swallows it.
  EXPECT_NO_THROW(remove(path("gone")));
  fs::create_directory(path("d"));
  EXPECT_THROW(remove(path("d")), std::system_error);
  EXPECT_NO_THROW(remove_if_possible(path("d")));
}

TEST_F(FileUtil, ReplaceFile) {
  try {
    replace_file(path("replaced"), path("missing"));
    FAIL();
  } catch (const ConflictError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Replacement file not found: '" + path("missing") + "'"));
  }
  put("replaced", "old");
  put("replacement", "new");
  replace_file(path("replaced"), path("replacement"));
  EXPECT_EQ(contents("replaced"), "new");
  EXPECT_THROW(replace_file("relative", path("replacement")), PreconditionError);
}

TEST_F(FileUtil, RenameNoOverwrite) {
  put("a", "A");
  put("b", "B");
  EXPECT_THROW(rename_no_overwrite(path("a"), path("b")), std::system_error);
  EXPECT_EQ(contents("b"), "B");
  rename_no_overwrite(path("a"), path("c"));
  EXPECT_EQ(contents("c"), "A");
  EXPECT_FALSE(exists("a"));
}

TEST_F(FileUtil, PutFileCopiesTheWholeStream) {
  std::string big(100000, 'x');
  // Every seventh byte varies with its position (7 gives 'h', 28 gives 'c'), so blocks copied in
  // the wrong order can show, where a uniform filling would hide them.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::istringstream in(big);
  put_file(path("copy"), in);
  EXPECT_EQ(contents("copy"), big);
  std::istringstream again("x");
  EXPECT_THROW(put_file("copy", again), PreconditionError);
}

TEST_F(FileUtil, WriteAndRead) {
  write(path("f"), to_bytes("ab"));
  write(path("f"), to_bytes("cd"), "ab");
  // Appending with "ab" takes text as well as bytes. The file ends up with 2 + 2 + 2 bytes, since
  // \xc3\xa9 is one character in two UTF-8 bytes.
  write(path("f"), std::string_view("\xc3\xa9"), "ab");
  EXPECT_EQ(contents("f"), "abcd\xc3\xa9");
  EXPECT_THROW(write(path("f"), to_bytes("x"), "w"), std::invalid_argument);
  EXPECT_THROW(write(path("f"), to_bytes("x"), "rb"), std::invalid_argument);
  EXPECT_THROW(read(path("missing")), std::system_error);
}

// --- directories -------------------------------------------------------------

TEST_F(FileUtil, MakeDirs) {
  make_dirs(path("a/b/c"));
  make_dirs(path("a/b/c"));
  EXPECT_TRUE(get_pathinfo(path("a/b/c")).isdir);
  make_dirs(path("private"), 0700);
  EXPECT_EQ(mode_of("private"), 0700u);
  put("file", "x");
  try {
    make_dirs(path("file"));
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_THROW(make_dirs(path("file/sub")), std::system_error);
}

TEST_F(FileUtil, MakeDirsWithAbsoluteMode) {
  make_dirs_with_absolute_mode(dir_.path(), path("a/b"), 0750);
  // Both new levels must have exactly 0750 whatever the umask: with 077, a plain mkdir would leave
  // 0750 & ~077 = 0700.
  EXPECT_EQ(mode_of("a"), 0750u);
  EXPECT_EQ(mode_of("a/b"), 0750u);
  EXPECT_THROW(make_dirs_with_absolute_mode(path("a/b"), path("a"), 0700), PreconditionError);
  EXPECT_THROW(make_dirs_with_absolute_mode("rel", "rel/x", 0700), PreconditionError);
}

TEST(IsAncestorPath, IsTextual) {
  EXPECT_TRUE(is_ancestor_path("/a", "/a/b/c"));
  EXPECT_TRUE(is_ancestor_path("/a", "/a"));
  EXPECT_TRUE(is_ancestor_path("/", "/a/b"));
  EXPECT_FALSE(is_ancestor_path("/a/b", "/a"));
  // A shared prefix counts only at a component boundary. Nothing is normalized, so the trailing
  // slash in "/a/" below makes the match fail.
  EXPECT_FALSE(is_ancestor_path("/a", "/ab/c"));
  EXPECT_FALSE(is_ancestor_path("/a/", "/a/b"));
}

TEST_F(FileUtil, RmDirRemovesReadOnlyTrees) {
  make_dirs(path("t/sub"));
  put("t/sub/ro", "x");
  ::chmod(path("t/sub/ro").c_str(), 0400);
  ::chmod(path("t/sub").c_str(), 0500);
  // Deleting an entry needs write permission on its directory, which sub at 0500 lacks, so rm_dir
  // has to loosen modes on the way (root would not need it).
  rm_dir(path("t"));
  EXPECT_FALSE(exists("t"));
  EXPECT_NO_THROW(rm_dir(path("t")));
}

TEST_F(FileUtil, RmDirNeverFollowsOrChmodsALink) {
  make_dirs(path("outside"));
  put("outside/keep", "x");
  ::chmod(path("outside").c_str(), 0755);
  ::chmod(path("outside/keep").c_str(), 0444);
  make_dirs(path("t"));
  // Links are tried inside the tree and as the argument itself: the link is deleted, while the
  // outside files keep contents and modes, which a chmod through the link would change.
  symlink(path("outside"), "t/dirlink");
  symlink(path("outside/keep"), "t/filelink");
  symlink(path("outside"), "toplink");
  rm_dir(path("t"));
  rm_dir(path("toplink"));
  EXPECT_FALSE(exists("t"));
  EXPECT_FALSE(exists("toplink"));
  EXPECT_EQ(contents("outside/keep"), "x");
  EXPECT_EQ(mode_of("outside"), 0755u);
  EXPECT_EQ(mode_of("outside/keep"), 0444u);
}

TEST_F(FileUtil, RmDirOfAFileFails) {
  put("file", "x");
  EXPECT_THROW(rm_dir(path("file")), std::system_error);
  EXPECT_TRUE(exists("file"));
}

TEST_F(FileUtil, DuAddsUpRegularFiles) {
  make_dirs(path("d/e"));
  put("d/a", "12345");
  put("d/e/b", "123");
  make_dirs(path("big"));
  put("big/c", std::string(1000, 'c'));
  symlink(path("big"), "d/link");
  // 5 + 3 bytes; the 1000 behind the link are not counted, nor is any size for directories.
  EXPECT_EQ(du(path("d")), 8u);
}

// --- paths -------------------------------------------------------------------

TEST(Paths, AbspathExpanduserUnicode) {
  struct Case {
    const char* path;
    std::optional<std::string> base;
    const char* expected;
  };
  const char* old_home = std::getenv("HOME");
  // Copied because setenv may invalidate the text getenv returned; old_home is later tested only
  // for null.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/home/user", 1);
  // Besides plain joining, the table pins the edges: ".." stops at the root, inner slashes
  // collapse but two leading ones stay, and "~user" is an ordinary name, because "~" is expanded
  // just when alone or before a slash.
  for (const Case& c : std::initializer_list<Case>{
           {"x/../y", "/b", "/b/y"},
           {"/a//b/./c/", std::nullopt, "/a/b/c"},
           {"/a/../../..", std::nullopt, "/"},
           {"..", "/b/c", "/b"},
           {"", "/b", "/b"},
           {"~", std::nullopt, "/home/user"},
           {"~/x/../y", std::nullopt, "/home/user/y"},
           {"~user/x", "/b", "/b/~user/x"},
           {"//net/x", std::nullopt, "//net/x"},
       }) {
    EXPECT_EQ(abspath_expanduser_unicode(c.path, c.base), c.expected) << c.path;
  }
  EXPECT_EQ(abspath_expanduser_unicode("x"), fs::current_path().string() + "/x");
  EXPECT_THROW(abspath_expanduser_unicode("x", "relative"), PreconditionError);
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

TEST(Paths, PreconditionAbspath) {
  EXPECT_NO_THROW(precondition_abspath("/a"));
  try {
    precondition_abspath("a/b");
    FAIL();
  } catch (const PreconditionError& e) {
    EXPECT_THAT(e.what(), HasSubstr("an abspath should be normalized using "
                                    "abspath_expanduser_unicode"));
  }
}

TEST_F(FileUtil, GetPathinfo) {
  // The second argument supplies both times when the path does not exist. size is then empty
  // rather than 0, which would mean an empty file.
  PathInfo missing = get_pathinfo(path("missing"), 5);
  EXPECT_FALSE(missing.exists || missing.isdir || missing.isfile || missing.islink);
  EXPECT_EQ(missing.size, std::nullopt);
  EXPECT_EQ(missing.mtime_ns, 5);
  EXPECT_EQ(missing.ctime_ns, 5);

  put("f", "12345");
  PathInfo file = get_pathinfo(path("f"));
  EXPECT_TRUE(file.exists && file.isfile && !file.isdir && !file.islink);
  EXPECT_EQ(file.size, 5u);
  struct stat st;
  ASSERT_EQ(::stat(path("f").c_str(), &st), 0);
  // Computed in integers: a double has 53 bits of precision, too few for present-day times in
  // nanoseconds, which need about 61.
  EXPECT_EQ(file.mtime_ns, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);

  symlink(path("f"), "link");
  PathInfo link = get_pathinfo(path("link"));
  // The link itself is described, so isfile is false although f is a regular file.
  EXPECT_TRUE(link.islink && !link.isfile && link.exists);
  EXPECT_TRUE(get_pathinfo(dir_.path()).isdir);
}

TEST(Paths, SecondsToNs) {
  EXPECT_EQ(seconds_to_ns(0), 0);
  EXPECT_EQ(seconds_to_ns(1.5), 1'500'000'000);
  EXPECT_EQ(seconds_to_ns(-0.25), -250'000'000);
  // The fraction is cut, not rounded: 2000000001.9 gives 2000000001.
  EXPECT_EQ(seconds_to_ns(2.0000000019), 2'000'000'001);
  // 1e10 seconds are 1e19 ns, beyond the signed 64-bit maximum of about 9.22e18.
  EXPECT_THROW(seconds_to_ns(1e10), std::invalid_argument);
}

// --- disk space and temporary files -------------------------------------------

TEST_F(FileUtil, DiskStats) {
  DiskStats stats = get_disk_stats(dir_.path());
  EXPECT_GT(stats.total, 0u);
  // Space that is free to root alone does not count as used. avail is what other users may take,
  // less an optional reservation, and stops at 0 when that exceeds the free space.
  EXPECT_EQ(stats.used, stats.total - stats.free_for_root);
  EXPECT_EQ(stats.avail, stats.free_for_nonroot);
  // Other processes free space meanwhile: reserve well past what was free.
  EXPECT_EQ(get_disk_stats(dir_.path(), stats.free_for_nonroot + (1ull << 30)).avail, 0u);
  std::vector<std::string> logged;
  auto id = framework_log().add_observer([&](const LogFields& event) {
    for (const LogField& field : event) {
      if (field.name == "log_format" && field.value.text()) logged.push_back(*field.value.text());
    }
  });
  // A failed query yields 0 and one log event instead of an exception.
  EXPECT_EQ(get_available_space(path("missing")), 0u);
  framework_log().remove_observer(id);
  EXPECT_THAT(logged, ::testing::ElementsAre("OS call to get disk statistics failed"));
}

TEST_F(FileUtil, ReopenableNamedTemporaryFile) {
  std::string name;
  {
    ReopenableNamedTemporaryFile file(".x", "pre", dir_.path());
    name = file.name();
    EXPECT_TRUE(get_pathinfo(name).isfile);
    EXPECT_THAT(name, ::testing::StartsWith(path("pre")));
    EXPECT_THAT(name, ::testing::EndsWith(".x"));
    EXPECT_THAT(file.repr(), ::testing::MatchesRegex(
                                 "<ReopenableNamedTemporaryFile instance at 0x[0-9a-f]+ .*>"));
  }
  EXPECT_FALSE(get_pathinfo(name).exists);
  ReopenableNamedTemporaryFile file("", "tmp", dir_.path());
  file.shutdown();
  EXPECT_FALSE(get_pathinfo(file.name()).exists);
}

TEST(Reraise, WrapsWithKindAndText) {
  try {
    try {
      throw std::system_error(ENOENT, std::generic_category(), "unlink 'x'");
    } catch (...) {
      // Called inside a catch block because it takes the exception being handled, whose type name
      // and text go into the new one.
      reraise<UnableToUnlinkReplacementError>();
    }
  } catch (const UnableToUnlinkReplacementError& e) {
    EXPECT_THAT(e.what(), HasSubstr("std::system_error: unlink 'x': No such file or directory"));
  }
}

}  // namespace
}  // namespace merva::util
