/*
 * Checks how the tray controller turns sync states into an icon, a status line and a menu, and how
 * clicks on that menu reach the application's callbacks. Most tests put a FakeTray under the
 * controller and read back what it was told to show. The last one feeds the controller's menu
 * items to the real Qt plugin and triggers its actions, so the item keys are followed from the
 * menu to the listener.
 */
#include "app/tray/tray_controller.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>

#include "tests/app/fake_plugins.hpp"

namespace merva::app {
namespace {

using test::FakeTray;

// A message replaces the default text for startingGateway and error, but idle ignores it. One
// controller passes through all the cases in turn, so each update must fully replace the icon and
// line of the one before.
TEST(TrayControllerTest, EachStateHasItsIconAndStatusLine) {
  struct Case {
    SyncState state;
    QString icon;
    QString line;
  };
  const Case cases[] = {
      {SyncState(SyncStatus::idle), "assets/tray_idle.png", "MervaSync — Idle"},
      {SyncState(SyncStatus::idle, "ignored"), "assets/tray_idle.png", "MervaSync — Idle"},
      {SyncState(SyncStatus::startingGateway), "assets/tray_syncing.png",
       "MervaSync — Starting gateway…"},
      {SyncState(SyncStatus::startingGateway, "Creating root directory…"),
       "assets/tray_syncing.png", "MervaSync — Creating root directory…"},
      {SyncState(SyncStatus::syncing), "assets/tray_syncing.png", "MervaSync — Syncing…"},
      {SyncState(SyncStatus::error), "assets/tray_error.png", "MervaSync — Error"},
      {SyncState(SyncStatus::error, "line one\nline two"), "assets/tray_error.png",
       "MervaSync — line one\nline two"},
  };
  FakeTray tray;
  TrayController controller(tray);
  controller.init();
  EXPECT_EQ(tray.icon, "assets/tray_idle.png");
  EXPECT_EQ(tray.statusLine(), "MervaSync — Idle");
  EXPECT_EQ(tray.toolTip, "MervaSync");
  for (const auto& c : cases) {
    controller.updateState(c.state);
    EXPECT_EQ(tray.icon, c.icon) << c.line.toStdString();
    EXPECT_EQ(tray.statusLine(), c.line);
  }
}

// The status line is there to be read and is the only disabled item. Separators have an empty
// label and count towards the twelve, so adding one shifts the positions the Qt test below uses.
TEST(TrayControllerTest, TheMenuHoldsTheTwelveItemsInOrder) {
  QStringList keys, labels;
  for (const auto& item : TrayController::menuItems(SyncState(SyncStatus::idle))) {
    keys << (item.separator ? "-" : item.key);
    labels << item.label;
    EXPECT_EQ(item.disabled, item.key == "status") << item.key.toStdString();
  }
  EXPECT_EQ(keys, (QStringList{"status", "-", "open_folder", "share_link", "accept_share", "-",
                               "export_backup", "import_backup", "-", "settings", "-", "quit"}));
  EXPECT_EQ(labels, (QStringList{"MervaSync — Idle", "", "Open Sync Folder", "Get Share Link…",
                                 "Accept Share Link…", "", "Export Backup…", "Import Backup…", "",
                                 "Settings…", "", "Quit"}));
}

TEST(TrayControllerTest, AClickCallsTheCallbackOfItsKeyOnly) {
  FakeTray tray;
  TrayController controller(tray);
  controller.init();
  QStringList called;
  // The returned callback holds `called` by reference and the name by value, because `name` is
  // gone once record() returns.
  auto record = [&](const char* name) { return [&called, name] { called << name; }; };
  controller.onOpenFolder = record("open_folder");
  controller.onSettings = record("settings");
  controller.onShareLink = record("share_link");
  controller.onAcceptShare = record("accept_share");
  controller.onExportBackup = record("export_backup");
  controller.onImportBackup = record("import_backup");
  controller.onQuit = record("quit");
  for (const char* key : {"open_folder", "settings", "share_link", "accept_share",
                          "export_backup", "import_backup", "quit"}) {
    called.clear();
    tray.click(key);
    EXPECT_EQ(called, QStringList{key});
  }
  called.clear();
  // None of these may call anything: the status item has no callback, the key "unknown" matches no
  // item, and an unset callback is skipped, where calling the empty function would throw.
  tray.click("status");
  controller.onTrayMenuItemClick({.key = "unknown", .label = "?"});
  controller.onQuit = nullptr;
  tray.click("quit");
  EXPECT_TRUE(called.isEmpty());
}

// The controller is the one listener, so a press of each button gives two pop-ups. dispose() comes
// after the loop because it removes the listener from the list being walked.
TEST(TrayControllerTest, EitherButtonPopsUpTheMenuAndDisposeRemovesTheIcon) {
  FakeTray tray;
  TrayController controller(tray);
  controller.init();
  for (auto* listener : tray.listeners) {
    listener->onTrayIconMouseDown();
    listener->onTrayIconRightMouseDown();
  }
  EXPECT_EQ(tray.popUps, 2);
  controller.dispose();
  EXPECT_FALSE(tray.shown);
  EXPECT_TRUE(tray.listeners.empty());
}

struct KeyRecorder : TrayListener {
  QStringList keys;
  void onTrayMenuItemClick(const TrayMenuItem& item) override { keys << item.key; }
};

// Each action has its item's key as object name, which is how findChild finds it whatever the
// label says.
TEST(QtTrayPluginTest, TheMenuActionsCarryTheKeysAndReportTheirClicks) {
  QtTrayPlugin tray;
  KeyRecorder recorder;
  tray.addListener(&recorder);
  tray.setContextMenu(TrayController::menuItems(SyncState(SyncStatus::syncing)));
  // A rebuild replaces the whole menu.
  tray.setContextMenu(TrayController::menuItems(SyncState(SyncStatus::error, "boom")));
  // Objects released with deleteLater() live until their deferred delete event is handled.
  // Handling it here clears away what the first menu may have left, so the count of 12 and the
  // lookups by name concern the second menu alone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  auto actions = tray.menu()->actions();
  ASSERT_EQ(actions.size(), 12);
  EXPECT_EQ(actions[0]->text(), "MervaSync — boom");
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_TRUE(actions[1]->isSeparator());
  auto* quit = tray.menu()->findChild<QAction*>("quit");
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->text(), "Quit");
  quit->trigger();
  tray.menu()->findChild<QAction*>("share_link")->trigger();
  EXPECT_EQ(recorder.keys, (QStringList{"quit", "share_link"}));
}

}  // namespace
}  // namespace merva::app
