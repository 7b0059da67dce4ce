// The backup dialogs. ExportBackupDialog writes the introducer FURL, the
// share counts and every alias of the node's aliases file into a
// password-encrypted ".mervabackup" file (owner-only, through a temporary
// sibling and a rename). ImportBackupDialog reads such a file (at most
// 16 MiB), shows what it holds, checks every alias, and replaces the aliases
// file with the backup's, keeping the old one as private/aliases.before-import.
// The FURL and counts of a backup are shown, never applied. Loop-thread only.
#pragma once

#include <QLineEdit>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/merva_types.hpp"
#include "app/models/settings.hpp"
#include "app/services/task.hpp"
#include "app/ui/app_dialog.hpp"

class QToolButton;

namespace merva::app {

class FilePickerPlugin;
class MervaClient;

// A labelled password entry with an eye button that shows the text in clear.
class PasswordField : public QWidget {
  Q_OBJECT
 public:
  PasswordField(const QString& label, const char* name, QString* text, bool* shown,
                const QString& error = {});
  QLineEdit* edit() const { return edit_; }

 private:
  QLineEdit* edit_;
  QToolButton* eye_;
};

class ExportBackupDialog : public AppDialog {
  Q_OBJECT
 public:
  enum class Phase { loading, ready, saving, success, error };

  ExportBackupDialog(AppSettings settings, std::shared_ptr<MervaClient> client,
                     FilePickerPlugin& picker);
  Phase phase() const { return phase_; }

  // The password checks, on the texts as typed; nothing when they pass.
  static std::optional<QString> validatePasswords(const QString& password,
                                                  const QString& confirmation);

 protected:
  void render() override;

 private:
  void load();
  Task<void> save();

  AppSettings settings_;
  std::shared_ptr<MervaClient> client_;
  FilePickerPlugin& picker_;
  Phase phase_ = Phase::loading;
  std::optional<std::vector<MervaAlias>> aliases_;
  QString error_;
  QString savedPath_;
  std::optional<QString> passwordError_;
  QString password_;
  QString confirmation_;
  bool passwordShown_ = false;
  bool confirmationShown_ = false;
};

class ImportBackupDialog : public AppDialog {
  Q_OBJECT
 public:
  enum class Phase { pick, unlock, decrypting, preview, restoring, success, error };

  ImportBackupDialog(std::shared_ptr<MervaClient> client, FilePickerPlugin& picker);
  Phase phase() const { return phase_; }
  const std::vector<MervaAlias>& aliases() const { return aliases_; }

 protected:
  void render() override;

 private:
  void pick();
  Task<void> unlock();
  void restore();
  void reset();

  std::shared_ptr<MervaClient> client_;
  FilePickerPlugin& picker_;
  Phase phase_ = Phase::pick;
  std::string fileText_;
  std::vector<MervaAlias> aliases_;
  std::optional<QString> furl_;
  std::optional<qint64> needed_, happy_, total_;
  QString error_;
  std::optional<QString> unlockError_;
  QString password_;
  bool passwordShown_ = false;
};

}  // namespace merva::app
