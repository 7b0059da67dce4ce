// merva_sync: the desktop sync app's executable. It owns the app's one
// window, registers the platform plug-ins and hands them to the app. The app
// lives in the tray, so closing the last window does not end the process.
#include <QApplication>

#include "app/app.hpp"
#include "app/app_identity.hpp"
#include "app/plugin_registry.hpp"
#include "app/ui/main_host_window.hpp"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  merva::app::applyAppIdentity();
  QApplication::setQuitOnLastWindowClosed(false);
  merva::app::MainHostWindow window;
  merva::app::PluginRegistry registry;
  merva::app::registerPlatformPlugins(registry, window);
  return merva::app::runApp(registry);
}
