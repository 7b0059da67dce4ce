// The shell headless on 127.0.0.1: boot into the wizard and set up a node
// of a real grid (introducer and storage nodes run by `merva run`), the
// node started and stopped by the app; boot straight into syncing, the
// tray's actions and settings saves against the stand-in gateway, which
// serves the directories the sync needs. The window is real (offscreen);
// the tray and the file picker are the recording stand-ins, the dialogs a
// recording opener.
#include "app/app_shell.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <csignal>

#include "app/app_identity.hpp"
#include "app/services/gateway_manager.hpp"
#include "app/services/merva_client.hpp"
#include "app/services/sync_engine.hpp"
#include "app/ui/dialog_opener.hpp"
#include "app/ui/first_run_wizard.hpp"
#include "app/ui/settings_window.hpp"
#include "tests/app/app_test_support.hpp"
#include "tests/app/fake_plugins.hpp"
#include "tests/app/real_grid.hpp"
#include "tests/app/stand_in_gateway.hpp"

namespace merva::app {
namespace {

using test::awaitTask;
using test::readFile;
using test::runUntil;
using test::writeFile;

// Each dialog call appends one line to a list owned by the test, such as "share_link MervaSync
// with client". Tests can so compare which dialogs were asked for, in what order, with which
// remote folder, and whether a client was passed. The list must outlive the opener, which keeps
// only a pointer to it.
struct RecordingOpener : DialogOpener {
  QStringList* calls;
  explicit RecordingOpener(QStringList* calls) : calls(calls) {}
  void openShareLink(QWidget&, const AppSettings& settings,
                     std::shared_ptr<MervaClient> client) override {
    *calls << "share_link " + settings.mervaFolder + (client ? " with client" : "");
  }
  void openAcceptShare(QWidget&, std::shared_ptr<MervaClient> client) override {
    *calls << QString("accept_share") + (client ? " with client" : "");
  }
  void openExportBackup(QWidget&, const AppSettings& settings,
                        std::shared_ptr<MervaClient> client) override {
    *calls << "export_backup " + settings.mervaFolder + (client ? " with client" : "");
  }
  void openImportBackup(QWidget&, std::shared_ptr<MervaClient> client) override {
    *calls << QString("import_backup") + (client ? " with client" : "");
  }
};

// Signal 0 delivers nothing and only asks whether the process exists. Just ESRCH counts as gone,
// so a process that may not be signalled still counts as there, and so does an ended child nobody
// has waited for. A pid of 0 gives false, since kill() would take it for the caller's own process
// group.
bool processGone(qint64 pid) {
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Gives 0 when there is no gateway yet or when it is not a managed one, so a pid above 0 also
// proves that the app runs the node itself.
qint64 nodePid(AppShell& shell) {
  auto* managed = dynamic_cast<ManagedGatewayManager*>(shell.gateway().get());
  return managed ? managed->childPid() : 0;
}

class AppShellTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test::RealGrid::available()) grid_ = new test::RealGrid;
  }
  static void TearDownTestSuite() {
    delete grid_;
    grid_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(scratch_.isValid());
    // All tests of the process share one preferences file, so whatever an earlier test or its
    // shell stored is cleared before the new values go in.
    QSettings preferences(ORGANISATION, APPLICATION);
    preferences.clear();
    port_ = test::freePort();
    url_ = "http://127.0.0.1:" + QString::number(port_);
    nodeDir_ = scratch_.path() + "/node";
    local_ = scratch_.path() + "/sync";
    preferences.setValue("gateway_url", url_);
    preferences.setValue("gateway_data_dir", nodeDir_);
    preferences.setValue("local_directory", local_);
    preferences.sync();
  }
  // The shell goes first, while the plugins, the dialog list and the exit list it refers to still
  // exist. This also covers tests that ended early, before their quit().
  void TearDown() override { shell_.reset(); }

  void needGrid() {
    if (!grid_) GTEST_SKIP() << "no node program";
  }
  // The preferences of a set-up app whose node exists.
  void configure(bool autoStart = true) {
    // The scratch folder's unique name doubles as the client's name, so tests sharing the grid do
    // not get each other's node directory.
    grid_->makeClient(QFileInfo(scratch_.path()).fileName(), port_);
    QString made = grid_->dir.path() + "/" + QFileInfo(scratch_.path()).fileName();
    // The node lives in the grid's folder, not in the scratch folder. nodeDir_ has to follow it,
    // since gridNames() and the process counts go by that path.
    nodeDir_ = made;
    QSettings preferences(ORGANISATION, APPLICATION);
    preferences.setValue("gateway_data_dir", nodeDir_);
    preferences.setValue("introducer_furl", grid_->furl);
    preferences.setValue("auto_start_gateway", autoStart);
    preferences.sync();
  }
  void boot() {
    shell_ =
        std::make_unique<AppShell>(plugins_.registry, std::make_unique<RecordingOpener>(&dialogs_),
                                   [this](int status) { exits_.push_back(status); });
    // The boot's task is not awaited: tests look at the tray and window while it is still under
    // way. Those that need its end wait for it themselves.
    static_cast<void>(shell_->boot());
    QCoreApplication::processEvents();
  }
  // Until the start has ended and its first sync cycle, if any, too.
  bool started() {
    return runUntil(
        [&] {
          // Not starting could also hold before a start has begun, so a gateway is required as
          // well.
          if (shell_->starting() || !shell_->gateway()) return false;
          // Without an engine there is no sync to wait for and the start has ended. With one, the
          // wait goes on until the tray is idle or shows the error icon, so a failed sync ends it
          // at once instead of using up the two minutes.
          return !shell_->engine() || plugins_.tray->statusLine() == "MervaSync — Idle" ||
                 plugins_.tray->icon == "assets/tray_error.png";
        },
        120000);
  }
  // started() is also true after a failure, so the status line is checked again to tell a good end
  // from a bad one.
  bool synced() { return started() && plugins_.tray->statusLine() == "MervaSync — Idle"; }
  // The node's gateway answers, but cannot make directories yet.
  // A set-up app whose gateway is the stand-in, checked as an external one.
  void configureStandIn() {
    // A configuration file and an introducer list are enough here to stand for an existing node;
    // no process belongs to them. The content "old" lets the save test see that the list is really
    // rewritten.
    QDir().mkpath(nodeDir_ + "/private");
    writeFile(nodeDir_ + "/merva.cfg", "[node]\n");
    writeFile(nodeDir_ + "/private/introducers.yaml", "old\n");
    QDir().mkpath(local_);
    // url_ is redirected too, so that gridNames() asks the same gateway as the shell.
    url_ = standIn_.url();
    QSettings preferences(ORGANISATION, APPLICATION);
    preferences.setValue("gateway_url", url_);
    // A stored introducer FURL makes the boot skip the wizard; the test of the failing save
    // removes this one key to get the wizard back.
    preferences.setValue("introducer_furl", "pb://aqrs2345@127.0.0.1:9/swissnum");
    preferences.setValue("auto_start_gateway", false);
    preferences.sync();
  }
  QWidget* content() { return plugins_.window.contentView(); }
  template <typename W = QPushButton>
  W* find(const char* name) {
    // The search starts at the content now in the window, so the same name, such as "furl", means
    // the wizard's field or the settings window's, depending on which is shown. A missing widget
    // is reported under its name.
    auto* widget = content()->findChild<W*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  void click(const char* name) { QTest::mouseClick(find(name), Qt::LeftButton); }
  void type(const char* name, const QString& text) {
    auto* field = find<QLineEdit>(name);
    // keyClicks() inserts at the cursor, so a prefilled value has to go first. Unlike setText(),
    // the key events also make the field emit textEdited, as a user's typing does.
    field->clear();
    QTest::keyClicks(field, text);
  }
  QStringList gridNames(const QString& folder) {
    // A client of the test's own reads the folder, so the check does not lean on the shell's
    // client or on what its engine believes it has uploaded. The list is empty for an empty folder
    // and also when the listing yields no value.
    MervaClient client(url_, nodeDir_);
    auto entries = awaitTask(client.listDirectory(folder));
    QStringList names;
    if (entries) {
      for (const auto& entry : *entries) names << entry.name;
    }
    return names;
  }
  void quit() {
    // awaitTask() throws when the shell has not quit within 30 seconds. Comparing the whole list
    // of exits also catches an exit reported twice.
    awaitTask(shell_->quit(), 30000);
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_FALSE(plugins_.tray->shown);
  }

  static test::RealGrid* grid_;
  test::StandInGateway standIn_;
  QTemporaryDir scratch_;
  quint16 port_ = 0;
  QString url_;
  QString nodeDir_;
  QString local_;
  test::HeadlessPlugins plugins_;
  QStringList dialogs_;
  std::vector<int> exits_;
  std::unique_ptr<AppShell> shell_;
};
test::RealGrid* AppShellTest::grid_ = nullptr;

TEST_F(AppShellTest, AFreshProfileRunsTheWizardWhichSetsUpANodeOfTheGrid) {
  needGrid();
  boot();
  ASSERT_NE(qobject_cast<FirstRunWizard*>(content()), nullptr);
  EXPECT_TRUE(plugins_.windowManager().isVisible());
  EXPECT_EQ(plugins_.tray->statusLine(), "MervaSync — Idle");
  EXPECT_EQ(plugins_.tray->icon, "assets/tray_idle.png");

  // The file is there before the wizard connects, so the first sync cycle already has something to
  // upload.
  QDir().mkpath(local_);
  writeFile(local_ + "/hello.txt", "hello grid");
  click("getStarted");
  type("furl", grid_->furl);
  click("next");
  type("folder", local_);
  click("connect");
  ASSERT_TRUE(started()) << plugins_.tray->statusLine().toStdString();
  // The wizard's node, launched by the app, answers on the configured port.
  EXPECT_NE(qobject_cast<SettingsWindow*>(content()), nullptr);
  EXPECT_FALSE(plugins_.windowManager().isVisible());
  EXPECT_TRUE(QFileInfo(nodeDir_ + "/merva.cfg").isFile());
  EXPECT_TRUE(readFile(nodeDir_ + "/private/introducers.yaml").contains(grid_->furl.toUtf8()));
  auto saved = SettingsService().load();
  EXPECT_EQ(saved.introducerFurl, grid_->furl);
  EXPECT_TRUE(saved.autoStartGateway);
  // The pid is noted while the node runs, to check after the quit that this very process has
  // ended.
  qint64 node = nodePid(*shell_);
  EXPECT_GT(node, 0);
  EXPECT_EQ(test::nodeProcesses(nodeDir_), 1);
  EXPECT_TRUE(synced()) << plugins_.tray->statusLine().toStdString();
  EXPECT_EQ(gridNames("MervaSync"), QStringList{"hello.txt"});
  quit();
  EXPECT_TRUE(processGone(node));
  // Counting by command line also finds a node running under another pid than the one noted above.
  EXPECT_EQ(test::nodeProcesses(nodeDir_), 0);
}

TEST_F(AppShellTest, ASetUpAppBootsStraightIntoSyncing) {
  configureStandIn();
  writeFile(local_ + "/a.txt", "alpha");
  boot();
  EXPECT_FALSE(plugins_.windowManager().isVisible());
  ASSERT_TRUE(synced());
  // The complete history is compared, so a step that is missing, repeated or out of order fails.
  // Idle comes three times: before the start, when the start is done, and after the first sync
  // cycle.
  EXPECT_EQ(plugins_.tray->statusLines,
            (QStringList{"MervaSync — Idle", "MervaSync — Checking gateway…",
                         "MervaSync — Gateway ready.", "MervaSync — Creating root directory…",
                         "MervaSync — Idle", "MervaSync — Syncing…", "MervaSync — Idle"}));
  EXPECT_FALSE(plugins_.windowManager().isVisible());
  ASSERT_NE(qobject_cast<SettingsWindow*>(content()), nullptr);
  EXPECT_EQ(gridNames("MervaSync"), QStringList{"a.txt"});
  // The settings window lists the sync's events.
  auto rows = content()->findChildren<QWidget*>("eventTile");
  // One uploaded file makes exactly one event, hence one tile.
  ASSERT_EQ(rows.size(), 1);
  quit();
}

TEST_F(AppShellTest, EachTrayActionHasItsEffect) {
  configureStandIn();
  QDir().mkpath(scratch_.path() + "/bin");
  QString opener = scratch_.path() + "/bin/xdg-open";
  writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.args\"\n");
  ::chmod(QFile::encodeName(opener).constData(), 0755);
  QByteArray path = qgetenv("PATH");
  // Placed at the front of PATH, the script is found before any real xdg-open. The old value is
  // put back once the action has been checked.
  qputenv("PATH", QFile::encodeName(scratch_.path() + "/bin") + ":" + path);
  // A shell would split this name at the blank, end the command at the semicolon and try to run x,
  // so it arrives whole only if no shell interprets it.
  QSettings(ORGANISATION, APPLICATION).setValue("local_directory", local_ + "/with blank; $(x)");
  QDir().mkpath(local_ + "/with blank; $(x)");

  boot();
  // No client yet: the share and backup actions do nothing.
  for (const char* key : {"share_link", "accept_share", "export_backup", "import_backup"}) {
    plugins_.tray->click(key);
  }
  EXPECT_TRUE(dialogs_.isEmpty());
  EXPECT_FALSE(plugins_.windowManager().isVisible());
  ASSERT_TRUE(synced());

  plugins_.tray->click("open_folder");
  ASSERT_TRUE(runUntil([&] { return QFileInfo::exists(opener + ".args"); }));
  // The script's redirection creates the file before printf fills it, so existence alone would
  // allow reading it while still empty.
  ASSERT_TRUE(runUntil([&] { return readFile(opener + ".args").endsWith('\n'); }));
  // A path split at its blank would show as a count above 1.
  EXPECT_EQ(readFile(opener + ".args"), "1\n" + QFile::encodeName(local_) + "/with blank; $(x)\n");
  EXPECT_FALSE(plugins_.windowManager().isVisible());
  qputenv("PATH", path);

  plugins_.tray->click("settings");
  EXPECT_TRUE(plugins_.windowManager().isVisible());
  // With a tray to come back from, closing the window only hides it; without a tray host the same
  // close quits the app, as a later test shows.
  plugins_.window.close();
  EXPECT_FALSE(plugins_.windowManager().isVisible());

  for (const char* key : {"share_link", "accept_share", "export_backup", "import_backup"}) {
    plugins_.tray->click(key);
  }
  EXPECT_EQ(dialogs_,
            (QStringList{"share_link MervaSync with client", "accept_share with client",
                         "export_backup MervaSync with client", "import_backup with client"}));
  // The window was closed before these clicks, so it is the dialog actions that brought it back.
  EXPECT_TRUE(plugins_.windowManager().isVisible());

  plugins_.tray->click("quit");
  // A tray click hands back no task to await, so the exit callback is the sign that the quit is
  // complete.
  ASSERT_TRUE(runUntil([&] { return !exits_.empty(); }));
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(shell_->engine(), nullptr);
  EXPECT_EQ(shell_->client(), nullptr);
}

TEST_F(AppShellTest, ASaveStoresTheSettingsRewritesTheIntroducerListAndRestarts) {
  configureStandIn();
  boot();
  ASSERT_TRUE(synced());
  // The engine and client of the first start are kept for comparison: the save must replace both
  // and leave the old engine stopped.
  auto firstEngine = shell_->engine();
  auto firstClient = shell_->client();
  plugins_.tray->click("settings");
  auto* window = qobject_cast<SettingsWindow*>(content());
  ASSERT_NE(window, nullptr);
  type("mervaFolder", "Second");
  // The blanks around the FURL must not reach the introducer list, as the exact file content
  // expected below shows.
  find<QLineEdit>("furl")->setText(" pb://aqrs2345@127.0.0.1:10/other ");
  click("save");
  // The checks after this wait rely on saving() staying true until the restart has put the new
  // engine and client in place.
  ASSERT_TRUE(runUntil([&] { return !window->saving(); }));
  EXPECT_FALSE(plugins_.windowManager().isVisible());
  EXPECT_EQ(SettingsService().load().mervaFolder, "Second");
  EXPECT_EQ(readFile(nodeDir_ + "/private/introducers.yaml"),
            "introducers:\n  default:\n    furl: pb://aqrs2345@127.0.0.1:10/other\n");
  EXPECT_NE(shell_->engine(), firstEngine);
  EXPECT_NE(shell_->client(), firstClient);
  EXPECT_FALSE(firstEngine->running());
  // The new remote folder holds nothing, as the local folder has no files.
  EXPECT_EQ(gridNames("Second"), QStringList{});
  EXPECT_EQ(qobject_cast<SettingsWindow*>(content()), window);  // not made anew

  // An empty FURL leaves the introducer list alone, and still restarts.
  auto secondEngine = shell_->engine();
  plugins_.tray->click("settings");
  find<QLineEdit>("furl")->setText("");
  click("save");
  ASSERT_TRUE(runUntil([&] { return !window->saving(); }));
  // The list still holds the FURL of the previous save, not an empty entry.
  EXPECT_TRUE(readFile(nodeDir_ + "/private/introducers.yaml").contains("/other"));
  EXPECT_NE(shell_->engine(), secondEngine);
  quit();
}

TEST_F(AppShellTest, StartsUnderWayWhenAnotherBeginsLeaveOneNodeAndOneEngine) {
  needGrid();
  configure();
  // The root alias is already in place, so the boot makes no directory: the
  // last start's node has only just come up and may not reach its storage
  // servers yet, and this test is about the starts, not the grid.
  writeFile(nodeDir_ + "/private/aliases",
            "merva: URI:DIR2:aaaaaaaaaaaaaaaaaaaaaaaaaa:"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n");
  boot();
  // A copy, so the later starts get the values the boot used, whatever the shell does with its
  // own.
  auto settings = *shell_->settings();
  // A second start while the boot's probes, a third while the second's node
  // is coming up.
  static_cast<void>(shell_->startGatewayAndSync(settings));
  ASSERT_TRUE(runUntil([&] {
    return plugins_.tray->statusLine() == "MervaSync — Waiting for gateway to become ready…";
  }));
  static_cast<void>(shell_->startGatewayAndSync(settings));
  ASSERT_TRUE(started());
  // Events the overtaken starts have already queued get their turn before the counting, so that a
  // second node or engine they bring about would show.
  QCoreApplication::processEvents();
  EXPECT_FALSE(shell_->starting());
  EXPECT_EQ(test::nodeProcesses(nodeDir_), 1);
  EXPECT_GT(nodePid(*shell_), 0);
  ASSERT_NE(shell_->engine(), nullptr);
  EXPECT_TRUE(shell_->engine()->running());
  quit();
  // A node launched by an overtaken start and then forgotten would still be running here.
  EXPECT_EQ(test::nodeProcesses(nodeDir_), 0);
}

TEST_F(AppShellTest, AGatewayThatDoesNotAnswerIsShownAndQuitStillExits) {
  // auto_start_gateway is left unset, so its default applies: the shell only looks for a gateway
  // at url_, where nothing listens, and asks the user to start one.
  QSettings preferences(ORGANISATION, APPLICATION);
  preferences.setValue("introducer_furl", "pb://aqrs2345@127.0.0.1:1/s");
  preferences.sync();
  QDir().mkpath(nodeDir_);
  writeFile(nodeDir_ + "/merva.cfg", "[node]\n");
  boot();
  ASSERT_TRUE(runUntil([&] { return !shell_->starting() && shell_->gateway(); }));
  EXPECT_EQ(plugins_.tray->icon, "assets/tray_error.png");
  EXPECT_EQ(plugins_.tray->statusLine(),
            "MervaSync — Gateway is not responding at " + url_ +
                ".\nPlease start your Merva gateway manually, or enable \"Auto-start gateway\" in "
                "Settings.");
  EXPECT_EQ(shell_->client(), nullptr);
  EXPECT_EQ(shell_->engine(), nullptr);
  // Without a client the share action must open nothing, even after the start has ended.
  plugins_.tray->click("share_link");
  EXPECT_TRUE(dialogs_.isEmpty());
  plugins_.tray->click("settings");
  auto* window = qobject_cast<SettingsWindow*>(content());
  ASSERT_NE(window, nullptr);
  EXPECT_NE(window->findChild<QWidget*>("noActivity"), nullptr);
  // Quitting has to work with neither client nor engine to shut down.
  quit();
}

TEST_F(AppShellTest, WithoutATrayHostTheWindowStaysReachableAndClosingItQuits) {
  configureStandIn();
  writeFile(local_ + "/a.txt", "alpha");
  // This test builds a second set of plugins with the real tray, which finds no host on the
  // offscreen platform. The shell is a local one as well, so the fixture's shell_ and exits_ stay
  // unused.
  test::HeadlessPlugins desktop(/*realTray=*/true);
  ASSERT_FALSE(desktop.registry.get<TrayPlugin>().hostAvailable());  // offscreen
  std::vector<int> exits;
  AppShell shell(desktop.registry, nullptr, [&](int status) { exits.push_back(status); });
  static_cast<void>(shell.boot());
  auto note = [&] { return desktop.window.note(); };
  // The note reads Idle before the first sync cycle too, so the wait also asks for an event, which
  // a.txt provides once it has been handled.
  ASSERT_TRUE(runUntil([&] {
    return !shell.starting() && shell.engine() && !shell.engine()->recentEvents().empty() &&
           note().startsWith("MervaSync — Idle");
  })) << note().toStdString();
  EXPECT_TRUE(desktop.windowManager().isVisible());
  EXPECT_EQ(note(), QString("MervaSync — Idle\n") + AppShell::NO_TRAY_NOTE);
  EXPECT_TRUE(desktop.window.findChild<QWidget*>("windowNote")->isVisibleTo(&desktop.window));
  auto* window = qobject_cast<SettingsWindow*>(desktop.window.contentView());
  ASSERT_NE(window, nullptr);

  // Cancel and a save leave the window where it is.
  QTest::mouseClick(window->findChild<QPushButton*>("cancel"), Qt::LeftButton);
  EXPECT_TRUE(desktop.windowManager().isVisible());
  QTest::mouseClick(window->findChild<QPushButton*>("save"), Qt::LeftButton);
  // A save restarts the sync, so the start it sets off must end as well before the window is
  // closed below.
  ASSERT_TRUE(runUntil([&] { return !window->saving() && !shell.starting(); }));
  // With a tray a save hides the window; here it would then be out of the user's reach.
  EXPECT_TRUE(desktop.windowManager().isVisible());
  EXPECT_TRUE(exits.empty());

  desktop.window.close();
  ASSERT_TRUE(runUntil([&] { return !exits.empty(); }));
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(shell.engine(), nullptr);
}

TEST_F(AppShellTest, AWizardWhoseSettingsCannotBeSavedSaysSo) {
  configureStandIn();
  QSettings(ORGANISATION, APPLICATION).remove("introducer_furl");
  boot();
  ASSERT_NE(qobject_cast<FirstRunWizard*>(content()), nullptr);
  // The preferences file cannot be written: a folder stands in its place.
  QString preferences = QSettings(ORGANISATION, APPLICATION).fileName();
  // The file has to go first, since mkpath() cannot make a folder where a file of that name
  // exists. With the folder there, writing the preferences fails.
  QFile::remove(preferences);
  QDir().mkpath(preferences);
  click("getStarted");
  type("furl", "pb://aqrs2345@127.0.0.1:9/swissnum");
  click("next");
  type("folder", local_);
  click("connect");
  // The settings window replaces the wizard although the save failed, so the user can try again
  // from there.
  ASSERT_TRUE(runUntil([&] { return qobject_cast<SettingsWindow*>(content()) != nullptr; }));
  auto* error = find<QLabel>("saveError");
  EXPECT_TRUE(error->isVisibleTo(content()));
  EXPECT_TRUE(
      error->text().startsWith("The settings could not be saved; press Save to try again.\n"))
      << error->text().toStdString();
  // After a wizard whose save succeeds the window is hidden; here it stays, or the error would go
  // unseen.
  EXPECT_TRUE(plugins_.windowManager().isVisible());
  // The wizard turns auto-start on, and the stand-in is no node of ours: the
  // start ends in its error, which is not this test's matter.
  ASSERT_TRUE(runUntil([&] { return !shell_->starting() && shell_->gateway(); }));
  // The next test's SetUp() writes to this same path, so the folder must not be left behind.
  QDir(preferences).removeRecursively();
  quit();
}

}  // namespace
}  // namespace merva::app
