// The file-store commands against the gateway of a real client node (`merva
// run`) on a loopback grid of real processes: aliases, put and get, ls,
// mkdir, cp of trees both ways, mv, ln and unlink, as a user runs them,
// with their outputs and exit statuses; then the gateway stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "node/util/encodingutil.hpp"
#include "node/util/fileutil.hpp"
#include "tests/cli/run_cli.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"
#include "tests/web/client_grid.hpp"
#include "tests/web/http_fetch.hpp"

namespace merva::tests {
namespace {

namespace fs = std::filesystem;

// The standard fixes the output of std::mt19937, so one size and seed give the same bytes on each
// run and a failure can be repeated. The calls below use seeds 1 to 5, one for each file, so that
// mixed-up contents show.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  return data;
}

std::string slurp(const fs::path& path) { return to_text(util::read(path.string())); }

// Makes the missing parents, so a test can name "tree/a/b/c/three.bin" directly. The temporary
// stream is closed at the end of the statement, which puts the data on disk before the next
// command reads it.
void spit(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// One grid serves all tests of the suite, and what a test stores stays there for the next. Tests
// keep apart by using aliases of their own (home, cpt, odd, ro-test, mvt) and their own names
// under local(). merva() runs a command and leaves the judgement to the test, while ok() is for
// steps that have to work.
class FileStoreGridTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_ = new tests::ClientGrid(
        MERVA_PROGRAM, 3,
        {"--nickname=cli-client", "--shares-needed=2", "--shares-happy=3", "--shares-total=3"});
    // With shares-happy=3 and three servers an upload needs all of them, so the first put must not
    // start before the client is connected to each.
    g_->wait_for_servers(3);
  }
  static void TearDownTestSuite() { delete g_; }

  // The node directory is a global option and has to stand before the command name, hence the
  // insertion at the front. The result is returned unchecked, for the tests that expect a failure.
  static CliResult merva(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--node-directory", g_->nodedir()});
    return run_cli(args, input);
  }
  // Runs a command that must succeed; its standard output.
  static std::string ok(std::vector<std::string> args, const std::string& input = "") {
    // merva() takes its arguments by value, so args.front() below still names the command and not
    // the inserted option. EXPECT lets the test go on after a failure, with whatever output there
    // was.
    auto r = merva(args, input);
    EXPECT_EQ(r.status, 0) << args.front() << ": " << r.out << r.err;
    return r.out;
  }
  static std::string local(const std::string& name) { return g_->dir / ("local/" + name); }

  // Static because gtest makes a new fixture object for each test, while the grid must outlive
  // them all.
  static tests::ClientGrid* g_;
};

tests::ClientGrid* FileStoreGridTest::g_ = nullptr;

TEST_F(FileStoreGridTest, PutAndGetUnlinkedFiles) {
  // From standard input (spooled, then streamed) and from a local file.
  std::string data = random_bytes(300000, 1);
  auto r = merva({"put"}, data);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "waiting for file data on stdin..\n200 OK\n");
  // The printed cap ends in a line break that is not part of it; it must go before the cap is used
  // as an argument. The literal cap below loses its own with pop_back().
  std::string cap = r.out.substr(0, r.out.size() - 1);
  EXPECT_TRUE(cap.starts_with("URI:CHK:")) << cap;
  EXPECT_EQ(ok({"get", cap}), data);

  spit(local("small.bin"), "tiny");
  // Four bytes give a URI:LIT cap where 300000 gave URI:CHK, so the two puts cover both kinds.
  std::string literal = ok({"put", local("small.bin")});
  EXPECT_TRUE(literal.starts_with("URI:LIT:")) << literal;
  literal.pop_back();
  // With a local target the data goes to the file and the note about it to standard error.
  r = merva({"get", literal, local("back.bin")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, literal + " retrieved and written to " + local("back.bin") + "\n");
  EXPECT_EQ(slurp(local("back.bin")), "tiny");
  // --quiet keeps standard output and the stdin note to itself.
  r = merva({"--quiet", "put"}, "quiet data");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The status line is still printed under --quiet.
  EXPECT_EQ(r.err, "200 OK\n");
}

TEST_F(FileStoreGridTest, AnAliasedTree) {
  auto r = merva({"create-alias", "home"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Alias 'home' created\n");
  // An empty directory lists as no output at all, with status 0.
  EXPECT_EQ(ok({"ls", "home:"}), "");

  std::string data = random_bytes(150000, 2);
  spit(local("x.bin"), data);
  r = merva({"put", local("x.bin"), "home:x"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Adding a name to a directory reports 201, where the unlinked put of the test before reported
  // 200.
  EXPECT_EQ(r.err, "201 Created\n");
  EXPECT_TRUE(r.out.starts_with("URI:CHK:")) << r.out;
  EXPECT_EQ(ok({"get", "home:x"}), data);
  r = merva({"put", local("x.bin"), "home:/x"});
  // The hint is the given path without its slash: home:/x becomes home:x.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: The remote filename must not start with a slash\n"
            "Please try again, perhaps with 'home:x'\n");

  std::string made = ok({"mkdir", "home:d"});
  // No colon after DIR2 in the prefix, so variants of the directory cap with a suffix there pass
  // too.
  EXPECT_TRUE(made.starts_with("URI:DIR2")) << made;
  std::string listing = ok({"ls", "-l", "-F", "home:"});
  // The size column is right-aligned to its widest entry.
  EXPECT_TRUE(std::regex_search(listing, std::regex("drwx +- "))) << listing;
  EXPECT_NE(listing.find(" d/\n"), std::string::npos) << listing;
  // 150000 is the widest size and fills its column, so exactly one blank stands before it. The '-'
  // of the directory is padded, which is why the regex above takes one or more blanks.
  EXPECT_NE(listing.find("-r-- 150000 "), std::string::npos) << listing;
  EXPECT_EQ(ok({"ls", "home:x"}), "x\n");
  r = merva({"ls", "home:missing"});
  // A name missing from a known directory gives status 2; an alias missing from the alias map,
  // tried next, gives 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "No such file or directory\n");
  r = merva({"ls", "nowhere:"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: Unknown alias 'nowhere', please create it with 'merva add-alias' or 'merva "
            "create-alias'.\n");
}

TEST_F(FileStoreGridTest, CopiesATreeToTheGridAndBack) {
  // An empty file, very small ones and larger binary ones, spread over four levels. The loops
  // below write and compare from this one map, so a new entry is checked both ways, but the ls
  // expectations have to be adapted by hand.
  std::map<std::string, std::string> tree{
      {"top.txt", "top"},
      {"a/one.bin", random_bytes(70000, 3)},
      {"a/b/two.bin", random_bytes(5, 4)},
      {"a/b/c/three.bin", random_bytes(200000, 5)},
      {"empty.txt", ""},
  };
  for (const auto& [name, data] : tree) spit(local("tree/" + name), data);
  // spit() only makes directories that hold a file, so the empty one needs its own call.
  fs::create_directories(local("tree/emptydir"));
  // A symbolic link back to the top: the walk must end.
  fs::create_directory_symlink(local("tree"), local("tree/a/loop"));
  ok({"create-alias", "cpt"});

  auto r = merva({"cp", local("tree"), "cpt:"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cannot copy directories without --recursive\n");
  r = merva({"cp", "-r", local("tree"), "cpt:copy"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Success: files copied\n");
  // The source has no trailing slash, so the tree arrives under its own name inside the target:
  // cpt:copy/tree, not cpt:copy. The copy back lands in back/tree for the same reason.
  EXPECT_EQ(ok({"ls", "cpt:copy"}), "tree\n");
  EXPECT_EQ(ok({"ls", "-F", "cpt:copy/tree"}), "a/\nempty.txt\nemptydir/\ntop.txt\n");

  r = merva({"cp", "-r", "cpt:copy/tree", local("back")});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [name, data] : tree) {
    EXPECT_EQ(slurp(local("back/tree/" + name)), data) << name;
  }
  EXPECT_TRUE(fs::is_directory(local("back/tree/emptydir")));
  // Allows one copy of the top below the link but not a second one inside it, which would mean
  // that the walk went round again.
  EXPECT_FALSE(fs::exists(local("back/tree/a/loop/a/loop")));

  // File to file, both ways, and the refusals that come before any write.
  r = merva({"cp", local("tree/top.txt"), "cpt:single.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Success: file copied\n");
  EXPECT_EQ(ok({"get", "cpt:single.txt"}), "top");
  // single.txt exists as a file from the step before, so it cannot take two sources.
  r = merva({"cp", local("tree/top.txt"), local("tree/empty.txt"), "cpt:single.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "copying multiple things requires target be a directory\n");
  r = merva({"cp", "cpt:single.txt", local("nothere/")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "target is not a directory, but ends with a slash\n");
  // Three files into an existing directory that holds c/ and two.bin: two.bin is already there and
  // the copy still succeeds, and one.bin and top.txt are added. The listing at the end shows these
  // four names.
  r = merva({"cp", local("tree/top.txt"), local("tree/a/b/two.bin"), local("tree/a/one.bin"),
             "cpt:copy/tree/a/b"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A file onto a directory of the same name is refused, not linked over it.
  spit(local("clash/c"), "not a directory");
  r = merva({"cp", local("clash/c"), "cpt:copy/tree/a/b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a file"), std::string::npos) << r.err;
  // c keeps its slash, so the refused copy left the directory in place.
  EXPECT_EQ(ok({"ls", "-F", "cpt:copy/tree/a/b"}), "c/\none.bin\ntop.txt\ntwo.bin\n");
}

TEST_F(FileStoreGridTest, CpSkipsANameThatIsNotUtf8) {
  spit(local("odd/fine.txt"), "fine");
  // Byte 0xe9 opens a three-byte sequence in UTF-8, and the dot after it cannot continue one, so
  // the name is invalid. The hex escape stops at the dot because that is no hex digit.
  spit(local("odd/caf\xe9.txt"), "latin-1 name");
  ok({"create-alias", "odd"});
  auto r = merva({"cp", "-r", local("odd"), "odd:copy"});
  // A skipped name is a warning only: the status stays 0 and fine.txt is copied.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "WARNING: cannot copy a name that is not UTF-8 " +
                       util::quote_local_unicode_path(local("odd/caf\xe9.txt")) + "\n");
  EXPECT_EQ(ok({"ls", "odd:copy/odd"}), "fine.txt\n");
}

TEST_F(FileStoreGridTest, CpRefusesAReadOnlyTarget) {
  // Without a path mkdir makes an unlinked directory and prints its writable cap, which add-alias
  // then stores.
  std::string rw = ok({"mkdir"});
  rw.pop_back();
  ok({"add-alias", "ro-test", rw});
  std::string listing = ok({"ls", "--readonly-uri", "ro-test:"});
  auto r = merva({"list-aliases", "--readonly-uri"});
  // The list also holds the aliases of earlier tests, so the line is found by name; "ro-test: " is
  // 9 characters long, and the cap runs from there to the line end.
  std::string line = r.out.substr(r.out.find("ro-test: ") + 9);
  std::string ro = line.substr(0, line.find('\n'));
  spit(local("ro.txt"), "data");
  // The target is the read-only cap itself, not the alias, which would give write access.
  r = merva({"cp", local("ro.txt"), ro});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
  // Reads through the writable alias to show that nothing was added.
  EXPECT_EQ(ok({"ls", "ro-test:"}), "");
}

TEST_F(FileStoreGridTest, MoveLinkAndUnlink) {
  ok({"create-alias", "mvt"});
  ok({"mkdir", "mvt:dir"});
  // The "-" stands for standard input and is needed here because a second argument names the
  // target.
  ok({"put", "-", "mvt:a"}, "contents of a");
  // The trailing slash means "into this directory", so the entry keeps its name and becomes
  // mvt:dir/a.
  EXPECT_EQ(ok({"mv", "mvt:a", "mvt:dir/"}), "OK\n");
  EXPECT_EQ(ok({"ls", "mvt:"}), "dir\n");
  EXPECT_EQ(ok({"get", "mvt:dir/a"}), "contents of a");
  // Unlike mv, ln leaves the source entry: the file now has the names dir/a and b.
  EXPECT_EQ(ok({"ln", "mvt:dir/a", "mvt:b"}), "OK\n");
  EXPECT_EQ(ok({"ls", "mvt:"}), "b\ndir\n");
  EXPECT_EQ(ok({"get", "mvt:dir/a"}), "contents of a");

  // Onto itself, by the same path, through the directory's own cap, or
  // by another normal form of the name: nothing is deleted.
  auto aliases = merva({"list-aliases"}).out;
  std::string dircap = aliases.substr(aliases.find("mvt: ") + 5);
  dircap = dircap.substr(0, dircap.find('\n'));
  // A move that links the new name and then drops the old one would lose the entry if both are the
  // same. The second target reaches b without the alias, so comparing the two arguments as text
  // would not notice.
  for (const std::string& to : {std::string("mvt:b"), dircap + "/b"}) {
    EXPECT_EQ(ok({"mv", "mvt:b", to}), "OK\n") << to;
    EXPECT_EQ(ok({"get", "mvt:b"}), "contents of a") << to;
  }
  // One name in two spellings: e with acute as the single code point U+00E9, then as a plain e
  // followed by the combining accent U+0301. The UTF-8 bytes differ, but both normalize to the
  // same name.
  ok({"put", "-", "mvt:dir/caf\u00e9"}, "coffee");
  EXPECT_EQ(ok({"mv", "mvt:dir/caf\u00e9", "mvt:dir/cafe\u0301"}), "OK\n");
  EXPECT_EQ(ok({"get", "mvt:dir/caf\u00e9"}), "coffee");

  // Without the slash used above, mvt:dir means the entry itself, and a file may not replace a
  // directory.
  auto r = merva({"mv", "mvt:b", "mvt:dir"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: You can't overwrite a directory with a file\n");
  EXPECT_EQ(ok({"get", "mvt:b"}), "contents of a");

  r = merva({"unlink", "mvt:b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200 OK\n");
  EXPECT_EQ(ok({"ls", "mvt:"}), "dir\n");
  // A bare alias names a directory but no entry in a parent, so there is nothing to unlink.
  r = merva({"unlink", "mvt:"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "\n'merva unlink' can only unlink directory entries, so a path must be given.\n");
}

// Last: it stops the gateway.
TEST_F(FileStoreGridTest, ZZTheGatewayStopped) {
  // gtest runs tests in the order they are defined unless told to shuffle, so a test added below
  // this one would find no gateway.
  g_->client->kill();
  auto r = merva({"put"}, "data");
  EXPECT_EQ(r.status, 1);
  // Stops before the port number, which differs from run to run.
  EXPECT_NE(r.err.find("\"Error: -1 Error trying to connect to http://127.0.0.1:"),
            std::string::npos)
      << r.err;
  r = merva(
      {"ls",
       "URI:DIR2:ovjy4yhylqlfoqg2vcze36dhde:4d4voqcabvgs6d4a3ci6pgffvtijjlygeffqu7ni5rsefazaqsyq"});
  EXPECT_EQ(r.status, 255);
  // The cap is part of the request URL and gives access to the directory, so the message must show
  // the URL with the cap replaced.
  EXPECT_EQ(r.err.find("ovjy4yhy"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/uri/[CENSORED]?t=json"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace merva::tests
