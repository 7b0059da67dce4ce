// The runner: global options, the command table, usage errors and help
// texts as the user sees them on standard output.
#include "node/cli/runner.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/cli/run_cli.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::tests {
namespace {

// Gives the command line a default node directory inside the test's own directory. The default is
// state of the whole process, and run_cli runs in this process, so a test without this fixture
// could reach whatever default is in force.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() { cli::set_default_nodedir(home_ / ".merva"); }
  // Clears the default again, so that it does not outlive the test and point later tests in the
  // same process at this directory. The body runs before home_ is destroyed.
  ~RunnerTest() override { cli::set_default_nodedir(std::nullopt); }
  TempDir home_;
};

// The leading line break belongs to the text. It sets the global help apart from the help of a
// single command, which starts with `Usage:` at once, so a starts_with check tells which of the
// two was printed.
const std::string GLOBAL_SYNOPSIS = "\nUsage: merva [global-options] <command> [command-options]\n";

TEST_F(RunnerTest, NoCommandPrintsGlobalHelpAndError) {
  // run_cli puts the program name in front itself, so the empty list is a bare `merva`. Help and
  // message both go to standard output, and standard error stays empty.
  auto r = run_cli({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with(GLOBAL_SYNOPSIS)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nmerva:  must specify a command\n\n")) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(RunnerTest, VersionPrintsOneLine) {
  // The whole output is compared, so --version-and-path prints the same single line as the others,
  // with no path in it.
  for (const char* flag : {"--version", "-V", "--version-and-path"}) {
    auto r = run_cli({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "merva-nusk/1.20.0\n") << flag;
  }
}

struct UsageCase {
  // An argument that is exactly `DIR` stands for home_/node. The cases are built before any
  // fixture exists, so they cannot hold the real path.
  std::vector<std::string> args;
  std::string synopsis;  // the first line of the help printed
  std::string message;
};

// Takes WithParamInterface and not TestWithParam, because RunnerTest already derives from
// ::testing::Test and a second copy of that base would be ambiguous.
class UsageErrorTest : public RunnerTest, public ::testing::WithParamInterface<UsageCase> {};

// The output is pinned at both ends: it starts with the synopsis of the innermost command that was
// recognized and ends with the message and a blank line. What lies between, the option list, is
// left open.
TEST_P(UsageErrorTest, PrintsInnermostHelpAndMessageOnStdout) {
  const UsageCase& c = GetParam();
  std::vector<std::string> args;
  // Only a whole argument is replaced; text that merely contains DIR passes through as it is.
  for (const auto& a : c.args) args.push_back(a == "DIR" ? home_ / "node" : a);
  auto r = run_cli(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with(c.synopsis)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nmerva:  " + c.message + "\n\n")) << r.out;
  EXPECT_EQ(r.err, "");
  // Arguments must be checked in full before the command touches the disk. A case that names no
  // DIR passes this check without effort.
  EXPECT_FALSE(std::filesystem::exists(home_ / "node")) << "a usage error wrote files";
}

// create-client can get its directory from -d, from -C or from an argument. The cases try each
// pair of these, and each pair is an error with its own message, even though the directories named
// do not exist.
const std::string CREATE_CLIENT =
    "Usage: merva [global-options] create-client [options] [NODEDIR]\n";
// create-node listens on tcp by default, so a bare DIR already fails for want of --hostname.
// --port and --location go together, and --hostname excludes both.
const std::string CREATE_NODE = "Usage: merva [global-options] create-node [options] [NODEDIR]\n";
// The two blanks after `Usage:` are part of the expected text. RunnerTest sets a default
// directory, yet create-introducer without one is still an error: this command does not fall back
// to the default.
const std::string CREATE_INTRODUCER =
    "Usage:  merva [global-options] create-introducer [options] NODEDIR\n";
// Printed when `admin` has no subcommand or an unknown one. Once the subcommand is known, as in
// `admin derive-pubkey`, an error prints that subcommand's own synopsis.
const std::string ADMIN = "Usage: merva [global-options] admin SUBCOMMAND\n";

// The synopsis in each case shows how far parsing got: an unknown command gets the global help, a
// bad option after create-client gets that command's. Some values are stricter than they look.
// `--shares-total=-1` fails as not an integer, so a sign is refused, and `--listen=none,` fails
// like `udp`, so the empty item after the comma is not skipped. The case with --hide-ip has a
// message that ends in a line break of its own, which comes on top of the two the test appends.
INSTANTIATE_TEST_SUITE_P(
    Commands, UsageErrorTest,
    ::testing::Values(
        UsageCase{{"frobnicate"}, GLOBAL_SYNOPSIS, "Unknown command: frobnicate"},
        UsageCase{{"--bogus"}, GLOBAL_SYNOPSIS, "option --bogus not recognized"},
        UsageCase{
            {"create-node", "--version"}, CREATE_NODE, "--version not allowed on subcommands"},
        UsageCase{
            {"create-client", "--bogus", "DIR"}, CREATE_CLIENT, "option --bogus not recognized"},
        UsageCase{{"create-client", "-n"}, CREATE_CLIENT, "option -n requires argument"},
        UsageCase{{"create-client", "DIR", "extra"}, CREATE_CLIENT, "Wrong number of arguments."},
        UsageCase{
            {"-d", "A", "create-client", "DIR"},
            CREATE_CLIENT,
            "The --node-directory (or -d) option and a basedir argument cannot both be used."},
        UsageCase{
            {"-d", "A", "create-client", "-C", "B"},
            CREATE_CLIENT,
            "The --node-directory (or -d) and --basedir (or -C) options cannot both be used."},
        UsageCase{{"create-client", "-C", "A", "DIR"},
                  CREATE_CLIENT,
                  "The --basedir (or -C) option and a basedir argument cannot both be used."},
        UsageCase{{"create-client", "--shares-needed=three", "DIR"},
                  CREATE_CLIENT,
                  "--shares-needed must be an integer"},
        UsageCase{{"create-client", "--shares-total=-1", "DIR"},
                  CREATE_CLIENT,
                  "--shares-total must be an integer"},
        UsageCase{{"create-client", "--nickname=two\nlines", "DIR"},
                  CREATE_CLIENT,
                  "--nickname may not contain a line break"},
        UsageCase{{"create-client", "--introducer=pb://x@tcp:h:1/s#frag", "DIR"},
                  CREATE_CLIENT,
                  "--introducer may not contain '#'"},
        UsageCase{{"create-client", "--introducer=pb://a b", "DIR"},
                  CREATE_CLIENT,
                  "--introducer must be a FURL: printable ASCII without blanks"},
        UsageCase{{"create-client", "--hide-ip", "DIR"},
                  CREATE_CLIENT,
                  "--hide-ip was specified but no IP-hiding listener is installed.\nTry one of "
                  "these:\n\ti2p: a merva built with its i2p provider, and i2p itself\n\ttor: a "
                  "merva built with its tor provider, and tor itself\n"},
        UsageCase{{"create-node", "DIR"}, CREATE_NODE, "--listen=tcp requires --hostname="},
        UsageCase{{"create-node", "--listen=none", "--port=tcp:1", "DIR"},
                  CREATE_NODE,
                  "--port/--location cannot be used when --listen=none"},
        UsageCase{{"create-node", "--listen=none", "--hostname=h", "DIR"},
                  CREATE_NODE,
                  "--hostname cannot be used when --listen=none"},
        UsageCase{{"create-node", "--location=tcp:h:1", "DIR"},
                  CREATE_NODE,
                  "--location must be used with --port"},
        UsageCase{{"create-node", "--port=tcp:1", "DIR"},
                  CREATE_NODE,
                  "--port must be used with --location"},
        UsageCase{{"create-node", "--port=tcp:1", "--location=tcp:h:1", "--hostname=h", "DIR"},
                  CREATE_NODE,
                  "--hostname cannot be used with --location/--port"},
        UsageCase{{"create-node", "--listen=udp", "--hostname=h", "DIR"},
                  CREATE_NODE,
                  "--listen= must be one/some of: i2p, none, tcp, tor"},
        UsageCase{{"create-node", "--listen=none,", "DIR"},
                  CREATE_NODE,
                  "--listen= must be one/some of: i2p, none, tcp, tor"},
        UsageCase{{"create-node", "--listen=none", "--tor-launch", "DIR"},
                  CREATE_NODE,
                  "Specifying any Tor options requires the Tor controller, which this build of "
                  "merva does not have."},
        UsageCase{{"create-node", "--listen=i2p", "DIR"},
                  CREATE_NODE,
                  "Specifying any I2P options requires the I2P SAM client, which this build of "
                  "merva does not have."},
        UsageCase{{"create-node", "--hostname=h", "--port=tcp:1", "--location=tcp:h:1", "DIR"},
                  CREATE_NODE,
                  "--hostname cannot be used with --location/--port"},
        UsageCase{{"create-node", "--hostname=h", "--storage-dir=/a\n/b", "DIR"},
                  CREATE_NODE,
                  "--storage-dir may not contain a line break"},
        UsageCase{{"create-introducer"},
                  CREATE_INTRODUCER,
                  "No default basedir available, you must provide one with --node-directory, "
                  "--basedir, or a basedir argument"},
        UsageCase{{"create-introducer", "--listen=tcp", "DIR"},
                  CREATE_INTRODUCER,
                  "--listen=tcp requires --hostname="},
        UsageCase{{"run", "--bogus"},
                  "Usage:  merva [global-options] run [options] [NODEDIR [daemon-options]]\n",
                  "option --bogus not recognized"},
        UsageCase{{"admin"}, ADMIN, "must specify a subcommand"},
        UsageCase{{"admin", "frobnicate"}, ADMIN, "Unknown command: frobnicate"},
        UsageCase{{"admin", "derive-pubkey"},
                  "Usage: merva [global-options] admin derive-pubkey PRIVKEY\n",
                  "Wrong number of arguments."},
        UsageCase{{"admin", "add-grid-manager-cert"},
                  "Usage: merva [global-options] admin add-grid-manager-cert [options]\n",
                  "Must provide --name option"},
        UsageCase{{"admin", "add-grid-manager-cert", "--name=x"},
                  "Usage: merva [global-options] admin add-grid-manager-cert [options]\n",
                  "Must provide --filename option"}));

struct HelpCase {
  std::vector<std::string> args;
  std::vector<std::string> pieces;  // in this order
};

// Built like UsageErrorTest. The arguments go to run_cli unchanged, though, so `DIR` has no
// special meaning here.
class HelpTest : public RunnerTest, public ::testing::WithParamInterface<HelpCase> {};

// Looks for each piece behind the end of the one before, so the pieces must come in the given
// order and cannot overlap. If the global synopsis is found at 0, the search goes on at 59, its
// length. The synopsis ends in a line break and the next piece starts with one, so there must be
// an empty line between them.
TEST_P(HelpTest, PrintsTheCommandsHelp) {
  auto r = run_cli(GetParam().args);
  EXPECT_EQ(r.status, 0);
  std::size_t at = 0;
  for (const auto& piece : GetParam().pieces) {
    auto found = r.out.find(piece, at);
    // Has to be fatal: npos plus the length of the piece would wrap around to a small number, and
    // the loop would go on searching from there.
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << piece << "\n" << r.out;
    at = found + piece.size();
  }
}

// The pieces are fragments, so the wording between them may change freely. Moving an option in the
// help, however, means moving its piece here. A default value is listed right after its option,
// which ties the two together: the web port's default must follow `-p, --webport=`.
INSTANTIATE_TEST_SUITE_P(
    Commands, HelpTest,
    ::testing::Values(
        HelpCase{{"--help"},
                 {GLOBAL_SYNOPSIS, "\nGlobal options:\n", "-q, --quiet", "Operate silently.",
                  "-d, --node-directory=", "Commands:", "create-node", "create-client",
                  "create-introducer", "admin", "run",
                  "\nPlease run 'merva <command> --help' for more details on each command.\n"}},
        HelpCase{{"create-client", "--help"},
                 {CREATE_CLIENT, "(use 'merva --help' to view global options)\n\nOptions:\n",
                  "-C, --basedir=", "This has the same effect as the global", "--hide-ip",
                  "-p, --webport=", "[default: tcp:3456:interface=127.0.0.1]", "--shares-needed=",
                  "\nCreate a client-only Merva-NUSK node (no storage "
                  "server).\n"}},
        HelpCase{{"create-node", "--help"},
                 {CREATE_NODE, "--storage-dir=", "--no-storage", "--listen=", "[default: tcp]",
                  "--i2p-executable=", "Create a full Merva-NUSK node (client+server)."}},
        HelpCase{{"create-introducer", "--help"},
                 {CREATE_INTRODUCER, "--tor-launch", "--port=", "Create a Merva-NUSK introducer."}},
        HelpCase{
            {"run", "--help"},
            {"Usage:  merva [global-options] run [options] [NODEDIR [daemon-options]]\n",
             "--allow-stdin-close", "\ndaemon-options:\n", "--nodaemon", "--rundir=", "--pidfile=",
             "\nNote that if any daemon-options are used, NODEDIR must be specified "
             "explicitly\n(not by default or using -C/--basedir or -d/--node-directory), and "
             "followed by\nthe daemon-options.\n"}},
        HelpCase{
            {"admin", "--help"},
            {ADMIN, "generate-keypair", "derive-pubkey", "migrate-crawler", "add-grid-manager-cert",
             "\nPlease run e.g. 'merva admin generate-keypair --help' for more details on\n"
             "each subcommand.\n"}},
        HelpCase{{"admin", "generate-keypair", "--help"},
                 {"Generate a public/private keypair, dumped to stdout as two lines of ASCII..\n"}},
        HelpCase{{"admin", "add-grid-manager-cert", "--help"},
                 {"-f, --filename=", "-n, --name=",
                  "Adds a Grid Manager certificate to a Storage Server.\n\nThe certificate will "
                  "be copied"}}));

// The config file proves that the command did its work and was not merely skipped. Standard error
// is not compared.
TEST_F(RunnerTest, QuietSilencesStdoutOnly) {
  auto r = run_cli({"--quiet", "create-client", home_ / "node"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::filesystem::exists(home_ / "node/merva.cfg"));
}

TEST_F(RunnerTest, CreateClientAloneUsesTheDefaultNodeDirectory) {
  auto r = run_cli({"create-client"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // merva-client.tac is the file by which identify_node_type knows a client node, so its presence
  // shows the kind of node as well as the place.
  EXPECT_TRUE(std::filesystem::exists(home_ / ".merva/merva-client.tac"));
}

TEST_F(RunnerTest, GlobalNodeDirectoryChoosesTheDirectory) {
  // -d stands in front of the command, where global options are read, and replaces the default set
  // by the fixture.
  auto r = run_cli({"-d", home_ / "elsewhere", "create-client"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(home_ / "elsewhere/merva.cfg"));
}

// Refusing a directory is not a usage error: the status is 255 instead of 1, and the text goes to
// standard error without any help.
TEST_F(RunnerTest, NonEmptyDirectoryEndsWith255) {
  std::filesystem::create_directory(home_ / "node");
  // A hidden file is enough to make the directory count as not empty. The temporary stream closes
  // at the end of the statement, so the file is complete before the command runs.
  std::ofstream(home_ / "node/.hidden") << "x";
  auto r = run_cli({"create-client", home_ / "node"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("is not empty."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("To avoid clobbering anything, I am going to quit now.\n"
                       "Please use a different directory, or empty this one.\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home_ / "node/merva.cfg"));
}

// Succeeds without a command, although a bare `merva` is an error, so the option must be handled
// before the check for a missing command.
TEST_F(RunnerTest, HelpEventlogDestinations) {
  auto r = run_cli({"--help-eventlog-destinations"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Available destinations:\n")) << r.out;
}

// The command itself is valid here. The error belongs to a global option, so the global help is
// printed and not that of create-client.
TEST_F(RunnerTest, BadEventlogDestinationIsAUsageError) {
  auto r = run_cli({"--eventlog-destination=carrier-pigeon:x", "create-client"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with(GLOBAL_SYNOPSIS)) << r.out;
}

TEST_F(RunnerTest, ArgumentsThatAreNotUtf8AreRefusedBeforeAnything) {
  // In UTF-8 the byte e9 opens a sequence of three bytes. The string ends right after it, so it
  // cannot be decoded.
  const std::string bad = "caf\xe9";
  // Created so that add-alias would have a place to write its file. Without it, the check that no
  // aliases file exists would prove nothing about the refusal.
  std::filesystem::create_directories(home_ / "node/private");
  struct Case {
    const char* kind;
    std::vector<std::string> args;
  };
  // The bad bytes arrive as a plain argument, as the value after an option, inside a path and
  // behind an equals sign. All four expect the global synopsis, even where the command is known,
  // because the check comes before the command is parsed.
  const std::vector<Case> cases{
      {"alias", {"-d", home_ / "node", "add-alias", bad, "URI:DIR2:a:b"}},
      {"nickname", {"create-client", "--nickname", bad, home_ / "new"}},
      {"path", {"create-client", home_ / bad}},
      {"option value", {"--node-directory=" + home_ / bad, "list-aliases"}},
  };
  for (const auto& c : cases) {
    // Names the case by its kind, so that a failure does not have to print the raw arguments.
    SCOPED_TRACE(c.kind);
    auto r = run_cli(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with(GLOBAL_SYNOPSIS)) << r.out;
    EXPECT_NE(r.out.find("cannot be decoded as utf-8.\n"), std::string::npos) << r.out;
    // The message may mention the argument only in escaped form, since the raw byte would make the
    // output itself invalid UTF-8.
    EXPECT_EQ(r.out.find(bad), std::string::npos) << "undecodable bytes printed raw";
    EXPECT_EQ(r.err, "");
  }
  // None of the three places the commands would have written to may exist, so the refusal came
  // before any work.
  EXPECT_FALSE(std::filesystem::exists(home_ / "node/private/aliases"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "new"));
  EXPECT_FALSE(std::filesystem::exists(home_ / bad));
}

}  // namespace
}  // namespace merva::tests
