// Which node directory each command works on: the program runs as its own
// process with HOME pointing at a decoy node, so a command that falls back
// to the default where it was told otherwise shows it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "node/util/fileutil.hpp"
#include "tests/support/child_process.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::tests {
namespace {

namespace fs = std::filesystem;

const std::string CERT =
    R"({"certificate": "{\"expires\": 1, \"public_key\": \"pub-v0-x\", \"version\": 1}", "signature": "aaaa"})";
// Both nodes hold the same cap, so only the alias name in front of it tells which node's file was
// read.
const std::string DIRCAP =
    "URI:DIR2:ovjy4yhylqlfoqg2vcze36dhde:4d4voqcabvgs6d4a3ci6pgffvtijjlygeffqu7ni5rsefazaqsyq";

struct Result {
  int status;
  std::string output;  // stdout and stderr
};

class NodeDirectoryTest : public ::testing::Test {
 protected:
  // Builds two nodes that differ only in their alias name and gateway URL. create-client has to
  // run first: it refuses a directory that is not empty, and the streams below cannot create the
  // `private` directory they write into.
  NodeDirectoryTest() {
    fs::create_directories(home());
    for (const auto& [dir, alias] : {std::pair{node(), "target"}, {decoy(), "decoy"}}) {
      // EXPECT and not ASSERT, since a fatal assertion returns from the function, which a
      // constructor does not allow.
      EXPECT_EQ(merva({"create-client", dir}).status, 0);
      std::ofstream(dir + "/private/aliases") << alias << ": " << DIRCAP << "\n";
      // Nothing listens there: the commands that need the gateway fail,
      // naming the URL they tried.
      std::ofstream(dir + "/node.url") << "http://127.0.0.1:1/" << alias << "-node/\n";
    }
    // Exists but holds no node, so `run` has to refuse it by name.
    fs::create_directories(empty());
    std::ofstream(dir_ / "cert.json") << CERT;
  }
  std::string home() const { return dir_ / "home"; }
  // The default directory for a process whose HOME is home().
  std::string decoy() const { return home() + "/.merva"; }
  std::string node() const { return dir_ / "node"; }
  std::string empty() const { return dir_ / "empty"; }
  // Goes through env so that HOME changes for the child alone. The output is read to its end
  // before the wait, and the exit status follows the shell's convention: a child killed by signal
  // 9 gives 137.
  Result merva(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/env", "HOME=" + home(), MERVA_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, ChildProcess::Stderr::to_stdout);
    std::string output = child.read_all();
    int status = child.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
  }
  TempDir dir_;
};

// The three places for a directory: last on the line, after --basedir at the end, or after -d in
// front of the command.
enum class Way { argument, basedir, global };

TEST_F(NodeDirectoryTest, EveryCommandUsesTheDirectoryItIsGiven) {
  struct Case {
    std::vector<std::string> command;
    std::string dir;   // the directory named on the command line
    std::string says;  // what the command prints about it
    std::vector<Way> ways;
  };
  const std::string fresh = dir_ / "fresh";
  std::string storage = node() + "/storage/";
  // Each text in `says` depends on the directory used, through its path, its alias or its gateway
  // URL. The certificate count is the exception, which is why gm.cert is looked for after the
  // loop.
  const std::vector<Case> cases{
      {{"create-client"},
       fresh,
       "Node created in '" + fresh + "'",
       {Way::argument, Way::basedir, Way::global}},
      {{"run"},
       empty(),
       "'" + empty() + "' is not a recognizable node directory",
       {Way::argument, Way::basedir, Way::global}},
      {{"admin", "migrate-crawler"},
       node(),
       "Not found: '" + storage + "lease_checker.state'",
       {Way::argument, Way::basedir, Way::global}},
      {{"admin", "add-grid-manager-cert", "-n", "gm", "-f", dir_ / "cert.json"},
       node(),
       "There are now 1 certificates",
       {Way::global}},
      {{"invite", "bob"},
       node(),
       "Can't find introducer FURL for node '" + node() + "'",
       {Way::global}},
      {{"list-aliases"}, node(), "  target: " + DIRCAP, {Way::global}},
      {{"ls", "target:"}, node(), "http://127.0.0.1:1/target-node/", {Way::global}},
      {{"status"}, node(), "http://127.0.0.1:1/target-node", {Way::global}},
  };
  for (const auto& c : cases) {
    for (Way way : c.ways) {
      std::vector<std::string> args = c.command;
      if (way == Way::argument) args.push_back(c.dir);
      if (way == Way::basedir) args.insert(args.end(), {"--basedir", c.dir});
      // Global options are only read in front of the command name.
      if (way == Way::global) args.insert(args.begin(), {"-d", c.dir});
      std::string shown;
      for (const auto& a : args) shown += " " + a;
      SCOPED_TRACE("merva" + shown);
      // create-client runs three times on this path and would refuse the node left by the run
      // before.
      fs::remove_all(fresh);
      Result r = merva(args);
      // The exit status is not compared, because several of these commands are meant to fail; the
      // message alone shows which directory they used.
      EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
      // The decoy's path does not contain the word `decoy`, so path and word are looked for
      // separately. The word catches its alias and its URL.
      EXPECT_EQ(r.output.find(decoy()), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("decoy"), std::string::npos) << r.output;
    }
  }
  EXPECT_TRUE(fs::exists(node() + "/gm.cert"));
  EXPECT_FALSE(fs::exists(decoy() + "/gm.cert"));
}

TEST_F(NodeDirectoryTest, WithoutAnyTheDefaultIsUsed) {
  Result r = merva({"list-aliases"});
  EXPECT_EQ(r.status, 0) << r.output;
  // Compares the whole output, so an alias from the other node would fail the test too.
  EXPECT_EQ(r.output, "  decoy: " + DIRCAP + "\n");
  r = merva({"admin", "migrate-crawler"});
  EXPECT_NE(r.output.find("Not found: '" + decoy() + "/storage/"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace merva::tests
