/*
 * Drives a shown SettingsWindow with mouse clicks and keystrokes, reaching its widgets by object
 * name. open() builds the window from settings_ and gives it two callbacks, one that records each
 * saved copy in saved_ and one that counts hide requests in hides_. Tests then compare the
 * widgets, the result of collect() or those records with what was typed. Settings meant for the
 * window have to be in settings_ before open() runs.
 */
#include "app/ui/settings_window.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/ui/widgets.hpp"
#include "tests/app/app_test_support.hpp"
#include "tests/app/fake_plugins.hpp"

namespace merva::app {
namespace {

using test::awaitTask;
using test::runUntil;
using test::writeFile;

// The window accepts this FURL: in the refusal test it is paired with a bad folder, and the error
// shown is the folder's.
constexpr const char* FURL =
    "pb://aqrs2345aqrs2345aqrs2345aqrs2345@tcp:127.0.0.1:4567/swiss-num_1.";

// Overwrites the event's own timestamp with a fixed one, so the time text in a row can be compared
// exactly.
SyncEvent eventAt(const QString& message, SyncEventType type, int hour, int minute) {
  SyncEvent event(message, type);
  event.timestamp = QDateTime(QDate(2026, 1, 2), QTime(hour, minute));
  return event;
}

class SettingsWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs with paths
    // under a directory that was not created.
    ASSERT_TRUE(scratch_.isValid());
    // The share counts are left out and take the struct's defaults, which the first test expects
    // to see as 2, 2 and 3.
    settings_ = AppSettings{.localDirectory = scratch_.path() + "/sync",
                            .gatewayUrl = "http://localhost:3456",
                            .mervaFolder = "MervaSync",
                            .gatewayDataDir = scratch_.path() + "/node",
                            .autoStartGateway = false,
                            .syncIntervalSeconds = 30,
                            .introducerFurl = FURL};
  }
  // Calling this again replaces the window, so a loop over cases starts each one from settings_
  // and not from the previous edits. saved_ and hides_ carry on across calls.
  void open(std::vector<SyncEvent> events = {}) {
    window_ = std::make_unique<SettingsWindow>(
        settings_, std::move(events), picker_,
        [this](AppSettings s) -> Task<void> {
          // The copy is recorded before the optional wait, so saved_ can already be filled while
          // the window still reports saving().
          saved_.push_back(s);
          if (holdSave_) co_await Delay{50};
        },
        [this] { ++hides_; });
    window_->show();
  }
  template <typename W = QLineEdit>
  W* find(const char* name) {
    // EXPECT is used because GoogleTest's ASSERT macros need a function that returns void; a
    // missing widget is reported by name and null is returned.
    auto* widget = window_->findChild<W*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  // Sends real key events after emptying the field, so the text passes through the same input
  // handling as a user's typing.
  void type(const char* name, const QString& text) {
    auto* field = find(name);
    field->clear();
    QTest::keyClicks(field, text);
  }
  void click(const char* name) { QTest::mouseClick(find<QPushButton>(name), Qt::LeftButton); }
  // The rows of the activity list: glyph, message and time.
  QStringList rows() {
    QStringList shown;
    // Rows are joined in the order the children are found, so comparing the list checks the
    // display order as well as the texts.
    for (auto* row : find<QWidget>("recentActivity")->findChildren<QWidget*>("eventTile")) {
      shown << row->findChild<QLabel*>("glyph")->text() + " " +
                   row->findChild<QLabel*>("message")->text() + " " +
                   row->findChild<QLabel*>("time")->text();
    }
    return shown;
  }

  QTemporaryDir scratch_;
  AppSettings settings_;
  test::ScriptedPicker picker_;
  std::unique_ptr<SettingsWindow> window_;
  std::vector<AppSettings> saved_;
  bool holdSave_ = false;
  int hides_ = 0;
};

TEST_F(SettingsWindowTest, TheFieldsShowEverySettingAndTheGroupsOpenClosed) {
  open();
  EXPECT_EQ(find("localDirectory")->text(), settings_.localDirectory);
  EXPECT_EQ(find("mervaFolder")->text(), "MervaSync");
  EXPECT_EQ(find("syncInterval")->text(), "30");
  EXPECT_EQ(find("furl")->text(), FURL);
  EXPECT_EQ(find("sharesNeeded")->text(), "2");
  EXPECT_EQ(find("sharesHappy")->text(), "2");
  EXPECT_EQ(find("sharesTotal")->text(), "3");
  EXPECT_EQ(find("gatewayUrl")->text(), "http://localhost:3456");
  EXPECT_EQ(find("gatewayDataDir")->text(), settings_.gatewayDataDir);
  EXPECT_FALSE(find<QCheckBox>("autoStartGateway")->isChecked());
  // isVisible() is true only if all parents are shown too, which is why open() shows the window
  // and why a field in a closed group counts as invisible.
  EXPECT_FALSE(find("furl")->isVisible());
  EXPECT_FALSE(find("gatewayUrl")->isVisible());
  QTest::mouseClick(find<QWidget>("gridGroup"), Qt::LeftButton);
  EXPECT_TRUE(find("furl")->isVisible());
}

TEST_F(SettingsWindowTest, NumbersThatDoNotParseTakeTheirDefaults) {
  struct Case {
    const char* interval;
    const char* needed;
    const char* happy;
    const char* total;
    int savedInterval, savedNeeded, savedHappy, savedTotal;
  };
  // Text that is no number gives the defaults 30, 2, 2 and 3. Only the interval is held to a
  // range: in the second case "0" becomes 10, yet "-1" for sharesNeeded stays -1. In the last case
  // a 32-bit read would fail and give 30, where the 64-bit read gives a number that is cut to
  // 86400.
  const Case cases[] = {
      {"abc", "", "", "", 30, 2, 2, 3},
      {"0", "-1", "7", "x", 10, -1, 7, 3},
      {" 45 ", " 3 ", "4", "10", 45, 3, 4, 10},
      // The interval is held to 10 s .. 1 day, read in 64 bits.
      {"-5", "2", "2", "3", 10, 2, 2, 3},
      {"86401", "2", "2", "3", 86400, 2, 2, 3},
      {"99999999999", "2", "2", "3", 86400, 2, 2, 3},
  };
  for (const auto& c : cases) {
    open();
    type("syncInterval", c.interval);
    type("sharesNeeded", c.needed);
    type("sharesHappy", c.happy);
    type("sharesTotal", c.total);
    auto got = window_->collect();
    EXPECT_EQ(got.syncIntervalSeconds, c.savedInterval) << c.interval;
    EXPECT_EQ(got.sharesNeeded, c.savedNeeded) << c.needed;
    EXPECT_EQ(got.sharesHappy, c.savedHappy) << c.happy;
    EXPECT_EQ(got.sharesTotal, c.savedTotal) << c.total;
  }
}

TEST_F(SettingsWindowTest, SaveHandsOverTheTrimmedFieldsAndStaysDisabledMeanwhile) {
  open();
  type("localDirectory", "  " + scratch_.path() + "/new/folder ");
  type("mervaFolder", " Photos ");
  type("gatewayUrl", "http://127.0.0.1:4000 ");
  // Groups start closed, so this one is opened to make its check box reachable by the mouse.
  QTest::mouseClick(find<QWidget>("advancedGroup"), Qt::LeftButton);
  QTest::mouseClick(find<QCheckBox>("autoStartGateway"), Qt::LeftButton);
  // Must be set before the click, so that the save is still pending when saving() and the second
  // click are checked.
  holdSave_ = true;
  click("save");
  EXPECT_TRUE(window_->saving());
  EXPECT_FALSE(find<QPushButton>("save")->isEnabled());
  click("save");  // disabled: no second save
  ASSERT_TRUE(runUntil([&] { return !window_->saving(); }));
  EXPECT_TRUE(find<QPushButton>("save")->isEnabled());
  ASSERT_EQ(saved_.size(), 1u);
  // The spaces typed around the values are gone, and the settings not edited, such as the FURL and
  // share counts, come through unchanged.
  EXPECT_EQ(saved_[0], settings_.copyWith({.localDirectory = scratch_.path() + "/new/folder",
                                           .gatewayUrl = "http://127.0.0.1:4000",
                                           .mervaFolder = "Photos",
                                           .autoStartGateway = true}));
  // The save callback only records, so the folder and its missing parent were made by the window
  // itself.
  EXPECT_TRUE(QFileInfo(scratch_.path() + "/new/folder").isDir());
}

TEST_F(SettingsWindowTest, AFurlThatCannotReachTheIntroducerListOrAnUnmakeableFolderIsRefused) {
  // A plain file where a parent directory is needed makes "/file/sub" impossible to create.
  writeFile(scratch_.path() + "/file", "x");
  struct Case {
    const char* furl;
    QString folder;
    const char* error;
  };
  const Case cases[] = {
      {"pb://aqrs2345@h:1/s\n  evil: yes", scratch_.path() + "/sync",
       "Not a valid introducer FURL"},
      {"pb://aqrs2345@h:1/s x", scratch_.path() + "/sync", "Not a valid introducer FURL"},
      {"not a furl", scratch_.path() + "/sync", "Not a valid introducer FURL"},
      {FURL, scratch_.path() + "/file/sub", "not a directory"},
  };
  for (const auto& c : cases) {
    open();
    // setText() puts the string in whole, line break included, where keyClicks() would send it key
    // by key.
    find("furl")->setText(c.furl);
    type("localDirectory", c.folder);
    click("save");
    // saved_ is not cleared between cases, so one wrongly accepted case fails the later ones as
    // well.
    EXPECT_TRUE(saved_.empty()) << c.furl;
    auto* error = find<QLabel>("saveError");
    EXPECT_FALSE(error->isHidden());
    EXPECT_TRUE(error->text().contains(c.error)) << error->text().toStdString();
  }
  // An empty FURL is stored as it is.
  open();
  find("furl")->setText("");
  click("save");
  ASSERT_TRUE(runUntil([&] { return !saved_.empty(); }));
  EXPECT_EQ(saved_[0].introducerFurl, "");
  EXPECT_TRUE(find<QLabel>("saveError")->isHidden());
}

TEST_F(SettingsWindowTest, CancelAndCloseHideAndTheEditsStay) {
  open();
  QTest::mouseClick(find<QWidget>("advancedGroup"), Qt::LeftButton);
  QTest::mouseClick(find<QCheckBox>("autoStartGateway"), Qt::LeftButton);
  click("cancel");
  QTest::mouseClick(find<QWidget>("close"), Qt::LeftButton);
  // One request came from cancel and one from close. The callback only counts, so the same window
  // takes both clicks.
  EXPECT_EQ(hides_, 2);
  EXPECT_TRUE(find<QCheckBox>("autoStartGateway")->isChecked());
  window_->setRecentEvents({});  // the shell's later rebuilds refill nothing
  EXPECT_TRUE(window_->collect().autoStartGateway);
}

TEST_F(SettingsWindowTest, RecentActivityShowsTheNewestFirstWithGlyphAndTime) {
  open();
  EXPECT_EQ(find<QLabel>("noActivity")->text(), "No activity yet.");
  // Events go in oldest first and the rows come out in reverse list order, not sorted by time:
  // "d.txt" at 00:00 is last in the list and so shown first.
  window_->setRecentEvents({
      eventAt("a.txt", SyncEventType::upload, 9, 5),
      eventAt("b.txt", SyncEventType::download, 10, 0),
      eventAt("c.txt", SyncEventType::delete_, 12, 30),
      eventAt("boom", SyncEventType::error, 21, 40),
      eventAt("Created local directory: /x", SyncEventType::info, 23, 59),
      eventAt("d.txt", SyncEventType::upload, 0, 0),
  });
  // Widgets released with deleteLater() stay findable until this event is delivered, which would
  // leave the old "noActivity" label in the search below.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(rows(),
            (QStringList{"↑ d.txt 00:00", "i Created local directory: /x 23:59", "! boom 21:40",
                         "✕ c.txt 12:30", "↓ b.txt 10:00", "↑ a.txt 09:05"}));
  // findChild() is called directly because find() reports a missing widget as a failure.
  EXPECT_EQ(window_->findChild<QLabel*>("noActivity"), nullptr);
}

}  // namespace
}  // namespace merva::app
