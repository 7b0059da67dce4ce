/*
 * Stacks a note line, hidden while empty, over one replaceable content view, and sends a close
 * request either to the default widget handling or, with prevent-close on, to the registered
 * listeners.
 */
#include "app/ui/main_host_window.hpp"

#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

#include "app/plugin_registry.hpp"

namespace merva::app {

MainHostWindow::MainHostWindow(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  note_ = new QLabel;
  note_->setObjectName("windowNote");
  note_->setWordWrap(true);
  note_->setMargin(8);
  note_->setStyleSheet("background:#fff8e1;");
  note_->hide();
  layout->addWidget(note_);
}

void MainHostWindow::setNote(const QString& text) {
  note_->setText(text);
  note_->setVisible(!text.isEmpty());
}

QString MainHostWindow::note() const { return note_->text(); }

// The old view is deleted from the event loop rather than at once, so a view can be replaced from
// within one of its own signal handlers. A null view leaves just the note.
void MainHostWindow::setContentView(QWidget* view) {
  // Replacing the content keeps the window's frame: the layout only swaps
  // the child.
  if (content_) content_->deleteLater();
  content_ = view;
  if (view) layout()->addWidget(view);
}

// Listeners are held as plain pointers and not owned, so each must be removed before it is
// destroyed. Adding one twice keeps a single entry.
void MainHostWindow::addListener(WindowListener* listener) {
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
    listeners_.push_back(listener);
  }
}

void MainHostWindow::removeListener(WindowListener* listener) { std::erase(listeners_, listener); }

void MainHostWindow::closeEvent(QCloseEvent* event) {
  if (!preventClose_) {
    QWidget::closeEvent(event);
    return;
  }
  // Ignoring the event keeps the window open; with no listeners registered, the request then has
  // no further effect.
  event->ignore();
  // A listener may remove itself while handling the event.
  auto listeners = listeners_;
  for (auto* listener : listeners) listener->onWindowClose();
}

}  // namespace merva::app
