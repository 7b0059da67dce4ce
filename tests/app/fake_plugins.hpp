// Plug-ins for headless runs: a tray that records what the app shows on it
// (offscreen Qt has no tray) and lets the test click its items, and a file
// picker that answers for the user from a queue. The registry they go into
// holds the real window manager plug-in over a real window.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "app/plugin_registry.hpp"
#include "app/ui/main_host_window.hpp"

namespace merva::app::test {

class FakeTray : public TrayPlugin {
 public:
  void addListener(TrayListener* listener) override { listeners.push_back(listener); }
  void removeListener(TrayListener* listener) override { std::erase(listeners, listener); }
  void setIcon(const QString& assetPath) override {
    icon = assetPath;
    shown = true;
  }
  void setToolTip(const QString& text) override { toolTip = text; }
  void setContextMenu(const std::vector<TrayMenuItem>& items) override {
    menu = items;
    if (!items.empty()) statusLines.push_back(items.front().label);
  }
  void popUpContextMenu() override { ++popUps; }
  void destroy() override { shown = false; }

  // Clicks the menu item with `key` as the tray would.
  void click(const QString& key) {
    for (const auto& item : menu) {
      if (item.key != key) continue;
      auto listening = listeners;
      for (auto* listener : listening) listener->onTrayMenuItemClick(item);
    }
  }
  QString statusLine() const { return menu.empty() ? QString() : menu.front().label; }

  std::vector<TrayListener*> listeners;
  QString icon;
  QString toolTip;
  std::vector<TrayMenuItem> menu;
  QStringList statusLines;  // every status line shown, in order
  int popUps = 0;
  bool shown = false;
};

// Each call takes the next answer; nothing (a cancel) when the queue is
// empty. The titles asked are kept.
class ScriptedPicker : public FilePickerPlugin {
 public:
  std::optional<QString> getDirectoryPath(const QString& title, const QString&) override {
    return next(title);
  }
  std::optional<QString> getSavePath(const QString& title, const QString& suggested,
                                     const QString& filter) override {
    suggestions.push_back(suggested);
    filters.push_back(filter);
    return next(title);
  }
  std::optional<QString> getOpenPath(const QString& title, const QString& filter,
                                     const QString&) override {
    filters.push_back(filter);
    return next(title);
  }

  std::deque<std::optional<QString>> answers;
  std::vector<QString> titles;
  std::vector<QString> suggestions;
  std::vector<QString> filters;

 private:
  std::optional<QString> next(const QString& title) {
    titles.push_back(title);
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// A window and the plug-ins the app asks for, with the fakes above; with
// `realTray`, the platform's own tray plug-in (offscreen: no tray host) in
// place of the recording one, and `tray` null.
struct HeadlessPlugins {
  MainHostWindow window;
  PluginRegistry registry;
  FakeTray* tray = nullptr;
  ScriptedPicker* picker;

  explicit HeadlessPlugins(bool realTray = false) {
    picker = &static_cast<ScriptedPicker&>(registry.registerPlugin(
        "FilePickerPlugin", std::unique_ptr<FilePickerPlugin>(new ScriptedPicker)));
    registry.registerPlugin("PreferencesPlugin", std::make_unique<PreferencesPlugin>());
    if (realTray) {
      registry.registerPlugin("TrayPlugin", std::unique_ptr<TrayPlugin>(new QtTrayPlugin));
    } else {
      tray = &static_cast<FakeTray&>(
          registry.registerPlugin("TrayPlugin", std::unique_ptr<TrayPlugin>(new FakeTray)));
    }
    registry.registerPlugin("WindowManagerPlugin", std::make_unique<WindowManagerPlugin>(window));
  }
  WindowManagerPlugin& windowManager() { return registry.get<WindowManagerPlugin>(); }
};

}  // namespace merva::app::test
