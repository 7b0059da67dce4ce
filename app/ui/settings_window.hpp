// SettingsWindow: the window's content once the app is set up. It edits
// every field of AppSettings and shows the sync engine's recent events,
// newest first. "Save" refuses a FURL that is not one (it is written into
// the node's introducer list) and a local folder that cannot be created,
// showing why; otherwise it hands the collected settings to the shell's save
// callback, which stores them and restarts gateway and sync. The fields are
// filled once, when the window is made; later settings do not refill them.
// Loop-thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <vector>

#include "app/models/settings.hpp"
#include "app/models/sync_event.hpp"
#include "app/services/task.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace merva::app {

class FilePickerPlugin;

class SettingsWindow : public QWidget {
  Q_OBJECT
 public:
  using SaveCallback = std::function<Task<void>(AppSettings)>;

  SettingsWindow(AppSettings settings, std::vector<SyncEvent> events, FilePickerPlugin& picker,
                 SaveCallback onSave, std::function<void()> onHide, QWidget* parent = nullptr);

  void setRecentEvents(std::vector<SyncEvent> events);
  // The settings as the fields and the switch hold them now.
  AppSettings collect() const;
  bool saving() const { return saving_; }
  // Shows `text` above the buttons until the next save.
  void showError(const QString& text);

  // "↑" and its colour for an upload, and so on.
  static QString glyphOf(SyncEventType type);
  static QColor colourOf(SyncEventType type);

 private:
  QLineEdit* field(QVBoxLayout* layout, const QString& label, const char* name,
                   const QString& value, const QString& hint = {});
  QLineEdit* dirField(QVBoxLayout* layout, const QString& label, const char* name,
                      const QString& value);
  QWidget* group(const QString& title, const char* name, QWidget* body);
  QWidget* eventTile(const SyncEvent& event);
  Task<void> save();
  void setSaving(bool saving);

  AppSettings settings_;
  FilePickerPlugin& picker_;
  SaveCallback onSave_;
  std::function<void()> onHide_;
  bool saving_ = false;

  QLineEdit* localDir_ = nullptr;
  QLineEdit* mervaFolder_ = nullptr;
  QLineEdit* syncInterval_ = nullptr;
  QLineEdit* furl_ = nullptr;
  QLineEdit* sharesNeeded_ = nullptr;
  QLineEdit* sharesHappy_ = nullptr;
  QLineEdit* sharesTotal_ = nullptr;
  QLineEdit* gatewayUrl_ = nullptr;
  QLineEdit* gatewayDataDir_ = nullptr;
  QCheckBox* autoStart_ = nullptr;
  QVBoxLayout* events_ = nullptr;
  QLabel* saveError_ = nullptr;
  QPushButton* saveButton_ = nullptr;
};

}  // namespace merva::app
