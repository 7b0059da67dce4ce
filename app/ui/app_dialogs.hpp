// The app's dialog opener: the share link, accept share and backup dialogs
// over the app's window, with the platform's file picker.
#pragma once

#include "app/ui/dialog_opener.hpp"

namespace merva::app {

class FilePickerPlugin;

class AppDialogs : public DialogOpener {
 public:
  explicit AppDialogs(FilePickerPlugin& picker) : picker_(picker) {}
  void openShareLink(QWidget& window, const AppSettings& settings,
                     std::shared_ptr<MervaClient> client) override;
  void openAcceptShare(QWidget& window, std::shared_ptr<MervaClient> client) override;
  void openExportBackup(QWidget& window, const AppSettings& settings,
                        std::shared_ptr<MervaClient> client) override;
  void openImportBackup(QWidget& window, std::shared_ptr<MervaClient> client) override;

 private:
  FilePickerPlugin& picker_;
};

}  // namespace merva::app
