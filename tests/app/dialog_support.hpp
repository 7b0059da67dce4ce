// Driving the tray's dialogs headless: a window to open them over, finding
// their widgets by name, and waiting for a phase.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include "app/ui/app_dialog.hpp"
#include "tests/app/app_test_support.hpp"

namespace merva::app::test {

template <typename Dialog>
class DialogDriver {
 public:
  explicit DialogDriver(Dialog* dialog) : dialog_(dialog) {
    window_.resize(520, 640);
    window_.show();
    openModal(window_, dialog);
  }
  Dialog& operator*() { return *dialog_; }
  Dialog* operator->() { return dialog_; }
  bool gone() const { return dialog_.isNull(); }
  QWidget& window() { return window_; }

  template <typename W = QPushButton>
  W* find(const char* name) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    W* found = nullptr;
    // The widgets of the phase shown, not those of a phase going away.
    for (auto* widget : dialog_->template findChildren<W*>(name)) {
      if (widget->isVisibleTo(dialog_)) found = widget;
    }
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  bool has(const char* name) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (auto* widget : dialog_->template findChildren<QWidget*>(name)) {
      if (widget->isVisibleTo(dialog_)) return true;
    }
    return false;
  }
  void click(const char* name) { QTest::mouseClick(find(name), Qt::LeftButton); }
  void type(const char* name, const QString& text) {
    auto* field = find<QLineEdit>(name);
    field->clear();
    QTest::keyClicks(field, text);
  }
  template <typename Phase>
  bool waitFor(Phase phase) {
    return runUntil([&] { return !dialog_ || dialog_->phase() == phase; }) && dialog_;
  }
  QString text(const char* name) { return find<QLabel>(name)->text(); }

 private:
  QWidget window_;
  QPointer<Dialog> dialog_;
};

}  // namespace merva::app::test
