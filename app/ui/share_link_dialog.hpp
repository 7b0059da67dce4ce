// ShareLinkDialog, "Get Share Link": the user picks a file or folder inside
// the local sync folder; the dialog maps it to its grid path under the
// synced grid folder and shows the item's read-write and read-only caps as
// the gateway gives them, each with a button that copies it to the
// clipboard. An item outside the sync folder (symbolic links resolved) is
// refused. Loop-thread only.
#pragma once

#include <QToolButton>
#include <memory>
#include <optional>

#include "app/models/merva_types.hpp"
#include "app/models/settings.hpp"
#include "app/services/task.hpp"
#include "app/ui/app_dialog.hpp"

namespace merva::app {

class FilePickerPlugin;
class MervaClient;

// Puts its text on the clipboard; shows "Copied!" for two seconds after.
class CopyButton : public QToolButton {
  Q_OBJECT
 public:
  explicit CopyButton(QString text, QWidget* parent = nullptr);
  bool copied() const { return copied_; }

 private:
  void copy();
  void showCopied(bool copied);
  QString text_;
  bool copied_ = false;
  int presses_ = 0;
};

class ShareLinkDialog : public AppDialog {
  Q_OBJECT
 public:
  enum class Phase { pick, loading, result, error };

  ShareLinkDialog(AppSettings settings, std::shared_ptr<MervaClient> client,
                  FilePickerPlugin& picker);
  Phase phase() const { return phase_; }

  // The grid path of `picked` under the synced folder, or nothing when it
  // is not inside the local sync folder.
  static std::optional<QString> gridPathOf(const AppSettings& settings, const QString& picked);

 protected:
  void render() override;

 private:
  Task<void> pickAndFetch(bool folder);
  void reset();
  QWidget* capField(const QString& label, const QString& cap, const char* name);

  AppSettings settings_;
  std::shared_ptr<MervaClient> client_;
  FilePickerPlugin& picker_;
  Phase phase_ = Phase::pick;
  MervaCaps caps_;
  QString error_;
  QString label_;
};

}  // namespace merva::app
