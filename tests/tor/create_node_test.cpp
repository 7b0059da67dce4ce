// `merva create-node --listen=tor` and `--listen=i2p` of the node program
// against a privately launched Tor and a private i2pd: merva.cfg holds the
// network's section and the new address, the key is owner-only under
// private/.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "node/util/iputil.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/i2pd_router.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/tor/tor_fixture.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::tests {
namespace {

struct MervaRun {
  int status;
  std::string output;
};

// Runs the node program to its end with stderr merged into the output, so messages from both
// streams can be searched together. The output is read before the wait, so that a talkative child
// is not waited for while it is blocked on writing.
MervaRun merva(std::vector<std::string> args) {
  args.insert(args.begin(), MERVA_PROGRAM);
  ChildProcess command(args, ChildProcess::Stderr::to_stdout);
  std::string output = command.read_all(std::chrono::seconds(120));
  int status = command.wait();
  // The exit code is only meaningful after a normal exit. A child ended by a signal gives -1,
  // which no check for 0 accepts.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// A file that cannot be opened gives an empty string, so the callers' content checks fail instead
// of throwing.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the permission bits without the file type: 0100600 becomes 0600. If stat fails the result
// is 0, which matches none of the modes expected here.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The value of "key = value" in merva.cfg's text.
std::string value_of(const std::string& cfg, const std::string& key) {
  // The newline ties the key to the start of a line, so "port" does not match inside "tub.port". A
  // key on the very first line is therefore not found. Sections are ignored and the first match
  // wins.
  std::size_t at = cfg.find("\n" + key + " = ");
  if (at == std::string::npos) return "<absent>";
  // The 4 covers the newline and " = ". For "\ntub.port = x" that is 8 + 4 = 12, the offset of
  // "x".
  at += key.size() + 4;
  // On a last line without a newline, find gives npos; the count is then huge and substr stops at
  // the end of the text.
  return cfg.substr(at, cfg.find('\n', at) - at);
}

TEST(CreateNodeTor, LaunchedTorGivesTheOnionServiceAndItsKey) {
  TempDir dir;
  std::string wrapper = offline_tor_wrapper(dir.path());
  if (wrapper.empty()) GTEST_SKIP() << "Debian's tor is not installed";
  auto node = std::filesystem::path(dir.path()) / "node";
  MervaRun run = merva({"create-node", "--listen=tor", "--hide-ip", "--tor-launch",
                   "--tor-executable=" + wrapper, node.string()});
  ASSERT_EQ(run.status, 0) << run.output;
  // One contiguous string, so the order of the messages is checked as well as their presence.
  EXPECT_NE(run.output.find("launching Tor (to allocate .onion address)..\nTor launched\n"
                            "allocating .onion address (takes ~40s)..\n.onion address allocated\n"),
            std::string::npos)
      << run.output;
  std::string cfg = read_file(node / "merva.cfg");
  EXPECT_NE(cfg.find("[connections]\ntcp = tor\n"), std::string::npos) << cfg;
  EXPECT_EQ(value_of(cfg, "reveal-IP-address"), "false");
  std::string local_port = value_of(cfg, "onion.local_port");
  EXPECT_EQ(value_of(cfg, "tub.port"), "tcp:" + local_port + ":interface=127.0.0.1");
  std::string location = value_of(cfg, "tub.location");
  EXPECT_TRUE(location.starts_with("tor:") && location.ends_with(".onion:3457")) << location;
  // Matched as one block: a missing, reordered or additional key between these lines fails the
  // test.
  EXPECT_NE(cfg.find("[tor]\nlaunch = true\ntor.executable = " + wrapper +
                     "\nonion = true\nonion.local_port = " + local_port +
                     "\nonion.external_port = 3457\n"
                     "onion.private_key_file = private/tor_onion.privkey\n"),
            std::string::npos)
      << cfg;
  EXPECT_TRUE(read_file(node / "private" / "tor_onion.privkey").starts_with("ED25519-V3:"));
  EXPECT_EQ(mode_of(node / "private" / "tor_onion.privkey"), 0600u);
  EXPECT_EQ(mode_of(node / "private"), 0700u);
}

// The node created with --tor-launch launches its own Tor for its onion
// service when it runs, and that Tor ends with the node.
TEST(CreateNodeTor, TheNodesLaunchedTorStopsWithTheNode) {
  // Declared first and so destroyed last, after the node that works inside it.
  TempDir dir;
  std::string wrapper = offline_tor_wrapper(dir.path());
  if (wrapper.empty()) GTEST_SKIP() << "Debian's tor is not installed";
  auto node = std::filesystem::path(dir.path()) / "node";
  MervaRun created = merva({"create-node", "--listen=tor", "--tor-launch",
                            "--tor-executable=" + wrapper, "--webport=none", node.string()});
  ASSERT_EQ(created.status, 0) << created.output;
  auto running = run_node(MERVA_PROGRAM, node);
  std::vector<pid_t> tor;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Stops early if the node dies, so a failed start is reported with its log without sitting out
  // the 60 seconds.
  while (tor.empty() && std::chrono::steady_clock::now() < until && running->running()) {
    // The children are looked up only once the control socket exists, which shows that Tor is up.
    if (std::filesystem::exists(node / "private" / "tor.control")) tor = children_of(running->pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Must be fatal, because tor[0] is used below.
  ASSERT_EQ(tor.size(), 1u) << "the node's children are not one Tor; it printed:\n"
                            << read_file(run_log(node));
  EXPECT_NE(read_file(node / "private" / "storage.furl").find(".onion:3457/"), std::string::npos);
  running->signal(SIGTERM);
  // Reads until the node's output ends or 30 seconds pass, before its status is collected.
  running->read_all(std::chrono::seconds(30));
  int status = running->wait();
  // The node must handle SIGTERM and exit with 0; dying of the signal itself would not count as a
  // normal exit.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(::kill(tor[0], 0), 0) << "Tor " << tor[0] << " outlived its node";
}

TEST(CreateNodeTor, NoReachableControlPortStopsTheCreation) {
  TempDir dir;
  auto node = std::filesystem::path(dir.path()) / "node";
  // The port was allocated but nothing here listens on it, so the connection attempt should fail.
  std::string port = "tcp:127.0.0.1:" + std::to_string(util::allocate_tcp_port());
  MervaRun run = merva({"create-node", "--listen=tor", "--tor-control-port=" + port, node.string()});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("Unable to reach Tor at '" + port + "': "), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("unable to reach any default Tor control port"), std::string::npos)
      << run.output;
  // The failure must come before the configuration is written, so no half-made node is left that
  // looks usable.
  EXPECT_FALSE(std::filesystem::exists(node / "merva.cfg"));
}

TEST(CreateNodeI2p, I2pdGivesTheDestinationAndItsKey) {
  TempDir dir;
  // Comes after the temporary directory, so the router is destroyed before the directory holding
  // its files.
  I2pdRouter router(std::filesystem::path(dir.path()) / "i2pd");
  if (!router.available()) GTEST_SKIP() << "Debian's i2pd is not installed";
  auto node = std::filesystem::path(dir.path()) / "node";
  MervaRun run = merva({"create-node", "--listen=i2p", "--i2p-sam-port=" + router.sam_endpoint(),
                   node.string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("connecting to I2P (to allocate .i2p address)..\n"
                            "I2P connection established\nallocating .i2p address...\n"
                            ".i2p address allocated\n"),
            std::string::npos)
      << run.output;
  std::string cfg = read_file(node / "merva.cfg");
  // Unlike the Tor case there is no local TCP port to compare: the tub listens through I2P itself.
  EXPECT_EQ(value_of(cfg, "tub.port"), "listen:i2p");
  std::string location = value_of(cfg, "tub.location");
  EXPECT_TRUE(location.starts_with("i2p:") && location.ends_with(".b32.i2p:3457")) << location;
  EXPECT_NE(cfg.find("[i2p]\nsam.port = " + router.sam_endpoint() +
                     "\ndest = true\ndest.port = 3457\n"
                     "dest.private_key_file = private/i2p_dest.privkey\n"),
            std::string::npos)
      << cfg;
  // A lower bound, since the key's length depends on its type. An I2P destination alone has at
  // least 387 bytes, 516 characters in Base64, so a missing or badly cut file falls below it.
  EXPECT_GT(read_file(node / "private" / "i2p_dest.privkey").size(), 500u);
  EXPECT_EQ(mode_of(node / "private" / "i2p_dest.privkey"), 0600u);
}

}  // namespace
}  // namespace merva::tests
