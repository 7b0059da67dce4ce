// How the shell opens the four dialogs of the tray: share link, accept
// share, export and import backup. Each opens a modal dialog over the window
// and returns at once; a click outside the dialog dismisses it. The shell is
// handed one; tests hand it a recording one.
#pragma once

#include <memory>

#include "app/models/settings.hpp"

class QWidget;

namespace merva::app {

class MervaClient;

class DialogOpener {
 public:
  virtual ~DialogOpener() = default;
  virtual void openShareLink(QWidget& window, const AppSettings& settings,
                             std::shared_ptr<MervaClient> client) = 0;
  virtual void openAcceptShare(QWidget& window, std::shared_ptr<MervaClient> client) = 0;
  virtual void openExportBackup(QWidget& window, const AppSettings& settings,
                                std::shared_ptr<MervaClient> client) = 0;
  virtual void openImportBackup(QWidget& window, std::shared_ptr<MervaClient> client) = 0;
};

}  // namespace merva::app
