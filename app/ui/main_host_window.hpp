// The app's one top-level window, owned by merva_sync's main. Its content is
// whatever view the app shows; closing it raises the close event for the
// window manager plug-in's listeners instead of closing while prevent-close
// is on.
#pragma once

#include <QWidget>
#include <vector>

class QLabel;

namespace merva::app {

class WindowListener;

class MainHostWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainHostWindow(QWidget* parent = nullptr);

  // Replaces the window's content view; the window owns it.
  void setContentView(QWidget* view);
  QWidget* contentView() const { return content_; }
  // A line above the content; none when empty.
  void setNote(const QString& text);
  QString note() const;

  void setPreventClose(bool preventClose) { preventClose_ = preventClose; }
  void addListener(WindowListener* listener);
  void removeListener(WindowListener* listener);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* content_ = nullptr;
  QLabel* note_ = nullptr;
  bool preventClose_ = false;
  std::vector<WindowListener*> listeners_;
};

}  // namespace merva::app
