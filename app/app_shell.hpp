// AppShell: owns the app's long-lived objects (settings service, tray
// controller, current settings, web client, sync engine, gateway manager)
// and runs the boot: it loads the settings, puts up the tray icon, and either
// starts the gateway and the sync or shows the first-run wizard. It chooses
// the window's content (boot error, progress, wizard or settings window),
// takes the wizard's and the settings window's results, and carries out the
// seven tray actions. Closing the window hides it; the app lives on in the
// tray until Quit. Without a tray host the window is the only way in: it
// stays shown, says so with the sync's status line above its content, and
// closing it quits.
//
// Starts are serialised: a new start stops the current sync and gateway
// (which also ends a start still waiting for them), waits for that start to
// end, and only the latest request goes on, so two starts never make two
// gateways, clients or engines. Loop-thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/settings.hpp"
#include "app/models/sync_state.hpp"
#include "app/plugin_registry.hpp"
#include "app/services/settings_service.hpp"
#include "app/services/task.hpp"
#include "app/tray/tray_controller.hpp"
#include "app/ui/dialog_opener.hpp"

namespace merva::app {

class GatewayManager;
class MervaClient;
class SyncEngine;

class AppShell : public QObject, public WindowListener {
  Q_OBJECT
 public:
  // `dialogs` opens the tray's four dialogs (none: those actions do
  // nothing); `exit` ends the process, QCoreApplication::exit by default.
  explicit AppShell(PluginRegistry& registry, std::unique_ptr<DialogOpener> dialogs = nullptr,
                    std::function<void(int)> exit = {});
  ~AppShell() override;

  Task<void> boot();
  // (Re)starts gateway manager, web client and sync engine for `settings`.
  Task<void> startGatewayAndSync(AppSettings settings);
  void updateState(const SyncState& state);
  void onWizardComplete(AppSettings settings);
  Task<void> onSettingsSaved(AppSettings settings);

  // The tray's actions.
  void openFolder();
  void openSettings();
  void openShareLink();
  void openAcceptShare();
  void openExportBackup();
  void openImportBackup();
  // Stops the sync, then the node the app started (bounded wait), removes
  // the tray icon and exits with status 0.
  Task<void> quit();

  void onWindowClose() override;

  const std::optional<AppSettings>& settings() const { return settings_; }
  const std::optional<QString>& bootError() const { return bootError_; }
  bool showWizard() const { return showWizard_; }
  const std::shared_ptr<MervaClient>& client() const { return client_; }
  const std::shared_ptr<SyncEngine>& engine() const { return engine_; }
  const std::shared_ptr<GatewayManager>& gateway() const { return gateway_; }
  TrayController& tray() { return tray_; }
  // Whether a start is under way.
  bool starting() const { return starting_; }
  // Whether the desktop shows the tray icon.
  bool trayHost() const { return trayPlugin_.hostAvailable(); }

  static constexpr const char* NO_TRAY_NOTE =
      "No tray host was found on this desktop, so MervaSync stays in this window; closing it "
      "quits MervaSync.";

 signals:
  void startEnded();

 private:
  enum class View { none, progress, wizard, settings, error };
  void render();
  void setView(View view, QWidget* content);
  void setTrayCallbacks();
  // Disposes of the engine and the client, then shuts the gateway manager
  // down; a start still waiting for any of them then ends soon.
  Task<void> stopCurrent();
  bool showWindowForDialog();
  // Hides the window, unless it is the only way into the app.
  void hideWindow();
  void showTrayNote();

  PluginRegistry& registry_;
  WindowManagerPlugin& window_;
  TrayPlugin& trayPlugin_;
  std::unique_ptr<DialogOpener> dialogs_;
  std::function<void(int)> exit_;
  SettingsService settingsService_;
  TrayController tray_;
  std::optional<AppSettings> settings_;
  std::shared_ptr<MervaClient> client_;
  std::shared_ptr<SyncEngine> engine_;
  std::shared_ptr<GatewayManager> gateway_;
  std::optional<QString> bootError_;
  bool showWizard_ = false;

  View view_ = View::none;
  QPointer<QWidget> content_;
  int startGeneration_ = 0;
  bool starting_ = false;
  bool quitting_ = false;
};

}  // namespace merva::app
