/*
 * Mirrors the latest sync state in the tray and turns menu clicks into callbacks. init() registers
 * the listener through which clicks arrive; updateState() then stores each new state before it
 * redraws, because rebuildMenu() reads the stored copy. Item keys tie the two halves together:
 * menuItems() hands them out and onTrayMenuItemClick() looks them up.
 */
#include "app/tray/tray_controller.hpp"

namespace merva::app {

// The tray must outlive this object and would keep a dangling listener. The flag skips the removal
// when init() never ran or dispose() already did it.
TrayController::~TrayController() {
  if (listening_) tray_.removeListener(this);
}

void TrayController::init() {
  tray_.addListener(this);
  listening_ = true;
  tray_.setIcon(iconFor(state_.status));
  tray_.setToolTip("MervaSync");
  rebuildMenu();
}

void TrayController::updateState(const SyncState& state) {
  state_ = state;
  tray_.setIcon(iconFor(state_.status));
  rebuildMenu();
}

void TrayController::dispose() {
  if (listening_) tray_.removeListener(this);
  listening_ = false;
  tray_.destroy();
}

QString TrayController::iconFor(SyncStatus status) {
  switch (status) {
    case SyncStatus::idle:
      return "assets/tray_idle.png";
    case SyncStatus::error:
      return "assets/tray_error.png";
    case SyncStatus::startingGateway:
    case SyncStatus::syncing:
      break;
  }
  return "assets/tray_syncing.png";
}

// A message replaces the default text, except when idle, which ignores it: syncing with "3 files"
// gives "MervaSync — 3 files", without a message "MervaSync — Syncing…".
QString TrayController::statusLine(const SyncState& state) {
  QString text;
  switch (state.status) {
    case SyncStatus::startingGateway:
      text = state.message.value_or("Starting gateway…");
      break;
    case SyncStatus::idle:
      text = "Idle";
      break;
    case SyncStatus::syncing:
      text = state.message.value_or("Syncing…");
      break;
    case SyncStatus::error:
      text = state.message.value_or("Error");
      break;
  }
  return "MervaSync — " + text;
}

std::vector<TrayMenuItem> TrayController::menuItems(const SyncState& state) {
  TrayMenuItem separator{.separator = true};
  return {
      {.key = "status", .label = statusLine(state), .disabled = true},
      separator,
      {.key = "open_folder", .label = "Open Sync Folder"},
      {.key = "share_link", .label = "Get Share Link…"},
      {.key = "accept_share", .label = "Accept Share Link…"},
      separator,
      {.key = "export_backup", .label = "Export Backup…"},
      {.key = "import_backup", .label = "Import Backup…"},
      separator,
      {.key = "settings", .label = "Settings…"},
      separator,
      {.key = "quit", .label = "Quit"},
  };
}

void TrayController::rebuildMenu() { tray_.setContextMenu(menuItems(state_)); }

void TrayController::onTrayMenuItemClick(const TrayMenuItem& item) {
  // Pointers to the members, so a callback set after init() is found at click time. A new menu
  // action needs its key both here and in menuItems(); a key without a match does nothing.
  const std::pair<const char*, Callback*> actions[] = {
      {"open_folder", &onOpenFolder},     {"settings", &onSettings},
      {"share_link", &onShareLink},       {"accept_share", &onAcceptShare},
      {"export_backup", &onExportBackup}, {"import_backup", &onImportBackup},
      {"quit", &onQuit},
  };
  for (const auto& [key, callback] : actions) {
    if (item.key == key) {
      // A copy: the callback may replace the controller's callbacks.
      if (auto call = *callback) call();
      return;
    }
  }
}

}  // namespace merva::app
