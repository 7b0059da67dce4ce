// The alias commands on a node directory: what the aliases file holds
// afterwards, what is refused, and how list-aliases shows them.
// create-alias, which needs a gateway, is in the grid tests.
#include "node/cli/add_alias.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "node/core/uri.hpp"
#include "node/util/fileutil.hpp"
#include "tests/cli/run_cli.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::tests {
namespace {

// In the append and refusal tests this is the cap that gets added, while OTHER_DIRCAP is what the
// file already holds. Because the two differ, an overwritten or misplaced line shows up in a plain
// text comparison.
const std::string DIRCAP =
    "URI:DIR2:ovjy4yhylqlfoqg2vcze36dhde:4d4voqcabvgs6d4a3ci6pgffvtijjlygeffqu7ni5rsefazaqsyq";
const std::string OTHER_DIRCAP =
    "URI:DIR2:yscqmh5ckrehokqokohqq7ljfm:bmvu6jx2eob7ilzkqmvjgx6qfe4mf7pksyz2g4ztcq3uipqzlnxa";
// Computed from DIRCAP when the program starts, so it must stay below it: constants in one source
// file are initialised from top to bottom.
const std::string DIRCAP_RO = to_text(from_string(DIRCAP)->get_readonly()->to_string());

class AliasCommandTest : public ::testing::Test {
 protected:
  // The private directory has to exist before any write() below it, since opening an output stream
  // creates a file but no directories. No gateway is started behind the address in node.url.
  AliasCommandTest() {
    std::filesystem::create_directories(dir_ / "private");
    write("node.url", "http://127.0.0.1:1/\n");
  }
  // Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
  // the text is on disk before the next command runs. Binary mode keeps the bytes exactly as
  // given.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string aliases() { return to_text(util::read(dir_ / "private/aliases")); }
  // The node directory option goes in front of the subcommand. The arguments are taken by value,
  // so inserting it leaves the caller's list unchanged.
  CliResult merva(std::vector<std::string> args) {
    args.insert(args.begin(), {"--node-directory", dir_.path()});
    return run_cli(args);
  }
  // GoogleTest builds a new fixture for each test, so each one starts in its own directory with no
  // aliases file.
  TempDir dir_;
};

TEST_F(AliasCommandTest, AddAliasWritesOneLinePrivately) {
  // The name is given with one trailing colon, which is dropped: the message says 'work' and the
  // file has a single colon after it.
  auto r = merva({"add-alias", "work:", DIRCAP});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Alias 'work' added\n");
  EXPECT_EQ(aliases(), "work: " + DIRCAP + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "private/aliases").c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "private/aliases.tmp"));
}

TEST_F(AliasCommandTest, AppendsAfterALineEnd) {
  // The new entry must never run on from an earlier line. A file without a final newline gets one
  // first, and so does an empty file, which is why its result begins with a blank line. A file
  // that already ends in a newline gets nothing extra.
  const std::pair<std::string, std::string> cases[] = {
      {"a: " + OTHER_DIRCAP, "a: " + OTHER_DIRCAP + "\nwork: " + DIRCAP + "\n"},
      {"", "\nwork: " + DIRCAP + "\n"},
      {"# mine\n", "# mine\nwork: " + DIRCAP + "\n"},
  };
  // Each pass overwrites the file, which also removes the 'work' entry of the pass before;
  // otherwise the next add would be refused as a duplicate.
  for (const auto& [before, after] : cases) {
    write("private/aliases", before);
    EXPECT_EQ(merva({"add-alias", "work", DIRCAP}).status, 0);
    EXPECT_EQ(aliases(), after);
  }
}

// args[1] labels a failure, so each row needs at least a command and a name.
struct RefusedCase {
  std::vector<std::string> args;
  std::string message;
};

TEST_F(AliasCommandTest, RefusesBadNamesAndExistingAliases) {
  // The aliases file below names only 'old', so the row that adds 'merva' is not refused because
  // of an entry there.
  write("private/root_dir.cap", OTHER_DIRCAP + "\n");
  write("private/aliases", "old: " + OTHER_DIRCAP + "\n");
  // "work::" loses one trailing colon and is refused for the one that remains. The create-alias
  // rows expect the same name errors although no gateway is running, so the name has to be checked
  // before anything is sent.
  const RefusedCase cases[] = {
      {{"add-alias", "work::", DIRCAP}, "Alias names cannot contain colons.\n"},
      {{"add-alias", "my docs", DIRCAP}, "Alias names cannot contain spaces.\n"},
      {{"add-alias", "evil\nmerva", DIRCAP}, "Alias names cannot contain control characters.\n"},
      {{"add-alias", "bell\x07", DIRCAP}, "Alias names cannot contain control characters.\n"},
      {{"add-alias", "merva", DIRCAP}, "Alias 'merva' already exists!\n"},
      {{"add-alias", "old", DIRCAP}, "Alias 'old' already exists!\n"},
      {{"create-alias", "my docs"}, "Alias names cannot contain spaces.\n"},
      {{"create-alias", "old:"}, "Alias 'old' already exists!\n"},
  };
  for (const auto& c : cases) {
    auto r = merva(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.message) << c.args[1];
    EXPECT_EQ(r.out, "");
  }
  auto r = merva({"add-alias", "file", "URI:LIT:mfrgg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a directory cap"), std::string::npos) << r.err;
  // After nine refused commands the file must be byte for byte what the test wrote.
  EXPECT_EQ(aliases(), "old: " + OTHER_DIRCAP + "\n");
}

TEST_F(AliasCommandTest, ListAliasesAlignsTheNames) {
  // Written with the longer name first, to show that the output is not in file order. Names are
  // right-aligned to the longest: 'abc' gets the two-space indent, and 'a' gets two more.
  write("private/aliases", "abc: " + OTHER_DIRCAP + "\na: " + DIRCAP + "\n");
  auto r = merva({"list-aliases"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "    a: " + DIRCAP + "\n  abc: " + OTHER_DIRCAP + "\n");
  r = merva({"list-aliases", "--readonly-uri"});
  // The 7 is the length of the prefix: four spaces, the letter, the colon and a space. Only the
  // first entry is compared.
  EXPECT_EQ(r.out.substr(0, 7 + DIRCAP_RO.size()), "    a: " + DIRCAP_RO);
  // --dir-cap is for this run only: the node's aliases are listed.
  r = merva({"list-aliases", "--dir-cap", OTHER_DIRCAP});
  EXPECT_EQ(r.out.find("merva"), std::string::npos) << r.out;
}

TEST_F(AliasCommandTest, ListAliasesAsJson) {
  // No aliases file exists yet. That is not an error: JSON output is an empty object and plain
  // output is nothing at all.
  EXPECT_EQ(merva({"list-aliases", "--json"}).out, "{}\n");
  EXPECT_EQ(merva({"list-aliases"}).out, "");
  write("private/aliases", "w: " + DIRCAP + "\n");
  std::string expected = "{\n    \"w\": {\n        \"readwrite\": \"" + DIRCAP +
                         "\",\n        \"readonly\": \"" + DIRCAP_RO + "\"\n    }\n}\n";
  EXPECT_EQ(merva({"list-aliases", "--json"}).out, expected);
  // JSON output carries both caps in any case, so --readonly-uri must not change it.
  EXPECT_EQ(merva({"list-aliases", "--json", "--readonly-uri"}).out, expected);
}

TEST_F(AliasCommandTest, LocalCommandsNeedNoGatewayAndTheOthersSayWhy) {
  std::filesystem::remove(dir_ / "node.url");
  EXPECT_EQ(merva({"add-alias", "w", DIRCAP}).status, 0);
  auto listed = merva({"list-aliases"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "  w: " + DIRCAP + "\n");
  // The first element spells out its type so that the list's element type can be deduced; the bare
  // braces after it then convert to that type.
  for (std::vector<std::string> command : {std::vector<std::string>{"ls"}, {"status"}}) {
    auto r = merva(command);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: there is no '" + dir_ / "node.url" +
                         "', so the node's web gateway has not run there yet.\nStart the node "
                         "with 'merva run', or name a gateway with --node-url.\n");
  }
}

TEST_F(AliasCommandTest, AMalformedAliasesFileIsSaidInWords) {
  // The first text is not valid UTF-8, because the byte e9 opens a multi-byte sequence and a colon
  // follows it. The second has no colon to separate a name from a cap.
  for (std::string text : {"caf\xe9: " + DIRCAP + "\n", std::string("no colon here\n")}) {
    write("private/aliases", text);
    auto r = merva({"list-aliases"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: the aliases file '" + dir_ / "private/aliases" + "'"))
        << r.err;
    // A C++ type name in the output would mean that an internal exception text had reached the
    // user.
    EXPECT_EQ(r.err.find("std::"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace merva::tests
