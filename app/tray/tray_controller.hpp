// TrayController: the tray icon and its menu, the app's main surface. It
// shows an icon and a status line for the current SyncState and hands a
// chosen menu item to the shell's callback; it holds no other logic.
// Loop-thread only.
#pragma once

#include <QString>
#include <functional>
#include <vector>

#include "app/models/sync_state.hpp"
#include "app/plugin_registry.hpp"

namespace merva::app {

class TrayController : public TrayListener {
 public:
  using Callback = std::function<void()>;

  explicit TrayController(TrayPlugin& tray) : tray_(tray) {}
  ~TrayController() override;

  // Set by the shell after init(); an unset one makes its item do nothing.
  Callback onOpenFolder;
  Callback onSettings;
  Callback onShareLink;
  Callback onAcceptShare;
  Callback onExportBackup;
  Callback onImportBackup;
  Callback onQuit;

  // Listens to the tray, sets the icon for the current state, the tool tip
  // "MervaSync" and the menu.
  void init();
  void updateState(const SyncState& state);
  // Stops listening and removes the icon.
  void dispose();
  const SyncState& state() const { return state_; }

  // "assets/tray_idle.png" and its two siblings.
  static QString iconFor(SyncStatus status);
  // "MervaSync — " and the state's text.
  static QString statusLine(const SyncState& state);
  // The twelve items: the status line (disabled), then the actions.
  static std::vector<TrayMenuItem> menuItems(const SyncState& state);

  void onTrayIconMouseDown() override { tray_.popUpContextMenu(); }
  void onTrayIconRightMouseDown() override { tray_.popUpContextMenu(); }
  void onTrayMenuItemClick(const TrayMenuItem& item) override;

 private:
  void rebuildMenu();

  TrayPlugin& tray_;
  SyncState state_{SyncStatus::idle};
  bool listening_ = false;
};

}  // namespace merva::app
