// The Tor control-port client: reply parsing, hostile control ports, and a
// real private Tor (launch, authentication, onion services).
#include "node/tor/control.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "node/tor/launch.hpp"
#include "node/util/iputil.hpp"
#include "tests/support/awaitable_runner.hpp"
#include "tests/tor/tor_fixture.hpp"

namespace merva::tor {
namespace {

using tests::run_awaitable;

// Only the line with a space after the status ends a reply, so feed returns false four times and
// then true. "250+" opens a data block that runs to a lone ".", which is consumed and not stored.
// Inside the block a leading dot is doubled on the wire, so "..dotted" comes back as ".dotted".
TEST(ReplyParser, GathersMidLinesDataBlocksAndTheEndLine) {
  ReplyParser parser;
  EXPECT_FALSE(parser.feed("250-ServiceID=abc"));
  EXPECT_FALSE(parser.feed("250+config-text="));
  EXPECT_FALSE(parser.feed("..dotted"));
  EXPECT_FALSE(parser.feed("."));
  EXPECT_TRUE(parser.feed("250 OK"));
  ControlReply reply = parser.take();
  EXPECT_EQ(reply.status, 250);
  EXPECT_EQ(reply.lines, (std::vector<std::string>{"ServiceID=abc", "config-text=", ".dotted", "OK"}));
}

// Each line gets a fresh parser, so no case depends on what an earlier throw left behind. "250"
// alone is refused because the separator after the status is missing.
TEST(ReplyParser, RefusesMalformedLines) {
  for (std::string_view line : {"", "25", "250", "abc OK", "250xOK", "2a0 OK"}) {
    ReplyParser parser;
    EXPECT_THROW(parser.feed(line), TorControlError) << "'" << line << "'";
  }
  // The lines of one reply must share a status: 250 followed by 551 throws.
  ReplyParser mixed;
  mixed.feed("250-a");
  EXPECT_THROW(mixed.feed("551 b"), TorControlError);
}

// The end line counts towards the limit too. CONTROL_REPLY_LINES middle lines are accepted, and
// the next line throws although it is a well-formed end.
TEST(ReplyParser, BoundsTheNumberOfLines) {
  ReplyParser parser;
  for (std::size_t i = 0; i < CONTROL_REPLY_LINES; ++i) ASSERT_FALSE(parser.feed("250-x"));
  EXPECT_THROW(parser.feed("250 OK"), TorControlError);
}

TEST(ProtocolInfo, ReadsMethodsAndTheQuotedCookieFile) {
  ControlReply reply{250,
                     {"PROTOCOLINFO 1",
                      R"(AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE="/var/lib/tor/a \"b\"")",
                      "VERSION Tor=\"0.4.7\"", "OK"}};
  ProtocolInfo info = parse_protocol_info(reply);
  EXPECT_EQ(info.methods, (std::vector<std::string>{"COOKIE", "SAFECOOKIE"}));
  EXPECT_EQ(info.cookie_file, "/var/lib/tor/a \"b\"");
  // A quoted value that is never closed is an error, not a value running to the end of the line.
  EXPECT_THROW(parse_keywords("COOKIEFILE=\"open"), TorControlError);
}

// A control port that misbehaves fails the command in bounded time.
TEST(TorControl, HostileControlPortsFailTheCommand) {
  // The error is matched as a substring of the exception's text. The third and fourth scripts
  // differ only in "<close>": an unfinished reply on an open connection must time out, while a
  // closed one must be reported as closed at once.
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {"hello there\r\n", "malformed reply line"},
      {"250-" + std::string(CONTROL_LINE_LIMIT + 10, 'x') + "\r\n", "longer than"},
      {"250-PROTOCOLINFO 1\r\n", "no answer within"},
      {"250-PROTOCOLINFO 1\r\n<close>", "connection closed"},
      {"515 Authentication required.\r\n", "Tor refused PROTOCOLINFO: 515"},
      {"250-AUTH METHODS=HASHEDPASSWORD\r\n250 OK\r\n", "no authentication merva supports"},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    tests::ScriptedControlPort control_port(io, c.script);
    util::EndpointDescription endpoint{false, "127.0.0.1", control_port.port(), ""};
    try {
      // The endpoint is passed as a parameter, not captured, so the coroutine frame holds its own
      // copy.
      run_awaitable(io, [](util::EndpointDescription e) -> boost::asio::awaitable<int> {
        co_await TorControl::connect(e, std::chrono::milliseconds(300));
        co_return 0;
      }(endpoint));
      // Reached only if connect returned normally. It records a failure without leaving the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.script.substr(0, 40);
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
          << e.what() << " (expected " << c.error << ")";
    }
  }
}

class RealTor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and the tests of this fixture out of
    // each other's directories.
    dir = std::filesystem::temp_directory_path() /
          ("merva-tor-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    // As the node's private directory: Tor puts its control socket only in
    // a directory no one else can list.
    ::chmod(dir.c_str(), 0700);
    wrapper = tests::offline_tor_wrapper(dir);
    if (wrapper.empty()) GTEST_SKIP() << "Debian's tor is not installed";
  }
  void TearDown() override {
    // A failed test leaves its directory behind for inspection; a passed or skipped one removes
    // it.
    if (!HasFailure()) std::filesystem::remove_all(dir);
  }

  // The values are given by position, so their order must follow the fields of LaunchOptions.
  LaunchOptions options() {
    return {wrapper, (dir / "statedir").string(), (dir / "tor.control").string(),
            util::allocate_tcp_port()};
  }

  boost::asio::io_context io;
  std::filesystem::path dir;
  std::string wrapper;
};

// Carries the results out of the coroutine, so the checks can run in the test body. The ASSERT
// macros use a plain return, which a coroutine may not contain.
struct OnionRun {
  OnionService created, again;
  bool removed = false;
};

TEST_F(RealTor, LaunchesAddsAndRemovesOnionServicesAndStopsWithItsOwner) {
  pid_t pid = 0;
  {
    std::shared_ptr<util::OwnedProcess> process;
    OnionRun run = run_awaitable(
        io, [](LaunchOptions o, std::shared_ptr<util::OwnedProcess>& p) -> boost::asio::awaitable<OnionRun> {
          LaunchedTor tor = co_await launch_tor(o);
          // Shares ownership with the test, because the local LaunchedTor is gone once the
          // coroutine ends.
          p = tor.process;
          OnionRun r;
          r.created = co_await tor.control->add_onion(3457, 4567);
          // The first service has to go before its key is added again, since Tor refuses an
          // address it already serves.
          co_await tor.control->del_onion(r.created.service_id);
          // The stored key gives the same address again.
          r.again = co_await tor.control->add_onion(3457, 4567, r.created.private_key);
          co_await tor.control->del_onion(r.again.service_id);
          // Reached only if neither removal threw.
          r.removed = true;
          co_return r;
        }(options(), process));
    // A v3 address encodes 35 bytes (key 32, checksum 2, version 1) in base32: 280 bits / 5 = 56
    // characters.
    EXPECT_EQ(run.created.service_id.size(), 56u);
    EXPECT_TRUE(run.created.private_key.starts_with("ED25519-V3:"));
    EXPECT_EQ(run.again.service_id, run.created.service_id);
    EXPECT_TRUE(run.removed);
    ASSERT_TRUE(process);
    pid = process->pid();
    // Signal 0 delivers nothing and only tests that the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    process->stop();
    EXPECT_TRUE(process->poll().has_value());
  }
  // An exited but unreaped child would still answer signal 0, so this also shows that the process
  // was collected.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(RealTor, AMissingProgramOrOneThatExitsFailsTheLaunch) {
  LaunchOptions missing = options();
  missing.executable = (dir / "no-such-tor").string();
  EXPECT_THROW(run_awaitable(io, [](LaunchOptions o) -> boost::asio::awaitable<int> {
                 co_await launch_tor(o);
                 co_return 0;
               }(missing)),
               std::exception);
  LaunchOptions exits = options();
  // This program starts properly and exits at once with status 1, the number expected in the
  // message below.
  exits.executable = "/bin/false";
  try {
    run_awaitable(io, [](LaunchOptions o) -> boost::asio::awaitable<int> {
      co_await launch_tor(o);
      co_return 0;
    }(exits));
    ADD_FAILURE() << "a Tor that exits was launched";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Tor exited with status 1"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace merva::tor
