/*
 * Runs ShareLinkDialog against an in-memory gateway, with a scripted picker in place of the
 * system's file chooser. A test queues a path in picker_.answers and clicks a button; the dialog
 * maps the path to a grid path, asks the gateway for its caps and ends in the result or error
 * phase. sync() puts an item both on disk and on the grid beforehand. The tests compare the caps
 * shown, the clipboard and the gateway's request log.
 */
#include "app/ui/share_link_dialog.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>

#include "tests/app/client_fixture.hpp"
#include "tests/app/dialog_support.hpp"
#include "tests/app/fake_plugins.hpp"

namespace merva::app {
namespace {

using Phase = ShareLinkDialog::Phase;
using test::awaitTask;
using test::writeFile;

class ShareLinkDialogTest : public test::ClientFixture {
 protected:
  void SetUp() override {
    // The base SetUp() runs first because the lines below use the fixture's scratch directory,
    // gateway and node directory.
    ClientFixture::SetUp();
    local_ = scratch_.path() + "/MervaSync";
    QDir().mkpath(local_ + "/a");
    settings_ = AppSettings{.localDirectory = local_,
                            .gatewayUrl = gateway_.url(),
                            .mervaFolder = "Synced",
                            .gatewayDataDir = nodeDir_,
                            .introducerFurl = ""};
    makeRoot();
  }
  // Puts `key` on the grid as the sync would.
  void sync(const QString& key) {
    writeFile(local_ + "/" + key, "data");
    // Waits for the upload to end, so the item is on the grid before a dialog looks it up.
    awaitTask(client_->uploadFile("Synced", key, local_ + "/" + key));
  }
  // The picker is consulted on a click, so tests may set its answers after the dialog is open.
  std::unique_ptr<test::DialogDriver<ShareLinkDialog>> open() {
    return std::make_unique<test::DialogDriver<ShareLinkDialog>>(
        new ShareLinkDialog(settings_, client_, picker_));
  }

  QString local_;
  AppSettings settings_;
  test::ScriptedPicker picker_;
};

TEST_F(ShareLinkDialogTest, OnlyItemsInsideTheSyncFolderHaveAGridPath) {
  QDir().mkpath(scratch_.path() + "/MervaSync2");
  QDir().mkpath(scratch_.path() + "/outside");
  // The link lies inside the sync folder by name but points outside, so a check on the path text
  // alone would let it through.
  ASSERT_TRUE(QFile::link(scratch_.path() + "/outside", local_ + "/link-out"));
  struct Case {
    QString picked;
    std::optional<QString> grid;
  };
  // The local folder's own name is replaced by mervaFolder, so "MervaSync/a/b.txt" becomes
  // "Synced/a/b.txt". Dots and double slashes are resolved first. "MervaSync2" begins with the
  // same characters as the sync folder but is a sibling, so a bare prefix test would be wrong. The
  // file a/b.txt is not created here, so the mapping has to work without it.
  const Case cases[] = {
      {local_, "Synced"},
      {local_ + "/", "Synced"},
      {local_ + "/a/b.txt", "Synced/a/b.txt"},
      {local_ + "/./a//b.txt", "Synced/a/b.txt"},
      {local_ + "/a/../a/b.txt", "Synced/a/b.txt"},
      {local_ + "/../MervaSync2/x", std::nullopt},
      {scratch_.path() + "/MervaSync2", std::nullopt},
      {local_ + "/a/../../outside", std::nullopt},
      {local_ + "/link-out", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShareLinkDialog::gridPathOf(settings_, c.picked), c.grid) << c.picked.toStdString();
  }
}

TEST_F(ShareLinkDialogTest, ASyncedFileShowsItsCapAndCopiesIt) {
  sync("a/b.txt");
  auto dialog = open();
  picker_.answers = {local_ + "/a/b.txt"};
  dialog->click("chooseFile");
  // The caps arrive over HTTP after the click returns, so the phase has to be waited for.
  ASSERT_TRUE(dialog->waitFor(Phase::result));
  EXPECT_EQ(picker_.titles, std::vector<QString>{"Choose a File to Share"});
  // A file has a read-only cap only.
  EXPECT_FALSE(dialog->has("readWrite"));
  ASSERT_TRUE(dialog->has("readOnly"));
  auto* field = dialog->find<QWidget>("readOnly");
  // The cap is a hash of the content, so it can be computed here from the same "data" that sync()
  // wrote.
  QString cap = test::StandInGateway::fileCap("data");
  EXPECT_EQ(field->findChild<QLabel*>("cap")->text(), cap);
  auto* copy = field->findChild<CopyButton*>("copy");
  EXPECT_EQ(copy->toolTip(), "Copy to clipboard");
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), cap);
  EXPECT_EQ(copy->toolTip(), "Copied!");
  // The last request is the JSON lookup of the mapped path, which shows that copying the cap
  // needed no further call.
  EXPECT_TRUE(gateway_.requests.back().target.endsWith("/Synced/a/b.txt?t=json"));
}

TEST_F(ShareLinkDialogTest, TheSyncFolderItselfShowsBothCapsAndShareAnotherStartsOver) {
  sync("x.txt");
  auto dialog = open();
  picker_.answers = {local_};
  dialog->click("chooseFolder");
  ASSERT_TRUE(dialog->waitFor(Phase::result));
  EXPECT_TRUE(dialog->has("readWrite"));
  EXPECT_TRUE(dialog->has("readOnly"));
  QTest::mouseClick(dialog->find<QWidget>("readWrite")->findChild<CopyButton*>("copy"),
                    Qt::LeftButton);
  // A directory's cap is made from its node's address, so the expected value must come from the
  // very node in the gateway's tree, found from the first alias's root.
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            test::StandInGateway::dirCap(*gateway_.find(client_->readAliases()[0].cap, "Synced")));
  dialog->click("shareAnother");
  EXPECT_EQ((*dialog)->phase(), Phase::pick);
  EXPECT_TRUE(dialog->has("chooseFolder"));
  EXPECT_FALSE(dialog->has("readWrite"));
}

TEST_F(ShareLinkDialogTest, AnItemOutsideOrNotYetSyncedEndsInTheErrorPhase) {
  auto dialog = open();
  picker_.answers = {scratch_.path() + "/elsewhere.txt"};
  dialog->click("chooseFile");
  // Checked without waiting: an item outside the folder is refused within the click itself.
  ASSERT_EQ((*dialog)->phase(), Phase::error);
  EXPECT_EQ(
      dialog->text("errorBox"),
      "The selected item is not inside your MervaSync folder.\n\nMervaSync folder:\n" + local_);
  // Taken after the first refusal, so the later count of one more shows that the failed lookup is
  // sent once and not repeated on a 404.
  int requests = static_cast<int>(gateway_.requests.size());
  dialog->click("tryAgain");
  EXPECT_EQ((*dialog)->phase(), Phase::pick);

  // Nothing was uploaded in this test, so the gateway finds no "Synced" folder under the root and
  // answers 404.
  picker_.answers = {local_ + "/a/never-synced.txt"};
  dialog->click("chooseFile");
  ASSERT_TRUE(dialog->waitFor(Phase::error));
  EXPECT_EQ(dialog->text("errorBox"),
            "MervaException(404): Item not found on the grid. Make sure it has been synced at "
            "least once.");
  EXPECT_EQ(static_cast<int>(gateway_.requests.size()), requests + 1);
  // A cancelled picker changes nothing.
  dialog->click("tryAgain");
  dialog->click("chooseFolder");
  EXPECT_EQ((*dialog)->phase(), Phase::pick);
}

TEST_F(ShareLinkDialogTest, AClickOutsideTheDialogDismissesIt) {
  auto dialog = open();
  auto* barrier = dialog->window().findChild<QWidget*>("modalBarrier");
  ASSERT_NE(barrier, nullptr);
  // The position is given because mouseClick() otherwise aims at the widget's centre, and the
  // click must land in a corner of the barrier.
  QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(2, 2));
  // Delivers pending deleteLater() calls, without which the dismissed dialog could still exist
  // when gone() is asked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(dialog->gone());
}

}  // namespace
}  // namespace merva::app
