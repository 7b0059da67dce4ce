// FirstRunWizard: the window's content while the app is not set up. Four
// pages (welcome, grid connection, sync folder, progress) collect the
// introducer FURL, the share counts and the local folder; "Connect" creates
// the folder and, when the node directory holds no merva.cfg, a client node
// through NodeSetupService, then hands the new settings to the completion
// callback. Entries survive every page change, also the way back from a
// failure. Loop-thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/models/settings.hpp"
#include "app/services/task.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace merva::app {

class FilePickerPlugin;

class FirstRunWizard : public QWidget {
  Q_OBJECT
 public:
  enum Page { welcome = 0, gridConnection = 1, syncFolder = 2, progress = 3 };

  FirstRunWizard(AppSettings settings, FilePickerPlugin& picker,
                 std::function<void(AppSettings)> onComplete, QWidget* parent = nullptr);

  int page() const { return page_; }
  int sharesNeeded() const { return counts_[0]; }
  int sharesHappy() const { return counts_[1]; }
  int sharesTotal() const { return counts_[2]; }
  const std::optional<QString>& errorText() const { return error_; }

 private:
  QWidget* frame(const QString& title, const QString& subtitle, QWidget* content,
                 QList<QPushButton*> buttons);
  QWidget* welcomePage();
  QWidget* gridConfigPage();
  QWidget* syncFolderPage();
  QWidget* progressPage();
  QLineEdit* sharesSpinner(int index, const QString& name);
  void goTo(int page);
  void redraw();
  void browseFolder();
  Task<void> runSetup();

  AppSettings settings_;
  FilePickerPlugin& picker_;
  std::function<void(AppSettings)> onComplete_;
  int page_ = welcome;
  int counts_[3] = {2, 2, 3};
  QString status_;
  std::optional<QString> error_;

  QStackedWidget* pages_ = nullptr;
  QLineEdit* furl_ = nullptr;
  QLineEdit* folder_ = nullptr;
  QLineEdit* countFields_[3] = {};
  QPushButton* next_ = nullptr;
  QPushButton* connect_ = nullptr;
  QWidget* busyView_ = nullptr;
  QWidget* failureView_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QLabel* errorLabel_ = nullptr;
};

}  // namespace merva::app
