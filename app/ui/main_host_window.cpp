#include "app/ui/main_host_window.hpp"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "app/plugin_registry.hpp"

namespace merva::app {

MainHostWindow::MainHostWindow(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

void MainHostWindow::setContentView(QWidget* view) {
  // Replacing the content keeps the window's frame: the layout only swaps
  // the child.
  if (content_) content_->deleteLater();
  content_ = view;
  if (view) layout()->addWidget(view);
}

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
  event->ignore();
  // A listener may remove itself while handling the event.
  auto listeners = listeners_;
  for (auto* listener : listeners) listener->onWindowClose();
}

}  // namespace merva::app
