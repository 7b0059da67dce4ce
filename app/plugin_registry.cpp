/*
 * Passes the app's desktop requests on to Qt and evens out the answers: a cancelled dialog or
 * unusable preference becomes nullopt, a failed write an exception. Tray clicks travel the other
 * way, from Qt signals through notify() to the registered listeners, which may call back to pop up
 * the menu. Window calls go on to the host window. registerPlatformPlugins() creates one plug-in
 * of each kind, stored under the type the app asks for.
 */
#include "app/plugin_registry.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <stdexcept>

#include "app/app_identity.hpp"
#include "app/ui/main_host_window.hpp"

namespace merva::app {

// The preferences store and the data directory below name both constants themselves, so they do
// not depend on this having run.
void applyAppIdentity() {
  QCoreApplication::setOrganizationName(ORGANISATION);
  QCoreApplication::setApplicationName(APPLICATION);
}

namespace {
// Qt's file dialogs answer a cancel with an empty string, which must not pass for a path.
std::optional<QString> chosen(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  return path;
}
}  // namespace

std::optional<QString> FilePickerPlugin::getDirectoryPath(const QString& title,
                                                          const QString& initialDirectory) {
  return chosen(QFileDialog::getExistingDirectory(nullptr, title, initialDirectory));
}

// The file need not exist yet; by default Qt asks before an existing one is taken.
std::optional<QString> FilePickerPlugin::getSavePath(const QString& title,
                                                     const QString& suggestedPath,
                                                     const QString& filter) {
  return chosen(QFileDialog::getSaveFileName(nullptr, title, suggestedPath, filter));
}

std::optional<QString> FilePickerPlugin::getOpenPath(const QString& title, const QString& filter,
                                                     const QString& initialDirectory) {
  // Qt takes the directory before the filter, the reverse of this method's order.
  return chosen(QFileDialog::getOpenFileName(nullptr, title, initialDirectory, filter));
}

QString PlatformDirectoriesPlugin::homeDirectory() const { return QDir::homePath(); }

// GenericDataLocation carries no app names, so they are appended here: with the default data home
// this gives ~/.local/share/Merva/MervaSync.
QString PlatformDirectoriesPlugin::applicationSupportDirectory() const {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" +
         ORGANISATION + "/" + APPLICATION;
}

QRect ScreenGeometryPlugin::primaryDisplayArea() const {
  auto* screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

PreferencesPlugin::PreferencesPlugin()
    : settings_(std::make_unique<QSettings>(ORGANISATION, APPLICATION)) {}

std::optional<QString> PreferencesPlugin::getString(const QString& key) const {
  if (!settings_->contains(key)) return std::nullopt;
  auto value = settings_->value(key);
  if (!value.canConvert<QString>()) return std::nullopt;
  return value.toString();
}

std::optional<bool> PreferencesPlugin::getBool(const QString& key) const {
  if (!settings_->contains(key)) return std::nullopt;
  // The INI backend keeps every value as text: accept its own spellings only.
  auto value = settings_->value(key);
  // A value set in this session still has its bool type; one read back from the file is text. "1"
  // or "yes" gives nullopt, leaving the default to the caller.
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  auto text = value.toString();
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Going through text handles stored numbers and INI strings alike: "30" gives 30, while "30s" or
// 3000000000, too large for an int, gives nullopt.
std::optional<int> PreferencesPlugin::getInt(const QString& key) const {
  if (!settings_->contains(key)) return std::nullopt;
  bool ok = false;
  int number = settings_->value(key).toString().toInt(&ok);
  if (!ok) return std::nullopt;
  return number;
}

// Changes stay in memory until Qt writes them at a time of its own; flush() forces the write.
void PreferencesPlugin::setString(const QString& key, const QString& value) {
  settings_->setValue(key, value);
}
void PreferencesPlugin::setBool(const QString& key, bool value) { settings_->setValue(key, value); }
void PreferencesPlugin::setInt(const QString& key, int value) { settings_->setValue(key, value); }
bool PreferencesPlugin::containsKey(const QString& key) const { return settings_->contains(key); }

void PreferencesPlugin::flush() {
  settings_->sync();
  // sync() returns nothing, so the status is where a failed write shows.
  if (settings_->status() != QSettings::NoError) {
    throw std::runtime_error("could not write the preferences file " +
                             settings_->fileName().toStdString());
  }
}

QtTrayPlugin::QtTrayPlugin()
    : icon_(std::make_unique<QSystemTrayIcon>()), menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName("trayMenu");
  // The menu is popped up by hand for both buttons, so the icon gets none of
  // its own: a right click would otherwise open it twice.
  connect(icon_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // Trigger is the plain click and Context the right one; other reasons, such as a
            // double click, are ignored.
            if (reason == QSystemTrayIcon::Trigger) {
              notify([](TrayListener* l) { l->onTrayIconMouseDown(); });
            } else if (reason == QSystemTrayIcon::Context) {
              notify([](TrayListener* l) { l->onTrayIconRightMouseDown(); });
            }
          });
}

// Defined here because the header only forward-declares QMenu and QSystemTrayIcon, and unique_ptr
// needs the full types to delete them.
QtTrayPlugin::~QtTrayPlugin() = default;

template <typename Event>
void QtTrayPlugin::notify(Event event) {
  // A listener may remove itself while handling the event.
  auto listeners = listeners_;
  // The loop runs over the copy, so a listener removed by an earlier one still gets this event and
  // must live until the round ends.
  for (auto* listener : listeners) event(listener);
}

// A second add of the same listener is ignored, so it hears each event once. Listeners are not
// owned and must remove themselves before they die.
void QtTrayPlugin::addListener(TrayListener* listener) {
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
    listeners_.push_back(listener);
  }
}

void QtTrayPlugin::removeListener(TrayListener* listener) { std::erase(listeners_, listener); }

// The path is looked up in Qt's resources: "assets/tray_idle.png" becomes
// ":/assets/tray_idle.png". show() follows setIcon() because a tray icon needs an image to appear,
// and it also brings the icon back after destroy().
void QtTrayPlugin::setIcon(const QString& assetPath) {
  icon_->setIcon(QIcon(":/" + assetPath));
  icon_->show();
}

void QtTrayPlugin::setToolTip(const QString& text) { icon_->setToolTip(text); }

void QtTrayPlugin::setContextMenu(const std::vector<TrayMenuItem>& items) {
  // The old actions go later: the click being handled may be one of them.
  for (auto* action : menu_->actions()) {
    // actions() returns a list of its own, so removing from the menu does not disturb the loop.
    menu_->removeAction(action);
    action->deleteLater();
  }
  for (const auto& item : items) {
    auto* action = new QAction(menu_.get());
    if (item.separator) {
      action->setSeparator(true);
    } else {
      action->setObjectName(item.key);
      action->setText(item.label);
      action->setEnabled(!item.disabled);
      // The item is captured by value, since a click comes long after `items` may be gone.
      // Separators get no connection.
      connect(action, &QAction::triggered, this,
              [this, item] { notify([&](TrayListener* l) { l->onTrayMenuItemClick(item); }); });
    }
    menu_->addAction(action);
  }
}

// popup() returns at once, unlike exec(), so the click's handler is not held up while the menu is
// open.
void QtTrayPlugin::popUpContextMenu() { menu_->popup(QCursor::pos()); }

// The icon is hidden, not deleted, so later calls on it remain valid.
void QtTrayPlugin::destroy() { icon_->hide(); }

bool QtTrayPlugin::hostAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

// The minimum is set before the size, and both before centring, which reads the final width and
// height. Empty sizes are skipped and leave the window's own.
void WindowManagerPlugin::waitUntilReadyToShow(const WindowOptions& options,
                                               std::function<void()> ready) {
  window_.setWindowTitle(options.title);
  if (!options.minimumSize.isEmpty()) window_.setMinimumSize(options.minimumSize);
  if (!options.size.isEmpty()) window_.resize(options.size);
  // Qt hides a visible window when its flags change, so this belongs before the first show.
  if (options.skipTaskbar) {
    // A tool window stays out of the task bar and the window switcher.
    window_.setWindowFlag(Qt::Tool, true);
  }
  if (options.center) {
    if (auto* screen = QGuiApplication::primaryScreen()) {
      auto area = screen->availableGeometry();
      // For a 520 by 640 window and an area centred on (960, 540), the top left corner goes to
      // (700, 220).
      window_.move(area.center() - QPoint(window_.width() / 2, window_.height() / 2));
    }
  }
  // Ready once the event loop runs, as the platform window is made then.
  QTimer::singleShot(0, &window_, std::move(ready));
}

void WindowManagerPlugin::show() { window_.show(); }
void WindowManagerPlugin::hide() { window_.hide(); }
// raise() brings the window to the top of the stack, activateWindow() asks for the keyboard focus.
// A hidden window gains nothing from either, so callers show it first.
void WindowManagerPlugin::focus() {
  window_.raise();
  window_.activateWindow();
}
bool WindowManagerPlugin::isVisible() const { return window_.isVisible(); }
void WindowManagerPlugin::setPreventClose(bool preventClose) {
  window_.setPreventClose(preventClose);
}
void WindowManagerPlugin::addListener(WindowListener* listener) { window_.addListener(listener); }
void WindowManagerPlugin::removeListener(WindowListener* listener) {
  window_.removeListener(listener);
}

// Calling this twice on one registry throws at the first plug-in. The window is held by reference
// and must outlive the registry's use of it.
void registerPlatformPlugins(PluginRegistry& registry, MainHostWindow& window) {
  registry.registerPlugin("FilePickerPlugin", std::make_unique<FilePickerPlugin>());
  registry.registerPlugin("PlatformDirectoriesPlugin",
                          std::make_unique<PlatformDirectoriesPlugin>());
  registry.registerPlugin("ScreenGeometryPlugin", std::make_unique<ScreenGeometryPlugin>());
  registry.registerPlugin("PreferencesPlugin", std::make_unique<PreferencesPlugin>());
  // The registry files a plug-in under the pointer's static type. Passed as a QtTrayPlugin pointer
  // it would be filed under that type, and get<TrayPlugin>() would throw.
  registry.registerPlugin("TrayPlugin", std::unique_ptr<TrayPlugin>(new QtTrayPlugin));
  registry.registerPlugin("WindowManagerPlugin", std::make_unique<WindowManagerPlugin>(window));
}

}  // namespace merva::app
