#include "app/services/sync_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/services/app_log.hpp"
#include "app/services/atomic_file.hpp"
#include "app/services/failure_text.hpp"

namespace merva::app {

namespace {

using Json = nlohmann::ordered_json;

constexpr qint64 MANIFEST_LIMIT = 64 * 1024 * 1024;
constexpr int MAX_GRID_DEPTH = 64;

QString nfc(const QString& text) { return text.normalized(QString::NormalizationForm_C); }

bool isTemporaryName(const QString& name) {
  return name.startsWith('.') && name.endsWith(TEMPORARY_SUFFIX);
}

QString temporarySibling(const QString& path) {
  QFileInfo info(path);
  return info.path() + "/." + info.fileName() + TEMPORARY_SUFFIX;
}

qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

class QtSyncTimer : public SyncTimer {
 public:
  QtSyncTimer() { timer_.setSingleShot(true); }
  void arm(int milliseconds, std::function<void()> fire) override {
    timer_.disconnect();
    QObject::connect(&timer_, &QTimer::timeout, std::move(fire));
    timer_.start(milliseconds);
  }
  void cancel() override {
    timer_.stop();
    timer_.disconnect();
  }

 private:
  QTimer timer_;
};

}  // namespace

std::unique_ptr<SyncTimer> makeQtSyncTimer() { return std::make_unique<QtSyncTimer>(); }

bool isSafeEntryName(const QString& name) {
  return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') &&
         !name.contains('\\') && !name.contains(QChar(0));
}

// ---- SyncManifest ----

SyncManifest SyncManifest::load(const QString& path) {
  SyncManifest manifest(path);
  try {
    auto bytes = readSmallFile(path, MANIFEST_LIMIT);
    if (!bytes) return manifest;
    Json json = Json::parse(bytes->constData(), bytes->constData() + bytes->size());
    if (!json.is_object()) return manifest;
    for (const auto& [key, value] : json.items()) {
      if (!value.is_number_integer()) return SyncManifest(path);
      manifest.set(QString::fromStdString(key), value.get<qint64>());
    }
  } catch (const std::exception&) {
    return SyncManifest(path);
  }
  return manifest;
}

void SyncManifest::save() const {
  Json json = Json::object();
  for (const auto& [key, seconds] : entries_) json[key.toStdString()] = seconds;
  writeFileAtomically(path_, QByteArray::fromStdString(json.dump()), 0600);
}

std::vector<QString> SyncManifest::keys() const {
  std::vector<QString> keys;
  for (const auto& entry : entries_) keys.push_back(entry.first);
  return keys;
}

bool SyncManifest::contains(const QString& key) const { return get(key).has_value(); }

std::optional<qint64> SyncManifest::get(const QString& key) const {
  for (const auto& [k, seconds] : entries_) {
    if (k == key) return seconds;
  }
  return std::nullopt;
}

void SyncManifest::set(const QString& key, qint64 seconds) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = seconds;
      return;
    }
  }
  entries_.emplace_back(key, seconds);
}

void SyncManifest::remove(const QString& key) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
}

// ---- SyncEngine ----

struct SyncEngine::LocalFile {
  QString path;
  qint64 size = 0;
  qint64 mtimeNanoseconds = 0;
  qint64 seconds = 0;  // the local time m

  // The file as it is now; nothing when it is gone or no longer a plain file.
  static std::optional<LocalFile> stat(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::nullopt;
    }
    LocalFile file;
    file.path = path;
    file.size = info.st_size;
    file.mtimeNanoseconds = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    // Milliseconds divided by 1000, cut towards zero.
    qint64 milliseconds = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    file.seconds = milliseconds / 1000;
    return file;
  }
  bool sameAs(const LocalFile& other) const {
    return size == other.size && mtimeNanoseconds == other.mtimeNanoseconds;
  }
};

struct SyncEngine::RemoteFile {
  QString path;  // under the synced folder, in the grid's own spelling
  bool isDir = false;
  std::optional<qint64> linkmotime;
};

SyncEngine::SyncEngine(QString localDirectory, int intervalSeconds,
                       std::shared_ptr<MervaClient> client, QString mervaFolder,
                       std::unique_ptr<SyncTimer> timer)
    : localDirectory_(std::move(localDirectory)),
      mervaFolder_(std::move(mervaFolder)),
      intervalSeconds_(intervalSeconds),
      client_(std::move(client)),
      timer_(std::move(timer)) {}

SyncEngine::~SyncEngine() { timer_->cancel(); }

void SyncEngine::subscribe(std::function<void(const SyncState&)> listener) {
  listeners_->all.push_back(std::move(listener));
}

void SyncEngine::emitState(SyncState state) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [listeners = listeners_, state] {
        if (listeners->closed) return;
        for (const auto& listener : listeners->all) listener(state);
      },
      Qt::QueuedConnection);
}

void SyncEngine::emitEvent(SyncEventType type, QString message) {
  while (events_.size() >= MAX_EVENTS) events_.pop_front();
  events_.emplace_back(std::move(message), type);
}

Task<void> SyncEngine::start() {
  if (running_) co_return;
  auto self = shared_from_this();
  running_ = true;
  emitState({SyncStatus::idle});
  bool ok = co_await syncCycle();
  scheduleNext(!ok);
}

void SyncEngine::stop() {
  running_ = false;
  timer_->cancel();
  emitState({SyncStatus::idle});
}

void SyncEngine::dispose() {
  stop();
  listeners_->closed = true;
}

void SyncEngine::scheduleNext(bool afterError) {
  timer_->cancel();
  if (!running_) return;
  int seconds = afterError ? RETRY_AFTER_ERROR_SECONDS : std::max(intervalSeconds_, 0);
  std::weak_ptr<SyncEngine> weak = weak_from_this();
  timer_->arm(seconds * 1000, [weak] {
    if (auto self = weak.lock()) static_cast<void>(self->cycleThenSchedule());
  });
}

Task<void> SyncEngine::cycleThenSchedule() {
  auto self = shared_from_this();
  bool ok = co_await syncCycle();
  scheduleNext(!ok);
}

QString SyncEngine::localPath(const QString& key) const { return localDirectory_ + "/" + key; }

Task<void> SyncEngine::listRemote(QString path, QString keyPrefix, int depth, RemoteMap& remote) {
  if (depth > MAX_GRID_DEPTH) {
    emitEvent(SyncEventType::error, "Folders nested deeper than " +
                                        QString::number(MAX_GRID_DEPTH) +
                                        " levels on the grid are not synced: " + path);
    co_return;
  }
  auto entries = co_await client_->listDirectory(path);
  if (!entries) co_return;
  for (const auto& entry : *entries) {
    // A name shaped like our temporary siblings would be skipped here and so
    // taken as deleted next cycle.
    if (!isSafeEntryName(entry.name) || isTemporaryName(entry.name)) {
      emitEvent(SyncEventType::error, "Refused a grid entry named \"" + entry.name + "\" in " +
                                          path +
                                          ": the name cannot be a file in the local folder.");
      continue;
    }
    QString key = keyPrefix + nfc(entry.name);
    QString entryPath = path + "/" + entry.name;
    remote[key] = RemoteFile{entryPath.mid(mervaFolder_.size() + 1), entry.isDir, entry.linkmotime};
    if (entry.isDir) {
      co_await listRemote(entryPath, key + "/", depth + 1, remote);
    }
  }
}

Task<bool> SyncEngine::upload(const QString& key, LocalFile& file) {
  // A file that changes while it is sent may arrive torn; it is sent again
  // rather than recorded as synced.
  for (int attempt = 0; attempt < 3; ++attempt) {
    co_await client_->uploadFile(mervaFolder_, key, file.path);
    auto after = LocalFile::stat(file.path);
    if (after && after->sameAs(file)) co_return true;
    if (!after) co_return false;
    file = *after;
  }
  co_return false;
}

// Writes the grid file into a temporary sibling of `target`, synced, with
// its time set, then renames it into place: over the local file only while
// that is still `expected`, and never over a file that appeared meanwhile
// when `expected` is null.
Task<void> SyncEngine::download(const QString& key, const RemoteFile& entry, const QString& target,
                                qint64 seconds, const LocalFile* expected, bool* placed) {
  *placed = false;
  // No folder on the way may be a link: the grid chooses these names.
  QString relative = target.mid(localDirectory_.size() + 1);
  QString at = localDirectory_;
  QStringList parts = relative.split('/');
  for (int i = 0; i + 1 < parts.size(); ++i) {
    at += "/" + parts[i];
    QFileInfo info(at);
    if (info.isSymLink() || (info.exists() && !info.isDir())) {
      throw std::runtime_error(
          ("cannot write " + key + ": " + at + " is not a folder").toStdString());
    }
  }
  makeDirectories(QFileInfo(target).path());
  QString temporary = temporarySibling(target);
  QByteArray tmpName = QFile::encodeName(temporary);
  try {
    co_await client_->downloadFile(mervaFolder_, entry.path, temporary);
    int fd = ::open(tmpName.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("cannot sync " + temporary.toStdString());
    }
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::futimens(fd, times);
    ::close(fd);
  } catch (...) {
    ::unlink(tmpName.constData());
    throw;
  }
  QByteArray targetName = QFile::encodeName(target);
  if (expected) {
    auto now = LocalFile::stat(target);
    if (!now || !now->sameAs(*expected)) {
      ::unlink(tmpName.constData());  // changed here meanwhile: the local file wins next cycle
      co_return;
    }
    if (::rename(tmpName.constData(), targetName.constData()) != 0) {
      int error = errno;
      ::unlink(tmpName.constData());
      throw std::runtime_error(("cannot replace " + target + ": ").toStdString() +
                               std::strerror(error));
    }
  } else if (::renameat2(AT_FDCWD, tmpName.constData(), AT_FDCWD, targetName.constData(),
                         RENAME_NOREPLACE) != 0) {
    int error = errno;
    ::unlink(tmpName.constData());
    if (error == EEXIST) co_return;  // a local file appeared meanwhile: it is kept
    throw std::runtime_error(("cannot write " + target + ": ").toStdString() +
                             std::strerror(error));
  }
  *placed = true;
}

Task<bool> SyncEngine::syncCycle() {
  if (!running_) co_return true;
  auto self = shared_from_this();
  auto client = client_;
  emitState({SyncStatus::syncing});
  try {
    co_await client->ensureDirectory(mervaFolder_);
    SyncManifest manifest = SyncManifest::load(client->nodeDirectory() + "/sync_manifest.json");

    RemoteMap remote;
    co_await listRemote(mervaFolder_, "", 0, remote);

    if (!QFileInfo(localDirectory_).isDir()) {
      if (!manifest.empty()) {
        // An unmounted disk or a renamed folder is not "every file deleted".
        throw std::runtime_error(("The local folder " + localDirectory_ +
                                  " is missing. Nothing was synced and the grid keeps every "
                                  "file; restore the folder or choose another in Settings.")
                                     .toStdString());
      }
      makeDirectories(localDirectory_);
      emitEvent(SyncEventType::info, "Created local directory: " + localDirectory_);
    }

    std::map<QString, LocalFile> local;
    {
      QDirIterator it(localDirectory_, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
      while (it.hasNext()) {
        QString path = it.next();
        if (isTemporaryName(it.fileName())) continue;
        auto file = LocalFile::stat(path);
        if (!file) continue;  // links and special files are not synced
        QString key = nfc(QDir(localDirectory_).relativeFilePath(path).replace('\\', '/'));
        local.try_emplace(key, *file);
      }
    }

    auto conflictAbove = [&](const QString& key) -> std::optional<QString> {
      for (qsizetype slash = key.indexOf('/'); slash >= 0; slash = key.indexOf('/', slash + 1)) {
        auto found = remote.find(key.left(slash));
        if (found != remote.end() && !found->second.isDir) return key.left(slash);
      }
      return std::nullopt;
    };

    for (auto& [key, file] : local) {
      auto found = remote.find(key);
      if (found != remote.end() && found->second.isDir) {
        emitEvent(SyncEventType::error, "Conflict: " + key +
                                            " is a file here and a folder on the grid; it "
                                            "is not synced.");
        continue;
      }
      if (auto above = conflictAbove(key)) {
        emitEvent(SyncEventType::error, "Conflict: " + *above +
                                            " is a folder here and a file on the grid; " + key +
                                            " is not synced.");
        continue;
      }
      qint64 m = file.seconds;
      if (found == remote.end() || (found->second.linkmotime && *found->second.linkmotime < m)) {
        emitEvent(SyncEventType::upload, key);
        bool sent = co_await upload(key, file);
        if (sent) manifest.set(key, file.seconds);
        continue;
      }
      const RemoteFile& entry = found->second;
      if (!entry.linkmotime || *entry.linkmotime == m) {
        manifest.set(key, m);
        continue;
      }
      // The grid's copy is newer than the local file.
      qint64 gridTime = *entry.linkmotime;
      if (manifest.get(key) == m) {
        emitEvent(SyncEventType::download, key);
        bool placed = false;
        co_await download(key, entry, file.path, gridTime, &file, &placed);
        if (placed) manifest.set(key, gridTime);
        continue;
      }
      // Changed here since the last sync, and on the grid too: the local
      // file stays, the grid's copy is saved beside it, and the local file
      // goes up.
      QString copyKey =
          key + " (grid copy " +
          QDateTime::fromSecsSinceEpoch(gridTime, Qt::UTC).toString("yyyy-MM-ddTHHmmssZ") + ")";
      if (!QFileInfo::exists(localPath(copyKey))) {
        emitEvent(SyncEventType::download, key + " → " + copyKey);
        bool placed = false;
        co_await download(key, entry, localPath(copyKey), gridTime, nullptr, &placed);
        if (placed) {
          QFile saved(localPath(copyKey)), mine(file.path);
          bool same = saved.open(QIODevice::ReadOnly) && mine.open(QIODevice::ReadOnly) &&
                      saved.size() == mine.size();
          while (same && !saved.atEnd()) same = saved.read(1 << 20) == mine.read(1 << 20);
          if (same) {
            // The same bytes: no conflict, only another time.
            QFile::remove(localPath(copyKey));
            manifest.set(key, m);
            continue;
          }
        }
      }
      emitEvent(SyncEventType::upload, key);
      bool sent = co_await upload(key, file);
      if (sent) manifest.set(key, file.seconds);
    }

    for (const auto& [key, entry] : remote) {
      if (entry.isDir || local.contains(key)) continue;
      QFileInfo here(localPath(key));
      if (here.exists() || here.isSymLink() || conflictAbove(key)) {
        if (here.isDir()) {
          emitEvent(SyncEventType::error, "Conflict: " + key +
                                              " is a folder here and a file on the grid; it "
                                              "is not synced.");
        }
        continue;
      }
      auto synced = manifest.get(key);
      // Gone here, but changed on the grid since the last sync: the newer
      // copy comes back rather than being deleted.
      bool changedOnGrid = synced && entry.linkmotime && *entry.linkmotime > *synced;
      if (synced && !changedOnGrid) {
        emitEvent(SyncEventType::delete_, key);
        co_await client->deleteFile(mervaFolder_, entry.path);
        manifest.remove(key);
        continue;
      }
      emitEvent(SyncEventType::download, key);
      qint64 seconds = entry.linkmotime.value_or(nowSeconds());
      bool placed = false;
      co_await download(key, entry, localPath(key), seconds, nullptr, &placed);
      if (placed) manifest.set(key, seconds);
    }

    for (const auto& key : manifest.keys()) {
      if (!local.contains(key) && !remote.contains(key)) manifest.remove(key);
    }
    manifest.save();
    emitState({SyncStatus::idle});
    co_return true;
  } catch (...) {
    QString text = failureText(std::current_exception());
    appLog("[sync] error: " + text);
    emitEvent(SyncEventType::error, text);
    emitState({SyncStatus::error, text});
    co_return false;
  }
}

}  // namespace merva::app
