/*
 * Checks that platform plugins are registered and found by type, and that the window manager
 * plugin controls a real MainHostWindow. The plugin refers to the window it is given, so each test
 * declares the window first and it is destroyed last. Deferred work runs only when a test turns
 * the event loop.
 */
#include "app/plugin_registry.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>

#include "app/app.hpp"
#include "app/ui/main_host_window.hpp"

namespace merva::app {
namespace {

TEST(PluginRegistryTest, TheSixPlatformPluginsInTheirOrderEachUnderItsName) {
  MainHostWindow window;
  PluginRegistry registry;
  registerPlatformPlugins(registry, window);
  EXPECT_EQ(registry.names(),
            (QStringList{"FilePickerPlugin", "PlatformDirectoriesPlugin", "ScreenGeometryPlugin",
                         "PreferencesPlugin", "TrayPlugin", "WindowManagerPlugin"}));
  EXPECT_EQ(&registry.get<WindowManagerPlugin>().window(), &window);
  // A new name does not help: the tray type is already taken.
  EXPECT_THROW(registry.registerPlugin("again", std::unique_ptr<TrayPlugin>(new QtTrayPlugin)), std::logic_error);
}

TEST(PluginRegistryTest, APluginNotRegisteredIsRefused) {
  PluginRegistry registry;
  EXPECT_THROW(registry.get<TrayPlugin>(), std::logic_error);
}

struct CloseCounter : WindowListener {
  int closes = 0;
  void onWindowClose() override { ++closes; }
};

TEST(WindowManagerPluginTest, WithPreventCloseTheCloseButtonOnlyRaisesTheEvent) {
  MainHostWindow window;
  WindowManagerPlugin manager(window);
  CloseCounter listener;
  manager.addListener(&listener);
  manager.setPreventClose(true);
  manager.show();
  // The listener is called within close(), so no event loop turn is needed before the checks.
  window.close();
  EXPECT_EQ(listener.closes, 1);
  EXPECT_TRUE(manager.isVisible());
  // The manager was given a plain pointer, and the listener is destroyed before the manager.
  manager.removeListener(&listener);
  window.close();
  EXPECT_EQ(listener.closes, 1);
}

TEST(WindowManagerPluginTest, ReadyToShowAppliesTheWindowOptions) {
  MainHostWindow window;
  WindowManagerPlugin manager(window);
  bool ready = false;
  manager.waitUntilReadyToShow(mainWindowOptions(), [&] { ready = true; });
  EXPECT_FALSE(ready);  // on the next turn of the loop
  QApplication::processEvents();
  EXPECT_TRUE(ready);
  EXPECT_EQ(window.windowTitle(), "MervaSync");
  // Larger than the minimum in both directions, so the minimum does not stretch it.
  EXPECT_EQ(window.size(), QSize(520, 640));
  EXPECT_EQ(window.minimumSize(), QSize(420, 500));
  EXPECT_TRUE(window.windowFlags() & Qt::Tool);
}

}  // namespace
}  // namespace merva::app
