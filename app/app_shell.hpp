// AppShell: owns the app's long-lived objects and runs the boot: it loads
// the settings, puts up the tray icon, and shows the window while the app is
// not set up. Closing the window hides it; the app lives on in the tray.
// Loop-thread only.
#pragma once

#include <QObject>
#include <memory>
#include <optional>

#include "app/models/settings.hpp"
#include "app/plugin_registry.hpp"
#include "app/services/settings_service.hpp"

namespace merva::app {

class AppShell : public QObject, public WindowListener {
  Q_OBJECT
 public:
  explicit AppShell(PluginRegistry& registry);
  ~AppShell() override;

  void boot();
  void onWindowClose() override;

  const std::optional<AppSettings>& settings() const { return settings_; }

 private:
  void initTray();

  PluginRegistry& registry_;
  WindowManagerPlugin& window_;
  SettingsService settingsService_;
  std::optional<AppSettings> settings_;
};

}  // namespace merva::app
