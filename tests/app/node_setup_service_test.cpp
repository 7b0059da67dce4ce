#include "app/services/node_setup_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/app/node_fixture.hpp"

namespace merva::app {
namespace {

using test::awaitTask;
using test::readFile;
using test::writeFile;

// The well-formed furl the tests share: a lower-case id, an @, a location hint, a slash and a
// name.
constexpr const char* FURL =
    "pb://aqrs2345aqrs2345aqrs2345aqrs2345@tcp:127.0.0.1:4567/swiss-num_1.";

// Keeps the set-id and sticky bits along with the permissions, so a match with 0600 means those
// are clear too. A failed stat gives 0.
mode_t modeOf(const QString& path) {
  struct stat info {};
  ::stat(QFile::encodeName(path).constData(), &info);
  return info.st_mode & 07777;
}

class NodeSetupServiceTest : public test::NodeFixture {
 protected:
  // Only a NodeSetupException becomes text; any other exception leaves this method and fails the
  // test.
  QString failureOf(Task<void> task) {
    try {
      awaitTask(std::move(task));
    } catch (const NodeSetupException& e) {
      return e.message();
    }
    return "no failure";
  }
};

TEST_F(NodeSetupServiceTest, WithoutAProgramBesideTheAppTheSearchPathFindsIt) {
  // A bare name leaves the lookup to PATH, which is what lets useStandIn() put its own program in
  // place.
  EXPECT_EQ(NodeSetupService::mervaBinary(), "merva");
}

TEST_F(NodeSetupServiceTest, IsConfiguredTellsANodeDirectoryByItsConfigFile) {
  EXPECT_FALSE(NodeSetupService::isConfigured(path("missing")));
  // The fixture has already made this directory, so existing is not enough: it has to hold
  // merva.cfg.
  EXPECT_FALSE(NodeSetupService::isConfigured(nodeDir_));
  writeFile(nodeDir_ + "/merva.cfg", "[node]\n");
  EXPECT_TRUE(NodeSetupService::isConfigured(nodeDir_));
}

TEST_F(NodeSetupServiceTest, OnlyWellFormedFurlsAreAccepted) {
  // Hints may be several, empty or left out along with the @.
  const char* good[] = {
      FURL,
      "pb://aqrs2345@127.0.0.1:1,tor:abc.onion:80/s",
      "pb://aqrs2345@/s",
      "pb://aqrs2345/s",
  };
  for (const char* furl : good) EXPECT_NO_THROW(NodeSetupService::validateFurl(furl)) << furl;
  // The furl is written unquoted into YAML, where " #" starts a comment and a line feed could add
  // keys. The other entries break the shape: wrong scheme, empty or missing name, control
  // character, leading blank, upper-case id, empty hint between commas.
  const char* bad[] = {
      "",
      "http://aqrs2345@127.0.0.1:1/s",
      "pb://aqrs2345@127.0.0.1:1/",
      "pb://aqrs2345@127.0.0.1:1",
      "pb://aqrs2345@127.0.0.1:1/s #comment",
      "pb://aqrs2345@127.0.0.1:1/s#x",
      "pb://aqrs2345@127.0.0.1:1/s\n  evil: {furl: x}",
      "pb://aqrs2345@127.0.0.1:1/s\x01",
      " pb://aqrs2345@127.0.0.1:1/s",
      "pb://AQRS@127.0.0.1:1/s",
      "pb://aqrs2345@a,,b/s",
  };
  for (const char* furl : bad) {
    EXPECT_THROW(NodeSetupService::validateFurl(furl), NodeSetupException) << furl;
  }
}

TEST_F(NodeSetupServiceTest, TheIntroducerListIsReplacedWholeAndOwnerOnly) {
  QDir(nodeDir_).mkpath("private");
  writeFile(nodeDir_ + "/private/introducers.yaml", "introducers:\n  old:\n    furl: pb://x/y\n");
  NodeSetupService::updateIntroducerFurl(nodeDir_, FURL);
  EXPECT_EQ(readFile(nodeDir_ + "/private/introducers.yaml"),
            QByteArray("introducers:\n  default:\n    furl: ") + FURL + "\n");
  EXPECT_EQ(modeOf(nodeDir_ + "/private/introducers.yaml"), 0600u);
  // No temporary or backup file may remain beside the list.
  EXPECT_EQ(QDir(nodeDir_ + "/private").entryList(QDir::Files), QStringList{"introducers.yaml"});
}

TEST_F(NodeSetupServiceTest, AMalformedFurlLeavesTheIntroducerListAlone) {
  QDir(nodeDir_).mkpath("private");
  writeFile(nodeDir_ + "/private/introducers.yaml", "before");
  // The furl is checked before the file is opened for writing, so the old content survives.
  EXPECT_THROW(NodeSetupService::updateIntroducerFurl(nodeDir_, "pb://a@h:1/s\nx: y"),
               NodeSetupException);
  EXPECT_EQ(readFile(nodeDir_ + "/private/introducers.yaml"), "before");
}

TEST_F(NodeSetupServiceTest, CreateNodeRunsCreateClientWithItsArguments) {
  useStandIn();
  qputenv("STAND_IN_LOG", QFile::encodeName(path("log")));
  QString nodeDir = path("made/node");
  // Three different share counts, so that swapping needed, happy and total would show in the log.
  awaitTask(NodeSetupService::createNode(FURL, nodeDir, 3, 7, 10));
  EXPECT_EQ(readFile(path("log")), QByteArray("create-client\n--introducer=") + FURL +
                                       "\n--shares-needed=3\n--shares-happy=7\n--shares-total=10\n"
                                       "--webport=tcp:3456:interface=127.0.0.1\n" +
                                       QFile::encodeName(nodeDir) + "\n");
  EXPECT_EQ(modeOf(nodeDir), 0700u);
}

TEST_F(NodeSetupServiceTest, ANonZeroExitIsASetUpFailureWithTheTrimmedErrorOutput) {
  useStandIn();
  qputenv("STAND_IN_LOG", QFile::encodeName(path("log")));
  qputenv("STAND_IN_EXIT", "255");
  // Blanks and line feeds around the text are to be trimmed before it joins the message.
  qputenv("STAND_IN_STDERR", "\n  The directory is not empty.  \n");
  EXPECT_EQ(failureOf(NodeSetupService::createNode(FURL, nodeDir_, 2, 2, 3)),
            "merva create-client failed:\nThe directory is not empty.");
  // With no error output the message keeps its heading and line break, and nothing is put in place
  // of the text.
  qputenv("STAND_IN_STDERR", "");
  EXPECT_EQ(failureOf(NodeSetupService::createNode(FURL, nodeDir_, 2, 2, 3)),
            "merva create-client failed:\n");
  qunsetenv("STAND_IN_EXIT");
}

TEST_F(NodeSetupServiceTest, AMalformedFurlNeverReachesTheProgram) {
  useStandIn();
  qputenv("STAND_IN_LOG", QFile::encodeName(path("log")));
  EXPECT_THROW(awaitTask(NodeSetupService::createNode("pb://a@h/s x", nodeDir_, 2, 2, 3)),
               NodeSetupException);
  EXPECT_FALSE(QFile::exists(path("log")));
}

TEST_F(NodeSetupServiceTest, TheRealCreateClientMakesANodeDirectoryThatIsRecognised) {
  if (!useRealMerva("create-client")) GTEST_SKIP() << "merva has no create-client yet";
  QString nodeDir = path("real/node");
  awaitTask(NodeSetupService::createNode(FURL, nodeDir, 2, 2, 3));
  EXPECT_TRUE(NodeSetupService::isConfigured(nodeDir));
  EXPECT_TRUE(QFile::exists(nodeDir + "/private/introducers.yaml"));
  // A directory that holds files is refused.
  QString failure;
  try {
    awaitTask(NodeSetupService::createNode(FURL, nodeDir, 2, 2, 3));
  } catch (const NodeSetupException& e) {
    failure = e.message();
  }
  // Only the heading is compared, because the rest is the real program's own wording.
  EXPECT_TRUE(failure.startsWith("merva create-client failed:")) << failure.toStdString();
}

}  // namespace
}  // namespace merva::app
