/*
 * Each call builds one dialog, moves the caller's client into it and hands it to openModal(),
 * which shows it over the window until it is dismissed.
 */
#include "app/ui/app_dialogs.hpp"

#include "app/ui/accept_share_dialog.hpp"
#include "app/ui/backup_dialogs.hpp"
#include "app/ui/share_link_dialog.hpp"

namespace merva::app {

void AppDialogs::openShareLink(QWidget& window, const AppSettings& settings,
                               std::shared_ptr<MervaClient> client) {
  openModal(window, new ShareLinkDialog(settings, std::move(client), picker_));
}

void AppDialogs::openAcceptShare(QWidget& window, std::shared_ptr<MervaClient> client) {
  openModal(window, new AcceptShareDialog(std::move(client)));
}

// The dialog keeps its own copy of the settings but only a reference to the picker, so the picker
// must outlive it.
void AppDialogs::openExportBackup(QWidget& window, const AppSettings& settings,
                                  std::shared_ptr<MervaClient> client) {
  openModal(window, new ExportBackupDialog(settings, std::move(client), picker_));
}

void AppDialogs::openImportBackup(QWidget& window, std::shared_ptr<MervaClient> client) {
  openModal(window, new ImportBackupDialog(std::move(client), picker_));
}

}  // namespace merva::app
