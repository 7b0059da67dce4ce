// The client node made by create_client from a node directory, on the test
// clock and 127.0.0.1: the files it writes and their modes, its settings,
// the exit trigger, its storage server and the configuration errors that
// stop start-up.
#include "node/node/client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <regex>

#include "node/core/interfaces.hpp"
#include "node/core/uri.hpp"
#include "node/dirnode/blacklist.hpp"
#include "node/storage/expirer.hpp"
#include "node/util/base32.hpp"
#include "node/util/configutil.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/iputil.hpp"
#include "tests/util/node_files.hpp"
#include "tests/util/temp_dir.hpp"

namespace merva::node {
namespace {

using tests::TempDir;

using tests::exists;
using tests::mode_of;
using tests::read_text;

// A node without a listening tub and without storage: nothing to announce.
constexpr std::string_view NO_TUB =
    "[node]\ntub.port = disabled\ntub.location = disabled\n[storage]\nenabled = false\n";

// Each test writes a configuration, calls create() and looks at the client or at the files left in
// the directory. Creation alone does not start the services; tests that need them running call
// start_service themselves.
class ClientTest : public ::testing::Test {
 protected:
  // Makes the directory first, because some tests point basedir at one that does not exist yet. A
  // later call replaces the earlier configuration.
  void write_config(std::string_view text) {
    util::make_dirs(basedir);
    util::write(path("merva.cfg"), text, "wt");
  }

  // Storage on a free port of 127.0.0.1.
  void write_loopback_config(const std::string& more = "") {
    // Chosen anew on each call, so writing the configuration again also moves the node to another
    // port, while clients made from one written file share it.
    std::string p = std::to_string(util::allocate_tcp_port());
    write_config("[node]\nnickname = alice\ntub.port = tcp:" + p +
                 ":interface=127.0.0.1\ntub.location = tcp:127.0.0.1:" + p + "\n" + more);
  }

  std::shared_ptr<Client> create() {
    auto created = create_client(basedir);
    loop.run_until(created, 30);
    // Throws the failure if creation failed, so tests of bad configurations go through
    // creation_error() or catch it themselves.
    return created.value();
  }

  // The text of the failure create_client ends with.
  std::string creation_error() {
    auto created = create_client(basedir);
    loop.run_until(created, 30);
    try {
      created.value();
    } catch (const std::exception& e) {
      return e.what();
    }
    // A text that none of the expected errors contains, so a creation that wrongly succeeds fails
    // the comparison and shows up readably in its message.
    return "(no error)";
  }

  // Waits for the shutdown on the loop and throws if it failed. It also works for a client that
  // was created but not started.
  void stop(Client& client) {
    Deferred<void> stopped = client.stop_service();
    loop.run_until(stopped, 20);
    stopped.value();
  }

  // A file of the node directory.
  std::string path(const std::string& name) const { return basedir + "/" + name; }

  // Time is moved by advance(), so tests about seconds and minutes do not have to wait for them.
  util::EventLoop loop{util::ClockKind::test};
  TempDir dir;
  // Not constant: tests with several cases set it to a new subdirectory, and path() follows
  // because it joins the name on each call.
  std::string basedir = dir.path();
};

TEST_F(ClientTest, FirstStartWritesItsFilesWithPrivateModes) {
  write_loopback_config();
  auto client = create();
  // 52 base32 characters are what 32 bytes need: 256 bits at 5 bits each, rounded up. The newline
  // belongs to the file.
  const std::regex secret("[a-z2-7]{52}\n");
  for (const char* name : {"private/secret", "private/convergence"}) {
    EXPECT_TRUE(std::regex_match(read_text(path(name)), secret)) << name;
    EXPECT_EQ(mode_of(path(name)), 0600u) << name;
  }
  // 32 bytes in URL-safe base64 take 43 characters and one "=" of padding.
  EXPECT_TRUE(std::regex_match(read_text(path("private/api_auth_token")),
                               std::regex("[A-Za-z0-9_-]{43}=\n")));
  EXPECT_EQ(mode_of(path("private/api_auth_token")), 0600u);
  EXPECT_TRUE(read_text(path("private/node.privkey")).starts_with("priv-v0-"));
  EXPECT_EQ(mode_of(path("private/node.privkey")), 0600u);
  // The public key file is the long node id with a prefix, so the id can be worked out from the
  // file and the two must agree.
  EXPECT_EQ(read_text(path("node.pubkey")), "pub-" + client->get_long_nodeid() + "\n");
  EXPECT_EQ(mode_of(path("private")), 0700u);
  EXPECT_EQ(read_text(path("private/README")), std::string(PRIVATE_README));
  // Holds the tub's id, which is not the long node id kept in node.pubkey.
  EXPECT_EQ(read_text(path("my_nodeid")), client->get_long_tubid() + "\n");

  // Storage is on by default: a seed of the verifying key, a stable FURL.
  EXPECT_TRUE(std::regex_match(read_text(path("permutation-seed")), std::regex("[a-z2-7]{84}\n")));
  EXPECT_TRUE(read_text(path("private/storage.furl")).starts_with("pb://"));
  EXPECT_EQ(mode_of(path("private/storage.furl")), 0600u);
  EXPECT_TRUE(client->storage_nurls().has_value());
  EXPECT_TRUE(exists(path("storage/shares")));
}

TEST_F(ClientTest, SecretsAndKeysAreKeptAcrossStartsButTheTokenIsNew) {
  write_loopback_config();
  Bytes convergence, renewal, token;
  std::string nodeid, furl;
  {
    // The block drops the first client before the second is made from the same directory. What is
    // to be compared is copied out first.
    auto client = create();
    convergence = client->get_secret_holder()->get_convergence_secret();
    renewal = client->get_renewal_secret();
    token = client->get_auth_token();
    nodeid = client->get_long_nodeid();
    // Read now, because the second start could replace the file and the comparison would then
    // prove nothing.
    furl = read_text(path("private/storage.furl"));
  }
  auto client = create();
  EXPECT_EQ(client->get_secret_holder()->get_convergence_secret(), convergence);
  EXPECT_EQ(client->get_renewal_secret(), renewal);
  EXPECT_EQ(client->get_long_nodeid(), nodeid);
  EXPECT_EQ(read_text(path("private/storage.furl")), furl);
  EXPECT_NE(client->get_auth_token(), token);
  // The file must follow the new token, or programs reading it would present the old one. The
  // getter gives the token without the file's newline.
  EXPECT_EQ(to_text(client->get_auth_token()) + "\n", read_text(path("private/api_auth_token")));
}

TEST_F(ClientTest, AnEmptyNodeDirectoryGivesTheDefaults) {
  util::make_dirs(basedir);
  // No merva.cfg at all: storage on, 3 of 10 with happiness 7, SDMF.
  auto client = create();
  DefaultEncodingParameters params = client->get_encoding_parameters();
  EXPECT_EQ(params.k, 3u);
  EXPECT_EQ(params.happy, 7u);
  EXPECT_EQ(params.n, 10u);
  EXPECT_EQ(params.max_segment_size, DEFAULT_IMMUTABLE_MAX_SEGMENT_SIZE);
  EXPECT_EQ(client->mutable_file_default(), SDMF_VERSION);
  EXPECT_EQ(client->get_web_service(), nullptr);
  EXPECT_TRUE(storage_enabled(client->config()));
}

TEST_F(ClientTest, ChildServicesComeInStartOrder) {
  write_config(std::string(NO_TUB));
  // The trigger has to exist before create(), or the exit-trigger service would be absent from the
  // list.
  util::write(path("exit_trigger"), std::string_view(""), "wt");
  auto client = create();
  std::vector<std::string> names;
  // Children of known types get a short label, and the rest go by their own service name, as
  // "uploader" and "exit-trigger" do.
  for (const auto& child : client->services()) {
    if (dynamic_cast<TubService*>(child.get())) {
      names.push_back("tub");
    } else if (dynamic_cast<StatsProvider*>(child.get())) {
      names.push_back("stats");
    } else if (dynamic_cast<Terminator*>(child.get())) {
      names.push_back("terminator");
    } else if (dynamic_cast<NetworkProvider*>(child.get())) {
      names.push_back("provider");
    } else if (dynamic_cast<client::StorageFarmBroker*>(child.get())) {
      names.push_back("broker");
    } else {
      names.push_back(child->name());
    }
  }
  // The comparison covers order and repeats. Both tub services are present even though this
  // configuration disables the listening port.
  EXPECT_EQ(names, (std::vector<std::string>{"tub", "tub", "stats", "terminator", "uploader",
                                             "exit-trigger", "provider", "provider", "broker"}));
}

TEST_F(ClientTest, SharesAndFormatsComeFromTheConfiguration) {
  struct Case {
    std::string client_section;
    std::uint32_t k, happy, n;
    int mutable_format;
  };
  // The first two rows are the ends of the accepted range, 1 and 255. The format is matched
  // without regard to case, and an unknown one such as "sdmf-ish" gives SDMF instead of an error.
  // Rows that set only the format also show that the share numbers keep their defaults of 3, 7 and
  // 10.
  const std::vector<Case> cases = {
      {"shares.needed = 1\nshares.happy = 1\nshares.total = 1\n", 1, 1, 1, SDMF_VERSION},
      {"shares.needed = 255\nshares.happy = 255\nshares.total = 255\n", 255, 255, 255,
       SDMF_VERSION},
      {"mutable.format = mdmf\n", 3, 7, 10, MDMF_VERSION},
      {"mutable.format = MDMF\n", 3, 7, 10, MDMF_VERSION},
      {"mutable.format = sdmf-ish\n", 3, 7, 10, SDMF_VERSION},
  };
  for (const Case& c : cases) {
    // The cases share one directory, each replacing merva.cfg, and the client of one case is gone
    // before the next is made.
    write_config(std::string(NO_TUB) + "[client]\n" + c.client_section);
    auto client = create();
    EXPECT_EQ(client->get_encoding_parameters().k, c.k) << c.client_section;
    EXPECT_EQ(client->get_encoding_parameters().happy, c.happy) << c.client_section;
    EXPECT_EQ(client->get_encoding_parameters().n, c.n) << c.client_section;
    EXPECT_EQ(client->mutable_file_default(), c.mutable_format) << c.client_section;
  }
}

TEST_F(ClientTest, HelperFurlNoneMeansNoHelper) {
  // The word "None" and an empty value both mean that no helper is configured; neither may be
  // parsed as a FURL.
  for (const char* value : {"None", ""}) {
    write_config(std::string(NO_TUB) + "[client]\nhelper.furl = " + value + "\n");
    auto client = create();
    EXPECT_FALSE(client->uploader()->get_helper_info().first) << value;
  }
}

TEST_F(ClientTest, ConfigurationErrorsStopStartUp) {
  struct Case {
    std::string config;
    std::string servers_yaml;  // private/servers.yaml when not empty
    std::string error;         // a part of the failure's text
  };
  const std::string no_tub(NO_TUB);
  // Some limits depend on defaults: needed = 11 and happy = 11 fail because the total stays 10,
  // while total = 256 passes the upper bound of 255. Plugin names are split at commas, empty ones
  // dropped and spaces kept. So "alpha,,beta" names two plugins, while "alpha, beta" yields "
  // beta", which is listed first because a space sorts before letters.
  const std::vector<Case> cases = {
      {no_tub + "[client]\nshares.needed = 0\n", "", "[client]shares.needed=0 is out of range"},
      {no_tub + "[client]\nshares.needed = 11\n", "", "[client]shares.needed=11 is out of range"},
      {no_tub + "[client]\nshares.needed = 1\nshares.happy = 1\nshares.total = 256\n", "",
       "[client]shares.total=256 is out of range"},
      {no_tub + "[client]\nshares.happy = 0\n", "", "[client]shares.happy=0 is out of range"},
      {no_tub + "[client]\nshares.happy = 11\n", "", "[client]shares.happy=11 is out of range"},
      {no_tub + "[client]\nshares.needed = -1\n", "", "[client]shares.needed=-1 is out of range"},
      {no_tub + "[client]\nshares.needed = three\n", "",
       "[client]shares.needed= is not an integer: 'three'"},
      {no_tub + "[client]\nshares.total = 10.5\n", "",
       "[client]shares.total= is not an integer: '10.5'"},
      {no_tub + "[client]\nshares._max_immutable_segment_size_for_testing = 0\n", "",
       "shares._max_immutable_segment_size_for_testing= must be positive"},
      {no_tub + "[client]\nbogus = 1\n", "", "section [client] contains unknown option 'bogus'"},
      {no_tub + "[bogus]\n", "", "contains unknown section [bogus]"},
      {no_tub, "storage: [unclosed\n", "servers.yaml' cannot be parsed"},
      {no_tub, "- a\n- b\n", "servers.yaml' does not hold a mapping"},
      {no_tub, "storage: 3\n", "servers.yaml': \"storage\" is not a mapping"},
      {"[node]\ntub.port = disabled\ntub.location = disabled\n[helper]\nenabled = true\n"
       "[storage]\nenabled = false\n",
       "", "config error: helper is enabled, but tub is not listening ('tub.port=' is empty)"},
      {"[node]\ntub.port = disabled\ntub.location = disabled\n", "",
       "config error: storage is enabled, but tub is not listening ('tub.port=' is empty)"},
      {no_tub + "[sftpd]\nenabled = true\n", "", "host_pubkey_file"},
      {no_tub + "[storage]\nplugins = alpha,,beta\n", "",
       "Storage plugins {'alpha', 'beta'} are enabled but not known on this system."},
      {no_tub + "[storage]\nplugins = alpha, beta\n", "",
       "Storage plugins {' beta', 'alpha'} are enabled but not known on this system."},
      {no_tub + "[client]\nstorage.plugins = gamma\n", "", "Missing plugin 'gamma'"},
  };
  for (const Case& c : cases) {
    // The case's index, taken from its address, which works because c refers to the element itself
    // and not to a copy. A directory for each case keeps files left by one start from affecting
    // the next.
    basedir = dir / ("case" + std::to_string(&c - cases.data()));
    write_config(c.config);
    // An empty text means that the file is not written at all, which differs from writing an empty
    // file.
    if (!c.servers_yaml.empty()) {
      util::make_dirs(path("private"));
      util::write(path("private/servers.yaml"), c.servers_yaml, "wt");
    }
    std::string error = creation_error();
    // Looks for a part of the text, since some messages also hold paths that change from run to
    // run.
    EXPECT_NE(error.find(c.error), std::string::npos)
        << "config:\n"
        << c.config << "servers.yaml: " << c.servers_yaml << "\nerror: " << error;
  }
}

TEST_F(ClientTest, StaticServersComeFromServersYaml) {
  write_config(std::string(NO_TUB));
  util::make_dirs(path("private"));
  // Without "storage", or empty: no static servers.
  for (std::string_view yaml : {"other: 1\n", "", "# nothing yet\n"}) {
    util::write(path("private/servers.yaml"), yaml, "wt");
    // The client is a temporary that ends with this statement, so each round reads the file just
    // written.
    EXPECT_TRUE(create()->storage_broker()->get_all_serverids().empty()) << yaml;
  }

  util::write(
      path("private/servers.yaml"),
      std::string_view("storage:\n  v0-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:\n"
                       "    ann:\n      nickname: static\n"
                       "      anonymous-storage-FURL: pb://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                       "@tcp:127.0.0.1:9/swiss\n"
                       "      permutation-seed-base32: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"),
      "wt");
  auto client = create();
  // The client is not started, so the server is listed from its definition alone, with no
  // connection to it.
  EXPECT_EQ(client->storage_broker()->get_all_serverids().size(), 1u);
}

// --- The exit trigger -----------------------------------------------------------

class ExitTriggerTest : public ClientTest {
 protected:
  // The order matters: the file must exist before create() for the trigger to be set up, and the
  // action is replaced before the service starts so that a firing trigger is counted by the test.
  std::shared_ptr<Client> start_with_trigger() {
    write_config(std::string(NO_TUB));
    util::write(path("exit_trigger"), std::string_view(""), "wt");
    auto client = create();
    client->set_exit_action([this] { ++exits; });
    client->start_service();
    return client;
  }
  // How often the exit action ran. The tests compare it with 1 exactly, so a trigger that fired
  // twice would be noticed.
  int exits = 0;
};

TEST_F(ExitTriggerTest, RemovingTheFileStopsTheNodeWithinASecond) {
  auto client = start_with_trigger();
  // Five seconds with a fresh file in place must not stop the node; without this check, a trigger
  // that fired at once would pass the rest.
  loop.advance(5);
  EXPECT_EQ(exits, 0);
  util::remove(path("exit_trigger"));
  loop.advance(1.0);
  EXPECT_EQ(exits, 1);
  // The counting action stops nothing itself, so the test still has to shut the client down.
  stop(*client);
}

TEST_F(ExitTriggerTest, AFileOlderThanTwoMinutesStopsTheNode) {
  auto client = start_with_trigger();
  // A second with the new file shows that the age set below, and not the start, is what fires the
  // trigger.
  loop.advance(1.0);
  EXPECT_EQ(exits, 0);
  struct utimbuf old {};
  // File times follow the real clock, not the loop's test clock, so the age is set back from
  // std::time. 121 seconds is just over the limit of 120.
  old.actime = old.modtime = std::time(nullptr) - 121;
  ASSERT_EQ(::utime((path("exit_trigger")).c_str(), &old), 0);
  loop.advance(1.0);
  EXPECT_EQ(exits, 1);
  stop(*client);
}

TEST_F(ExitTriggerTest, AFileMadeAfterStartHasNoEffect) {
  write_config(std::string(NO_TUB));
  auto client = create();
  client->set_exit_action([this] { ++exits; });
  client->start_service();
  // Written after the start, when the choice not to watch has already been made. Removing it below
  // would fire a trigger that had begun to watch.
  util::write(path("exit_trigger"), std::string_view(""), "wt");
  loop.advance(2);
  util::remove(path("exit_trigger"));
  loop.advance(2);
  EXPECT_EQ(exits, 0);
  // The service was not even added, and looking up a name that is absent throws.
  EXPECT_THROW(client->get_service_named("exit-trigger"), std::out_of_range);
  stop(*client);
}

// --- The storage server ------------------------------------------------------

TEST_F(ClientTest, StorageServerTakesEveryStorageOption) {
  write_loopback_config(
      "[storage]\nreserved_space = 1k\nreadonly = true\nstorage_dir = elsewhere\n"
      "expire.enabled = true\nexpire.mode = cutoff-date\nexpire.cutoff_date = 2020-01-01\n"
      "expire.mutable = false\n");
  auto client = create();
  auto server = client->get_anonymous_storage_server();
  // A second call returns the same server, so two of them cannot work on one storage directory.
  EXPECT_EQ(server, client->get_anonymous_storage_server());
  // A relative storage_dir is taken from the node directory, not from the process's working
  // directory.
  EXPECT_TRUE(exists(path("elsewhere/shares")));
  ValueMap stats = server->get_stats();
  // The suffix k counts in thousands, so 1k is 1000 bytes and not 1024.
  EXPECT_EQ(stats.at(Value("storage_server.reserved_space")), Value(1000));
  // readonly = true shows up as 0 here: new immutable shares are refused.
  EXPECT_EQ(stats.at(Value("storage_server.accepting_immutable_shares")), Value(0));
  const auto& expirer = server->lease_checker();
  EXPECT_TRUE(expirer.expiration_enabled());
  EXPECT_EQ(expirer.mode(), "cutoff-date");
  // expire.mutable = false takes the mutable type out, while the immutable one stays by default.
  EXPECT_EQ(expirer.sharetypes_to_expire(), std::vector<std::string>{"immutable"});
  // 2020-01-01 at midnight UTC in seconds since the epoch, whatever the local time zone is.
  EXPECT_EQ(expirer.cutoff_date(), 1577836800);

  // A new directory, so the second server does not start on the state of the first.
  basedir = dir / "age";
  write_loopback_config(
      "[storage]\nexpire.enabled = true\nexpire.mode = age\n"
      "expire.override_lease_duration = 2 days\n");
  auto aged = create()->get_anonymous_storage_server();
  EXPECT_EQ(aged->lease_checker().mode(), "age");
  // The duration is kept in seconds: 2 days are 172800.
  EXPECT_EQ(aged->lease_checker().override_lease_duration(), 2 * 86400);
  EXPECT_EQ(aged->lease_checker().sharetypes_to_expire(),
            (std::vector<std::string>{"immutable", "mutable"}));
}

TEST_F(ClientTest, StorageOptionErrors) {
  // Some cases give a bad value without setting expire.enabled, so the values are checked even
  // where expiry was not asked for. Messages that begin with the section and option tell the
  // operator which line to correct.
  struct Case {
    std::string storage_section;
    std::string error;
  };
  // Each is a configuration error (the run command's "Configuration error:"
  // block), not a failure of the storage server's construction.
  const std::vector<Case> cases = {
      {"reserved_space = lots\n", "[storage]reserved_space= "},
      {"expire.enabled = true\n", "expire.mode"},
      {"expire.enabled = true\nexpire.mode = sometimes\n",
       "[storage]expire.mode= must be 'age' or 'cutoff-date', not 'sometimes'"},
      {"expire.mode = sometimes\n", "not 'sometimes'"},
      {"expire.enabled = true\nexpire.mode = cutoff-date\n", "expire.cutoff_date"},
      {"expire.enabled = true\nexpire.mode = cutoff-date\nexpire.cutoff_date = soon\n",
       "[storage]expire.cutoff_date= "},
      {"expire.override_lease_duration = soon\n", "[storage]expire.override_lease_duration= "},
      {"expire.enabled = maybe\n", "[storage]expire.enabled= "},
  };
  for (const Case& c : cases) {
    write_loopback_config("[storage]\n" + c.storage_section);
    auto created = create_client(basedir);
    loop.run_until(created, 30);
    try {
      created.value();
      // Reached when creation succeeds. ADD_FAILURE records the failure without throwing, so
      // neither handler below runs and the loop goes on to the next case.
      ADD_FAILURE() << c.storage_section << ": no error";
    } catch (const util::UnknownConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
          << c.storage_section << ": " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.storage_section << ": not a configuration error: " << e.what();
    }
  }
}

TEST_F(ClientTest, EachStartAnnouncesWithTheNextSequenceNumber) {
  write_loopback_config();
  // Only the configuration is read and no client is made, so nothing else can use up a number
  // between the calls.
  auto config = read_config(basedir);
  // Without a file the numbering begins at 1. Each call stores the number it returns, and the next
  // one counts on from the file.
  EXPECT_EQ(client::_sequencer(config).first, 1);
  EXPECT_EQ(client::_sequencer(config).first, 2);
  EXPECT_EQ(read_text(path("announcement-seqnum")), "2\n");
  EXPECT_EQ(mode_of(path("announcement-seqnum")), 0600u) << "others could reset the numbers";
}

TEST_F(ClientTest, AnEnabledHelperIsServedAtTheFurlKeptInPrivate) {
  // The helper needs a listening tub, so this uses the loopback configuration. Storage is off to
  // show that the helper does not depend on it.
  write_loopback_config("[storage]\nenabled = false\n[helper]\nenabled = true\n");
  std::string furl;
  {
    auto client = create();
    ASSERT_TRUE(client->helper());
    furl = read_text(path("private/helper.furl"));
    EXPECT_EQ(mode_of(path("private/helper.furl")), 0600u);
    EXPECT_EQ(furl.substr(0, 5), "pb://");
    // Made while the client is created, before any upload arrives, and closed to other users.
    EXPECT_EQ(mode_of(path("helper/CHK_incoming")), 0700u);
    Value stats = client->stats_provider()->get_stats();
    EXPECT_EQ(stats.at(Value("stats")).at(Value("chk_upload_helper.upload_requests")), Value(0));
    // Stopped before the second client is made on the same port and directory.
    stop(*client);
  }
  auto again = create();
  // Clients keep this FURL in their configuration, so a restart must not change it.
  EXPECT_EQ(read_text(path("private/helper.furl")), furl);
  stop(*again);

  // The same directory still holds private/helper.furl, so this shows that the option, not the
  // file, decides whether there is a helper.
  write_config(std::string(NO_TUB));
  auto without = create();
  EXPECT_FALSE(without->helper());
  stop(*without);
}

TEST_F(ClientTest, StatisticsHoldTheUptime) {
  write_config(std::string(NO_TUB));
  auto client = create();
  // The test clock moves by exactly 7 seconds, so the uptime can be compared for equality. It
  // counts from creation, since the services are not started here.
  loop.advance(7);
  Value stats = client->stats_provider()->get_stats();
  EXPECT_EQ(stats.at(Value("stats")).at(Value("node.uptime")), Value(7.0));
}

TEST_F(ClientTest, CapsBecomeNodesThroughTheNodeMakerAndItsBlacklist) {
  write_config(std::string(NO_TUB));
  auto ssk = std::make_shared<WriteableSSKFileURI>(Bytes(16, 1), Bytes(32, 2));
  // The directory cap wraps the same SSK cap, so both share one storage index. The blacklist entry
  // below relies on that.
  const Bytes dircap = DirectoryURI(ssk).to_string();
  const Bytes chk = CHKFileURI(Bytes(16, 3), Bytes(32, 4), 3, 10, 1000).to_string();
  auto client = create();

  NodePtr file = client->create_node_from_uri(ssk->to_string());
  EXPECT_TRUE(std::dynamic_pointer_cast<IMutableFileNode>(file));
  // Asking again for the same cap returns the same object, not just an equal one, so callers share
  // the node's state.
  EXPECT_EQ(client->create_node_from_uri(ssk->to_string()), file);
  EXPECT_TRUE(std::dynamic_pointer_cast<IDirectoryNode>(client->create_node_from_uri(dircap)));
  EXPECT_TRUE(std::dynamic_pointer_cast<IImmutableFileNode>(client->create_node_from_uri(chk)));
  // An empty write cap falls back on the read cap.
  EXPECT_EQ(client->create_node_from_uri(Bytes{}, ssk->to_string()), file);

  // The operator's list in the node directory takes effect without a restart.
  util::write(path("access.blacklist"),
              concat({util::b2a(*ssk->get_storage_index()), to_bytes(" by request\n")}));
  // The line written above is the storage index in base32, a space and the reason. It names the
  // SSK cap's index, which the directory cap shares, so the directory is prohibited too, although
  // it could be opened a moment ago.
  NodePtr prohibited = client->create_node_from_uri(dircap);
  EXPECT_TRUE(std::dynamic_pointer_cast<dirnode::ProhibitedNode>(prohibited));
  EXPECT_EQ(prohibited->get_uri(), dircap);
  stop(*client);
}

TEST_F(ClientTest, AMalformedBlacklistStopsStartUp) {
  write_config(std::string(NO_TUB));
  // The "!" is outside the base32 alphabet, so no storage index can be read from the line. The
  // file must be there before creation, which reads it and fails instead of running with a list it
  // cannot apply.
  util::write(path("access.blacklist"), "notbase32!\n", "wt");
  EXPECT_NE(creation_error().find("blacklist line"), std::string::npos);
}

}  // namespace
}  // namespace merva::node
