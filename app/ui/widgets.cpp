#include "app/ui/widgets.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QStyle>


namespace merva::app {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setToolTip(text);
}

QSize ElidedLabel::minimumSizeHint() const { return QSize(0, QLabel::minimumSizeHint().height()); }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QRect area = contentsRect();
  QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, shown);
}

namespace {

struct Tint {
  const char* fill;
  const char* border;
};

Tint tintOf(BoxTone tone) {
  switch (tone) {
    case BoxTone::error:
      return {"#fdecea", "#e57373"};
    case BoxTone::warning:
      return {"#fff3e0", "#ffb74d"};
    case BoxTone::success:
      return {"#e8f5e9", "#81c784"};
    case BoxTone::info:
      break;
  }
  return {"#e3f2fd", "#90caf9"};
}

QString boxStyle(BoxTone tone) {
  auto tint = tintOf(tone);
  return QString("background:%1; border:1px solid %2; border-radius:6px; padding:8px; color:#212121;")
      .arg(tint.fill, tint.border);
}

}  // namespace

QFont monospaceFont(double scale) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * scale);
  return font;
}

QLabel* tintedBox(const QString& text, BoxTone tone, bool monospace) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet(boxStyle(tone));
  if (monospace) label->setFont(monospaceFont(0.9));
  return label;
}

QWidget* banner(const QString& text, BoxTone tone) {
  auto* box = new QFrame;
  box->setObjectName("banner");
  auto tint = tintOf(tone);
  box->setStyleSheet(QString("QFrame#banner { background:%1; border:1px solid %2; border-radius:6px; }")
                         .arg(tint.fill, tint.border));
  auto* layout = new QHBoxLayout(box);
  auto* icon = new QLabel;
  QStyle::StandardPixmap pixmap = tone == BoxTone::success   ? QStyle::SP_DialogApplyButton
                                  : tone == BoxTone::warning ? QStyle::SP_MessageBoxWarning
                                  : tone == BoxTone::error   ? QStyle::SP_MessageBoxCritical
                                                             : QStyle::SP_MessageBoxInformation;
  icon->setPixmap(box->style()->standardIcon(pixmap).pixmap(20, 20));
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  layout->addWidget(icon, 0, Qt::AlignTop);
  layout->addWidget(label, 1);
  return box;
}

QLabel* errorBox(const QString& text) {
  auto* box = tintedBox(text.isEmpty() ? QString("Unknown error") : text, BoxTone::error, true);
  box->setObjectName("errorBox");
  return box;
}

QProgressBar* spinner() {
  auto* bar = new QProgressBar;
  bar->setRange(0, 0);  // busy: the bar runs without an end
  bar->setTextVisible(false);
  bar->setMaximumWidth(120);
  bar->setMaximumHeight(12);
  return bar;
}

QWidget* spinnerView(const QString& text) {
  auto* view = new QWidget;
  auto* layout = new QHBoxLayout(view);
  layout->addWidget(spinner());
  auto* label = new QLabel(text);
  label->setObjectName("spinnerText");
  label->setWordWrap(true);
  layout->addWidget(label, 1);
  return view;
}

QLabel* heading(const QString& text, double scale) {
  auto* label = new QLabel(text);
  QFont font = label->font();
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * scale);
  font.setBold(true);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

QLabel* greyNote(const QString& text, bool monospace) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet("color:#757575;");
  QFont font = monospace ? monospaceFont(0.85) : label->font();
  if (!monospace && font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 0.9);
  label->setFont(font);
  return label;
}

QString shortenedTo(const QString& text, int limit) {
  return text.size() > limit ? text.left(limit) + "…" : text;
}

}  // namespace merva::app
