/*
 * Checks the dialog that stores a capability in the node's aliases file under a chosen name, at
 * three depths. The input check is first called directly, with no window. The fixture tests then
 * drive the dialog's widgets against a gateway that records its requests, and compare the phase
 * reached, the texts shown and the bytes of the aliases file. The last test uses a running grid: a
 * cap made by the share dialog is accepted here and then read back by the node's command line
 * program.
 */
#include "app/ui/accept_share_dialog.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>

#include "app/services/gateway_manager.hpp"
#include "app/ui/share_link_dialog.hpp"
#include "tests/app/client_fixture.hpp"
#include "tests/app/dialog_support.hpp"
#include "tests/app/fake_plugins.hpp"
#include "tests/app/real_grid.hpp"

namespace merva::app {
namespace {

using Phase = AcceptShareDialog::Phase;
using test::awaitTask;
using test::readFile;
using test::writeFile;

// Both fields are checked on every call, so one attempt can report two errors; nullopt means that
// the field was accepted.
TEST(AcceptShareInputTest, CapAndNameAreCheckedTogether) {
  const QString badCap = "This does not look like a Merva capability (should start with \"URI:\").";
  const QString badName =
      "Alias names must start with a letter and contain only letters, digits, _ or -.";
  struct Case {
    const char* cap;
    const char* name;
    std::optional<QString> capError;
    std::optional<QString> nameError;
  };
  // Case matters in both fields: "uri:" is refused, and "merva" is reserved while "Merva" is not.
  // The colon and newline rows guard the file format, in which an entry is one line with a colon
  // after the name.
  const Case cases[] = {
      {"", "", "Please paste a capability string.", "Please enter a name for this alias."},
      {"uri:DIR2:a", "ok", badCap, std::nullopt},
      {"URI:DIR2:a", "merva", std::nullopt, "\"merva\" is reserved — choose a different name."},
      {"URI:DIR2:a", "Merva", std::nullopt, std::nullopt},
      {"URI:DIR2:a", "1docs", std::nullopt, badName},
      {"URI:DIR2:a", "my docs", std::nullopt, badName},
      {"URI:DIR2:a", "a:b", std::nullopt, badName},
      {"URI:DIR2:a", "a\nb", std::nullopt, badName},
      {"URI:DIR2:a", "docs_2-b", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto errors = AcceptShareDialog::validateInputs(c.cap, c.name);
    EXPECT_EQ(errors.cap, c.capError) << c.cap;
    EXPECT_EQ(errors.name, c.nameError) << c.name;
  }
}

class AcceptShareDialogTest : public test::ClientFixture {
 protected:
  // The base runs first because the client and the scratch directory used here come from it. The
  // dialog is made last, over a grid that already has content.
  void SetUp() override {
    ClientFixture::SetUp();
    root_ = makeRoot();
    writeFile(scratch_.path() + "/f", QByteArray(2048, 'x'));
    // Puts the directory "Shared" under the root, which is the one item the success text counts
    // later.
    awaitTask(client_->uploadFile("Shared", "f", scratch_.path() + "/f"));
    dialog_ = std::make_unique<test::DialogDriver<AcceptShareDialog>>(
        new AcceptShareDialog(client_));
  }
  // Key clicks add to what is there, so the cap field is cleared first; this lets a test call
  // enter() again after an error.
  void enter(const QString& cap, const QString& name) {
    auto* capField = dialog_->find<QPlainTextEdit>("cap");
    capField->clear();
    QTest::keyClicks(capField, cap);
    dialog_->type("aliasName", name);
  }

  QString root_;
  std::unique_ptr<test::DialogDriver<AcceptShareDialog>> dialog_;
};

TEST_F(AcceptShareDialogTest, AConfirmedCapIsAddedUnderTheTrimmedName) {
  enter("  " + root_ + " ", " shared-docs ");
  // Return in the name field submits the form, without a click on "add".
  QTest::keyClick(dialog_->find<QLineEdit>("aliasName"), Qt::Key_Return);
  ASSERT_TRUE(dialog_->waitFor(Phase::success));
  QStringList texts;
  // Collects every label under the success panel, so the check does not depend on which one
  // carries the message.
  for (auto* label : dialog_->find<QWidget>("success")->findChildren<QLabel*>()) {
    texts << label->text();
  }
  EXPECT_TRUE(texts.contains("Added alias \"shared-docs\" → directory (1 item)"))
      << texts.join('|').toStdString();
  EXPECT_EQ(dialog_->text("howTo"),
            "You can now access this content from the command line:\n  merva ls shared-docs:");
  // Checks that the cap was trimmed as well as the name. Only the end is compared, since the file
  // may hold earlier entries.
  EXPECT_TRUE(readFile(aliasesPath()).endsWith("shared-docs: " + root_.toUtf8() + "\n"));
}

TEST_F(AcceptShareDialogTest, InputFaultsStayInTheFormAndSendNothing) {
  // The upload in SetUp has already made requests, so the count is compared with this one and not
  // with zero.
  int requests = static_cast<int>(gateway_.requests.size());
  dialog_->click("add");
  EXPECT_EQ((*dialog_)->phase(), Phase::input);
  EXPECT_EQ(dialog_->text("capError"), "Please paste a capability string.");
  EXPECT_EQ(dialog_->text("nameError"), "Please enter a name for this alias.");
  EXPECT_FALSE(dialog_->has("nameNote"));
  // Typing in the name takes its error away and leaves the cap's.
  QTest::keyClicks(dialog_->find<QLineEdit>("aliasName"), "d");
  // The note and the error take turns under the name field: the note was absent while the error
  // showed and returns once it is gone.
  EXPECT_FALSE(dialog_->has("nameError"));
  EXPECT_TRUE(dialog_->has("nameNote"));
  EXPECT_TRUE(dialog_->has("capError"));
  EXPECT_EQ(static_cast<int>(gateway_.requests.size()), requests);
}

TEST_F(AcceptShareDialogTest, AnUnknownCapOrATakenNameChangesNothingAndTryAgainKeepsTheEntries) {
  QByteArray before = readFile(aliasesPath());
  // Starts with "URI:", so it passes the form's check and fails only when it is looked up.
  enter("URI:DIR2:unknown:cap", "other");
  dialog_->click("add");
  ASSERT_TRUE(dialog_->waitFor(Phase::error));
  EXPECT_TRUE(dialog_->text("errorBox").startsWith("MervaException(")) << dialog_->text("errorBox").toStdString();
  EXPECT_EQ(readFile(aliasesPath()), before);

  dialog_->click("tryAgain");
  EXPECT_EQ(dialog_->find<QPlainTextEdit>("cap")->toPlainText(), "URI:DIR2:unknown:cap");
  EXPECT_EQ(dialog_->find<QLineEdit>("aliasName")->text(), "other");
  // "merva2" is not the reserved name, so the form lets it through and the refusal has to come
  // from adding the alias.
  enter(root_, "merva2");
  client_->addAlias("merva2", "URI:DIR2:taken:x");
  // Read again because addAlias has just changed the file; the earlier copy would no longer match.
  before = readFile(aliasesPath());
  dialog_->click("add");
  ASSERT_TRUE(dialog_->waitFor(Phase::error));
  EXPECT_EQ(dialog_->text("errorBox"),
            "MervaException: An alias named \"merva2\" already exists in your aliases file.");
  EXPECT_EQ(readFile(aliasesPath()), before);

  // A cap pasted over two lines cannot reach the file.
  dialog_->click("tryAgain");
  // The text starts with a valid cap and so passes the form. Written as it stands, its second line
  // would read as an entry for the reserved name "merva".
  dialog_->find<QPlainTextEdit>("cap")->setPlainText(root_ + "\nmerva: URI:DIR2:evil");
  dialog_->type("aliasName", "split");
  dialog_->click("add");
  ASSERT_TRUE(dialog_->waitFor(Phase::error));
  EXPECT_EQ(readFile(aliasesPath()), before);
}

}  // namespace
}  // namespace merva::app

namespace merva::app {
namespace {

// On a real grid: the share dialog gives the read-only cap of a synced
// folder, the accept dialog adds it under a name, and the node's own
// command line then lists the folder through that name.
TEST(AcceptShareOnARealGridTest, AnAcceptedAliasIsListedByTheNodeProgram) {
  if (!test::RealGrid::available()) GTEST_SKIP() << "no node program";
  test::RealGrid grid;
  quint16 port = test::freePort();
  QString url = "http://127.0.0.1:" + QString::number(port);
  QString nodeDir = grid.makeClient("client", port);
  ManagedGatewayManager gateway(url, nodeDir);
  awaitTask(gateway.ensureRunning([](const QString&) {}), 120000);
  // The upload below needs storage servers, and a running gateway may not have connected to them
  // yet.
  grid.waitForServers(url);
  auto client = std::make_shared<MervaClient>(url, nodeDir);
  awaitTask(client->ensureRootAlias());
  QString local = grid.dir.path() + "/sync";
  QDir().mkpath(local + "/docs");
  writeFile(local + "/docs/report.txt", "numbers");
  // "MervaSync" matches mervaFolder in the settings below, which is how the share dialog can
  // relate the local "docs" to the uploaded folder.
  awaitTask(client->uploadFile("MervaSync", "docs/report.txt", local + "/docs/report.txt"));

  test::ScriptedPicker picker;
  AppSettings settings{.localDirectory = local,
                       .gatewayUrl = url,
                       .mervaFolder = "MervaSync",
                       .gatewayDataDir = nodeDir,
                       .introducerFurl = ""};
  test::DialogDriver<ShareLinkDialog> share(new ShareLinkDialog(settings, client, picker));
  // Set before the click, which is what makes the dialog ask the picker.
  picker.answers = {local + "/docs"};
  share.click("chooseFolder");
  ASSERT_TRUE(share.waitFor(ShareLinkDialog::Phase::result));
  // Looks for "cap" inside the "readOnly" panel, so that the read-only cap is the one passed on.
  QString cap = share.find<QWidget>("readOnly")->findChild<QLabel*>("cap")->text();
  EXPECT_TRUE(cap.startsWith("URI:DIR2-RO:")) << cap.toStdString();

  test::DialogDriver<AcceptShareDialog> accept(new AcceptShareDialog(client));
  accept.find<QPlainTextEdit>("cap")->setPlainText(cap);
  accept.type("aliasName", "shared");
  accept.click("add");
  ASSERT_TRUE(accept.waitFor(AcceptShareDialog::Phase::success));

  // A separate process shares only the node directory with this client, so its listing shows that
  // the alias reached the file in a form the program reads.
  QProcess ls;
  ls.start(qEnvironmentVariable("MERVA_PROGRAM_DIR") + "/merva",
           {"--node-directory", nodeDir, "ls", "shared:"});
  ASSERT_TRUE(ls.waitForFinished(60000));
  EXPECT_EQ(ls.exitCode(), 0) << ls.readAllStandardError().toStdString();
  // The alias points at "docs" itself, so the file is listed without a folder name.
  EXPECT_EQ(ls.readAllStandardOutput(), "report.txt\n");
  awaitTask(gateway.shutdown());
}

}  // namespace
}  // namespace merva::app
