// Tests of the node directory and configuration: validation sets, reading,
// getters and their errors, set_config, private files and their modes, the
// introducer list and grid-manager certificate files.
#include "node/core/node_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <system_error>

#include "node/util/fileutil.hpp"
#include "node/util/log.hpp"
#include "tests/core/error_text.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva {
namespace {

using tests::TempDir;

// Uses lstat, so a symbolic link is reported as itself and not as its target. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits: 0100600 for a regular file
// becomes 0600. A missing path throws, so it cannot pass for a file with mode 0.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("no such path: " + path);
  return st.st_mode & 07777;
}

std::string read_file(const std::string& path) { return to_text(util::read(path)); }

// Replaces whatever the file held. The temporary stream is destroyed at the end of the statement,
// so the text is flushed and the file closed before the caller reads it. Binary mode keeps
// newlines as given. The parent directory must already exist.
void write_file(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

using merva::test_support::error_text;

// Keeps the text of each message in order of arrival, so a test can look at the latest one after
// the call under test.
class CaptureSink : public util::LogSink {
 public:
  void write(const util::LogMessage& message) override { texts.push_back(message.text()); }
  std::vector<std::string> texts;
};

// Google Test builds a new fixture object for each test, so each starts with its own node
// directory. The two builders differ in where the text comes from: errors from from_text name
// '<string>', while errors from from_file name the path of merva.cfg.
class NodeConfigTest : public ::testing::Test {
 protected:
  NodeConfig from_text(std::string_view text) {
    return config_from_string(dir.path(), "client.port", text, client_valid_config());
  }
  // A client node's configuration read from merva.cfg holding `text`.
  NodeConfig from_file(std::string_view text) {
    write_file(dir / "merva.cfg", text);
    return read_config(dir.path(), "client.port", {}, client_valid_config());
  }
  // Only builds the path. Tests that write there themselves must create the private directory
  // first, and some tests check that it was not created.
  std::string private_path(const std::string& name) { return dir / ("private/" + name); }

  TempDir dir;
};

// --- Validation sets ------------------------------------------------------------

// Every option the common set names is valid in both node kinds.
TEST(ValidConfigTest, CommonSetAcceptsEachOfItsOptions) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> common = {
      {"connections", {"tcp"}},
      {"node",
       {"log_gatherer.furl", "nickname", "reveal-ip-address", "tempdir", "timeout.disconnect",
        "timeout.keepalive", "tub.location", "tub.port", "web.port", "web.static"}},
      {"i2p",
       {"enabled", "i2p.configdir", "i2p.executable", "launch", "sam.port", "dest", "dest.port",
        "dest.private_key_file"}},
      {"tor",
       {"control.port", "enabled", "launch", "socks.port", "tor.executable", "onion",
        "onion.local_port", "onion.external_port", "onion.private_key_file"}},
  };
  // The client's set has to contain the whole common set, so both go through the same list.
  for (const auto& valid : {_common_valid_config(), client_valid_config()}) {
    for (const auto& [section, options] : common) {
      EXPECT_TRUE(valid.is_valid_section(section)) << section;
      for (const auto& option : options)
        EXPECT_TRUE(valid.is_valid_item(section, option)) << option;
      // Guards against a set that lets any option through in a known section, which would pass the
      // checks above.
      EXPECT_FALSE(valid.is_valid_item(section, "no-such-option")) << section;
    }
  }
}

TEST(ValidConfigTest, ClientSetAcceptsEachOfItsOptionsAndTheCommonSetDoesNot) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> client = {
      {"client",
       {"helper.furl", "introducer.furl", "key_generator.furl", "mutable.format", "peers.preferred",
        "shares.happy", "shares.needed", "shares.total",
        "shares._max_immutable_segment_size_for_testing", "storage.plugins", "force_rpc"}},
      {"storage",
       {"debug_discard", "enabled", "anonymous", "expire.cutoff_date", "expire.enabled",
        "expire.immutable", "expire.mode", "expire.mutable", "expire.override_lease_duration",
        "readonly", "reserved_space", "storage_dir", "plugins", "grid_management", "force_rpc"}},
      {"sftpd", {"accounts.file", "enabled", "host_privkey_file", "host_pubkey_file", "port"}},
      {"helper", {"enabled"}},
  };
  util::ValidConfiguration valid = client_valid_config();
  util::ValidConfiguration common = _common_valid_config();
  for (const auto& [section, options] : client) {
    EXPECT_TRUE(valid.is_valid_section(section)) << section;
    // The common set lacks these sections altogether, so a common-set node that finds one
    // complains about the section and not about the options in it.
    EXPECT_FALSE(common.is_valid_section(section)) << section;
    for (const auto& option : options) EXPECT_TRUE(valid.is_valid_item(section, option)) << option;
    EXPECT_FALSE(valid.is_valid_item(section, "no-such-option")) << section;
  }
}

// (config text, error for the introducer's common set, error for the client's
// set); "" means valid.
struct ValidationCase {
  std::string text;
  std::string common_error;
  std::string client_error;
};

TEST(ValidConfigTest, SectionsAndOptionsOfBothNodeKinds) {
  // Option names are matched without regard to case, so REVEAL-IP-Address passes, but section
  // names are case-sensitive and [NODE] is unknown. Sections such as [grid_managers] take free
  // option names. Plug-in sections are matched by a prefix that includes the final dot:
  // storageclient.plugins.tahini is accepted and storageclient.pluginsx is not. An unknown section
  // is reported ahead of its options, as the common set's answer to a bogus [client] option shows.
  const std::vector<ValidationCase> cases = {
      {"[node]\nnickname = x\n", "", ""},
      {"[node]\nREVEAL-IP-Address = false\n", "", ""},
      {"[node]\nbogus = 1\n", "'<string>' section [node] contains unknown option 'bogus'",
       "'<string>' section [node] contains unknown option 'bogus'"},
      {"[NODE]\nnickname = x\n", "'<string>' contains unknown section [NODE]",
       "'<string>' contains unknown section [NODE]"},
      {"[grid_managers]\nfred = pub-v0-x\n", "'<string>' contains unknown section [grid_managers]",
       ""},
      {"[grid_manager_certificates]\nmine = gm.cert\n",
       "'<string>' contains unknown section [grid_manager_certificates]", ""},
      {"[client]\nshares.needed = 3\n", "'<string>' contains unknown section [client]", ""},
      {"[client]\nbogus = 3\n", "'<string>' contains unknown section [client]",
       "'<string>' section [client] contains unknown option 'bogus'"},
      {"[storage]\nEnabled = true\n", "'<string>' contains unknown section [storage]", ""},
      {"[storageclient.plugins.tahini]\nanything = 1\n",
       "'<string>' contains unknown section [storageclient.plugins.tahini]", ""},
      {"[storageserver.plugins.tahini]\nanything = 1\n",
       "'<string>' contains unknown section [storageserver.plugins.tahini]", ""},
      {"[storageclient.pluginsx]\n", "'<string>' contains unknown section [storageclient.pluginsx]",
       "'<string>' contains unknown section [storageclient.pluginsx]"},
      {"[helper]\nenabled = true\n", "'<string>' contains unknown section [helper]", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // An empty expectation becomes "(no error)", the text error_text gives when nothing is thrown.
    // The validation set is left out here, so the default, the common set, applies.
    EXPECT_EQ(c.common_error == "" ? "(no error)" : c.common_error,
              error_text([&] { config_from_string(dir.path(), "client.port", c.text); }))
        << c.text;
    EXPECT_EQ(c.client_error == "" ? "(no error)" : c.client_error, error_text([&] {
                config_from_string(dir.path(), "client.port", c.text, client_valid_config());
              }))
        << c.text;
  }
}

// --- Reading -------------------------------------------------------------------

TEST_F(NodeConfigTest, MissingConfigFileReadsAsEmpty) {
  NodeConfig config = read_config(dir.path(), "client.port", {}, client_valid_config());
  EXPECT_EQ("<unspecified>", config.nickname());
  EXPECT_EQ(dir / "client.port", config.portnum_fname());
  EXPECT_EQ(dir / "merva.cfg", config.config_path());
  // The parsed configuration stays empty: the "<unspecified>" nickname above is supplied by the
  // getter and not added as an entry.
  EXPECT_TRUE(config.config().sections().empty());
}

TEST_F(NodeConfigTest, FileErrorsNameThePathAndAByteOrderMarkIsDropped) {
  EXPECT_EQ("'" + (dir / "merva.cfg") + "' contains unknown section [bogus]",
            error_text([&] { from_file("[bogus]\n"); }));
  // The first three bytes are the UTF-8 byte order mark. Left in place, they would stand before
  // "[node]" and spoil the section header. The two bytes \xc3\xa9 are one UTF-8 letter and must
  // come through unchanged.
  EXPECT_EQ("ad\xc3\xa9le", from_file("\xef\xbb\xbf[node]\nnickname = ad\xc3\xa9le\n").nickname());
}

TEST_F(NodeConfigTest, ObsoleteFilesStopAClientButNotAnIntroducerThatMakesThem) {
  write_file(dir / "introducer.furl", "pb://x@y/z\n");
  try {
    read_config(dir.path(), "client.port", {}, client_valid_config());
    // Reached only if nothing was thrown; without it the test would pass silently in that case.
    FAIL() << "no OldConfigError";
  } catch (const OldConfigError& e) {
    EXPECT_EQ(std::vector<std::string>{dir / "introducer.furl"}, e.paths());
    EXPECT_EQ("Found pre-Merva-NUSK-v1.3 configuration file(s):\n'" + (dir / "introducer.furl") +
                  "'\nSee docs/historical/configuration.rst.",
              std::string(e.what()));
  }
  // The third argument lists file names this kind of node makes for itself, which are therefore
  // exempt from the check for obsolete files.
  EXPECT_NO_THROW(read_config(dir.path(), "client.port", {"introducer.furl"}));

  write_file(dir / "webport", "tcp:80\n");
  // The exemption covers only the names listed: introducer.furl is still let through, but webport
  // now stops the same call.
  EXPECT_THROW(read_config(dir.path(), "client.port", {"introducer.furl"}), OldConfigError);
}

// --- Getters -------------------------------------------------------------------

TEST_F(NodeConfigTest, GetConfigDefaultsAndMissingEntries) {
  NodeConfig config = from_text("[node]\nnickname = fred\nTUB.Port = tcp:3457\n");
  EXPECT_EQ("fred", config.nickname());
  // The entry was written as TUB.Port. Lookups ignore case as well, so any spelling of the option
  // finds it.
  EXPECT_EQ("tcp:3457", config.get_config("node", "tub.port"));
  EXPECT_EQ("tcp:3457", config.get_config("node", "Tub.PORT"));
  EXPECT_EQ("d", config.get_config("node", "web.port", "d"));
  // The default covers a missing section just as it covers a missing option in a section that
  // exists.
  EXPECT_EQ("d", config.get_config("client", "helper.furl", "d"));
  EXPECT_EQ(std::nullopt, config.get_config_or_none("node", "web.port"));
  EXPECT_EQ("'<string>' is missing the [node]web.port entry",
            error_text([&] { config.get_config("node", "web.port"); }));
  // Without a default, a missing section raises the same exception as a missing option, so callers
  // need to handle only one.
  EXPECT_THROW(config.get_config("nosection", "x"), MissingConfigEntry);
  EXPECT_EQ("'" + (dir / "merva.cfg") + "' is missing the [node]web.port entry",
            error_text([&] { from_file("").get_config("node", "web.port"); }));
}

TEST_F(NodeConfigTest, FurlOptionsMustNotHoldAHash) {
  // Loading accepts these values; the '#' is refused when the option is read. The rule applies to
  // the furl options and not to others, so the nickname may contain one.
  NodeConfig config = from_text(
      "[client]\nintroducer.furl = pb://abc@example:1/swiss#frag\n"
      "[node]\nlog_gatherer.furl = pb://x@y/z#\nnickname = has # inside\n");
  EXPECT_EQ(
      "The configuration entry '[client]introducer.furl = pb://abc@example:1/swiss#frag' "
      "contained an unescaped '#' character.",
      error_text([&] { config.get_config("client", "introducer.furl"); }));
  EXPECT_THROW(config.get_config_or_none("node", "log_gatherer.furl"), UnescapedHashError);
  // A default stands in for an absent entry only. It does not hide a bad value that is present.
  EXPECT_THROW(config.get_config("node", "log_gatherer.furl", ""), UnescapedHashError);
  EXPECT_EQ("has # inside", config.nickname());
}

TEST_F(NodeConfigTest, BooleanOptions) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true},  {"yes", true}, {"True", true},   {"ON", true},
      {"0", false}, {"No", false}, {"false", false}, {"off", false},
  };
  for (const auto& [text, expected] : cases) {
    NodeConfig config = from_text("[storage]\nenabled = " + text + "\n");
    EXPECT_EQ(expected, config.get_config_bool("storage", "enabled")) << text;
    // Passing the opposite value as the default shows that the stored one wins: for "yes" the
    // default is false and the answer must still be true.
    EXPECT_EQ(expected, config.get_config_bool("storage", "enabled", !expected)) << text;
  }
  // The text loads without complaint, since validation looks at names and not at values. The error
  // comes when the option is read as a boolean.
  NodeConfig config = from_text("[storage]\nenabled = maybe\n");
  EXPECT_EQ("[storage]enabled= is not a boolean: 'maybe'",
            error_text([&] { config.get_config_bool("storage", "enabled"); }));
  EXPECT_TRUE(config.get_config_bool("storage", "readonly", true));
  EXPECT_THROW(config.get_config_bool("storage", "readonly"), MissingConfigEntry);
}

TEST_F(NodeConfigTest, ItemsAndSections) {
  NodeConfig config = from_text("[grid_managers]\nzed = a\nalpha = b\n");
  // Entries keep the order of the file: zed stays ahead of alpha, so sorting them would fail here.
  NodeConfig::Items expected = {{"zed", "a"}, {"alpha", "b"}};
  EXPECT_EQ(expected, config.items("grid_managers"));
  EXPECT_EQ(expected, config.enumerate_section("grid_managers"));
  // For a missing section enumerate_section gives an empty result, while items throws unless the
  // caller passes a fallback.
  EXPECT_TRUE(config.enumerate_section("client").empty());
  EXPECT_EQ((NodeConfig::Items{{"d", "e"}}), config.items("client", {{"d", "e"}}));
  EXPECT_THROW(config.items("client"), util::NoSectionError);
}

// --- set_config ------------------------------------------------------------------

TEST_F(NodeConfigTest, SetConfigWritesTheFileAndTheObject) {
  NodeConfig config = from_file("[node]\nnickname = fred\n");
  config.set_config("node", "web.port", "tcp:0");
  // The file has no [client] section yet, so set_config has to add the section along with the
  // option.
  config.set_config("client", "shares.needed", "2");
  EXPECT_EQ("tcp:0", config.get_config("node", "web.port"));
  // Reads the file again into a second object, because the first would show the new values even if
  // nothing had reached the disk.
  NodeConfig reread = read_config(dir.path(), "client.port", {}, client_valid_config());
  EXPECT_EQ("fred", reread.nickname());
  EXPECT_EQ("tcp:0", reread.get_config("node", "web.port"));
  EXPECT_EQ("2", reread.get_config("client", "shares.needed"));
}

TEST_F(NodeConfigTest, RefusedSetConfigChangesNothing) {
  NodeConfig config = from_file("[node]\nnickname = fred\n");
  // Taken before the refused calls, so the comparison below catches any rewrite of the file, even
  // one that only changes its layout.
  std::string before = read_file(dir / "merva.cfg");
  EXPECT_EQ("'" + (dir / "merva.cfg") + "' section [node] contains unknown option 'bogus'",
            error_text([&] { config.set_config("node", "bogus", "1"); }));
  EXPECT_THROW(config.set_config("client", "helper.furl", "pb://a@b/c#d"), UnescapedHashError);
  EXPECT_EQ(before, read_file(dir / "merva.cfg"));
  EXPECT_FALSE(config.config().has_option("node", "bogus"));
  // The refused furl belonged to a section that did not exist, and the refusal must not leave an
  // empty [client] behind.
  EXPECT_FALSE(config.config().has_section("client"));
}

// A configuration built from text has no file behind it, so set_config changes only the object and
// must not create merva.cfg in the node directory.
TEST_F(NodeConfigTest, SetConfigOfTextFromMemoryWritesNoFile) {
  NodeConfig config = config_from_string(dir.path(), "client.port", "");
  config.set_config("node", "nickname", "x");
  EXPECT_EQ("x", config.nickname());
  EXPECT_FALSE(util::get_pathinfo(dir / "merva.cfg").exists);
}

// --- Node files and private files ---------------------------------------------

TEST_F(NodeConfigTest, CreateNodeDirMakesAPrivateDirectoryOnce) {
  // None of the directories below the temporary one exist yet, so the missing parents have to be
  // made too.
  std::string base = dir / "a/b/node";
  create_node_dir(base, PRIVATE_README);
  EXPECT_EQ(0700u, mode_of(base + "/private"));
  EXPECT_EQ(0600u, mode_of(base + "/private/README"));
  EXPECT_EQ(
      "\nThis directory contains files which contain private data for the Merva node,\n"
      "such as private keys.  On Unix-like systems, the permissions on this directory\n"
      "are set to disallow users other than its owner from reading the contents of\n"
      "the files.   See the 'configuration.rst' documentation file for details.\n",
      read_file(base + "/private/README"));

  // Removing the README shows that the second call stops when it finds the directories in place:
  // neither the old text nor "other" is written. An operator's changes in an existing node
  // directory therefore survive.
  util::remove(base + "/private/README");
  create_node_dir(base, "other");
  EXPECT_FALSE(util::get_pathinfo(base + "/private/README").exists);
}

TEST_F(NodeConfigTest, PrivateFilesAreMadeOnFirstUseWithOwnerOnlyModes) {
  NodeConfig config = from_text("");
  int calls = 0;
  // Counts its runs, to show that the value is generated only while the file is missing.
  auto make = [&calls] {
    ++calls;
    return std::string("  secret\n");
  };
  // The returned value is stripped at both ends, but the file keeps the text as made: "  secret\n"
  // on disk reads back as "secret". The first call and later ones thus return the same value.
  EXPECT_EQ("secret", config.get_or_create_private_config("secret", make));
  EXPECT_EQ(0700u, mode_of(dir / "private"));
  EXPECT_EQ(0600u, mode_of(private_path("secret")));
  EXPECT_EQ("  secret\n", read_file(private_path("secret")));
  EXPECT_EQ("secret", config.get_or_create_private_config("secret", make));
  EXPECT_EQ(1, calls);
  // A plain string may be given in place of a function. The existing file wins over it, just as it
  // does over make.
  EXPECT_EQ("secret", config.get_or_create_private_config("secret", "ignored"));

  EXPECT_EQ("b", config.get_or_create_private_config("bytes", to_bytes("b\n")));
  EXPECT_EQ("b\n", read_file(private_path("bytes")));
}

TEST_F(NodeConfigTest, WritePrivateConfigReplacesAFileWithAPrivateOne) {
  NodeConfig config = from_text("");
  util::make_dirs(dir / "private");
  // Starts from a file that others can read. Writing into it in place would keep mode 0644, so the
  // 0600 expected below shows that the new content does not inherit the old permissions.
  write_file(private_path("node.privkey"), "old");
  ::chmod(private_path("node.privkey").c_str(), 0644);
  config.write_private_config("node.privkey", "new\n");
  EXPECT_EQ(0600u, mode_of(private_path("node.privkey")));
  EXPECT_EQ("new", config.get_private_config("node.privkey"));
  config.write_private_config("node.privkey", to_bytes("bytes"));
  EXPECT_EQ("bytes", read_file(private_path("node.privkey")));
}

TEST_F(NodeConfigTest, MissingPrivateFiles) {
  NodeConfig config = from_text("");
  EXPECT_EQ("The required configuration file '" + private_path("x") + "' is missing.",
            error_text([&] { config.get_private_config("x"); }));
  EXPECT_THROW(config.get_or_create_private_config("x"), MissingConfigEntry);
  // Passing std::nullopt is itself a default and makes absence a normal answer. Leaving the
  // argument out makes the file required.
  EXPECT_EQ(std::nullopt, config.get_private_config("x", std::nullopt));
  EXPECT_EQ("d", config.get_private_config("x", "d"));
  // Failed lookups and lookups answered by a default must not create the private directory as a
  // side effect.
  EXPECT_FALSE(util::get_pathinfo(dir / "private").exists);
}

TEST_F(NodeConfigTest, PathsBelowTheNodeDirectory) {
  // The "." and ".." parts are reduced although no sub directory was made, so the base directory
  // equals the plain temporary path.
  NodeConfig config = config_from_string(dir.path() + "/./sub/..", "client.port", "");
  EXPECT_EQ(dir.path(), config.basedir());
  EXPECT_EQ(dir / "private/a/b", config.get_private_path({"a", "b"}));
  EXPECT_EQ(dir / "public_html", config.get_config_path("public_html"));
  EXPECT_EQ(dir.path(), config.get_config_path());
  // An absolute path is used as it stands and is not placed below the node directory.
  EXPECT_EQ("/srv/web", config.get_config_path("/srv/web"));
}

TEST_F(NodeConfigTest, NodeFiles) {
  NodeConfig config = from_text("");
  EXPECT_EQ(std::nullopt, config.get_config_from_file("my_nodeid"));
  // The second argument makes the file required: its absence becomes a std::system_error, where
  // the call above returned an empty optional.
  EXPECT_THROW(config.get_config_from_file("my_nodeid", true), std::system_error);
  config.write_config_file("my_nodeid", "abc\n");
  // Reading strips the final newline, so "abc\n" gives "abc".
  EXPECT_EQ("abc", config.get_config_from_file("my_nodeid"));
  config.write_config_file("raw", to_bytes("\x01\x02"));
  EXPECT_EQ("\x01\x02", read_file(dir / "raw"));
}

TEST_F(NodeConfigTest, FailedConfigFileWriteIsLoggedNotRaised) {
  auto sink = std::make_shared<CaptureSink>();
  // The message log outlives this test, so the sink has to be taken off again.
  util::message_log().add_sink(sink);
  NodeConfig config = from_text("");
  // The parent directories do not exist and are not created, so the write must fail. The caller
  // learns of it only through the log.
  EXPECT_NO_THROW(config.write_config_file("no/such/dir/file", "x"));
  // Comes before the ASSERT below, which returns from the test when it fails and would leave the
  // sink attached for later tests.
  util::message_log().remove_sink(sink);
  ASSERT_FALSE(sink->texts.empty());
  EXPECT_TRUE(sink->texts.back().starts_with("Unable to write config file '" +
                                             (dir / "no/such/dir/file") + "'"))
      << sink->texts.back();
}

// --- Introducers -----------------------------------------------------------------

class IntroducersTest : public NodeConfigTest {
 protected:
  // Replaces introducers.yaml on each call, so one test can try several documents in turn. The
  // optional cfg text supplies the [client] section for the deprecated furl.
  std::vector<IntroducerConfiguration> introducers(std::string_view yaml,
                                                   std::string_view cfg = "") {
    util::make_dirs(dir / "private");
    write_file(private_path("introducers.yaml"), yaml);
    return from_text(cfg).get_introducer_configuration();
  }
  // The expected cache path is derived from the petname: "zeta" gives
  // private/introducer_zeta_cache.yaml.
  IntroducerConfiguration entry(const std::string& petname, const std::string& furl) {
    return {petname, furl, private_path("introducer_" + petname + "_cache.yaml")};
  }
};

TEST_F(IntroducersTest, ReadsPetnamesInFileOrder) {
  // Must come first, while introducers.yaml does not exist yet: a missing file means no
  // introducers.
  EXPECT_TRUE(from_text("").get_introducer_configuration().empty());
  EXPECT_TRUE(introducers("introducers: {}\n").empty());
  EXPECT_TRUE(introducers("other: 1\n").empty());
  // The order is that of the document and not alphabetical. The two entries also use different
  // YAML styles, inline and indented, which have to read alike.
  std::vector<IntroducerConfiguration> expected = {entry("zeta", "pb://z@h:1/s"),
                                                   entry("alpha", "pb://a@h:2/s")};
  EXPECT_EQ(expected, introducers("introducers:\n  zeta: {furl: 'pb://z@h:1/s'}\n"
                                  "  alpha:\n    furl: pb://a@h:2/s\n"));
}

TEST_F(IntroducersTest, BadDocuments) {
  try {
    // An empty file is an error, unlike a missing file or an empty "introducers" mapping.
    introducers("");
    FAIL() << "an empty document was read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::errc::permission_denied, e.code());
    EXPECT_TRUE(
        std::string(e.what()).starts_with("Can't read '" + private_path("introducers.yaml") + "'"));
  }
  // YAML reads the unquoted keys 1 and yes as an integer and a boolean, hence "True" in the
  // message. The wrong petnames are gathered into one error, and the good one, ok, is left out.
  EXPECT_EQ("Introducer petnames [1, True] should have been str", error_text([&] {
              introducers("introducers:\n  1: {furl: a}\n  yes: {furl: b}\n  ok: {furl: c}\n");
            }));
  EXPECT_EQ("Introducer fURLs [5] should have been str",
            error_text([&] { introducers("introducers:\n  a: {furl: 5}\n  b: {furl: x}\n"); }));
  // The last three documents have the wrong shape: an entry without a furl, a list at the top
  // level, and a list where the petnames should be a mapping.
  EXPECT_THROW(introducers("introducers:\n  a: {}\n"), std::invalid_argument);
  EXPECT_THROW(introducers("- a\n"), std::invalid_argument);
  EXPECT_THROW(introducers("introducers: [a]\n"), std::invalid_argument);
}

// Petnames name the cache file private/introducer_<petname>_cache.yaml.
TEST_F(IntroducersTest, PetnamesThatCouldLeaveThePrivateDirectoryAreRefused) {
  // The petname becomes part of a file name: "a/b" would give private/introducer_a/b_cache.yaml,
  // in another directory. Two dots in a row are refused even without a slash, as in "a..b", while
  // single dots and hyphens are allowed.
  for (std::string petname : {"../../etc/x", "a/b", "..", "a..b"}) {
    EXPECT_THROW(introducers("introducers:\n  '" + petname + "': {furl: pb://a@b/c}\n"),
                 std::invalid_argument)
        << petname;
  }
  EXPECT_EQ(1u, introducers("introducers:\n  my.grid-1: {furl: pb://a@b/c}\n").size());
}

TEST_F(IntroducersTest, DeprecatedConfigFurlIsTheDefaultIntroducer) {
  // The furl from merva.cfg is added under the petname "default", after the entries of
  // introducers.yaml.
  std::vector<IntroducerConfiguration> expected = {entry("one", "pb://o@h/s"),
                                                   entry("default", "pb://d@h/s")};
  EXPECT_EQ(expected, introducers("introducers:\n  one: {furl: pb://o@h/s}\n",
                                  "[client]\nintroducer.furl = pb://d@h/s\n"));
  // An empty value counts as no furl at all, so only the entry from the YAML file remains.
  EXPECT_EQ(
      1u, introducers("introducers:\n  one: {furl: pb://o@h/s}\n", "[client]\nintroducer.furl =\n")
              .size());
  // The name "default" may come from one source only. With both present neither is preferred and
  // reading fails.
  EXPECT_EQ(
      "'default' introducer furl cannot be specified in merva.cfg and introducers.yaml; please "
      "fix impossible configuration.",
      error_text([&] {
        introducers("introducers:\n  default: {furl: pb://o@h/s}\n",
                    "[client]\nintroducer.furl = pb://d@h/s\n");
      }));
  // The word None is refused instead of being taken as a furl or as an absent value.
  EXPECT_EQ(
      "merva.cfg has invalid 'introducer.furl = None': to disable it omit the key entirely",
      error_text([&] { introducers("introducers: {}\n", "[client]\nintroducer.furl = None\n"); }));
  EXPECT_THROW(introducers("introducers: {}\n", "[client]\nintroducer.furl = pb://d@h/s#x\n"),
               UnescapedHashError);
}

// --- Grid-manager certificates -------------------------------------------------

TEST_F(NodeConfigTest, GridManagerCertificates) {
  // The "certificate" member is itself a string of JSON, hence the escaped quotes. The second file
  // differs by one additional key, which is enough to have it refused.
  write_file(dir / "good.cert", R"({"certificate": "{\"expires\": 1}", "signature": "abc"})");
  write_file(dir / "extra.cert", R"({"certificate": "c", "signature": "s", "more": 1})");
  // Certificate files lying in the node directory are ignored until the configuration names them.
  EXPECT_TRUE(from_text("").get_grid_manager_certificates().empty());

  // The option name is a free label; its value is a file name, looked up below the node directory.
  std::vector<Value> certs =
      from_text("[grid_manager_certificates]\nmine = good.cert\n").get_grid_manager_certificates();
  ASSERT_EQ(1u, certs.size());
  EXPECT_EQ(Value("abc"), certs[0].at("signature"));

  EXPECT_EQ(
      "Grid Manager certificate file '" + (dir / "gone.cert") + "' doesn't exist", error_text([&] {
        from_text("[grid_manager_certificates]\na = gone.cert\n").get_grid_manager_certificates();
      }));
  EXPECT_EQ(
      "Unknown key in Grid Manager certificate '" + (dir / "extra.cert") + "'", error_text([&] {
        from_text("[grid_manager_certificates]\na = extra.cert\n").get_grid_manager_certificates();
      }));
}

}  // namespace
}  // namespace merva
