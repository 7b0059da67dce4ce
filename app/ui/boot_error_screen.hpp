// The window's content after a failed boot: the title, the error text in a
// tinted monospaced box, and "Retry", which boots again.
#pragma once

#include <QWidget>
#include <functional>

class QLabel;

namespace merva::app {

class BootErrorScreen : public QWidget {
  Q_OBJECT
 public:
  BootErrorScreen(const QString& error, std::function<void()> retry, QWidget* parent = nullptr);
  void setError(const QString& error);

 private:
  QLabel* error_;
};

}  // namespace merva::app
