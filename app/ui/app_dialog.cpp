/*
 * Provides the frame of a modal dialog: a title, a body and a button row, which subclasses fill
 * through showPhase(). openModal() places the dialog inside a barrier that covers the window,
 * centres it and owns it. dismiss() emits closed, which closes the barrier, and that in turn
 * deletes both.
 */
#include "app/ui/app_dialog.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/widgets.hpp"

namespace merva::app {

namespace {

// Covers the window, dims it, and dismisses its dialog on a click outside.
class ModalBarrier : public QWidget {
 public:
  ModalBarrier(QWidget& window, AppDialog* dialog) : QWidget(&window), dialog_(dialog) {
    setObjectName("modalBarrier");
    // Closing the barrier deletes it, and the dialog goes with it as its child, so the dialog must
    // be allocated with new.
    setAttribute(Qt::WA_DeleteOnClose);
    dialog->setParent(this);
    window.installEventFilter(this);
    connect(dialog, &AppDialog::closed, this, &QWidget::close);
    fit();
  }

 protected:
  // The barrier is in no layout of the window, so it follows the window's size by watching its
  // events; returning false lets them through.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) fit();
    return false;
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 110));
  }
  void mousePressEvent(QMouseEvent* event) override {
    // Presses the dialog itself does not handle also arrive here, hence the test. Both positions
    // are in the barrier's coordinates.
    if (!dialog_->geometry().contains(event->position().toPoint())) dialog_->dismiss();
  }
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  void fit() { setGeometry(parentWidget()->rect()); }
  void place() {
    int width = std::min(dialog_->maximumWidth(), this->width() - 24);
    dialog_->setFixedWidth(std::max(width, 200));
    // Measured after the width is set. A hint of 300 in a barrier 600 high stays 300 and lands at
    // y 150; a hint of 900 is cut to 576, leaving 12 above and below.
    int height = std::min(dialog_->sizeHint().height(), this->height() - 24);
    dialog_->resize(dialog_->width(), height);
    dialog_->move((this->width() - dialog_->width()) / 2, (this->height() - height) / 2);
  }

  AppDialog* dialog_;
};

}  // namespace

AppDialog::AppDialog(const QString& title, int width) {
  setObjectName("dialog");
  setMaximumWidth(width);
  setAutoFillBackground(true);
  setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(this);
  auto* titleLabel = heading(title, 1.2);
  titleLabel->setObjectName("dialogTitle");
  layout->addWidget(titleLabel);
  body_ = new QVBoxLayout;
  layout->addLayout(body_, 1);
  buttons_ = new QHBoxLayout;
  buttons_->addStretch();
  layout->addLayout(buttons_);
}

void AppDialog::dismiss() {
  hide();
  emit closed();
}

void AppDialog::showPhase(QWidget* content, QList<QPushButton*> buttons) {
  // Deleted later, not now: this call may come from a signal of one of the widgets being replaced.
  if (content_) content_->deleteLater();
  content_ = content;
  body_->addWidget(content);
  content->show();  // at once, not on the layout's later turn
  // Item 0 is the stretch that pushes the buttons to the right, so it stays.
  while (buttons_->count() > 1) {
    auto* item = buttons_->takeAt(1);
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  for (auto* b : buttons) {
    buttons_->addWidget(b);
    b->show();
  }
  // There is no parent yet when a subclass renders in its constructor; the barrier then lays the
  // dialog out when it is shown.
  if (auto* barrier = parentWidget()) {
    // The new phase may be taller or shorter: lay the dialog out again.
    QResizeEvent resize(barrier->size(), barrier->size());
    QCoreApplication::sendEvent(barrier, &resize);
  }
}

QPushButton* AppDialog::button(const QString& text, const char* name,
                               std::function<void()> action, bool enabled) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  b->setEnabled(enabled);
  if (action) connect(b, &QPushButton::clicked, this, std::move(action));
  return b;
}

void openModal(QWidget& window, AppDialog* dialog) {
  auto* barrier = new ModalBarrier(window, dialog);
  barrier->show();
  barrier->raise();
  // Needed because setParent() in the barrier's constructor leaves the dialog hidden.
  dialog->show();
}

}  // namespace merva::app
