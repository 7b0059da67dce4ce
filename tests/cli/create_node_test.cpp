// The node-creation commands: the files each writes, byte for byte, and the
// order in which listener configurations are merged.
#include "node/cli/create_node.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "node/util/fileutil.hpp"
#include "tests/cli/run_cli.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::tests {
namespace {

namespace fs = std::filesystem;

// Reads the file whole, so comparisons against it also cover blank lines and trailing spaces.
std::string read_file(const std::string& path) { return to_text(util::read(path)); }

const std::string HEADER =
    "# -*- mode: conf; coding: utf-8 -*-\n"
    "\n"
    "# This file controls the configuration of the Merva node that\n"
    "# lives in this directory. It is only read at node startup.\n"
    "# For details about the keys that can be set here, please\n"
    "# read the 'docs/configuration.rst' file that came with your\n"
    "# Merva installation.\n"
    "\n"
    "\n";

// Begins and ends with an empty line, so whatever section follows can be appended directly. An
// introducer's configuration stops right here.
const std::string COMMENTED =
    "\n"
    "#log_gatherer.furl =\n"
    "#timeout.keepalive =\n"
    "#timeout.disconnect =\n"
    "#ssh.port = 8022\n"
    "#ssh.authorized_keys_file = ~/.ssh/authorized_keys\n"
    "\n";

// Each argument is a run of complete lines, every one with its own newline, because the pieces are
// joined without separators. The storage lines come before the two commented expire lines, and the
// closing newline leaves an empty line at the end of the file.
std::string client_part(const std::string& shares, const std::string& storage,
                        const std::string& helper) {
  return "[client]\n"
         "helper.furl =\n"
         "\n"
         "# Encoding parameters this client will use for newly-uploaded files\n"
         "# This can be changed at any time: the encoding is saved in\n"
         "# each filecap, and we can download old files with any encoding\n"
         "# settings\n" +
         shares +
         "\n"
         "[storage]\n"
         "# Shall this node provide storage service?\n" +
         storage +
         "#expire.enabled =\n"
         "#expire.mode =\n"
         "\n"
         "[helper]\n"
         "# Shall this node run a helper service that clients can use?\n" +
         helper + "\n";
}

class CreateNodeTest : public ::testing::Test {
 protected:
  // The default node directory is set apart from any options object, so it is cleared before each
  // test to keep a value from an earlier command in this process from carrying over.
  CreateNodeTest() { cli::set_default_nodedir(std::nullopt); }
  // Names a directory that the fixture does not create. Tests can therefore take its absence as
  // proof that a refused command wrote nothing.
  std::string node() const { return dir_ / "node"; }
  std::string cfg() const { return read_file(node() + "/merva.cfg"); }
  TempDir dir_;
};

TEST_F(CreateNodeTest, CreateClientWritesItsFiles) {
  // Mixes the "--option=value" and "--option value" forms. The happy count is passed as " 4" with
  // a leading blank and must still come out as "shares.happy = 4" in the file.
  auto r = run_cli({"create-client", "--nickname=alice", "--introducer=pb://tubid@tcp:h:1/swiss",
                    "--shares-needed=2", "--shares-happy", " 4", "--shares-total=5", node()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(cfg(), HEADER +
                       "[node]\n"
                       "nickname = alice\n"
                       "reveal-IP-address = true\n"
                       "web.port = tcp:3456:interface=127.0.0.1\n"
                       "web.static = public_html\n"
                       "tub.port = disabled\n"
                       "tub.location = disabled\n" +
                       COMMENTED +
                       client_part("shares.needed = 2\nshares.happy = 4\nshares.total = 5\n",
                                   "enabled = false\n#readonly =\nreserved_space = 1G\n"
                                   "#storage_dir =\n",
                                   "enabled = false\n"));
  EXPECT_EQ(read_file(node() + "/private/introducers.yaml"),
            "introducers:\n  default:\n    furl: pb://tubid@tcp:h:1/swiss\n");
  EXPECT_TRUE(fs::exists(node() + "/merva-client.tac"));
  // Masking with perms::all compares the permission bits alone. The directory must be open to its
  // owner and nobody else, mode 0700.
  EXPECT_EQ(fs::status(node() + "/private").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(r.out, "Node created in '" + node() + "'\n");
}

TEST_F(CreateNodeTest, CreateClientWithoutIntroducerOrNicknameSaysWhatIsMissing) {
  auto r = run_cli({"create-client", "--webport=NONE", node()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The newline on both sides pins the entire line, including the blank that stays after the
  // equals sign when there is no value. The port "NONE" likewise ends up as an empty value, not as
  // the word.
  EXPECT_NE(cfg().find("\nnickname = \n"), std::string::npos);
  EXPECT_NE(cfg().find("\nweb.port = \n"), std::string::npos);
  // Without an introducer the file is left out altogether rather than written empty, which is why
  // the output below has to tell the user where to add one.
  EXPECT_FALSE(fs::exists(node() + "/private/introducers.yaml"));
  EXPECT_EQ(r.out, "Node created in '" + node() + "'\n Please add introducers to '" + node() +
                       "/private/introducers.yaml'!\n The node cannot connect to a grid without "
                       "it.\n Please set [node]nickname= in '" +
                       node() + "/merva.cfg'\n");
}

TEST_F(CreateNodeTest, CreateNodeWithHostnameDrawsAPort) {
  auto r = run_cli(
      {"create-node", "--hostname=example.net", "--helper", "--storage-dir=/srv/s", node()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  std::string text = cfg();
  // The port is chosen at run time, so it is first read back from the file. The full comparison
  // then uses that one number twice, which proves that tub.port and tub.location agree on it.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\ntub.port = tcp:([0-9]+)\n")));
  std::string port = m[1];
  EXPECT_EQ(text, HEADER +
                      "[node]\n"
                      "nickname = \n"
                      "reveal-IP-address = true\n"
                      "web.port = tcp:3456:interface=127.0.0.1\n"
                      "web.static = public_html\n"
                      "tub.port = tcp:" +
                      port + "\ntub.location = tcp:example.net:" + port + "\n" + COMMENTED +
                      client_part("shares.needed = 3\nshares.happy = 7\nshares.total = 10\n",
                                  "enabled = true\n#readonly =\nreserved_space = 1G\n"
                                  "storage_dir = /srv/s\n",
                                  "enabled = true\n"));
}

TEST_F(CreateNodeTest, CreateNodeWithoutListeningDisablesTheTub) {
  auto r = run_cli({"create-node", "--listen=none", "--no-storage", node()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Both keys are checked as neighbouring lines, since a disabled port goes with a disabled
  // location.
  EXPECT_NE(cfg().find("\ntub.port = disabled\ntub.location = disabled\n"), std::string::npos);
  EXPECT_NE(
      cfg().find("\n[storage]\n# Shall this node provide storage service?\nenabled = false\n"),
      std::string::npos);
}

TEST_F(CreateNodeTest, CreateIntroducerWritesTheNodePartOnly) {
  auto r = run_cli({"create-introducer", "--port=tcp:4000:interface=127.0.0.1",
                    "--location=tcp:127.0.0.1:4000", node()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The expected text ends with the commented keys: no [client], [storage] or [helper] section may
  // follow. The web port is empty here because none was given, whereas a client gets tcp:3456 by
  // default.
  EXPECT_EQ(cfg(), HEADER +
                       "[node]\n"
                       "nickname = \n"
                       "reveal-IP-address = true\n"
                       "web.port = \n"
                       "web.static = public_html\n"
                       "tub.port = tcp:4000:interface=127.0.0.1\n"
                       "tub.location = tcp:127.0.0.1:4000\n" +
                       COMMENTED);
  EXPECT_TRUE(fs::exists(node() + "/merva-introducer.tac"));
  EXPECT_EQ(r.out, "Introducer created in '" + node() + "'\n");
}

TEST_F(CreateNodeTest, ExistingEmptyDirectoryIsUsed) {
  // The directory is made beforehand and left empty, so the command has to accept it instead of
  // treating its existence as an error.
  fs::create_directory(node());
  EXPECT_EQ(run_cli({"create-client", node()}).status, 0);
  EXPECT_TRUE(fs::exists(node() + "/merva.cfg"));
}

// A Tor listener that is there, for the merge order and the [tor] section.
std::shared_ptr<Listener> tor_listener(std::string section = "tor") {
  ListenerConfig config;
  config.tub_ports = {"tcp:7000:interface=127.0.0.1"};
  config.tub_locations = {"tor:abc.onion:3457"};
  // The section name is a parameter so that two listeners can be made to claim the same section,
  // which the overlap test needs.
  config.node_config[section] = {{"control.port", "tcp:127.0.0.1:9051"}, {"onion", "true"}};
  return std::make_shared<StaticProvider>(true, true, std::optional<ListenerConfig>(config),
                                          nullptr);
}

TEST_F(CreateNodeTest, ListenersMergeEachInFrontOfTheOnesBefore) {
  util::EventLoop loop;
  // The options object is filled by hand instead of going through run_cli, because that is the way
  // to put a prepared listener in place of the "tor" entry. It is set before parsing, so parsing
  // and creation both see it.
  cli::CreateNodeOptions options;
  options.listeners["tor"] = tor_listener();
  options.parse_options({"--listen=tcp,tor", "--port=tcp:5000", "--location=tcp:h:5000", node()});
  std::ostringstream out, err;
  options.out = &out;
  options.err = &err;
  ASSERT_EQ(cli::create_node(options, loop), 0) << err.str();
  std::string text = cfg();
  EXPECT_NE(text.find("\ntub.port = tcp:7000:interface=127.0.0.1,tcp:5000\n"
                      "tub.location = tor:abc.onion:3457,tcp:h:5000\n"),
            std::string::npos)
      << text;
  // A listener's own section stands between the node part and [client], closed by an empty line.
  EXPECT_NE(text.find(COMMENTED + "[tor]\ncontrol.port = tcp:127.0.0.1:9051\nonion = true\n\n"
                                  "[client]\n"),
            std::string::npos)
      << text;
}

TEST_F(CreateNodeTest, HideIpWithTorWritesTorConnections) {
  util::EventLoop loop;
  cli::CreateNodeOptions options;
  options.listeners["tor"] = tor_listener();
  options.parse_options({"--hide-ip", "--listen=tor", node()});
  std::ostringstream out, err;
  options.out = &out;
  options.err = &err;
  ASSERT_EQ(cli::create_node(options, loop), 0) << err.str();
  // Hiding the address changes two places: a [connections] section that sends tcp through tor
  // appears before [node], and reveal-IP-address turns false.
  EXPECT_NE(cfg().find(HEADER + "[connections]\ntcp = tor\n\n[node]\nnickname = \n"
                                "reveal-IP-address = false\n"),
            std::string::npos)
      << cfg();
}

TEST_F(CreateNodeTest, OverlappingSectionsFailAndWriteNothing) {
  util::EventLoop loop;
  cli::CreateNodeOptions options;
  options.listeners["tor"] = tor_listener("shared");
  options.listeners["i2p"] = tor_listener("shared");
  options.parse_options({"--listen=tor,i2p", node()});
  // The inner handler checks the message and throws again, so that EXPECT_THROW can still check
  // the type. If nothing were thrown, the handler would be skipped and the outer macro would
  // report it.
  EXPECT_THROW(
      {
        try {
          cli::create_node(options, loop);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Node configs overlap: {'shared'}");
          throw;
        }
      },
      std::invalid_argument);
  // The merge has to fail before the node directory is made, otherwise a half-built node would be
  // left behind.
  EXPECT_FALSE(fs::exists(node()));
}

TEST_F(CreateNodeTest, ShareCountsMustFitTogether) {
  struct Case {
    std::string needed, happy, total;
    std::string refused;  // the option named in the usage error; empty: accepted
  };
  // The accepted cases sit on the limits. The refused ones also fix which option gets the blame:
  // 0/0/0 names the total although needed and happy are out of range too, and 20/5/5 names needed,
  // because a total of 5 is valid by itself.
  const std::vector<Case> cases{
      {"1", "1", "1", ""},
      {"255", "255", "255", ""},
      {"3", "1", "255", ""},
      {"20", "5", "5", "shares-needed=20"},
      {"0", "0", "0", "shares-total=0"},
      {"0", "1", "1", "shares-needed=0"},
      {"1", "1", "256", "shares-total=256"},
      {"3", "0", "10", "shares-happy=0"},
      {"3", "11", "10", "shares-happy=11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.needed + "/" + c.happy + "/" + c.total);
    // An accepted case leaves a node behind, which would spoil the next case's check that a
    // refusal creates no directory.
    fs::remove_all(node());
    auto r = run_cli({"create-client", "--shares-needed", c.needed, "--shares-happy", c.happy,
                      "--shares-total", c.total, node()});
    if (c.refused.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(cfg().find("shares.total = " + c.total + "\n"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("merva:  --" + c.refused +
                         " is out of range (the share counts must "
                         "satisfy 1 <= needed <= total <= 255 and 1 <= happy <= total)\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(node()));
  }
}

TEST_F(CreateNodeTest, JoinChecksTheListenerOptionsBeforeTheRelay) {
  // No relay listens there: an attempt to reach it would show.
  auto r = run_cli({"--wormhole-server=ws://127.0.0.1:1/v1", "create-node", "--join",
                    "1-purple-sausages", node()});
  EXPECT_EQ(r.status, 1);
  // No --listen is given, so the tcp default applies and its missing hostname is reported. The
  // absence of "Connecting" in the output shows that this happened before the relay was tried.
  EXPECT_TRUE(r.out.ends_with("merva:  --listen=tcp requires --hostname=\n\n")) << r.out;
  EXPECT_EQ(r.out.find("Connecting"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(node()));
}

TEST_F(CreateNodeTest, AnUnreachableRelayIsNamedWithTheRemedy) {
  // Unlike create-node above, create-client needs no hostname, so this command gets as far as the
  // relay, where nothing answers.
  auto r = run_cli({"--wormhole-server=ws://127.0.0.1:1/v1", "create-client", "--join",
                    "1-purple-sausages", node()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot reach the relay ws://127.0.0.1:1/v1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--wormhole-server="), std::string::npos) << r.err;
  // The message is for users, so no qualified C++ name from an exception type may show up in it.
  EXPECT_EQ(r.err.find("merva::"), std::string::npos) << r.err;
  // The directory may or may not have been made by the time the connection fails, but it must hold
  // no files.
  EXPECT_TRUE(!fs::exists(node()) || fs::is_empty(node()));
}

}  // namespace
}  // namespace merva::tests
