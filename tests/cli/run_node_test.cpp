// `merva run` as a process: the pid file and its lock, the stop causes and
// the start-up error texts. Each test runs a real introducer node on
// 127.0.0.1.
#include "node/cli/run_node.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "node/util/fileutil.hpp"
#include "node/util/iputil.hpp"
#include "tests/support/child_process.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// Runs `merva run` on the node directory that the derived fixture creates.
class RunFixture : public ::testing::Test {
 protected:
  // `merva CREATE-COMMAND OPTIONS... <node>`, which must succeed.
  void create(std::string command, std::vector<std::string> options = {}) {
    std::vector<std::string> argv{MERVA_PROGRAM, std::move(command)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(node());
    ChildProcess creation(argv, ChildProcess::Stderr::to_stdout);
    std::string text = creation.read_all();
    ASSERT_EQ(exit_status(creation), 0) << text;
  }
  static std::vector<std::string> loopback_listener() {
    std::string port = std::to_string(util::allocate_tcp_port());
    return {"--port=tcp:" + port + ":interface=127.0.0.1", "--location=tcp:127.0.0.1:" + port};
  }
  // A storage node's options: a loopback listener and no web port. The
  // default web port is one fixed port, which another node on the machine
  // may hold.
  static std::vector<std::string> storage_node_options() {
    std::vector<std::string> options = loopback_listener();
    options.push_back("--webport=none");
    return options;
  }
  std::string node() const { return dir_ / "node"; }
  std::string pidfile() const { return node() + "/running.process"; }
  std::unique_ptr<ChildProcess> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{MERVA_PROGRAM, "run", node()};
    argv.insert(argv.begin() + 2, extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(argv, ChildProcess::Stderr::to_stdout);
  }
  static void wait_until(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "condition not reached in time";
      std::this_thread::sleep_for(10ms);
    }
  }
  // Reads the rest of the node's output, shown if the node did not exit 0.
  static void expect_clean_exit(ChildProcess& child) {
    std::string text = child.read_all();
    EXPECT_EQ(exit_status(child), 0) << text;
  }
  static int exit_status(ChildProcess& child) {
    int status = child.wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  TempDir dir_;
};

// An introducer node on 127.0.0.1.
class RunTest : public RunFixture {
 protected:
  RunTest() { create("create-introducer", loopback_listener()); }
  // Starts the node and waits until the introducer is serving.
  std::unique_ptr<ChildProcess> start_running(std::vector<std::string> extra = {}) {
    auto child = start(std::move(extra));
    child->wait_for_line("running node in ");
    wait_until([&] { return fs::exists(node() + "/private/introducer.furl"); });
    return child;
  }
};

TEST_F(RunTest, StdinCloseStopsTheNodeAndRemovesThePidFile) {
  auto node_process = start_running();
  auto pid = cli::get_pid_from_pidfile(pidfile());
  EXPECT_EQ(pid, node_process->pid());
  node_process->close_stdin();
  expect_clean_exit(*node_process);
  EXPECT_FALSE(fs::exists(pidfile()));
}

TEST_F(RunTest, AllowStdinCloseKeepsRunningUntilSigterm) {
  auto node_process = start_running({"--allow-stdin-close"});
  node_process->close_stdin();
  // Still answering the lock: a second run finds it running.
  auto second = start();
  std::string text = second->read_all();
  EXPECT_EQ(exit_status(*second), 1);
  EXPECT_NE(text.find("ERROR: A process is already running as PID " +
                      std::to_string(node_process->pid())),
            std::string::npos)
      << text;
  EXPECT_TRUE(node_process->running());
  EXPECT_EQ(cli::get_pid_from_pidfile(pidfile()), node_process->pid()) << "the pid file changed";
  node_process->signal(SIGTERM);
  expect_clean_exit(*node_process);
  EXPECT_FALSE(fs::exists(pidfile()));
}

TEST_F(RunTest, RunsAgainAfterKill9) {
  auto first = start_running();
  first->kill();
  ASSERT_TRUE(fs::exists(pidfile()));
  auto second = start();
  std::string stale = second->wait_for_line("'" + pidfile() + "' refers to ");
  EXPECT_EQ(stale, std::to_string(first->pid()) + " that isn't running");
  second->wait_for_line("running node in ");
  wait_until([&] { return cli::get_pid_from_pidfile(pidfile()) == second->pid(); });
}

TEST_F(RunTest, PidFileOfAnyLiveProcessStopsTheRun) {
  // Reused ids count too, and so do processes we may not signal (PID 1).
  for (std::string pid : {std::to_string(::getpid()), std::string("1")}) {
    std::string contents = pid + " 1.0\n";
    std::ofstream(pidfile()) << contents;
    auto second = start();
    std::string text = second->read_all();
    EXPECT_EQ(exit_status(*second), 1);
    EXPECT_NE(text.find("ERROR: A process is already running as PID " + pid + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(to_text(util::read(pidfile())), contents);
  }
}

TEST_F(RunTest, MalformedPidFileIsRefused) {
  for (std::string contents : {"12345\n", "abc 1.0\n", "0 1.0\n"}) {
    std::ofstream(pidfile()) << contents;
    auto r = start();
    std::string text = r->read_all();
    EXPECT_EQ(exit_status(*r), 1) << contents;
    EXPECT_NE(text.find("ERROR: found invalid PID file in " + pidfile()), std::string::npos)
        << text;
  }
}

TEST_F(RunTest, UnknownConfigOptionPrintsTheConfigurationError) {
  std::ofstream(node() + "/merva.cfg", std::ios::app) << "[node]\nno_such_option = 1\n";
  auto r = start();
  std::string text = r->read_all();
  EXPECT_EQ(exit_status(*r), 1);
  EXPECT_NE(text.find("\nConfiguration error:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("no_such_option"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(pidfile()));
}

TEST_F(RunTest, DirectoriesThatHoldNoNodeAreRefused) {
  fs::create_directory(dir_ / "empty");
  struct Case {
    std::string dir, message;
  } cases[] = {
      {dir_ / "empty", "' is not a recognizable node directory"},
      {dir_ / "missing", "' does not look like a directory at all"},
  };
  for (const auto& c : cases) {
    ChildProcess r({MERVA_PROGRAM, "run", c.dir}, ChildProcess::Stderr::to_stdout);
    std::string text = r.read_all();
    EXPECT_EQ(exit_status(r), 1);
    EXPECT_NE(text.find("'" + c.dir + c.message), std::string::npos) << text;
  }
}

TEST_F(RunTest, BadDaemonOptionPrintsRunHelp) {
  ChildProcess bad({MERVA_PROGRAM, "run", node(), "--frobnicate"}, ChildProcess::Stderr::to_stdout);
  std::string text = bad.read_all();
  EXPECT_EQ(exit_status(bad), 1);
  EXPECT_NE(text.find("daemon-options:"), std::string::npos) << text;
  EXPECT_NE(text.find("run:  option --frobnicate not recognized"), std::string::npos) << text;
}

// A client node without a grid (create-client: no storage, no endpoint).
class RunClientTest : public RunFixture {
 protected:
  RunClientTest() { create("create-client", {"--webport=none"}); }
  // Starts the node and waits until it holds the pid file and its services
  // have started (the log port's FURL is written then, after the node's
  // construction has looked for the exit trigger).
  std::unique_ptr<ChildProcess> start_running(std::vector<std::string> extra = {}) {
    auto child = start(std::move(extra));
    wait_until([&] { return running(*child); });
    return child;
  }
  bool running(ChildProcess& child) {
    return cli::get_pid_from_pidfile(pidfile()) == child.pid() &&
           fs::exists(node() + "/private/logport.furl");
  }
};

TEST_F(RunClientTest, SignalsStopTheClientNodeInOrder) {
  for (int sig : {SIGTERM, SIGINT}) {
    fs::remove(node() + "/private/logport.furl");
    auto node_process = start_running();
    EXPECT_TRUE(fs::exists(node() + "/node.pubkey"));
    node_process->signal(sig);
    std::string text = node_process->read_all();
    EXPECT_EQ(exit_status(*node_process), 0) << sig << ": " << text;
    // The daemon's log, on standard output in the node's time format.
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z \[Client\] My pid: )" +
                         std::to_string(node_process->pid()) + "\n")))
        << text;
    EXPECT_NE(text.find("Z [Client] client running\n"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(pidfile())) << sig;
  }
}

TEST_F(RunClientTest, StdinCloseStopsTheClientNode) {
  auto node_process = start_running();
  node_process->close_stdin();
  expect_clean_exit(*node_process);
  EXPECT_FALSE(fs::exists(pidfile()));
}

TEST_F(RunClientTest, RemovingTheExitTriggerStopsTheNode) {
  std::ofstream(node() + "/exit_trigger") << "";
  auto node_process = start_running({"--allow-stdin-close"});
  fs::remove(node() + "/exit_trigger");
  std::string text = node_process->read_all(20s);
  EXPECT_EQ(exit_status(*node_process), 0) << text;
  EXPECT_FALSE(fs::exists(pidfile()));
}

TEST_F(RunClientTest, SurvivesAParentThatStoppedReading) {
  // The app that started the node died: every write to the node's output
  // fails with EPIPE from now on.
  auto node_process = start();
  node_process->close_stdout();
  wait_until([&] { return running(*node_process); });
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(node_process->running() && !node_process->wait_nohang());
  node_process->signal(SIGTERM);
  EXPECT_EQ(exit_status(*node_process), 0);
  EXPECT_FALSE(fs::exists(pidfile()));
}

TEST_F(RunClientTest, ClientConfigurationErrorsEndTheRunWithStatus1) {
  struct Case {
    std::string config, message;
  } cases[] = {
      {"[client]\nno_such_option = 1\n", "\nConfiguration error:\n"},
      {"[client]\nshares.needed = 11\n", "config error: [client]shares.needed=11 is out of range"},
      {"[helper]\nenabled = true\n", "config error: helper is enabled, but tub is not listening"},
  };
  std::string original = to_text(util::read(node() + "/merva.cfg"));
  for (const auto& c : cases) {
    util::write(node() + "/merva.cfg", original + c.config, "wt");
    auto r = start();
    std::string text = r->read_all();
    EXPECT_EQ(exit_status(*r), 1) << c.config;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    // Each is the user's to mend, so each is shown as a configuration error.
    EXPECT_NE(text.find("\nConfiguration error:\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Unknown error"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(pidfile())) << c.config;
  }
}

// A storage node (create-node) on 127.0.0.1, without an introducer.
TEST_F(RunFixture, RunsAStorageNode) {
  create("create-node", storage_node_options());
  auto node_process = start();
  node_process->wait_for_line("running node in ");
  wait_until([&] {
    return fs::exists(node() + "/private/storage.furl") && fs::exists(node() + "/node.pubkey");
  });
  EXPECT_NE(to_text(util::read(node() + "/private/storage.furl")).find("@tcp:127.0.0.1:"),
            std::string::npos);
  node_process->signal(SIGTERM);
  expect_clean_exit(*node_process);
  EXPECT_FALSE(fs::exists(pidfile()));
}

// A storage option the storage server cannot run with ends the run with
// the configuration error and status 1, in every build.
TEST_F(RunFixture, StorageConfigurationErrorsEndTheRunWithStatus1) {
  create("create-node", storage_node_options());
  std::string config = to_text(util::read(node() + "/merva.cfg"));
  const std::string placeholder = "#expire.enabled =\n#expire.mode =\n";
  ASSERT_NE(config.find(placeholder), std::string::npos);
  config.replace(config.find(placeholder), placeholder.size(),
                 "expire.enabled = true\nexpire.mode = sometimes\n");
  util::write(node() + "/merva.cfg", config, "wt");
  auto r = start();
  std::string text = r->read_all();
  EXPECT_EQ(exit_status(*r), 1) << text;
  EXPECT_NE(text.find("\nConfiguration error:\nconfig error: [storage]expire.mode= must be"),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(pidfile()));
}

// A port that another program holds ends the run with a configuration error
// that names the port.
TEST_F(RunFixture, APortAnotherProgramHoldsIsAConfigurationError) {
  boost::asio::io_context io;
  tcp::acceptor held(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string taken =
      "tcp:" + std::to_string(held.local_endpoint().port()) + ":interface=127.0.0.1";
  const std::string free_port =
      "tcp:" + std::to_string(util::allocate_tcp_port()) + ":interface=127.0.0.1";
  struct Case {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"--port=" + free_port, "--location=tcp:127.0.0.1:1", "--webport=" + taken},
       "config error: cannot listen on web.port " + taken + ": "},
      {{"--port=" + taken, "--location=tcp:127.0.0.1:1", "--webport=none"},
       "config error: cannot listen on tub.port " + taken + ": "},
  };
  for (const auto& c : cases) {
    fs::remove_all(node());
    create("create-node", c.options);
    auto r = start();
    std::string text = r->read_all();
    EXPECT_EQ(exit_status(*r), 1) << text;
    EXPECT_NE(text.find("\nConfiguration error:\n" + c.message), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(pidfile()));
  }
}

TEST(IdentifyNodeTypeTest, ByTheFirstTacFile) {
  TempDir dir;
  EXPECT_EQ(cli::identify_node_type(dir.path()), std::nullopt);
  std::ofstream(dir / "merva-client.tac") << "";
  EXPECT_EQ(cli::identify_node_type(dir.path()), "client");
  EXPECT_EQ(cli::identify_node_type(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace merva::tests
