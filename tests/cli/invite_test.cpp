// Invitations over a real code-exchange relay (Debian's relay server, run on
// 127.0.0.1 by tests/cli/peers/relay_server.py): `merva invite` and
// `merva create-client --join` with each other and each with Debian's
// code-exchange client as the other side; the SPAKE2 exchange against the
// known answers of Debian's implementation; and a node that joined a real
// grid that way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "node/cli/code_exchange.hpp"
#include "node/crypto/spake2.hpp"
#include "node/util/fileutil.hpp"
#include "tests/cli/run_cli.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/merva_node.hpp"
#include "tests/support/process_grid.hpp"
#include "tests/util/temp_dir.hpp"
#include "tests/web/http_fetch.hpp"

namespace merva::cli {
namespace {

namespace fs = std::filesystem;
using tests::ChildProcess;
using tests::run_cli;

const std::string PYTHON = "/usr/bin/python3";
// SOURCE_DIR is a macro set by the build, so the scripts are found from any working directory.
const std::string PEERS = std::string(SOURCE_DIR) + "/tests/cli/peers/";
// Both sides must give the relay the same application id to meet, so it goes to merva and to the
// Debian client alike.
const std::string APPID = "merva.test/invite";
// Only stored and passed on in these tests; the one test that starts a joined node takes the
// introducer of its grid instead.
const std::string FURL = "pb://abcdefghijklmnopqrstuvwxyz234567@tcp:127.0.0.1:1/swissnum";
// The first message of each side names its abilities. The settings follow only when the inviter
// finds client-v1 and the joiner server-v1.
const std::string CLIENT_INTRO = R"({"abilities": {"client-v1": {}}})";
const std::string SERVER_INTRO = R"({"abilities": {"server-v1": {}}})";

std::string read_text(const fs::path& path) { return to_text(util::read(path.string())); }

// A failed join may leave no directory or an empty one; both count as nothing written.
bool empty_or_absent(const fs::path& dir) { return !fs::exists(dir) || fs::is_empty(dir); }

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A child ended by a signal has no exit status and gives -1, which matches neither the 0 nor the 1
// that the tests expect.
int exit_status(ChildProcess& child) {
  int status = child.wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One relay serves the whole suite, and tests keep apart by numbered directories. An exchange
// needs two sides at once, so the inviter runs as a child process: the test reads the code from
// its output and then starts the joiner, often through run_cli(), which returns when the join is
// over. merva() and in_process() build the arguments for these two ways, and peer() starts the
// Debian client.
class InviteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tests::TempDir;
    relay_ = new ChildProcess({PYTHON, PEERS + "relay_server.py", dir_->path()});
    // wait_for_line() gives the rest of the line after the prefix, here the port number. Waiting
    // for it also holds back the tests until the relay has announced itself.
    url_ = new std::string(
        "ws://127.0.0.1:" + relay_->wait_for_line("port ", std::chrono::seconds(60)) + "/v1");
  }
  static void TearDownTestSuite() {
    // The relay goes first, because it was started on the directory that is deleted last.
    delete relay_;
    delete url_;
    delete dir_;
  }

  static std::vector<std::string> merva(std::vector<std::string> args) {
    // The relay URL and the application id are global options and must stand before the command.
    args.insert(args.begin(),
                {MERVA_PROGRAM, "--wormhole-server=" + *url_, "--wormhole-invite-appid=" + APPID});
    return args;
  }
  static std::vector<std::string> in_process(std::vector<std::string> args) {
    args.insert(args.begin(), {"--wormhole-server=" + *url_, "--wormhole-invite-appid=" + APPID});
    return args;
  }
  static std::unique_ptr<ChildProcess> peer(std::vector<std::string> args) {
    args.insert(args.begin(), {PYTHON, PEERS + "wormhole_peer.py", *url_, APPID});
    // Standard error is merged into standard output, so one read_all() also sees the error lines.
    return std::make_unique<ChildProcess>(args, ChildProcess::Stderr::to_stdout);
  }
  // An inviting node: create-client with an introducer and share counts.
  std::string inviting_node(const std::string& introducer = FURL) {
    std::string nodedir = dir_->path() + "/inviter-" + std::to_string(counter_++);
    // The counts 3, 5 and 6 all differ, so a swapped pair would show in the settings that are
    // sent. A test that overrides one count expects the others from here.
    auto made = run_cli({"create-client", "--introducer=" + introducer, "--shares-needed=3",
                         "--shares-happy=5", "--shares-total=6", nodedir});
    EXPECT_EQ(made.status, 0) << made.err;
    return nodedir;
  }
  // Only makes up a name; the directory itself is left to the joining command.
  std::string new_dir() { return dir_->path() + "/new-" + std::to_string(counter_++); }

  static tests::TempDir* dir_;
  static ChildProcess* relay_;
  static std::string* url_;
  // Shared by all tests, and counted up by both helpers above, so no two calls give the same
  // directory.
  static inline int counter_ = 0;
};

tests::TempDir* InviteTest::dir_ = nullptr;
ChildProcess* InviteTest::relay_ = nullptr;
std::string* InviteTest::url_ = nullptr;

// A SPAKE2 message normally depends on a random scalar. The vectors fix the scalars, so messages
// and key can be compared byte for byte.
TEST_F(InviteTest, Spake2AgreesWithTheKnownAnswers) {
  ChildProcess vectors({PYTHON, PEERS + "spake2_vectors.py"});
  auto all = nlohmann::json::parse(vectors.read_all(std::chrono::seconds(60)));
  // Without this an empty list would pass, as the loop would check nothing.
  ASSERT_FALSE(all.empty());
  for (const auto& v : all) {
    auto hex = [&](const char* name) { return from_hex(v.at(name).get<std::string>()); };
    // Both sides share the password and the application id and differ only in the scalar.
    crypto::spake2::Symmetric a(hex("password"), hex("appid"), hex("scalar_a"));
    crypto::spake2::Symmetric b(hex("password"), hex("appid"), hex("scalar_b"));
    EXPECT_EQ(to_hex(a.start()), v.at("message_a").get<std::string>());
    EXPECT_EQ(to_hex(b.start()), v.at("message_b").get<std::string>());
    // Each side finishes with the message of the other, and both must reach the one key. The
    // refusals below call finish() again on the same object, so it has to stay usable after a
    // success.
    EXPECT_EQ(to_hex(a.finish(hex("message_b"))), v.at("key").get<std::string>());
    EXPECT_EQ(to_hex(b.finish(hex("message_a"))), v.at("key").get<std::string>());
    // Refused: a reflected message, another side byte, a point off the group.
    EXPECT_THROW(a.finish(a.start()), crypto::spake2::SpakeError);
    // Byte 0 names the side; the point behind it is left valid, so only the side check can refuse
    // this.
    Bytes other_side = hex("message_b");
    other_side[0] = 'A';
    EXPECT_THROW(a.finish(other_side), crypto::spake2::SpakeError);
    Bytes off_curve = hex("message_b");
    // Index 5 lies behind the side byte. Flipping a bit changes the message for any vector, which
    // assigning a fixed value might not.
    off_curve[5] ^= 0x40;
    EXPECT_THROW(a.finish(off_curve), crypto::spake2::SpakeError);
  }
}

TEST_F(InviteTest, AJoinedNodeHoldsTheGridsSettingsAndJoinsIt) {
  util::EventLoop loop;
  tests::TempDir griddir;
  // The grid is built on the loop and the directory, so it is declared after them and destroyed
  // before them.
  tests::ProcessGrid grid(loop, griddir.path(), 1);
  std::string inviter = dir_->path() + "/grid-inviter";
  tests::merva_command(MERVA_PROGRAM,
                       {"create-client", "--introducer=" + grid.introducer_furl(),
                        "--shares-needed=1", "--shares-happy=1", "--shares-total=1", inviter});
  // Runs beside the test, since invite does not end before the other side has joined.
  ChildProcess invite(merva({"-d", inviter, "invite", "newbie"}), ChildProcess::Stderr::to_stdout);
  std::string code = invite.wait_for_line("Invite Code for client: ", std::chrono::seconds(60));

  std::string joined = new_dir();
  auto join = run_cli(
      in_process({"create-client", "--join", code, "--webport=tcp:0:interface=127.0.0.1", joined}));
  ASSERT_EQ(join.status, 0) << join.out << join.err;
  EXPECT_NE(join.out.find("Encoding: 1 of 1 shares, on at least 1 servers\n"
                          "Overriding the following config:\n"
                          "  introducer: [sensitive data; see merva.cfg]\n"
                          "  nickname: newbie\n"),
            std::string::npos)
      << join.out;
  // The introducer FURL is sensitive: the output names the setting but must not show its value.
  EXPECT_EQ(join.out.find(grid.introducer_furl()), std::string::npos);
  // Reads to the end of the output, so the exit status below is that of a finished exchange.
  std::string rest = invite.read_all(std::chrono::seconds(60));
  EXPECT_NE(rest.find("  transmitting configuration\nCompleted successfully\n"), std::string::npos)
      << rest;
  EXPECT_EQ(exit_status(invite), 0);

  std::string cfg = read_text(fs::path(joined) / "merva.cfg");
  // The counts and the nickname were given to the inviter only, so finding them here shows that
  // they travelled through the exchange.
  for (const char* line :
       {"nickname = newbie\n", "shares.needed = 1\n", "shares.happy = 1\n", "shares.total = 1\n"}) {
    EXPECT_NE(cfg.find(line), std::string::npos) << line;
  }
  EXPECT_NE(read_text(fs::path(joined) / "private/introducers.yaml")
                .find("furl: " + grid.introducer_furl() + "\n"),
            std::string::npos);

  // The joined node finds the grid's storage node through the introducer.
  auto node = tests::run_node(MERVA_PROGRAM, joined);
  // The node writes this file itself, so it has to be awaited before the port can be taken from
  // it.
  std::string url = tests::wait_for_node_file(*node, joined + "/node.url");
  auto port = tests::port_of(url);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Asks the status page every 200 ms until one server is connected, for 60 seconds at most. The
  // ASSERT ends the test on timeout instead of looping on.
  while (tests::connected_servers(tests::http_get(port, "/?t=json").body) != 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the joined node found no server";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Each pairing of this program and Debian's client, the joining side typing
// the right nameplate with the wrong words.
TEST_F(InviteTest, AWrongCodeFailsOnBothSidesAndWritesNothing) {
  const std::string settings = R"({"nickname": "eve", "introducer": ")" + FURL + R"("})";
  // At least one flag is true in each case: the Debian client with itself would test nothing of
  // this program.
  struct Case {
    const char* name;
    bool merva_invites;
    bool merva_joins;
  };
  const Case cases[] = {{"merva with merva", true, true},
                        {"merva inviting the Debian client", true, false},
                        {"the Debian client inviting merva", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ChildProcess> inviter;
    // Both branches leave the running inviter and its code here, so the rest of the loop need not
    // know who invites.
    std::string code;
    if (c.merva_invites) {
      inviter = std::make_unique<ChildProcess>(merva({"-d", inviting_node(), "invite", "newbie"}),
                                               ChildProcess::Stderr::to_stdout);
      code = inviter->wait_for_line("Invite Code for client: ", std::chrono::seconds(60));
    } else {
      inviter = peer({"invite", SERVER_INTRO, settings});
      code = inviter->wait_for_line("code: ", std::chrono::seconds(60));
    }
    // Keeps the part before the first dash and replaces the rest: "7-some-words" becomes
    // "7-wrong-words". The two sides still meet at the nameplate but derive different keys, so it
    // is the key check that fails.
    std::string wrong = code.substr(0, code.find('-')) + "-wrong-words";

    if (c.merva_joins) {
      std::string joined = new_dir();
      auto join = run_cli(in_process({"create-client", "--join", wrong, joined}));
      EXPECT_EQ(join.status, 1);
      // The user gets a single line of explanation.
      EXPECT_EQ(line_count(join.err), 1u) << join.err;
      EXPECT_NE(join.err.find("different invite code"), std::string::npos) << join.err;
      EXPECT_TRUE(empty_or_absent(joined));
    } else {
      auto joiner = peer({"join", wrong, CLIENT_INTRO});
      std::string said = joiner->read_all(std::chrono::seconds(60));
      EXPECT_EQ(exit_status(*joiner), 1);
      EXPECT_NE(said.find("error: WrongPasswordError"), std::string::npos) << said;
      // The joiner must fail before it accepts any message, even the introduction.
      EXPECT_EQ(said.find("received: "), std::string::npos) << said;
    }

    std::string rest = inviter->read_all(std::chrono::seconds(60));
    // The inviter has to notice the mismatch on its own and fail too, without having sent the
    // settings.
    EXPECT_EQ(exit_status(*inviter), 1);
    if (c.merva_invites) {
      EXPECT_NE(rest.find("different invite code"), std::string::npos) << rest;
      EXPECT_EQ(rest.find("transmitting configuration"), std::string::npos) << rest;
      EXPECT_EQ(rest.find("Completed successfully"), std::string::npos);
    } else {
      EXPECT_NE(rest.find("error: WrongPasswordError"), std::string::npos) << rest;
      EXPECT_EQ(rest.find("received: "), std::string::npos) << rest;
    }
  }
}

TEST_F(InviteTest, InviteHandsTheSettingsToTheDebianClient) {
  std::string inviter = inviting_node();
  // The option replaces the 3 of the node, while total 6 and happy 5 still come from its
  // configuration. The blanks around the nickname are there to be trimmed.
  ChildProcess invite(merva({"-d", inviter, "invite", "--shares-needed=2", "  bob  "}),
                      ChildProcess::Stderr::to_stdout);
  std::string code = invite.wait_for_line("Invite Code for client: ", std::chrono::seconds(60));
  auto client = peer({"join", code, CLIENT_INTRO});
  // The introduction comes first and the settings second, both behind the same prefix, so the
  // order of the two waits matters.
  auto intro = nlohmann::json::parse(client->wait_for_line("received: ", std::chrono::seconds(60)));
  EXPECT_EQ(intro, nlohmann::json::parse(SERVER_INTRO));
  auto settings =
      nlohmann::json::parse(client->wait_for_line("received: ", std::chrono::seconds(60)));
  // The counts are sent as text, "2" and not 2; a number would not compare equal.
  EXPECT_EQ(settings, nlohmann::json({{"shares-needed", "2"},
                                      {"shares-total", "6"},
                                      {"shares-happy", "5"},
                                      {"nickname", "bob"},
                                      {"introducer", FURL}}));
  EXPECT_EQ(exit_status(*client), 0);
  EXPECT_EQ(exit_status(invite), 0);
}

TEST_F(InviteTest, InviteRefusesAClientWithoutItsAbility) {
  struct Case {
    std::string intro;
    std::string error;
  };
  // An introduction that is not JSON is treated like one without abilities and gives the same
  // error.
  const std::vector<Case> cases = {
      {R"({"abilities": {"client-v0": {}}})", "No 'client-v1' in abilities from client"},
      {R"({"hello": 1})", "No 'abilities' from client"},
      {R"(not json)", "No 'abilities' from client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intro);
    ChildProcess invite(merva({"-d", inviting_node(), "invite", "bob"}),
                        ChildProcess::Stderr::to_stdout);
    std::string code = invite.wait_for_line("Invite Code for client: ", std::chrono::seconds(60));
    auto client = peer({"join", code, c.intro});
    // Returns once invite has given up, even though the client is still connected.
    std::string rest = invite.read_all(std::chrono::seconds(60));
    EXPECT_EQ(exit_status(invite), 1);
    EXPECT_NE(rest.find(c.error + "\n"), std::string::npos) << rest;
    EXPECT_EQ(rest.find("transmitting configuration"), std::string::npos);
    EXPECT_EQ(rest.find("Completed successfully"), std::string::npos);
    // The client got the introduction and then nothing more.
    client->wait_for_line("received: ", std::chrono::seconds(60));
    // The client still waits for settings that will not come, so it is stopped by hand.
    client->kill();
  }
}

TEST_F(InviteTest, JoinTakesAndChecksWhatTheDebianInviterSends) {
  const std::string good = R"({"shares-needed": "2", "shares-total": "4", "shares-happy": "3",
                               "nickname": "carol", "introducer": ")" +
                           FURL + R"("})";
  struct Case {
    const char* name;
    std::string intro;
    std::string settings;
    // Also decides the branch in the loop below: lines listed here must appear in merva.cfg, and
    // an empty list means that the join has to fail with the error.
    std::vector<std::string> written;  // empty: the join fails
    std::string error;
  };
  // The first two cases succeed: counts may be text or numbers, and a null counts as absent, so
  // happy becomes 7 and the nickname empty. The others must be refused before anything is written.
  // A line break in a nickname, for one, could otherwise add a [storage] section to merva.cfg. "5
  // of 4" is made of two usable counts that fail only together.
  const std::vector<Case> cases = {
      {"counts as text",
       SERVER_INTRO,
       good,
       {"shares.needed = 2\n", "shares.happy = 3\n", "shares.total = 4\n", "nickname = carol\n"},
       ""},
      {"counts as numbers, nulls left out",
       SERVER_INTRO,
       R"({"shares-needed": 1, "shares-total": 8, "shares-happy": null, "nickname": null})",
       {"shares.needed = 1\n", "shares.happy = 7\n", "shares.total = 8\n", "nickname = \n"},
       ""},
      {"no server ability",
       R"({"abilities": {"server-v0": {}}})",
       good,
       {},
       "  Expected 'server-v1' in server abilities"},
      {"no abilities", R"({"x": {}})", good, {}, "  Expected 'abilities' in server introduction"},
      {"line break in the nickname",
       SERVER_INTRO,
       R"({"nickname": "carol\n[storage]\nenabled = true"})",
       {},
       "unusable nickname"},
      {"not a FURL",
       SERVER_INTRO,
       R"({"introducer": "http://example.invalid/"})",
       {},
       "unusable introducer"},
      {"FURL with a blank",
       SERVER_INTRO,
       R"({"introducer": "pb://a b@c/d"})",
       {},
       "unusable introducer"},
      {"no shares", SERVER_INTRO, R"({"shares-needed": "0"})", {}, "unusable shares-needed"},
      {"too many shares", SERVER_INTRO, R"({"shares-total": "300"})", {}, "unusable shares-total"},
      {"count with a line break",
       SERVER_INTRO,
       R"({"shares-happy": "3\n"})",
       {},
       "unusable shares-happy"},
      {"needed above total",
       SERVER_INTRO,
       R"({"shares-needed": "5", "shares-total": "4"})",
       {},
       "do not fit together"},
      {"settings not JSON", SERVER_INTRO, "{nope", {}, "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inviter = peer({"invite", c.intro, c.settings});
    std::string code = inviter->wait_for_line("code: ", std::chrono::seconds(60));
    std::string joined = new_dir();
    auto join = run_cli(in_process({"create-client", "--join", code, joined}));
    if (c.written.empty()) {
      EXPECT_EQ(join.status, 1) << join.out;
      EXPECT_NE(join.err.find(c.error), std::string::npos) << join.err;
      // Even with a correct code, refused settings leave no half-made node behind.
      EXPECT_TRUE(empty_or_absent(joined));
    } else {
      ASSERT_EQ(join.status, 0) << join.out << join.err;
      std::string cfg = read_text(fs::path(joined) / "merva.cfg");
      for (const auto& line : c.written) EXPECT_NE(cfg.find(line), std::string::npos) << line;
    }
    // After a refused join the inviter may still be waiting, so the loop does not rely on it to
    // end.
    inviter->kill();
  }
}

TEST_F(InviteTest, InviteErrorsBeforeTheExchange) {
  std::string without = dir_->path() + "/no-introducer";
  ASSERT_EQ(run_cli({"create-client", without}).status, 0);
  auto no_furl = run_cli(in_process({"-d", without, "invite", "bob"}));
  EXPECT_EQ(no_furl.status, 1);
  // rfind() with position 0 can match only at the start, so this checks the prefix; the rest of
  // the message is left open.
  EXPECT_EQ(no_furl.err.rfind("Can't find introducer FURL for node '" + without + "': ", 0), 0u)
      << no_furl.err;
  // Empty output means that no invite code was shown.
  EXPECT_EQ(no_furl.out, "");

  // Counts the joining side would refuse are refused before a code is made.
  for (std::vector<std::string> counts : {std::vector<std::string>{"--shares-total=300"},
                                          {"--shares-needed=abc"},
                                          {"--shares-needed=9", "--shares-total=4"}}) {
    std::vector<std::string> args{"-d", inviting_node(), "invite"};
    args.insert(args.end(), counts.begin(), counts.end());
    args.push_back("bob");
    auto refused = run_cli(in_process(args));
    EXPECT_EQ(refused.status, 1) << counts.front();
    EXPECT_TRUE(refused.err.starts_with("Can't invite with these settings: ")) << refused.err;
    // The code would be printed to standard output, so this shows that the refusal came first.
    EXPECT_EQ(refused.out, "") << counts.front();
  }

  // A second nickname is a usage error, so its message is on standard output, unlike the failures
  // above.
  auto two = run_cli(in_process({"-d", inviting_node(), "invite", "bob", "carol"}));
  EXPECT_EQ(two.status, 1);
  EXPECT_NE(two.out.find("Provide a single argument: the new node's nickname"), std::string::npos);

  auto unreachable =
      run_cli({"--wormhole-server=ws://127.0.0.1:1/v1", "-d", inviting_node(), "invite", "bob"});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_TRUE(unreachable.err.starts_with(
      "The invite code exchange failed: cannot reach the relay ws://127.0.0.1:1/v1: "))
      << unreachable.err;
  EXPECT_TRUE(unreachable.err.ends_with(
      "Name a relay that both sides can reach with --wormhole-server=ws://HOST:PORT/v1 (a "
      "global option, before the command).\n"))
      << unreachable.err;

  std::string joined = new_dir();
  // A code starts with the number of its nameplate, as in "7-some-words"; this one has none, so
  // there is nowhere to meet the other side.
  auto mistyped = run_cli(in_process({"create-client", "--join", "purple-sausages", joined}));
  EXPECT_EQ(mistyped.status, 1);
  EXPECT_TRUE(empty_or_absent(joined));
}

}  // namespace
}  // namespace merva::cli
