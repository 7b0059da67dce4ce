// Small pieces the app's views share: texts cut with an ellipsis, the
// tinted boxes for errors, warnings and success, and the busy indicator.
#pragma once

#include <QLabel>
#include <QString>

#include "app/services/failure_text.hpp"

class QHBoxLayout;
class QProgressBar;

namespace merva::app {

// A one-line label that shows its whole text when it fits and cuts it with
// an ellipsis at the end when it does not; text() stays the whole text.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

enum class BoxTone { error, warning, success, info };

// The text in a rounded box tinted by `tone` (light red, orange, green or
// blue); `monospace` for error texts.
QLabel* tintedBox(const QString& text, BoxTone tone, bool monospace = false);
// A banner: an icon for the tone, then the text, in a tinted box.
QWidget* banner(const QString& text, BoxTone tone);
// An error box of a dialog: the text, or "Unknown error" when it is empty.
QLabel* errorBox(const QString& text);
// A small busy indicator followed by `text`.
QWidget* spinnerView(const QString& text);
QProgressBar* spinner();

QLabel* heading(const QString& text, double scale = 1.0);
QLabel* greyNote(const QString& text, bool monospace = false);
QFont monospaceFont(double scale = 1.0);

// "text" cut to `limit` characters followed by "…" when it is longer.
QString shortenedTo(const QString& text, int limit);

}  // namespace merva::app
