/*
 * Sends every request to the node's web gateway through one coroutine, send, and keeps the aliases
 * file. Methods that address items by path get the root cap from rootWriteCap, build a URL below
 * it, await send, and only then judge the status and read the body. The root cap is read from the
 * aliases file on first need and shared through rootCap_; ensureRootAlias also sets it, and
 * restoreAliases clears it. Once dispose has run, send refuses further requests, while the alias
 * methods that need only the file still work.
 */
#include "app/services/merva_client.hpp"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/services/app_log.hpp"
#include "app/services/atomic_file.hpp"

namespace merva::app {

namespace {

using Json = nlohmann::ordered_json;

// Caps what a reply holds in memory during a download: once this much is unread, Qt stops taking
// more from the socket, so a slow disk slows the transfer instead of filling memory.
constexpr qint64 DOWNLOAD_BUFFER_BYTES = 1024 * 1024;
constexpr qint64 ALIASES_FILE_LIMIT = 16 * 1024 * 1024;

// A "/" inside a segment becomes %2F, so a single name cannot turn into two path segments.
QString encodeSegment(const QString& segment, const QByteArray& keep = {}) {
  return QString::fromLatin1(QUrl::toPercentEncoding(segment, keep));
}

// Lines split at LF, CR or CRLF.
QStringList splitLines(const QString& text) {
  // CRLF must be the first alternative: with "\r" before it, "a\r\nb" would split into three
  // lines, the middle one empty.
  static const QRegularExpression breaks("\r\n|\r|\n");
  return text.split(breaks);
}

struct AliasLine {
  QString name;  // before the first ": ", after the line's trim
  QString cap;   // trimmed
};

// The lines the app's reader takes: trimmed, neither empty nor a comment,
// holding ": ".
std::vector<AliasLine> aliasLines(const QString& text) {
  std::vector<AliasLine> lines;
  for (const auto& raw : splitLines(text)) {
    // Trimming first drops a name without a cap: "docs: " becomes "docs:", which no longer holds
    // ": " and is skipped below.
    QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    auto colon = line.indexOf(": ");
    if (colon < 0) continue;
    // The cut is at the first ": ", so colons inside the cap survive: "docs: a:b:c" gives "docs"
    // and "a:b:c". A blank before the colon stays in the name.
    lines.push_back({line.left(colon), line.mid(colon + 2).trimmed()});
  }
  return lines;
}

QString shortened(const QByteArray& body, int limit) {
  QString text = QString::fromUtf8(body);
  return text.size() > limit ? text.left(limit) + "…" : text;
}

// Malformed JSON throws nlohmann's parse_error, which no method here catches, so it reaches
// whoever awaits the request.
Json parseJson(const QByteArray& body) {
  return Json::parse(body.constData(), body.constData() + body.size());
}

// A node's read cap, else its write cap, else nothing.
QString capOf(const Json& properties) {
  for (const char* name : {"ro_uri", "rw_uri"}) {
    auto found = properties.find(name);
    // A null or non-string value counts as missing: with "ro_uri" null and "rw_uri" "x" the result
    // is "x".
    if (found != properties.end() && found->is_string()) {
      return QString::fromStdString(found->get<std::string>());
    }
  }
  return {};
}

}  // namespace

// Splits before encoding, so the slashes stay separators. The path must be plain text: one already
// encoded would be encoded again, "a%20b" becoming "a%2520b".
QString encodePath(const QString& path) {
  QStringList segments = path.split('/');
  for (auto& segment : segments) segment = encodeSegment(segment);
  return segments.join('/');
}

MervaClient::MervaClient(QString baseUrl, QString nodeDirectory, Limits limits)
    : baseUrl_(std::move(baseUrl)),
      nodeDirectory_(std::move(nodeDirectory)),
      limits_(limits),
      http_(std::make_unique<QNetworkAccessManager>()) {
  http_->setProxy(QNetworkProxy::NoProxy);
  http_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

MervaClient::~MervaClient() { dispose(); }

void MervaClient::dispose() {
  if (!http_) return;
  // abort() emits finished, which ends the wait in send, so a request in flight fails instead of
  // hanging.
  for (auto* reply : http_->findChildren<QNetworkReply*>()) reply->abort();
  // Releasing leaves http_ null, which makes a second dispose return at once and send throw.
  // Deletion waits for the event loop, since this may run inside a signal of the manager or a
  // reply.
  http_.release()->deleteLater();
}

void MervaClient::validateCap(const QString& cap) {
  bool bad = cap.isEmpty();
  // Line breaks count as blanks: a cap holding one would add a line of its own to the aliases
  // file, perhaps a second "merva" entry.
  for (QChar c : cap) bad = bad || c.isSpace() || c.category() == QChar::Other_Control;
  if (bad) throw MervaException("A cap must be one word without blanks or control characters.");
}

void MervaClient::validateAliasName(const QString& name) {
  // Each ban matches the way aliasLines reads: a leading "#" would make the entry a comment, a
  // colon could move the cut between name and cap, and outer blanks would be trimmed away.
  bool bad = name.isEmpty() || name.startsWith('#');
  for (QChar c : name) {
    bad = bad || c == ':' || c.isSpace() || c.category() == QChar::Other_Control;
  }
  if (bad) {
    throw MervaException(
        "An alias name must not be empty, begin with \"#\", or hold a colon, "
        "a blank or a control character.");
  }
}

QString MervaClient::rootUrl(const QString& cap) const {
  // ":" is kept as it stands: caps are colon-separated and a path may hold it.
  return baseUrl_ + "/uri/" + encodeSegment(cap, ":");
}

// The URL as the log may show it: the root cap by its kind only.
QString MervaClient::shown(const QString& url) const {
  if (!rootCap_) return url;
  QString text = url;
  // The cap must be encoded here exactly as rootUrl does it; otherwise replace finds nothing and
  // the full cap stays in the text.
  return text.replace(encodeSegment(*rootCap_, ":"), redactCap(*rootCap_));
}

void MervaClient::assertOk(const Answer& answer) {
  // Redirects are not followed, so a 3xx is no answer to what was asked.
  if (answer.status >= 200 && answer.status < 300) return;
  // The gateway's own text becomes the message, and the status travels with it.
  throw MervaException(QString::fromUtf8(answer.body).trimmed(), answer.status);
}

// Returns for any HTTP status, errors included; the caller decides what a status means. `upload`
// and `download` are borrowed and must live until the await ends, which a QFile local to the
// awaiting coroutine does. For a 2xx download the bytes go to the device and answer.body stays
// empty, while an error's text is still collected in answer.body for assertOk.
Task<MervaClient::Answer> MervaClient::send(Verb verb, QString url, QIODevice* upload,
                                            QIODevice* download, bool totalLimit) {
  if (!http_) throw MervaException("The web client has been closed.");
  // The URL arrives percent-encoded already; strict parsing refuses malformed text instead of
  // repairing it into some other address.
  QUrl parsed = QUrl::fromEncoded(url.toUtf8(), QUrl::StrictMode);
  if (!parsed.isValid()) throw MervaException("Not a valid gateway URL: " + shown(url));
  QNetworkRequest request(parsed);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setTransferTimeout(totalLimit ? limits_.verifyTotal : limits_.inactivity);
  // A QPointer turns null when the reply is destroyed, which is how the code after the wait learns
  // that the reply is gone.
  QPointer<QNetworkReply> reply;
  switch (verb) {
    case Verb::Get:
      reply = http_->get(request);
      break;
    case Verb::Post:
      // The operation is named in the query, as in "?t=mkdir", so the body is empty.
      reply = http_->post(request, QByteArray());
      break;
    case Verb::Put:
      request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
      request.setHeader(QNetworkRequest::ContentLengthHeader, upload->size());
      reply = http_->put(request, upload);
      break;
    case Verb::Delete:
      reply = http_->deleteResource(request);
      break;
  }
  // The handlers below write to answer and failure by reference; both live in the coroutine's
  // frame and so outlast the suspension.
  Answer answer;
  QString failure;
  if (download) reply->setReadBufferSize(DOWNLOAD_BUFFER_BYTES);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [&, reply] {
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QByteArray chunk = reply->readAll();
    if (download && status >= 200 && status < 300) {
      if (download->write(chunk) != chunk.size()) {
        // Set before abort(), because abort() emits finished and the code after the wait looks at
        // failure first.
        failure = "cannot write the download: " + download->errorString();
        reply->abort();
      }
      return;
    }
    // Tested before appending, so the body never grows past the limit: with 60 MiB held and a
    // limit of 64, a chunk of 5 is refused, one of 4 still fits.
    if (answer.body.size() + chunk.size() > limits_.maxAnswerBytes) {
      failure = "the gateway's answer is larger than " + QString::number(limits_.maxAnswerBytes) +
                " bytes";
      reply->abort();
      return;
    }
    answer.body += chunk;
  });
  QTimer total;
  co_await Resumption([&](auto resume) {
    QObject::connect(reply, &QNetworkReply::finished, reply, resume);
    // Also ends the wait when the reply is deleted without having finished; reply is then null.
    QObject::connect(reply, &QObject::destroyed, resume);
    // The transfer timeout starts anew whenever bytes move, so a gateway sending one byte every 9
    // s would never reach a limit of 10 s. This timer runs from the start regardless.
    if (totalLimit) {
      total.setSingleShot(true);
      QObject::connect(&total, &QTimer::timeout, reply, [&, reply] {
        failure = "the gateway did not answer within " +
                  QString::number(limits_.verifyTotal / 1000) + " s";
        reply->abort();
      });
      total.start(limits_.verifyTotal);
    }
  });
  if (!reply) throw MervaException("The web client has been closed.");
  reply->deleteLater();
  // Comes before the status: a reply aborted by a handler above may already carry a 200, and a
  // half-written download would pass for a complete one.
  if (!failure.isEmpty()) throw std::runtime_error(failure.toStdString());
  answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (answer.status == 0) {
    // No HTTP answer at all: refused, reset, timed out.
    throw std::runtime_error((shown(url) + ": " + reply->errorString()).toStdString());
  }
  co_return answer;
}

// Once known, the cap is answered from memory, so a later edit of the file by another program goes
// unnoticed until restoreAliases or a new client.
Task<QString> MervaClient::rootWriteCap() {
  if (rootCap_) co_return *rootCap_;
  QString path = aliasesPath();
  appLog("[merva] reading aliases from " + path);
  auto text = readSmallFile(path, ALIASES_FILE_LIMIT);
  if (!text) {
    throw MervaException("Aliases file not found at " + path +
                         ".\n\nMake sure the gateway data directory is correct in Settings.");
  }
  for (const auto& line : aliasLines(QString::fromUtf8(*text))) {
    if (line.name != "merva") continue;
    // The first "merva" line decides: if its cap is malformed this throws, and later lines are not
    // tried.
    validateCap(line.cap);
    appLog("[merva] resolved merva: → " + redactCap(line.cap));
    rootCap_ = line.cap;
    co_return line.cap;
  }
  throw MervaException("No \"merva:\" alias found in " + path +
                       ".\n\nRun this in a terminal to create it:\n  merva --node-directory " +
                       nodeDirectory_ + " create-alias merva");
}

// Replaces the whole file, so callers pass the complete text, including the lines they mean to
// keep.
void MervaClient::writeAliases(const QByteArray& text) {
  // The aliases file holds the root cap: losing it loses the grid folder.
  writeFileAtomically(aliasesPath(), text, 0600);
}

Task<void> MervaClient::ensureRootAlias() {
  auto existing = readSmallFile(aliasesPath(), ALIASES_FILE_LIMIT);
  if (existing) {
    for (const auto& line : splitLines(QString::fromUtf8(*existing))) {
      auto colon = line.indexOf(": ");
      // Finding the name is enough: the cap is not validated here and the gateway is not asked.
      if (colon >= 0 && line.left(colon).trimmed() == "merva") {
        appLog("[merva] merva: alias already present");
        co_return;
      }
    }
  }
  // Checked before the mkdir, so that no root directory is made on the grid while the folder for
  // its cap is absent.
  if (!QFileInfo(nodeDirectory_ + "/private").isDir()) {
    throw std::runtime_error("the node directory has no private folder: " +
                             (nodeDirectory_ + "/private").toStdString());
  }
  appLog("[merva] creating merva: root alias…");
  // A node just started has not always reached enough storage servers: its
  // first mkdir may fail for want of them, and does not once it has. So that
  // failure is asked again for a while; any other is reported at once.
  QDeadlineTimer deadline(ROOT_DIRECTORY_WAIT_MS);
  Answer answer = co_await send(Verb::Post, baseUrl_ + "/uri?t=mkdir");
  // Once the deadline has passed, the last refusal falls through to assertOk and is thrown. At 500
  // ms between tries, 60000 ms allow at most about 120 repeats.
  while (answer.status == 500 && answer.body.contains("NotEnoughServersError") &&
         !deadline.hasExpired()) {
    appLog("[merva] the node has not reached enough storage servers yet; asking again");
    co_await Delay{ROOT_DIRECTORY_RETRY_MS};
    answer = co_await send(Verb::Post, baseUrl_ + "/uri?t=mkdir");
  }
  assertOk(answer);
  QString cap = QString::fromUtf8(answer.body).trimmed();
  // A success whose body is not a single word, such as an HTML page, is stopped here before it
  // reaches the file.
  validateCap(cap);
  // Read again, since the file may have changed while the requests were awaited; appending to the
  // earlier text would lose that change.
  QByteArray text = readSmallFile(aliasesPath(), ALIASES_FILE_LIMIT).value_or(QByteArray());
  // Without this, a last line lacking its line break would merge with the new one: "docs: xmerva:
  // y".
  if (!text.isEmpty() && !text.endsWith('\n')) text += '\n';
  text += "merva: " + cap.toUtf8() + "\n";
  writeAliases(text);
  rootCap_ = cap;
  appLog("[merva] merva: alias created → " + redactCap(cap));
}

Task<std::optional<std::vector<MervaEntry>>> MervaClient::listDirectory(QString path) {
  auto listing = co_await listFolder(path);
  if (!listing) co_return std::nullopt;
  co_return std::move(listing->entries);
}

// The answer is taken as an array of a kind tag and a properties object, whose "children" maps
// each name to another such pair. A child of a different shape makes at() or get() throw, which
// fails the whole listing.
Task<std::optional<MervaListing>> MervaClient::listFolder(QString path) {
  QString cap = co_await rootWriteCap();
  QString url = rootUrl(cap) + "/" + encodePath(path) + "?t=json";
  appLog("[merva] GET " + shown(url));
  auto answer = co_await send(Verb::Get, url);
  appLog("[merva] " + QString::number(answer.status) + " " + shortened(answer.body, 200));
  if (answer.status == 404) co_return std::nullopt;
  assertOk(answer);
  Json json = parseJson(answer.body);
  if (!json.is_array() || json.empty()) {
    throw MervaException("Unexpected response shape: " + QString::fromUtf8(answer.body));
  }
  std::string tag = json[0].get<std::string>();
  if (tag == "unknown") co_return std::nullopt;
  if (tag != "dirnode") {
    throw MervaException("Expected dirnode for \"" + path + "\", got \"" +
                         QString::fromStdString(tag) + "\"");
  }
  MervaListing listing;
  // A tag without properties still counts as an existing directory: the listing is empty, not
  // absent.
  if (json.size() < 2) co_return listing;
  const Json& properties = json[1];
  if (!properties.is_object()) throw MervaException("Unexpected response shape: not an object");
  listing.cap = capOf(properties);
  auto children = properties.find("children");
  if (children == properties.end()) co_return listing;
  for (const auto& [name, child] : children->items()) {
    MervaEntry entry;
    entry.name = QString::fromStdString(name);
    // Any other kind, "unknown" included, is listed as not a directory.
    entry.isDir = child.at(0).get<std::string>() == "dirnode";
    const Json& childProperties = child.at(1);
    if (childProperties.is_object()) entry.cap = capOf(childProperties);
    // The size is only checked, not kept: absent or null is accepted, while 12.5 or "12" rejects
    // the listing.
    if (auto size = childProperties.find("size");
        size != childProperties.end() && !size->is_null() && !size->is_number_integer()) {
      throw MervaException("Unexpected size of \"" + entry.name + "\"");
    }
    auto metadata = childProperties.find("metadata");
    if (metadata != childProperties.end() && metadata->is_object()) {
      auto merva = metadata->find("merva");
      if (merva != metadata->end() && merva->is_object()) {
        auto time = merva->find("linkmotime");
        if (time != merva->end() && time->is_number()) {
          double seconds = time->get<double>();
          // Casting a double beyond qint64's range is undefined, so extreme times are ignored.
          // floor rounds down on both sides of zero: 7.9 gives 7 and -0.5 gives -1, where a bare
          // cast would give 0.
          if (seconds > -1e15 && seconds < 1e15) {
            entry.linkmotime = static_cast<qint64>(std::floor(seconds));
          }
        }
      }
    }
    listing.entries.push_back(std::move(entry));
  }
  co_return listing;
}

Task<void> MervaClient::ensureDirectory(QString path) {
  // Throws when the path names a file, so the mkdir below is not sent for one.
  auto existing = co_await listDirectory(path);
  if (existing) co_return;
  QString cap = co_await rootWriteCap();
  QString url = rootUrl(cap) + "/" + encodePath(path) + "?t=mkdir&replace=true";
  appLog("[merva] POST " + shown(url) + " (mkdir)");
  auto answer = co_await send(Verb::Post, url);
  appLog("[merva] " + QString::number(answer.status) + " " +
         QString::fromUtf8(answer.body).trimmed());
  assertOk(answer);
}

Task<QString> MervaClient::fileUrl(QString folder, QString relativePath) {
  QString cap = co_await rootWriteCap();
  co_return rootUrl(cap) + "/" + encodePath(folder) + "/" + encodePath(relativePath);
}

void MervaClient::openFile(QFile& file, QIODevice::OpenMode mode) {
  if (!file.open(mode)) {
    throw std::runtime_error("cannot open " + file.fileName().toStdString() + ": " +
                             file.errorString().toStdString());
  }
}

Task<QString> MervaClient::uploadFile(QString folder, QString relativePath, QString localFile) {
  QString url = co_await fileUrl(folder, relativePath);
  appLog("[merva] PUT " + shown(url));
  QFile file(localFile);
  openFile(file, QIODevice::ReadOnly);
  auto answer = co_await send(Verb::Put, url, &file);
  appLog("[merva] " + QString::number(answer.status));
  assertOk(answer);
  co_return QString::fromUtf8(answer.body).trimmed();
}

Task<qint64> MervaClient::downloadFile(QString folder, QString relativePath, QString target) {
  QString url = co_await fileUrl(folder, relativePath);
  appLog("[merva] GET " + shown(url));
  QFile file(target);
  // Truncated before the request goes out: when that fails, an empty or partial target stays
  // behind for the caller to deal with.
  openFile(file, QIODevice::WriteOnly | QIODevice::Truncate);
  auto answer = co_await send(Verb::Get, url, nullptr, &file);
  qint64 size = file.size();
  appLog("[merva] " + QString::number(answer.status) + " (" + QString::number(size) + " bytes)");
  assertOk(answer);
  // QFile buffers its writes, so a full disk may show only here, after every write has reported
  // success.
  if (!file.flush()) {
    throw std::runtime_error("cannot write " + target.toStdString() + ": " +
                             file.errorString().toStdString());
  }
  co_return size;
}

Task<void> MervaClient::deleteFile(QString folder, QString relativePath) {
  QString url = co_await fileUrl(folder, relativePath);
  appLog("[merva] DELETE " + shown(url));
  auto answer = co_await send(Verb::Delete, url);
  appLog("[merva] " + QString::number(answer.status));
  if (answer.status != 404) assertOk(answer);
}

// The tag is not looked at, so files and directories both work. Unlike in listFolder, a missing
// item is an error.
Task<MervaCaps> MervaClient::getCaps(QString path) {
  QString cap = co_await rootWriteCap();
  QString url = rootUrl(cap) + "/" + encodePath(path) + "?t=json";
  appLog("[merva] GET " + shown(url) + " (caps)");
  auto answer = co_await send(Verb::Get, url);
  appLog("[merva] " + QString::number(answer.status));
  if (answer.status == 404) {
    throw MervaException("Item not found on the grid. Make sure it has been synced at least once.",
                         404);
  }
  assertOk(answer);
  Json json = parseJson(answer.body);
  if (!json.is_array() || json.size() < 2) {
    throw MervaException("Unexpected response: " + QString::fromUtf8(answer.body));
  }
  const Json& properties = json[1];
  MervaCaps caps;
  if (auto rw = properties.find("rw_uri"); rw != properties.end() && !rw->is_null()) {
    caps.readWriteCap = QString::fromStdString(rw->get<std::string>());
  }
  if (auto ro = properties.find("ro_uri"); ro != properties.end() && !ro->is_null()) {
    caps.readOnlyCap = QString::fromStdString(ro->get<std::string>());
  }
  co_return caps;
}

Task<QString> MervaClient::verifyCap(QString cap) {
  validateCap(cap);
  QString url = rootUrl(cap) + "?t=json";
  // Redacted by hand, because shown() knows only the root cap and this may be any other.
  appLog("[merva] GET " + baseUrl_ + "/uri/" + redactCap(cap) + "?t=json (verify cap)");
  auto answer = co_await send(Verb::Get, url, nullptr, nullptr, /*totalLimit=*/true);
  appLog("[merva] " + QString::number(answer.status));
  if (answer.status == 404) throw MervaException("Capability not found on this grid.");
  assertOk(answer);
  Json json = parseJson(answer.body);
  if (!json.is_array() || json.size() < 2) throw MervaException("Unexpected response from grid.");
  std::string tag = json[0].get<std::string>();
  const Json& properties = json[1];
  if (tag == "dirnode") {
    std::size_t count = 0;
    if (auto children = properties.find("children"); children != properties.end()) {
      count = children->size();
    }
    co_return "directory (" + QString::number(count) + " item" + (count == 1 ? "" : "s") + ")";
  }
  if (tag == "filenode") {
    auto size = properties.find("size");
    if (size != properties.end() && size->is_number_integer()) {
      co_return "file (" + formatBytes(size->get<qint64>()) + ")";
    }
    co_return QString("file");
  }
  co_return QString::fromStdString(tag);
}

// The unit changes at 1024 and 1048576: 1023 gives "1023 B", 1536 "1.5 KB", 1048576 "1.0 MB". MB
// is the largest unit, so 5 GiB reads "5120.0 MB".
QString MervaClient::formatBytes(qint64 bytes) {
  if (bytes < 1024) return QString::number(bytes) + " B";
  if (bytes >= 1024 * 1024) return QString::number(bytes / 1048576.0, 'f', 1) + " MB";
  return QString::number(bytes / 1024.0, 'f', 1) + " KB";
}

std::vector<MervaAlias> MervaClient::readAliases() const {
  std::vector<MervaAlias> aliases;
  auto text = readSmallFile(aliasesPath(), ALIASES_FILE_LIMIT);
  if (!text) return aliases;
  for (const auto& line : aliasLines(QString::fromUtf8(*text))) {
    // Trimmed again because aliasLines leaves the blank of "docs : x" in the name.
    aliases.push_back({line.name.trimmed(), line.cap});
  }
  return aliases;
}

void MervaClient::addAlias(const QString& name, const QString& cap) {
  validateAliasName(name);
  validateCap(cap);
  auto existing = readSmallFile(aliasesPath(), ALIASES_FILE_LIMIT);
  if (existing) {
    for (const auto& line : aliasLines(QString::fromUtf8(*existing))) {
      if (line.name == name) {
        throw MervaException("An alias named \"" + name +
                             "\" already exists in your aliases file.");
      }
    }
  }
  // The old text is kept as it stands, so comments and lines the reader skips survive an addition.
  QByteArray text = existing.value_or(QByteArray());
  if (!text.isEmpty() && !text.endsWith('\n')) text += '\n';
  text += name.toUtf8() + ": " + cap.toUtf8() + "\n";
  writeAliases(text);
  appLog("[merva] alias added: " + name + " → " + redactCap(cap));
}

// All entries are validated while the text is built, before the disk is touched, so one bad entry
// leaves the current file as it was. Comments in the old file are not carried over.
void MervaClient::restoreAliases(const std::vector<MervaAlias>& aliases) {
  QByteArray text;
  for (const auto& alias : aliases) {
    validateAliasName(alias.name);
    validateCap(alias.cap);
    text += alias.name.toUtf8() + ": " + alias.cap.toUtf8() + "\n";
  }
  makeDirectories(nodeDirectory_ + "/private", 0700);
  // The file replaced may hold the only copy of a cap: it is kept beside.
  if (auto previous = readSmallFile(aliasesPath(), ALIASES_FILE_LIMIT)) {
    writeFileAtomically(aliasesPath() + ".before-import", *previous, 0600);
  }
  writeAliases(text);
  // Forgets the old root, so the next request reads the cap from the restored file.
  rootCap_.reset();
  appLog("[merva] aliases file restored (" + QString::number(aliases.size()) + " entries)");
}

}  // namespace merva::app
