// The platform plug-ins the app reaches the desktop through, and the typed
// registry that holds them. merva_sync's main registers the six plug-ins
// (registerPlatformPlugins) and hands the registry to the app; the app asks
// for a plug-in by its type. Each plug-in is a thin layer over Qt, so the
// app's own code names the calls it makes and tests can look at them.
// Loop-thread only.
#pragma once

#include <QIcon>
#include <QObject>
#include <QRect>
#include <QSettings>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <typeindex>
#include <vector>

class QMenu;
class QSystemTrayIcon;

namespace merva::app {

class MainHostWindow;

class Plugin {
 public:
  virtual ~Plugin() = default;
};

// Native file dialogs. Each call is modal and returns the chosen path, or
// nothing when the user cancels. Tests register one that answers for the
// user.
class FilePickerPlugin : public Plugin {
 public:
  virtual std::optional<QString> getDirectoryPath(const QString& title,
                                                  const QString& initialDirectory);
  virtual std::optional<QString> getSavePath(const QString& title, const QString& suggestedPath,
                                             const QString& filter);
  virtual std::optional<QString> getOpenPath(const QString& title, const QString& filter,
                                             const QString& initialDirectory = {});
};

// The user's standard directories.
class PlatformDirectoriesPlugin : public Plugin {
 public:
  QString homeDirectory() const;
  // Where the app keeps its own data: $XDG_DATA_HOME/<organisation>/<app>.
  QString applicationSupportDirectory() const;
};

// Geometry of the screens.
class ScreenGeometryPlugin : public Plugin {
 public:
  // The primary screen's available area; empty without a screen.
  QRect primaryDisplayArea() const;
};

// The user's key-value preferences store: QSettings under the app's
// organisation and name, values kept with their own type.
class PreferencesPlugin : public Plugin {
 public:
  PreferencesPlugin();
  std::optional<QString> getString(const QString& key) const;
  std::optional<bool> getBool(const QString& key) const;
  std::optional<int> getInt(const QString& key) const;
  void setString(const QString& key, const QString& value);
  void setBool(const QString& key, bool value);
  void setInt(const QString& key, int value);
  bool containsKey(const QString& key) const;
  // Writes pending changes to disk; throws when the store cannot be written.
  void flush();

 private:
  std::unique_ptr<QSettings> settings_;
};

// One entry of the tray icon's menu; a separator has neither key nor label.
struct TrayMenuItem {
  QString key = {};
  QString label = {};
  bool separator = false;
  bool disabled = false;
  bool operator==(const TrayMenuItem&) const = default;
};

class TrayListener {
 public:
  virtual ~TrayListener() = default;
  virtual void onTrayIconMouseDown() {}
  virtual void onTrayIconRightMouseDown() {}
  virtual void onTrayMenuItemClick(const TrayMenuItem&) {}
};

// The icon in the desktop's tray (status notifier area) and its menu. The
// icon is named by its asset path ("assets/tray_idle.png"). Tests register
// a recording stand-in, as headless Qt has no tray.
class TrayPlugin : public Plugin {
 public:
  virtual void addListener(TrayListener* listener) = 0;
  virtual void removeListener(TrayListener* listener) = 0;
  virtual void setIcon(const QString& assetPath) = 0;
  virtual void setToolTip(const QString& text) = 0;
  // Replaces the whole menu.
  virtual void setContextMenu(const std::vector<TrayMenuItem>& items) = 0;
  virtual void popUpContextMenu() = 0;
  // Removes the icon.
  virtual void destroy() = 0;
  // Whether the desktop shows tray icons at all; without a host the icon
  // and its menu cannot be reached.
  virtual bool hostAvailable() const { return true; }
};

// QSystemTrayIcon with a QMenu whose actions carry the items' keys as object
// names. Either mouse button pops up the menu.
class QtTrayPlugin : public QObject, public TrayPlugin {
  Q_OBJECT
 public:
  QtTrayPlugin();
  ~QtTrayPlugin() override;
  void addListener(TrayListener* listener) override;
  void removeListener(TrayListener* listener) override;
  void setIcon(const QString& assetPath) override;
  void setToolTip(const QString& text) override;
  void setContextMenu(const std::vector<TrayMenuItem>& items) override;
  void popUpContextMenu() override;
  void destroy() override;
  bool hostAvailable() const override;
  QMenu* menu() const { return menu_.get(); }

 private:
  template <typename Event>
  void notify(Event event);
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  std::vector<TrayListener*> listeners_;
};

struct WindowOptions {
  QSize size;
  bool center = false;
  QSize minimumSize;
  bool skipTaskbar = false;
  QString title;
};

class WindowListener {
 public:
  virtual ~WindowListener() = default;
  virtual void onWindowClose() {}
};

// The app's one window: shown, hidden and focused by the app; with
// prevent-close on, its close button only raises the close event.
class WindowManagerPlugin : public Plugin {
 public:
  explicit WindowManagerPlugin(MainHostWindow& window) : window_(window) {}
  void ensureInitialized() {}
  void waitUntilReadyToShow(const WindowOptions& options, std::function<void()> ready);
  void show();
  void hide();
  void focus();
  bool isVisible() const;
  void setPreventClose(bool preventClose);
  void addListener(WindowListener* listener);
  void removeListener(WindowListener* listener);
  MainHostWindow& window() { return window_; }

 private:
  MainHostWindow& window_;
};

class PluginRegistry {
 public:
  // Registers `plugin` under `name`; a second plug-in of one type replaces
  // nothing and is refused.
  template <typename P>
  P& registerPlugin(const QString& name, std::unique_ptr<P> plugin) {
    auto [slot, inserted] = plugins_.try_emplace(std::type_index(typeid(P)));
    if (!inserted) throw std::logic_error("plug-in registered twice: " + name.toStdString());
    auto& kept = *plugin;
    slot->second = std::move(plugin);
    names_.append(name);
    return kept;
  }

  // The registered plug-in of type P; throws when there is none.
  template <typename P>
  P& get() const {
    auto found = plugins_.find(std::type_index(typeid(P)));
    if (found == plugins_.end()) throw std::logic_error("plug-in not registered");
    return static_cast<P&>(*found->second);
  }

  // The names, in the order the plug-ins were registered.
  const QStringList& names() const { return names_; }

 private:
  std::map<std::type_index, std::unique_ptr<Plugin>> plugins_;
  QStringList names_;
};

// Registers the six platform plug-ins in their fixed order: file picker,
// platform directories, screen geometry, preferences, tray, window manager.
void registerPlatformPlugins(PluginRegistry& registry, MainHostWindow& window);

}  // namespace merva::app
