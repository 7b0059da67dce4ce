/*
 * Runs two phase machines over one file format: one gathers the aliases and settings and encrypts
 * them, the other reads, decrypts, checks and restores. A step sets phase_ and calls render(),
 * which builds the widgets anew from the members, so whatever must survive a redraw lives in the
 * dialog and not in a widget. Export goes from load() to save(); import goes from pick() through
 * unlock() to restore(), with reset() leading back to the start. The steps that await encryption
 * or decryption work on local copies and touch the dialog again only after checking that it still
 * exists.
 */
#include "app/ui/backup_dialogs.hpp"

#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include "app/plugin_registry.hpp"
#include "app/services/atomic_file.hpp"
#include "app/services/backup_crypto.hpp"
#include "app/services/merva_client.hpp"
#include "app/ui/widgets.hpp"

namespace merva::app {

namespace {

using Json = nlohmann::ordered_json;

const char* const BACKUP_FILTER = "Merva backup (*.mervabackup)";

QWidget* aliasRow(const MervaAlias& alias) {
  auto* row = new QWidget;
  row->setObjectName("aliasRow");
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* name = new ElidedLabel(alias.name + ":");
  name->setObjectName("aliasName");
  QFont bold = monospaceFont(0.9);
  bold.setBold(true);
  name->setFont(bold);
  name->setFixedWidth(120);
  auto* cap = greyNote(shortenedTo(alias.cap, 40), true);
  cap->setObjectName("aliasCap");
  cap->setWordWrap(false);
  layout->addWidget(name);
  layout->addWidget(cap, 1);
  return row;
}

QWidget* infoRow(const QString& label, const QString& value, const char* name) {
  auto* row = new QWidget;
  row->setObjectName(name);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel;
  icon->setPixmap(row->style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(14, 14));
  auto* title = new QLabel(label + ": ");
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  auto* shown = greyNote(shortenedTo(value, 50), true);
  shown->setObjectName("value");
  shown->setWordWrap(false);
  layout->addWidget(icon);
  layout->addWidget(title);
  layout->addWidget(shown, 1);
  return row;
}

QString sharesText(qint64 needed, qint64 happy, qint64 total) {
  return "needed " + QString::number(needed) + " / happy " + QString::number(happy) +
         " / total " + QString::number(total);
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// The aliases of a decrypted backup, each checked as the aliases file
// needs it: a name without ":" or control characters, a one-line cap that
// begins "URI:".
std::vector<MervaAlias> backupAliases(const Json& plaintext) {
  // find() also gives end() on a JSON value that is not an object, so such a plaintext ends in
  // this error too. An empty array passes and gives an empty list.
  auto list = plaintext.find("aliases");
  if (list == plaintext.end() || !list->is_array()) {
    throw std::runtime_error("The backup holds no list of aliases.");
  }
  std::vector<MervaAlias> aliases;
  for (const auto& entry : *list) {
    // The order of the tests matters: reading a missing key of a const object with [] is undefined
    // behaviour, so contains() has to come first.
    if (!entry.is_object() || !entry.contains("name") || !entry.contains("cap") ||
        !entry["name"].is_string() || !entry["cap"].is_string()) {
      throw std::runtime_error("An alias of the backup is not a name and a cap.");
    }
    MervaAlias alias{QString::fromStdString(entry["name"].get<std::string>()),
                     QString::fromStdString(entry["cap"].get<std::string>())};
    // One bad alias refuses the whole backup instead of being skipped, so the preview never shows
    // a shortened list. The exception is rethrown with the alias's name, cut to its first 40
    // characters.
    try {
      MervaClient::validateAliasName(alias.name);
      MervaClient::validateCap(alias.cap);
      if (!alias.cap.startsWith("URI:")) throw MervaException("A cap begins with \"URI:\".");
    } catch (const MervaException& e) {
      throw std::runtime_error(("The backup's alias \"" + alias.name.left(40) +
                                "\" cannot be restored: " + e.message())
                                   .toStdString());
    }
    aliases.push_back(alias);
  }
  return aliases;
}

// Only a JSON integer counts: 3 gives 3, while 3.0, "3" or a missing key gives nullopt, which
// leaves the share row out of the preview instead of failing the import.
std::optional<qint64> wholeNumber(const Json& object, const char* key) {
  auto value = object.find(key);
  if (value == object.end() || !value->is_number_integer()) return std::nullopt;
  return value->get<qint64>();
}

}  // namespace

// The field writes through the caller's pointers, because a redraw replaces it with a new one: the
// text and the shown state must be held by something that outlives the field. The dialogs pass the
// addresses of their own members, which save() and unlock() then read.
PasswordField::PasswordField(const QString& label, const char* name, QString* text, bool* shown,
                             const QString& error) {
  setObjectName(name);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 4, 0, 0);
  layout->addWidget(new QLabel(label));
  auto* row = new QHBoxLayout;
  edit_ = new QLineEdit(*text);
  edit_->setObjectName("password");
  edit_->setEchoMode(*shown ? QLineEdit::Normal : QLineEdit::Password);
  eye_ = new QToolButton;
  eye_->setObjectName("eye");
  eye_->setText("👁");
  eye_->setToolTip(*shown ? "Hide password" : "Show password");
  connect(edit_, &QLineEdit::textChanged, this, [text](const QString& typed) { *text = typed; });
  connect(eye_, &QToolButton::clicked, this, [this, shown] {
    *shown = !*shown;
    edit_->setEchoMode(*shown ? QLineEdit::Normal : QLineEdit::Password);
    eye_->setToolTip(*shown ? "Hide password" : "Show password");
  });
  row->addWidget(edit_, 1);
  row->addWidget(eye_);
  layout->addLayout(row);
  if (!error.isEmpty()) {
    auto* shownError = new QLabel(error);
    shownError->setObjectName("passwordError");
    shownError->setStyleSheet("color:#c62828;");
    layout->addWidget(shownError);
  }
}

ExportBackupDialog::ExportBackupDialog(AppSettings settings, std::shared_ptr<MervaClient> client,
                                       FilePickerPlugin& picker)
    : AppDialog("Export Backup", 480),
      settings_(std::move(settings)),
      client_(std::move(client)),
      picker_(picker) {
  setObjectName("exportBackupDialog");
  render();
  // load() waits for the event loop, so the constructor returns and the dialog can be opened with
  // its spinner first. With the dialog as context object, the call is dropped if the dialog is
  // destroyed before then.
  QTimer::singleShot(0, this, [this] { load(); });
}

// The first failing test decides the message: "abc" with "abd" is reported as too short, not as a
// mismatch. Seven characters fail and eight pass; size() counts UTF-16 units, and spaces count
// too.
std::optional<QString> ExportBackupDialog::validatePasswords(const QString& password,
                                                             const QString& confirmation) {
  if (password.isEmpty()) return QString("Please enter a password.");
  if (password.size() < 8) return QString("Password must be at least 8 characters.");
  if (confirmation != password) return QString("Passwords do not match.");
  return std::nullopt;
}

// aliases_ is filled before phase_ becomes ready, which is what lets render() and save()
// dereference it without a test. If the read throws, the error phase does not look at it.
void ExportBackupDialog::load() {
  try {
    aliases_ = client_->readAliases();
    phase_ = Phase::ready;
  } catch (...) {
    phase_ = Phase::error;
    error_ = failureText(std::current_exception());
  }
  render();
}

void ExportBackupDialog::render() {
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  // A disabled button cannot be clicked, so it needs no action. A click on the barrier can still
  // dismiss the dialog meanwhile.
  auto disabledCancel = [this] { return button("Cancel", "cancel", nullptr, false); };
  switch (phase_) {
    case Phase::loading:
      layout->addWidget(spinnerView("Reading aliases…"));
      showPhase(content, {disabledCancel()});
      return;
    case Phase::ready: {
      layout->addWidget(banner(
          "The backup is encrypted with AES-256. Keep your password safe — without it the "
          "backup cannot be decrypted.",
          BoxTone::warning));
      layout->addWidget(heading("Contents:"));
      for (const auto& alias : *aliases_) layout->addWidget(aliasRow(alias));
      layout->addWidget(infoRow("Introducer FURL", settings_.introducerFurl, "furlRow"));
      layout->addWidget(infoRow(
          "Shares", sharesText(settings_.sharesNeeded, settings_.sharesHappy, settings_.sharesTotal),
          "sharesRow"));
      layout->addWidget(divider());
      // Both fields are rebuilt from the members, so a failed check brings back what was typed.
      // The messages of validatePasswords() all appear under the second field, even those about
      // the first.
      layout->addWidget(new PasswordField("Backup password", "passwordField", &password_,
                                          &passwordShown_));
      auto* confirm = new PasswordField("Confirm password", "confirmField", &confirmation_,
                                        &confirmationShown_, passwordError_.value_or(""));
      connect(confirm->edit(), &QLineEdit::returnPressed, this,
              [this] { static_cast<void>(save()); });
      layout->addWidget(confirm);
      showPhase(content, {button("Cancel", "cancel", [this] { dismiss(); }),
                          button("Save…", "save", [this] { static_cast<void>(save()); })});
      return;
    }
    case Phase::saving:
      layout->addWidget(spinnerView("Encrypting and saving…"));
      showPhase(content, {disabledCancel()});
      return;
    case Phase::success: {
      auto* done = banner("Backup saved successfully.", BoxTone::success);
      done->setObjectName("success");
      layout->addWidget(done);
      auto* path = greyNote(savedPath_, true);
      path->setObjectName("savedPath");
      layout->addWidget(path);
      showPhase(content, {button("Done", "done", [this] { dismiss(); })});
      return;
    }
    case Phase::error:
      layout->addWidget(errorBox(error_));
      showPhase(content, {button("Done", "done", [this] { dismiss(); })});
      return;
  }
}

Task<void> ExportBackupDialog::save() {
  // Return in the confirm field and the Save button both lead here; once phase_ is saving, another
  // call ends at this test and cannot start a second write.
  if (phase_ != Phase::ready) co_return;
  passwordError_ = validatePasswords(password_, confirmation_);
  if (passwordError_) {
    render();
    co_return;
  }
  auto target = picker_.getSavePath("Save Encrypted Backup",
                                    QDir::homePath() + "/merva-backup.mervabackup", BACKUP_FILTER);
  if (!target) {
    render();
    co_return;
  }
  phase_ = Phase::saving;
  render();
  // These keys are the ones unlock() and backupAliases() look up, so both sides have to change
  // together. Starting aliases as Json::array() matters when there are none: the file then holds
  // [], whereas a null would be refused on import as no list.
  Json plaintext = {
      {"introducerFurl", settings_.introducerFurl.toStdString()},
      {"sharesNeeded", settings_.sharesNeeded},
      {"sharesHappy", settings_.sharesHappy},
      {"sharesTotal", settings_.sharesTotal},
      {"aliases", Json::array()},
  };
  for (const auto& alias : *aliases_) {
    plaintext["aliases"].push_back(
        Json{{"name", alias.name.toStdString()}, {"cap", alias.cap.toStdString()}});
  }
  // From here on the dialog may be destroyed while the coroutine is suspended. Path, password and
  // outcome therefore live in locals, so the write after the await still completes for a dismissed
  // dialog. self turns null in that case, and the members may be touched only after it has been
  // tested.
  QPointer<ExportBackupDialog> self(this);
  QString path = *target;
  QString password = password_;
  QString failure;
  bool ok = false;
  try {
    std::string text = co_await BackupCrypto::encrypt(std::move(plaintext), password);
    // The file holds every cap: owner-only, and never left half-written.
    writeFileAtomically(path, QByteArray::fromStdString(text), 0600);
    ok = true;
  } catch (...) {
    failure = failureText(std::current_exception());
  }
  if (!self) co_return;
  if (ok) {
    phase_ = Phase::success;
    savedPath_ = path;
  } else {
    phase_ = Phase::error;
    error_ = failure;
  }
  render();
}

ImportBackupDialog::ImportBackupDialog(std::shared_ptr<MervaClient> client,
                                       FilePickerPlugin& picker)
    : AppDialog("Import Backup", 480), client_(std::move(client)), picker_(picker) {
  setObjectName("importBackupDialog");
  render();
}

void ImportBackupDialog::render() {
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  auto disabledCancel = [this] { return button("Cancel", "cancel", nullptr, false); };
  auto back = [this] { return button("Back", "back", [this] { reset(); }); };
  switch (phase_) {
    case Phase::pick: {
      auto* text = new QLabel(
          "Choose a .mervabackup file to restore your capability strings and grid settings "
          "from a previous installation.");
      text->setWordWrap(true);
      layout->addWidget(text);
      auto* choose = button("Choose Backup File…", "chooseFile", [this] { pick(); });
      choose->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
      layout->addWidget(choose, 0, Qt::AlignHCenter);
      showPhase(content, {button("Cancel", "cancel", [this] { dismiss(); })});
      return;
    }
    case Phase::unlock: {
      auto* text = new QLabel("Enter the password you chose when this backup was created.");
      text->setWordWrap(true);
      layout->addWidget(text);
      auto* field = new PasswordField("Backup password", "passwordField", &password_,
                                      &passwordShown_, unlockError_.value_or(""));
      connect(field->edit(), &QLineEdit::returnPressed, this,
              [this] { static_cast<void>(unlock()); });
      layout->addWidget(field);
      showPhase(content, {back(), button("Unlock", "unlock",
                                         [this] { static_cast<void>(unlock()); })});
      // Focus is set after showPhase() has placed the content: setFocus() acts within the window a
      // widget belongs to, and before that the field is not yet part of the dialog's.
      field->edit()->setFocus();
      return;
    }
    case Phase::decrypting:
      layout->addWidget(spinnerView("Decrypting backup…"));
      showPhase(content, {disabledCancel()});
      return;
    case Phase::preview: {
      layout->addWidget(banner(
          "This will replace your current aliases file. Any aliases not in the backup will be "
          "lost. To add a single shared cap instead, use \"Accept Share Link…\".",
          BoxTone::warning));
      // The test is on the exact name, so "Merva" or "merva2" does not count as the root. The
      // result only adds a warning; Restore stays available.
      bool hasRoot = std::any_of(aliases_.begin(), aliases_.end(),
                                 [](const MervaAlias& alias) { return alias.name == "merva"; });
      if (!hasRoot) {
        auto* noRoot = banner(
            "This backup holds no \"merva\" alias. After the restore the app makes a new, empty "
            "root folder, and the files synced so far are no longer reached from it.",
            BoxTone::warning);
        noRoot->setObjectName("noRootAlias");
        layout->addWidget(noRoot);
      }
      layout->addWidget(heading("Aliases to restore:"));
      for (const auto& alias : aliases_) layout->addWidget(aliasRow(alias));
      if (furl_) layout->addWidget(infoRow("Introducer FURL", *furl_, "furlRow"));
      if (needed_ && happy_ && total_) {
        layout->addWidget(infoRow("Shares", sharesText(*needed_, *happy_, *total_), "sharesRow"));
      }
      if (furl_ || needed_) {
        auto* note = greyNote("Verify the FURL and share settings above match your current Settings.");
        note->setObjectName("verifyNote");
        layout->addWidget(note);
      }
      showPhase(content, {back(), button("Restore", "restore", [this] { restore(); })});
      return;
    }
    case Phase::restoring:
      layout->addWidget(spinnerView("Restoring aliases…"));
      showPhase(content, {disabledCancel()});
      return;
    case Phase::success: {
      auto* done = banner(
          "Aliases restored successfully. Changes will take effect on the next sync cycle.",
          BoxTone::success);
      done->setObjectName("success");
      layout->addWidget(done);
      showPhase(content, {button("Done", "done", [this] { dismiss(); })});
      return;
    }
    case Phase::error:
      layout->addWidget(errorBox(error_));
      showPhase(content, {button("Try Again", "tryAgain", [this] { reset(); }),
                          button("Close", "close", [this] { dismiss(); })});
      return;
  }
}

void ImportBackupDialog::pick() {
  auto chosen = picker_.getOpenPath("Choose Backup File",
                                    "Merva backup (*.mervabackup *.json)");
  if (!chosen) return;
  try {
    // A backup holds settings and a few aliases: a larger file is refused
    // before it is read.
    auto bytes = readSmallFile(*chosen, BackupCrypto::MAX_FILE_BYTES);
    if (!bytes) throw std::runtime_error("no such file: " + chosen->toStdString());
    // parse() throws on malformed JSON, and the catch below turns that into the error phase like
    // the failures thrown here by hand. The outer object is readable without the password, so an
    // unsuitable file is turned away before a password is asked for.
    Json file = Json::parse(bytes->constData(), bytes->constData() + bytes->size());
    if (!file.is_object()) throw std::runtime_error("the file is not a JSON object");
    auto version = file.find("version");
    if (version == file.end()) throw std::runtime_error("Missing version field.");
    // The type is tested before get(), so a version written as text or as 1.0 is unsupported.
    // dump() shows the value as JSON: the text "1" appears with its quotes and can be told from
    // the number.
    if (!version->is_number_integer() || version->get<long long>() != BackupCrypto::VERSION) {
      throw std::runtime_error("Unsupported backup version (" + version->dump() + ").");
    }
    fileText_ = bytes->toStdString();
    phase_ = Phase::unlock;
  } catch (...) {
    phase_ = Phase::error;
    error_ = "Could not read backup file:\n" + failureText(std::current_exception());
  }
  render();
}

Task<void> ImportBackupDialog::unlock() {
  if (phase_ != Phase::unlock) co_return;
  if (password_.isEmpty()) {
    unlockError_ = "Please enter the backup password.";
    render();
    co_return;
  }
  unlockError_.reset();
  phase_ = Phase::decrypting;
  render();
  QPointer<ImportBackupDialog> self(this);
  // fileText_ is copied, not moved, because after a wrong password the unlock phase tries again
  // with the same text.
  std::string text = fileText_;
  QString password = password_;
  std::optional<Json> plaintext;
  std::vector<MervaAlias> aliases;
  QString failure;
  try {
    plaintext = co_await BackupCrypto::decrypt(std::move(text), password);
    // The aliases are checked before the preview, so a backup with an unacceptable alias is
    // refused before Restore is offered.
    aliases = backupAliases(*plaintext);
  } catch (...) {
    failure = failureText(std::current_exception());
  }
  if (!self) co_return;
  if (!failure.isEmpty() || !plaintext) {
    // The choice rests on the wording of the failure: a message with either phrase goes back to an
    // emptied password field, and any other ends in the error phase. Rewording the message where
    // it is thrown would change the path taken here.
    if (failure.contains("Incorrect password") || failure.contains("corrupted")) {
      phase_ = Phase::unlock;
      unlockError_ = "Incorrect password — please try again.";
      password_.clear();
    } else {
      phase_ = Phase::error;
      error_ = failure;
    }
    render();
    co_return;
  }
  aliases_ = std::move(aliases);
  auto furl = plaintext->find("introducerFurl");
  furl_.reset();
  if (furl != plaintext->end() && furl->is_string()) {
    furl_ = QString::fromStdString(furl->get<std::string>());
  }
  needed_ = wholeNumber(*plaintext, "sharesNeeded");
  happy_ = wholeNumber(*plaintext, "sharesHappy");
  total_ = wholeNumber(*plaintext, "sharesTotal");
  phase_ = Phase::preview;
  render();
}

void ImportBackupDialog::restore() {
  // Only the preview can start a restore, and phase_ moves on before the client is called, so one
  // preview leads to one call. The client gets the same list that unlock() checked and the preview
  // showed.
  if (phase_ != Phase::preview) return;
  phase_ = Phase::restoring;
  render();
  try {
    client_->restoreAliases(aliases_);
    phase_ = Phase::success;
  } catch (...) {
    phase_ = Phase::error;
    error_ = failureText(std::current_exception());
  }
  render();
}

// Back and Try Again both come through here. What belonged to the chosen file goes, the password
// included, so the next file starts with an empty field; passwordShown_ is left alone and carries
// over.
void ImportBackupDialog::reset() {
  phase_ = Phase::pick;
  fileText_.clear();
  aliases_.clear();
  furl_.reset();
  needed_ = happy_ = total_ = std::nullopt;
  error_.clear();
  unlockError_.reset();
  password_.clear();
  render();
}

}  // namespace merva::app
