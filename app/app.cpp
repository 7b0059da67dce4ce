#include "app/app.hpp"

#include <QApplication>

#include "app/app_shell.hpp"
#include "app/ui/app_dialogs.hpp"

namespace merva::app {

WindowOptions mainWindowOptions() {
  return WindowOptions{
      .size = QSize(520, 640),
      .center = true,
      .minimumSize = QSize(420, 500),
      .skipTaskbar = true,
      .title = "MervaSync",
  };
}

int runApp(PluginRegistry& registry) {
  auto& window = registry.get<WindowManagerPlugin>();
  window.ensureInitialized();
  AppShell shell(registry, std::make_unique<AppDialogs>(registry.get<FilePickerPlugin>()));
  // The window is shown once and hidden, so that its platform window exists;
  // the boot shows it again when there is something to show.
  auto options = mainWindowOptions();
  // Without a tray host the window is the app: it belongs in the task bar.
  options.skipTaskbar = registry.get<TrayPlugin>().hostAvailable();
  window.waitUntilReadyToShow(options, [&] {
    window.show();
    window.hide();
    static_cast<void>(shell.boot());
  });
  return QApplication::exec();
}

}  // namespace merva::app
