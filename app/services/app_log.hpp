// The app's debug lines, written to standard output as they happen. Secrets
// never reach them whole: caps and FURLs pass through the redactors first.
#pragma once

#include <QString>

namespace merva::app {

void appLog(const QString& line);

// The cap's kind, "URI:DIR2:…" for a directory write cap: the leading
// upper-case tags without the key material.
QString redactCap(const QString& cap);

// "pb://<tub id>@<hints>/…": the FURL without its swissnum, the part that
// grants access.
QString redactFurl(const QString& furl);

}  // namespace merva::app
