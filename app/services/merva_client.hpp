// MervaClient: everything the app does with its node beyond starting it:
// the requests to the node's web gateway and the aliases file
// private/aliases, whose "merva" alias is the root directory the synced
// folder lives under.
//
// Requests follow no redirect and use no proxy (caps travel in URL paths);
// every path segment and query value is percent-encoded. Transfers stream:
// uploads from the file with its Content-Length, downloads into a file the
// caller names. Caps reach the log only by their kind.
// Loop-thread only; one client per gateway start.
#pragma once

#include <QFile>
#include <QNetworkAccessManager>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/merva_types.hpp"
#include "app/services/task.hpp"

class QIODevice;
class QNetworkReply;

namespace merva::app {

// Time limits in milliseconds. verifyCap has a total limit; every other
// request fails only when nothing moves for `inactivity` (a large upload's
// answer waits for the grid).
struct MervaClientLimits {
  int inactivity = 300000;
  int verifyTotal = 10000;
  qint64 maxAnswerBytes = 64 * 1024 * 1024;  // listings and descriptions
};

class MervaClient {
 public:
  using Limits = MervaClientLimits;

  MervaClient(QString baseUrl, QString nodeDirectory, Limits limits = {});
  ~MervaClient();

  const QString& nodeDirectory() const { return nodeDirectory_; }
  QString aliasesPath() const { return nodeDirectory_ + "/private/aliases"; }

  // Makes the root directory and appends "merva: <cap>" unless the alias is
  // there.
  Task<void> ensureRootAlias();
  // The children of `path` under the root; nothing when it does not exist or
  // is of an unknown kind.
  Task<std::optional<std::vector<MervaEntry>>> listDirectory(QString path);
  // The same, with the directory's own cap.
  Task<std::optional<MervaListing>> listFolder(QString path);
  Task<void> ensureDirectory(QString path);
  // Returns the cap the gateway answers for the new file.
  Task<QString> uploadFile(QString folder, QString relativePath, QString localFile);
  // Streams the file's contents into `target`, which it creates or
  // truncates; returns the number of bytes.
  Task<qint64> downloadFile(QString folder, QString relativePath, QString target);
  // A file that is already missing counts as deleted.
  Task<void> deleteFile(QString folder, QString relativePath);
  Task<MervaCaps> getCaps(QString path);
  // A short description of what `cap` names on the grid.
  Task<QString> verifyCap(QString cap);

  std::vector<MervaAlias> readAliases() const;
  void addAlias(const QString& name, const QString& cap);
  // Replaces the aliases file whole, keeping the one it replaces as
  // private/aliases.before-import.
  void restoreAliases(const std::vector<MervaAlias>& aliases);

  // Closes the HTTP client; requests in flight fail.
  void dispose();

  static QString formatBytes(qint64 bytes);
  // Throws MervaException unless `cap` is one line without blanks or
  // control characters: what may be written into the aliases file.
  static void validateCap(const QString& cap);
  static void validateAliasName(const QString& name);

 private:
  struct Answer {
    int status = 0;
    QByteArray body;
  };
  enum class Verb { Get, Post, Put, Delete };
  Task<Answer> send(Verb verb, QString url, QIODevice* upload = nullptr,
                    QIODevice* download = nullptr, bool totalLimit = false);
  Task<QString> rootWriteCap();
  // The URL of a file of the synced folder.
  Task<QString> fileUrl(QString folder, QString relativePath);
  static void openFile(QFile& file, QIODevice::OpenMode mode);
  QString rootUrl(const QString& cap) const;
  QString shown(const QString& url) const;
  void writeAliases(const QByteArray& text);
  static void assertOk(const Answer& answer);

  // How long a root directory refused for want of storage servers is asked
  // for again, and how often.
  static constexpr int ROOT_DIRECTORY_WAIT_MS = 60000;
  static constexpr int ROOT_DIRECTORY_RETRY_MS = 500;

  QString baseUrl_;
  QString nodeDirectory_;
  Limits limits_;
  std::unique_ptr<QNetworkAccessManager> http_;
  std::optional<QString> rootCap_;
};

// "a b/ü" -> "a%20b/%C3%BC": each "/"-separated segment percent-encoded.
QString encodePath(const QString& path);

}  // namespace merva::app
