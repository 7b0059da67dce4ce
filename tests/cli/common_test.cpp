// The aliases file, the alias-and-path grammar and grid path escaping.
#include "node/cli/common.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/util/temp_dir.hpp"

namespace merva::tests {
namespace {

using cli::DefaultAliasMarker;

// A well-formed directory write cap.
const std::string DIRCAP =
    "URI:DIR2:aaaaaaaaaaaaaaaaaaaaaaaaaa:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbba";

// googletest builds a new fixture for each test, so every test starts with its own empty "private"
// directory.
class AliasTest : public ::testing::Test {
 protected:
  AliasTest() { std::filesystem::create_directories(dir_ / "private"); }
  // The temporary stream truncates the file and closes at the end of the statement, so a second
  // call replaces the first text and a reader sees it complete.
  void aliases(const std::string& text) { std::ofstream(dir_ / "private/aliases") << text; }
  TempDir dir_;
};

TEST_F(AliasTest, ReadsLinesSkippingCommentsAndBlanks) {
  aliases("# comment\n\nmerva: " + DIRCAP + "\nwork : URI:DIR2:x:y\n  other:URI:DIR2:p:q  \n");
  auto a = cli::get_aliases(dir_.path());
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(a.at("merva"), DIRCAP);
  // Only the outer blanks of a line and those around the value go: "work : x" keeps the space
  // before its colon in the key.
  EXPECT_EQ(a.at("work "), "URI:DIR2:x:y");
  EXPECT_EQ(a.at("other"), "URI:DIR2:p:q");
}

TEST_F(AliasTest, RootCapFileIsTheDefaultAliasUnlessAliasesSaysOtherwise) {
  std::ofstream(dir_ / "private/root_dir.cap") << "URI:DIR2:r:s\n";
  EXPECT_EQ(cli::get_aliases(dir_.path()).at("merva"), "URI:DIR2:r:s");
  // The cap file is still there, so this shows that an explicit entry wins over it.
  aliases("merva: " + DIRCAP);
  EXPECT_EQ(cli::get_aliases(dir_.path()).at("merva"), DIRCAP);
}

TEST_F(AliasTest, LineWithoutColonFails) {
  aliases("merva: " + DIRCAP + "\nbroken line\n");
  EXPECT_THROW(cli::get_aliases(dir_.path()), std::runtime_error);
}

TEST_F(AliasTest, MissingFilesGiveNoAliases) {
  EXPECT_TRUE(cli::get_aliases(dir_.path()).empty());
  EXPECT_THROW(cli::get_alias({}, "docs/a.txt", "merva"), cli::UnknownAliasError);
}

TEST_F(AliasTest, ResolvesAliasAndPath) {
  std::map<std::string, std::string, std::less<>> a{{"merva", DIRCAP}, {"work ", DIRCAP}};
  Bytes cap = to_bytes(DIRCAP);
  // A colon after the first slash belongs to the path, so "a/b:c" falls to the default alias. A
  // bare cap takes its path after "/" or ":./".
  struct Case {
    std::string arg;
    cli::AliasTarget target;
    std::string path;
  } cases[] = {
      {"merva:docs/a.txt", cap, "docs/a.txt"},
      {"docs/a.txt", cap, "docs/a.txt"},
      {"a/b:c", cap, "a/b:c"},
      {DIRCAP + "/sub/f", cap, "sub/f"},
      {DIRCAP + ":./sub", cap, "sub"},
      {"  " + DIRCAP + "  ", cap, ""},
  };
  for (const auto& c : cases) {
    auto [target, path] = cli::get_alias(a, c.arg, "merva");
    EXPECT_EQ(target, c.target) << c.arg;
    EXPECT_EQ(to_text(path), c.path) << c.arg;
  }
  // The map holds "work " with a space, so "work" is unknown.
  EXPECT_THROW(cli::get_alias(a, "work:x", "merva"), cli::UnknownAliasError);
  auto [local, path] = cli::get_alias(a, "local/file", std::nullopt);
  EXPECT_EQ(local, cli::AliasTarget(DefaultAliasMarker{}));
}

TEST(EscapePathTest, EscapesEachSegment) {
  EXPECT_EQ(cli::escape_path("a b/\xc3\xbc"), "a%20b/%C3%BC");
  EXPECT_EQ(cli::escape_path(""), "");
  EXPECT_EQ(cli::escape_path("keep_.-~/x?y"), "keep_.-~/x%3Fy");
}

TEST(WrapParagraphsTest, FillsEachParagraph) {
  // At width 9, "three four" would need 10 columns, so "four" wraps.
  EXPECT_EQ(cli::wrap_paragraphs("\n    one two three\n    four\n\n    five\n", 9),
            "one two\nthree\nfour\n\nfive");
}

}  // namespace
}  // namespace merva::tests
