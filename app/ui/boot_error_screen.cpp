/*
 * Builds the failed-boot page once, with stretches above and below that centre it vertically; a
 * later error replaces the text in the same box.
 */
#include "app/ui/boot_error_screen.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/widgets.hpp"

namespace merva::app {

BootErrorScreen::BootErrorScreen(const QString& error, std::function<void()> retry,
                                 QWidget* parent)
    : QWidget(parent) {
  setObjectName("bootErrorScreen");
  auto* layout = new QVBoxLayout(this);
  layout->addStretch();
  layout->addWidget(heading("MervaSync failed to start", 1.4));
  error_ = tintedBox(error, BoxTone::error, true);
  error_->setObjectName("bootError");
  layout->addWidget(error_);
  auto* button = new QPushButton("Retry");
  button->setObjectName("retry");
  button->setDefault(true);
  // The handler owns the moved callback as long as the connection lasts. An empty std::function
  // would throw when the button is clicked.
  connect(button, &QPushButton::clicked, this, [retry = std::move(retry)] { retry(); });
  layout->addWidget(button, 0, Qt::AlignLeft);
  layout->addStretch();
}

void BootErrorScreen::setError(const QString& error) { error_->setText(error); }

}  // namespace merva::app
