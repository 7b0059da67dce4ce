// The base of the tray's dialogs and the modal barrier they open on. A
// dialog is a small machine of phases: each phase chooses its content and
// buttons, drawn afresh by render(). It opens over the app's window behind a
// barrier that blocks the window; a click on the barrier, outside the
// dialog, dismisses it. Work a dismissed dialog had started runs to its end
// and changes nothing on screen. Loop-thread only.
#pragma once

#include <QFrame>
#include <QList>
#include <functional>

class QPushButton;
class QVBoxLayout;
class QHBoxLayout;

namespace merva::app {

class AppDialog : public QFrame {
  Q_OBJECT
 public:
  AppDialog(const QString& title, int width);
  // Takes the dialog off the screen, with no result.
  void dismiss();

 signals:
  void closed();

 protected:
  // Draws the current phase: implementations call showPhase().
  virtual void render() = 0;
  // Replaces the content and the buttons.
  void showPhase(QWidget* content, QList<QPushButton*> buttons);
  QPushButton* button(const QString& text, const char* name, std::function<void()> action,
                      bool enabled = true);

 private:
  QVBoxLayout* body_;
  QHBoxLayout* buttons_;
  QWidget* content_ = nullptr;
};

// Opens `dialog` over `window` behind a barrier; both go when the dialog
// is dismissed.
void openModal(QWidget& window, AppDialog* dialog);

}  // namespace merva::app
