/*
 * Prints debug lines with secrets cut short: appLog searches whole lines for caps, while redactCap
 * and redactFurl reduce a single cap or FURL to its leading part.
 */
#include "app/services/app_log.hpp"

#include <QRegularExpression>
#include <cstdio>

namespace merva::app {

void appLog(const QString& line) {
  // Caps can also arrive inside gateway answers and error texts: every line
  // passes the redactor.
  static const QRegularExpression cap(R"(\b(URI:(?:[A-Z][A-Z0-9-]*:)+)[A-Za-z0-9_.:-]+)");
  QString redacted = line;
  redacted.replace(cap, "\\1…");
  auto bytes = (redacted + "\n").toUtf8();
  std::fwrite(bytes.constData(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

namespace {
bool isTag(QStringView part) {
  if (part.isEmpty()) return false;
  for (QChar c : part) {
    if (!(c.isUpper() || c.isDigit() || c == '-')) return false;
  }
  return true;
}
}  // namespace

QString redactCap(const QString& cap) {
  QString kept;
  qsizetype start = 0;
  while (true) {
    auto colon = cap.indexOf(':', start);
    if (colon < 0) break;
    auto part = QStringView(cap).mid(start, colon - start);
    // The first part that is no tag ends the kept prefix: URI:DIR2:abc:def gives URI:DIR2:…, and
    // text without a colon gives the ellipsis alone.
    if (!isTag(part)) break;
    kept += part.toString() + ":";
    start = colon + 1;
  }
  return kept + "…";
}

QString redactFurl(const QString& furl) {
  auto slash = furl.indexOf('/', furl.startsWith("pb://") ? 5 : 0);
  if (slash < 0) return "…";
  return furl.left(slash + 1) + "…";
}

}  // namespace merva::app
