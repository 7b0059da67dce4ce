/*
 * Drives the backup export and import dialogs headless against two node directories in a scratch
 * folder: "old", which holds aliases to export, and "fresh", which receives them. An export reads
 * aliases and settings, checks the password pair, asks the picker for a path and writes an
 * encrypted file. An import picks a file, unlocks it, previews the contents and only then replaces
 * the aliases file. The tests follow the dialogs' phases and then look at the files on disk, since
 * a refused or failed step must leave the node as it was. The picker's answers have to be queued
 * before the click that asks for them.
 */
#include "app/ui/backup_dialogs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLabel>
#include <QTemporaryDir>
#include <QToolButton>

#include "app/services/backup_crypto.hpp"
#include "app/services/merva_client.hpp"
#include "tests/app/dialog_support.hpp"
#include "tests/app/fake_plugins.hpp"

namespace merva::app {
namespace {

using test::readFile;
using test::writeFile;
using Json = nlohmann::ordered_json;

// writeBackup encrypts with this password, so an import of its files must unlock with the same
// one. At 13 characters it also passes the minimum of 8.
constexpr const char* PASSWORD = "correct horse";
// It is 76 characters long, so the ready view, which shows 50, has to cut it.
constexpr const char* FURL = "pb://aqrs2345aqrs2345aqrs2345aqrs2345@tcp:127.0.0.1:4567/introducer-swissnum";

// The checks run in order: empty, then too short, then unequal. Two equal "abc" therefore report
// the length, and the mismatch case needs two entries of full length. Eight spaces are accepted,
// which shows that the password is neither trimmed nor judged by its content.
TEST(BackupPasswordTest, ThePasswordAndItsConfirmationAreChecked) {
  struct Case {
    const char* password;
    const char* confirmation;
    std::optional<QString> error;
  };
  const Case cases[] = {
      {"", "", "Please enter a password."},
      {"abc", "abc", "Password must be at least 8 characters."},
      {"abcdefgh", "abcdefgi", "Passwords do not match."},
      {"        ", "        ", std::nullopt},
      {"abcdefgh", "abcdefgh", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExportBackupDialog::validatePasswords(c.password, c.confirmation), c.error)
        << c.password;
  }
}

class BackupDialogsTest : public testing::Test {
 protected:
  // The "old" aliases file mixes in a comment and a blank line, which an export must skip, and one
  // cap long enough to be cut in the view. "fresh" gets a private directory but no aliases file,
  // so a test can tell from the file's existence whether an import wrote anything.
  void SetUp() override {
    ASSERT_TRUE(scratch_.isValid());
    for (const char* node : {"old", "fresh"}) QDir().mkpath(scratch_.path() + "/" + node + "/private");
    writeFile(scratch_.path() + "/old/private/aliases",
              "# mine\nmerva: URI:DIR2:root:key\nphotos: URI:DIR2-RO:p:q\n\nlong: URI:CHK:" +
                  QByteArray(60, 'k') + ":1:2\n");
    settings_ = AppSettings{.localDirectory = scratch_.path() + "/sync",
                            .gatewayUrl = "http://127.0.0.1:1",
                            .mervaFolder = "MervaSync",
                            .gatewayDataDir = scratch_.path() + "/old",
                            .introducerFurl = FURL,
                            .sharesNeeded = 3,
                            .sharesHappy = 5,
                            .sharesTotal = 7};
  }
  // The clients differ only in the node directory they are given, so the alias changes of one node
  // cannot show up in the other.
  std::shared_ptr<MervaClient> clientOf(const char* node) {
    return std::make_shared<MervaClient>(settings_.gatewayUrl, scratch_.path() + "/" + node);
  }
  QString backupPath() const { return scratch_.path() + "/out.mervabackup"; }
  QString aliasesOf(const char* node) {
    return QString::fromUtf8(readFile(scratch_.path() + "/" + node + "/private/aliases"));
  }
  // Exports the "old" node's aliases under `password`.
  void exportBackup(const QString& password) {
    // The dialog lives only inside this helper; what remains for the caller is the file at
    // backupPath(). The helper returns void because the ASSERT macros leave a function with a
    // plain return.
    test::DialogDriver<ExportBackupDialog> dialog(
        new ExportBackupDialog(settings_, clientOf("old"), picker_));
    ASSERT_TRUE(dialog.waitFor(ExportBackupDialog::Phase::ready));
    dialog.find<QWidget>("passwordField")->findChild<QLineEdit*>("password")->setText(password);
    dialog.find<QWidget>("confirmField")->findChild<QLineEdit*>("password")->setText(password);
    // Assigning replaces whatever was left in the queue. With an empty queue the picker would
    // answer as if the user had cancelled, and the wait for success would fail.
    picker_.answers = {backupPath()};
    dialog.click("save");
    ASSERT_TRUE(dialog.waitFor(ExportBackupDialog::Phase::success));
    EXPECT_EQ(dialog.text("savedPath"), backupPath());
  }
  // Two levels are reached through the result: dialog->click() goes to the driver, while
  // (*dialog)->phase() goes through the driver to the dialog itself.
  std::unique_ptr<test::DialogDriver<ImportBackupDialog>> importInto(const char* node) {
    return std::make_unique<test::DialogDriver<ImportBackupDialog>>(
        new ImportBackupDialog(clientOf(node), picker_));
  }
  // Submits with the Return key and does not wait for the outcome. Callers use waitFor for the
  // phase they expect, because decryption ends after the key press has returned.
  void unlockWith(test::DialogDriver<ImportBackupDialog>& dialog, const QString& password) {
    auto* field = dialog.find<QWidget>("passwordField")->findChild<QLineEdit*>("password");
    field->setText(password);
    QTest::keyClick(field, Qt::Key_Return);
  }
  // A backup file of `plaintext` as the export writes it.
  void writeBackup(const Json& plaintext) {
    // Goes past the export dialog, so a test can put contents into a properly encrypted file that
    // an export would not produce.
    writeFile(backupPath(), QByteArray::fromStdString(
                                BackupCrypto::encryptText(plaintext.dump(), PASSWORD)));
  }

  QTemporaryDir scratch_;
  AppSettings settings_;
  // The dialogs use this very object, so tests can queue answers before a click and read the
  // titles asked for afterwards. As a fixture member it outlives the dialogs made in a test body.
  test::ScriptedPicker picker_;
};

TEST_F(BackupDialogsTest, TheReadyViewShowsWhatTheBackupWillHold) {
  test::DialogDriver<ExportBackupDialog> dialog(
      new ExportBackupDialog(settings_, clientOf("old"), picker_));
  // Loading is still the phase right after construction, so the rows may only be looked for once
  // ready has been reached.
  EXPECT_EQ(dialog->phase(), ExportBackupDialog::Phase::loading);
  ASSERT_TRUE(dialog.waitFor(ExportBackupDialog::Phase::ready));
  QStringList rows;
  for (auto* row : dialog->findChildren<QWidget*>("aliasRow")) {
    rows << row->findChild<QLabel*>("aliasName")->text() + " " +
                row->findChild<QLabel*>("aliasCap")->text();
  }
  // The rows keep the order of the file. A cap is cut to 40 characters plus an ellipsis:
  // "URI:CHK:" takes 8, which leaves 32 of the 60 k's.
  EXPECT_EQ(rows, (QStringList{"merva: URI:DIR2:root:key", "photos: URI:DIR2-RO:p:q",
                               "long: URI:CHK:" + QString(40 - 8, 'k') + "…"}));
  EXPECT_EQ(dialog.find<QWidget>("furlRow")->findChild<QLabel*>("value")->text(),
            QString(FURL).left(50) + "…");
  EXPECT_EQ(dialog.find<QWidget>("sharesRow")->findChild<QLabel*>("value")->text(),
            "needed 3 / happy 5 / total 7");
  // The eye shows the password in clear and hides it again.
  auto* field = dialog.find<QWidget>("passwordField");
  auto* edit = field->findChild<QLineEdit*>("password");
  auto* eye = field->findChild<QToolButton*>("eye");
  EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(eye->toolTip(), "Show password");
  QTest::mouseClick(eye, Qt::LeftButton);
  EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(eye->toolTip(), "Hide password");
}

TEST_F(BackupDialogsTest, ExportThenImportOnAFreshNodeRestoresEveryAlias) {
  exportBackup(PASSWORD);
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(backupPath()).constData(), &info), 0);
  // Only the owner may read or write the backup. The next check makes sure that the temporary file
  // beside it is gone once the save has succeeded.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(QFileInfo::exists(backupPath() + ".merva-tmp"));
  // The version stands outside the encrypted part, so it can be read without the password.
  EXPECT_EQ(Json::parse(readFile(backupPath()).toStdString())["version"], 2);

  auto dialog = importInto("fresh");
  picker_.answers = {backupPath()};
  dialog->click("chooseFile");
  // No wait is needed here: the file is read and its format checked within the click. Only the
  // unlocking takes longer.
  ASSERT_EQ((*dialog)->phase(), ImportBackupDialog::Phase::unlock);
  unlockWith(*dialog, PASSWORD);
  ASSERT_TRUE(dialog->waitFor(ImportBackupDialog::Phase::preview));
  EXPECT_EQ((*dialog)->findChildren<QWidget*>("aliasRow").size(), 3);
  EXPECT_TRUE(dialog->has("furlRow"));
  EXPECT_TRUE(dialog->has("sharesRow"));
  EXPECT_TRUE(dialog->has("verifyNote"));
  EXPECT_FALSE(dialog->has("noRootAlias"));
  dialog->click("restore");
  ASSERT_EQ((*dialog)->phase(), ImportBackupDialog::Phase::success);
  // The comment and the blank line of the source file are not carried over, while the long cap
  // comes back with its full 60 k's: the cut seen in the views is for display only.
  EXPECT_EQ(aliasesOf("fresh"), "merva: URI:DIR2:root:key\nphotos: URI:DIR2-RO:p:q\nlong: URI:CHK:" +
                                     QString(60, 'k') + ":1:2\n");
}

TEST_F(BackupDialogsTest, AWrongPasswordChangesNothingAndAsksAgain) {
  exportBackup(PASSWORD);
  writeFile(scratch_.path() + "/fresh/private/aliases", "merva: URI:DIR2:mine:k\n");
  auto dialog = importInto("fresh");
  picker_.answers = {backupPath()};
  dialog->click("chooseFile");
  for (int attempt = 0; attempt < 2; ++attempt) {
    unlockWith(*dialog, "not the password");
    // Unlock was also the phase before the attempt, so the phase alone proves little. The error
    // label and the emptied field show that the password was tried and turned down. The second
    // round checks that the dialog still takes another attempt.
    ASSERT_TRUE(dialog->waitFor(ImportBackupDialog::Phase::unlock));
    EXPECT_EQ(dialog->find<QWidget>("passwordField")->findChild<QLabel*>("passwordError")->text(),
              "Incorrect password — please try again.");
    EXPECT_TRUE(
        dialog->find<QWidget>("passwordField")->findChild<QLineEdit*>("password")->text().isEmpty());
  }
  EXPECT_EQ(aliasesOf("fresh"), "merva: URI:DIR2:mine:k\n");
  // The copy of the old aliases belongs to the restore step, so a failed unlock must not leave
  // one.
  EXPECT_FALSE(QFileInfo::exists(scratch_.path() + "/fresh/private/aliases.before-import"));
  dialog->click("back");
  EXPECT_EQ((*dialog)->phase(), ImportBackupDialog::Phase::pick);
}

TEST_F(BackupDialogsTest, AFileThatIsNoBackupIsRefusedWhenPicked) {
  struct Case {
    QByteArray contents;
    QString error;
  };
  // The last case is one byte over the limit, 16777217 spaces. It is no valid JSON either, so
  // getting the size message shows that the size is checked before the contents are parsed.
  const Case cases[] = {
      {R"({"version":3,"salt":"x"})", "Unsupported backup version (3)."},
      {R"({"salt":"x"})", "Missing version field."},
      {"[1,2]", "the file is not a JSON object"},
      {QByteArray(BackupCrypto::MAX_FILE_BYTES + 1, ' '), "is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    writeFile(backupPath(), c.contents);
    auto dialog = importInto("fresh");
    picker_.answers = {backupPath()};
    dialog->click("chooseFile");
    ASSERT_EQ((*dialog)->phase(), ImportBackupDialog::Phase::error) << c.error.toStdString();
    QString shown = dialog->text("errorBox");
    EXPECT_TRUE(shown.startsWith("Could not read backup file:\n")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(c.error)) << shown.toStdString();
    dialog->click("tryAgain");
    EXPECT_EQ((*dialog)->phase(), ImportBackupDialog::Phase::pick);
  }
}

TEST_F(BackupDialogsTest, AnAliasThatWouldBreakTheAliasesFileStopsTheImport) {
  // In the aliases file a colon ends the name and a newline ends the entry. Written out unchecked,
  // "a\nmerva" would give a second line "merva: URI:DIR2:a:b" and so set the root alias. The empty
  // name and the control character are refused as well.
  const char* names[] = {"a:b", "a\nmerva", "", "bad\x01"};
  for (const char* name : names) {
    // Json{{"name", name}, {"cap", ...}} becomes an object because both of its elements are pairs
    // headed by a string. Json::array keeps the list around it, giving
    // {"aliases":[{"name":...,"cap":...}]}.
    writeBackup({{"aliases", Json::array({Json{{"name", name}, {"cap", "URI:DIR2:a:b"}}})}});
    auto dialog = importInto("fresh");
    picker_.answers = {backupPath()};
    dialog->click("chooseFile");
    unlockWith(*dialog, PASSWORD);
    // The password is right, so the file does decrypt; it is the decrypted contents that lead to
    // the error phase instead of the preview.
    ASSERT_TRUE(dialog->waitFor(ImportBackupDialog::Phase::error)) << name;
  }
  // The caps are checked like the names: the first would smuggle in a "merva" line of its own, the
  // second lacks the URI form and the third contains a space.
  for (const char* cap : {"URI:DIR2:a\nmerva: URI:DIR2:evil", "not-a-cap", "URI:DIR2:a b"}) {
    writeBackup({{"aliases", Json::array({Json{{"name", "x"}, {"cap", cap}}})}});
    auto dialog = importInto("fresh");
    picker_.answers = {backupPath()};
    dialog->click("chooseFile");
    unlockWith(*dialog, PASSWORD);
    ASSERT_TRUE(dialog->waitFor(ImportBackupDialog::Phase::error)) << cap;
  }
  // Checked once after the seven refused imports, since a write by any one of them would have left
  // the file behind.
  EXPECT_FALSE(QFileInfo::exists(scratch_.path() + "/fresh/private/aliases"));
}

TEST_F(BackupDialogsTest, ABackupWithoutRootAliasOrSettingsIsPreviewedWithAWarning) {
  writeBackup({{"aliases", Json::array({Json{{"name", "docs"}, {"cap", "URI:DIR2:d:e"}}})}});
  writeFile(scratch_.path() + "/fresh/private/aliases", "merva: URI:DIR2:mine:k\n");
  auto dialog = importInto("fresh");
  picker_.answers = {backupPath()};
  dialog->click("chooseFile");
  unlockWith(*dialog, PASSWORD);
  ASSERT_TRUE(dialog->waitFor(ImportBackupDialog::Phase::preview));
  EXPECT_TRUE(dialog->has("noRootAlias"));
  EXPECT_FALSE(dialog->has("furlRow"));
  EXPECT_FALSE(dialog->has("sharesRow"));
  EXPECT_FALSE(dialog->has("verifyNote"));
  dialog->click("restore");
  // A restore replaces the aliases file rather than merging into it: the node's own "merva" entry
  // is gone afterwards and survives only in the before-import copy. That is why the preview has to
  // warn when the backup brings no root alias.
  EXPECT_EQ(aliasesOf("fresh"), "docs: URI:DIR2:d:e\n");
  EXPECT_EQ(readFile(scratch_.path() + "/fresh/private/aliases.before-import"),
            "merva: URI:DIR2:mine:k\n");
}

TEST_F(BackupDialogsTest, ACancelledSaveStaysReadyWithThePasswordsKept) {
  test::DialogDriver<ExportBackupDialog> dialog(
      new ExportBackupDialog(settings_, clientOf("old"), picker_));
  ASSERT_TRUE(dialog.waitFor(ExportBackupDialog::Phase::ready));
  dialog.find<QWidget>("passwordField")->findChild<QLineEdit*>("password")->setText("abc");
  dialog.find<QWidget>("confirmField")->findChild<QLineEdit*>("password")->setText("abc");
  dialog.click("save");
  EXPECT_EQ(dialog.find<QWidget>("confirmField")->findChild<QLabel*>("passwordError")->text(),
            "Password must be at least 8 characters.");
  // Validation comes before the picker, so a bad password never leads to the question of where to
  // save. The single title expected further down confirms it again.
  EXPECT_TRUE(picker_.titles.empty());
  dialog.find<QWidget>("passwordField")->findChild<QLineEdit*>("password")->setText(PASSWORD);
  dialog.find<QWidget>("confirmField")->findChild<QLineEdit*>("password")->setText(PASSWORD);
  dialog.click("save");  // the picker is cancelled
  EXPECT_EQ(picker_.titles, std::vector<QString>{"Save Encrypted Backup"});
  // Only the last path component is compared, which leaves the suggested directory open.
  EXPECT_EQ(picker_.suggestions[0].section('/', -1), "merva-backup.mervabackup");
  EXPECT_EQ(dialog->phase(), ExportBackupDialog::Phase::ready);
  EXPECT_EQ(dialog.find<QWidget>("passwordField")->findChild<QLineEdit*>("password")->text(),
            PASSWORD);
  EXPECT_FALSE(QFileInfo::exists(backupPath()));
}

}  // namespace
}  // namespace merva::app
