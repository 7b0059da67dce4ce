#include "app/ui/first_run_wizard.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "tests/app/fake_plugins.hpp"
#include "tests/app/node_fixture.hpp"

namespace merva::app {
namespace {

using test::readFile;
using test::runUntil;
using test::writeFile;

// The last part contains a hyphen, an underscore and a final dot, so the FURL check has to let
// these through and pass them on unchanged.
constexpr const char* FURL =
    "pb://aqrs2345aqrs2345aqrs2345aqrs2345@tcp:127.0.0.1:4567/swiss-num_1.";

class FirstRunWizardTest : public test::NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    useStandIn();
    qputenv("STAND_IN_LOG", QFile::encodeName(path("create.log")));
    // The environment belongs to the whole process, so a failure set up by one test would
    // otherwise carry over into the next.
    qunsetenv("STAND_IN_EXIT");
    qunsetenv("STAND_IN_STDERR");
    // The stored values differ from what the tests type. The old introducer FURL shows that the
    // page starts empty, and the interval of 30 shows that settings the wizard does not ask about
    // are kept.
    settings_ = AppSettings{.localDirectory = path("home/MervaSync"),
                            .gatewayUrl = "http://localhost:3456",
                            .mervaFolder = "MervaSync",
                            .gatewayDataDir = nodeDir_ + "/fresh",
                            .syncIntervalSeconds = 30,
                            .introducerFurl = "pb://kept@elsewhere/old"};
    wizard_ = std::make_unique<FirstRunWizard>(settings_, picker_, [this](AppSettings s) {
      completed_.push_back(s);
    });
    wizard_->show();
  }

  template <typename W = QPushButton>
  W* find(const char* name) {
    // Unlike the dialog driver's find, this one ignores visibility. A missing widget is reported
    // here, but the null pointer is still returned to the caller.
    auto* widget = wizard_->findChild<W*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  void click(const char* name) { QTest::mouseClick(find(name), Qt::LeftButton); }
  void type(const char* name, const QString& text, bool clear = true) {
    auto* field = find<QLineEdit>(name);
    field->setFocus();
    // Clearing comes first, so typing an empty text just empties the field.
    if (clear) field->clear();
    QTest::keyClicks(field, text);
  }
  // Drives the wizard to the sync folder page with `furl`.
  void toFolderPage(const QString& furl) {
    // Expects the welcome page, and a FURL that is not blank, since next stays disabled otherwise.
    click("getStarted");
    type("furl", furl);
    click("next");
  }
  bool waitForEnd() {
    // Stops on failure as well as success, so a test has to check which of the two it got. In a
    // second run the old error must be gone once the click on connect returns, or this wait would
    // end at once.
    return runUntil([&] { return !completed_.empty() || wizard_->errorText().has_value(); });
  }

  AppSettings settings_;
  test::ScriptedPicker picker_;
  std::unique_ptr<FirstRunWizard> wizard_;
  std::vector<AppSettings> completed_;
};

TEST_F(FirstRunWizardTest, NextFollowsTheTrimmedFurlAndConnectTheFolder) {
  click("getStarted");
  EXPECT_EQ(wizard_->page(), FirstRunWizard::gridConnection);
  EXPECT_TRUE(find<QLineEdit>("furl")->text().isEmpty());  // not the stored FURL
  EXPECT_FALSE(find("next")->isEnabled());
  type("furl", "   ");
  EXPECT_FALSE(find("next")->isEnabled());
  type("furl", " pb://x ");
  EXPECT_TRUE(find("next")->isEnabled());
  click("back");
  EXPECT_EQ(wizard_->page(), FirstRunWizard::welcome);
  click("getStarted");
  click("next");
  EXPECT_EQ(wizard_->page(), FirstRunWizard::syncFolder);
  EXPECT_EQ(find<QLineEdit>("folder")->text(), settings_.localDirectory);
  type("folder", "");
  EXPECT_FALSE(find("connect")->isEnabled());
  type("folder", "/tmp/x");
  EXPECT_TRUE(find("connect")->isEnabled());
  click("backToGrid");
  // The field keeps the text as typed, spaces included. Trimming affects the button and the final
  // settings, not what the user sees.
  EXPECT_EQ(find<QLineEdit>("furl")->text(), " pb://x ");
}

TEST_F(FirstRunWizardTest, ACountChangesOnlyToAWholeNumberOfOneOrMore) {
  click("getStarted");
  struct Case {
    const char* typed;
    int count;
  };
  // The cases build on one another. The count stays at its initial 2 through four refused entries,
  // moves to 1 and then 12, and the last "0" leaves it at 12.
  const Case cases[] = {{"0", 2}, {"-3", 2}, {"x", 2}, {"", 2}, {"1", 1}, {"12", 12}, {"0", 12}};
  for (const auto& c : cases) {
    type("needed", c.typed);
    EXPECT_EQ(wizard_->sharesNeeded(), c.count) << c.typed;
  }
  // The page drawn again shows the count, not what was typed.
  EXPECT_EQ(find<QLineEdit>("needed")->text(), "0");
  click("back");
  click("getStarted");
  EXPECT_EQ(find<QLineEdit>("needed")->text(), "12");
  // The counts are independent on this page: a needed count of 12 does not pull up the other two,
  // which stay at 2 and 3.
  EXPECT_EQ(wizard_->sharesHappy(), 2);
  EXPECT_EQ(wizard_->sharesTotal(), 3);
}

TEST_F(FirstRunWizardTest, ConnectCreatesTheFolderAndTheNodeThenCompletes) {
  click("getStarted");
  type("furl", QString("  ") + FURL + " ");
  // Typed from the total down, so that needed ≤ happy ≤ total holds after each entry: 2/2/5, then
  // 2/4/5, then 3/4/5.
  type("total", "5");
  type("happy", "4");
  type("needed", "3");
  click("next");
  type("folder", path("deep/er/sync") + " ");
  click("connect");
  ASSERT_TRUE(waitForEnd()) << wizard_->errorText().value_or("").toStdString();
  ASSERT_EQ(completed_.size(), 1u);
  const auto& done = completed_[0];
  // Only the fields named here may differ from the settings passed in. The folder and the FURL
  // arrive without the spaces typed around them, and auto-start is switched on.
  EXPECT_EQ(done, settings_.copyWith({.localDirectory = path("deep/er/sync"),
                                      .autoStartGateway = true,
                                      .introducerFurl = FURL,
                                      .sharesNeeded = 3,
                                      .sharesHappy = 4,
                                      .sharesTotal = 5}));
  EXPECT_TRUE(QFileInfo(path("deep/er/sync")).isDir());
  // The log holds one argument per line, with the node directory last. The web port is taken from
  // the gateway URL, so 3456 there becomes tcp:3456, bound to the loopback interface.
  EXPECT_EQ(readFile(path("create.log")),
            QByteArray("create-client\n--introducer=") + FURL +
                "\n--shares-needed=3\n--shares-happy=4\n--shares-total=5\n"
                "--webport=tcp:3456:interface=127.0.0.1\n" +
                QFile::encodeName(settings_.gatewayDataDir) + "\n");
}

TEST_F(FirstRunWizardTest, AConfiguredNodeDirectoryIsNotCreatedAgain) {
  QDir().mkpath(settings_.gatewayDataDir);
  // The configuration file is what marks the directory as set up; the wizard then completes
  // without running create-client, so no log appears.
  writeFile(settings_.gatewayDataDir + "/merva.cfg", "[node]\n");
  toFolderPage(FURL);
  click("connect");
  ASSERT_TRUE(waitForEnd());
  EXPECT_EQ(completed_.size(), 1u);
  EXPECT_FALSE(QFileInfo::exists(path("create.log")));
}

TEST_F(FirstRunWizardTest, AFailedCreationShowsItsErrorAndRetryRepeatsEveryStep) {
  qputenv("STAND_IN_EXIT", "1");
  qputenv("STAND_IN_STDERR", "  the directory is not empty \n");
  click("getStarted");
  type("furl", FURL);
  type("needed", "1");
  click("next");
  click("connect");
  ASSERT_TRUE(waitForEnd());
  EXPECT_EQ(wizard_->page(), FirstRunWizard::progress);
  // The program's error output is trimmed before it goes below the heading.
  EXPECT_EQ(wizard_->errorText(), "merva create-client failed:\nthe directory is not empty");
  EXPECT_EQ(find<QLabel>("error")->text(), *wizard_->errorText());
  EXPECT_TRUE(find("retry")->isVisible());
  EXPECT_TRUE(completed_.empty());

  click("changeSettings");
  EXPECT_EQ(wizard_->page(), FirstRunWizard::gridConnection);
  EXPECT_EQ(find<QLineEdit>("furl")->text(), FURL);
  // Going back after a failure keeps the entries, so the second run needs no typing.
  EXPECT_EQ(wizard_->sharesNeeded(), 1);

  qunsetenv("STAND_IN_EXIT");
  click("next");
  click("connect");
  ASSERT_TRUE(waitForEnd());
  ASSERT_EQ(completed_.size(), 1u);
  EXPECT_EQ(readFile(path("create.log")).count("create-client\n"), 2);
}

TEST_F(FirstRunWizardTest, AFolderThatCannotBeMadeAndAMalformedFurlAreShown) {
  writeFile(path("file"), "x");
  toFolderPage(FURL);
  // The parent of this path is a regular file, so the directory cannot be made whatever the
  // permissions.
  type("folder", path("file/sub"));
  click("connect");
  ASSERT_TRUE(waitForEnd());
  EXPECT_TRUE(wizard_->errorText()->contains("not a directory")) << wizard_->errorText()->toStdString();

  click("changeSettings");
  type("furl", "pb://not a furl");
  click("next");
  type("folder", path("ok"));
  click("connect");
  ASSERT_TRUE(waitForEnd());
  EXPECT_TRUE(wizard_->errorText()->startsWith("Not a valid introducer FURL"));
  // Both runs, the one with the bad folder and the one with the bad FURL, must stop before the
  // node program is called.
  EXPECT_FALSE(QFileInfo::exists(path("create.log")));
}

TEST_F(FirstRunWizardTest, BrowseReplacesTheFolderUnlessCancelled) {
  toFolderPage(FURL);
  // The second answer is a cancel, which must leave the folder picked first in place.
  picker_.answers = {path("picked"), std::nullopt};
  click("browse");
  EXPECT_EQ(find<QLineEdit>("folder")->text(), path("picked"));
  click("browse");
  EXPECT_EQ(find<QLineEdit>("folder")->text(), path("picked"));
}

}  // namespace
}  // namespace merva::app
