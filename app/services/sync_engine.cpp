/*
 * Keeps a local folder and a grid folder in step by comparing three views of each file: the disk,
 * the grid listing and the manifest of the last sync. A cycle lists the grid, scans the disk,
 * drops a manifest that describes another folder pair, settles local files and then those found
 * just on the grid, and saves the manifest at the end. A grid file is deleted only when a record
 * shows that it was synced here before. The first cycle comes from start, later ones from the
 * timer, which is armed again after a cycle ends while the engine is running.
 */
#include "app/services/sync_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/services/app_log.hpp"
#include "app/services/atomic_file.hpp"
#include "app/services/failure_text.hpp"

namespace merva::app {

namespace {

using Json = nlohmann::ordered_json;

constexpr qint64 MANIFEST_LIMIT = 64 * 1024 * 1024;
// The synced folder is depth 0, so a folder at depth 64 is still listed and one at 65 is refused.
// The bound would also end the recursion if a folder linked back to itself.
constexpr int MAX_GRID_DEPTH = 64;

// Keys from both sides pass through this, so "é" as one code point here and as "e" plus an accent
// there give the same key.
QString nfc(const QString& text) { return text.normalized(QString::NormalizationForm_C); }

// Matches the names that temporarySibling builds; the disk scan skips them, so a half-written
// download is not uploaded as a user's file.
bool isTemporaryName(const QString& name) {
  return name.startsWith('.') && name.endsWith(TEMPORARY_SUFFIX);
}

// The longest name the folder's file system takes, in bytes.
qint64 nameLimit(const QString& folder) {
  // pathconf gives -1 when it fails or knows no limit; 255 is then assumed.
  long limit = ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
  return limit > 0 ? limit : 255;
}

// Staying in the target's folder keeps the later rename on one file system. fitName shortens just
// the middle part, so the dot and suffix that isTemporaryName looks for survive.
QString temporarySibling(const QString& path) {
  QFileInfo info(path);
  return info.path() + "/" +
         fitName(".", info.fileName(), TEMPORARY_SUFFIX, nameLimit(info.path()));
}

qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

// Holds at most one callback: arming again first drops the earlier connection, which would
// otherwise fire as well.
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

// Joins the parts unchanged when they fit; otherwise shortens the stem and adds "~" with eight hex
// digits of the full stem's hash. With a limit of 255, a one-byte head, a four-byte tail and 300
// ASCII letters, 255 - 1 - 9 - 4 = 241 letters remain. The limit must leave room for head, mark
// and tail, which are not cut.
QString fitName(const QString& head, const QString& stem, const QString& tail, qint64 limit) {
  auto bytes = [](const QString& name) { return QFile::encodeName(name).size(); };
  if (bytes(head + stem + tail) <= limit) return head + stem + tail;
  // The hash keeps two long names that share a beginning apart.
  QString mark =
      "~" +
      QString::fromLatin1(
          QCryptographicHash::hash(stem.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
  QString cut = stem;
  while (!cut.isEmpty() && bytes(head + cut + mark + tail) > limit) {
    cut.chop(1);
    // chop removes UTF-16 units, so it may take half of a surrogate pair; the half left behind has
    // no valid encoding and goes too.
    if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
  }
  return head + cut + mark + tail;
}

// The first 32 hex digits of the SHA-256 are enough to compare caps, and the cap itself stays out
// of the manifest. An empty cap stays empty, which the comparisons read as unknown.
QString capDigest(const QString& cap) {
  if (cap.isEmpty()) return {};
  return QString::fromLatin1(
      QCryptographicHash::hash(cap.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}

// Links are resolved first, so a linked path and the real one give the same identity. With device
// and inode beside the path, another disk mounted at the same place can be told apart.
std::optional<FolderIdentity> FolderIdentity::of(const QString& folder) {
  QString canonical = QFileInfo(folder).canonicalFilePath();
  struct stat info {};
  if (canonical.isEmpty() || ::stat(QFile::encodeName(canonical).constData(), &info) != 0) {
    return std::nullopt;
  }
  return FolderIdentity{canonical, quint64(info.st_dev), quint64(info.st_ino)};
}

// These names come from the grid and become local paths, so one that could climb out of its folder
// or add a level is refused, such as ".." or "a/b"; a NUL would cut the path short in system
// calls.
bool isSafeEntryName(const QString& name) {
  return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') &&
         !name.contains('\\') && !name.contains(QChar(0));
}

// ---- SyncManifest ----

namespace {

// The time is required, while an absent size or cap stays unset and later reads as unknown. A
// member of the wrong type rejects the record.
std::optional<SyncRecord> recordFrom(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto time = json.find("time");
  auto size = json.find("size");
  auto cap = json.find("cap");
  if (time == json.end() || !time->is_number_integer()) return std::nullopt;
  SyncRecord record{.time = time->get<qint64>()};
  if (size != json.end()) {
    if (!size->is_number_integer()) return std::nullopt;
    record.size = size->get<qint64>();
  }
  if (cap != json.end()) {
    if (!cap->is_string()) return std::nullopt;
    record.cap = QString::fromStdString(cap->get<std::string>());
  }
  return record;
}

std::optional<FolderIdentity> folderFrom(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto path = json.find("path");
  auto device = json.find("device");
  auto inode = json.find("inode");
  if (path == json.end() || !path->is_string() || device == json.end() ||
      !device->is_number_unsigned() || inode == json.end() || !inode->is_number_unsigned()) {
    return std::nullopt;
  }
  return FolderIdentity{QString::fromStdString(path->get<std::string>()), device->get<quint64>(),
                        inode->get<quint64>()};
}

}  // namespace

// Reads two formats: an object with a "files" object must also carry "folder" and "grid", and any
// other object is a legacy map from key to time, such as {"a.txt": 1700000000}. Missing,
// unparsable or malformed content gives an empty manifest, under which a cycle deletes nothing on
// the grid.
SyncManifest SyncManifest::load(const QString& path) {
  SyncManifest manifest(path);
  try {
    auto bytes = readSmallFile(path, MANIFEST_LIMIT);
    if (!bytes) return manifest;
    Json json = Json::parse(bytes->constData(), bytes->constData() + bytes->size());
    if (!json.is_object()) return manifest;
    auto files = json.find("files");
    // A legacy entry for a file called "files" holds a number, not an object, and so still takes
    // the legacy path.
    if (files != json.end() && files->is_object()) {
      auto folder = json.find("folder");
      auto grid = json.find("grid");
      if (folder == json.end() || grid == json.end() || !grid->is_string()) {
        return SyncManifest(path);
      }
      manifest.folder_ = folderFrom(*folder);
      if (!manifest.folder_) return SyncManifest(path);
      manifest.gridFolder_ = QString::fromStdString(grid->get<std::string>());
      for (const auto& [key, value] : files->items()) {
        auto record = recordFrom(value);
        // One bad record discards the whole manifest, including the records already read.
        if (!record) return SyncManifest(path);
        manifest.set(QString::fromStdString(key), *record);
      }
      return manifest;
    }
    manifest.legacy_ = true;
    for (const auto& [key, value] : json.items()) {
      if (!value.is_number_integer()) return SyncManifest(path);
      manifest.set(QString::fromStdString(key), {.time = value.get<qint64>()});
    }
  } catch (const std::exception&) {
    return SyncManifest(path);
  }
  return manifest;
}

// Rewrites the whole file in the present format, so a legacy manifest is no longer legacy when
// next loaded. A record without a size is written without one and loads as unset again.
void SyncManifest::save() const {
  Json files = Json::object();
  for (const auto& [key, record] : entries_) {
    Json entry = {{"time", record.time}};
    if (record.size) entry["size"] = *record.size;
    entry["cap"] = record.cap.toStdString();
    files[key.toStdString()] = entry;
  }
  Json json = Json::object();
  FolderIdentity folder = folder_.value_or(FolderIdentity{});
  json["folder"] = {
      {"path", folder.path.toStdString()}, {"device", folder.device}, {"inode", folder.inode}};
  json["grid"] = gridFolder_.toStdString();
  json["files"] = files;
  writeFileAtomically(path_, QByteArray::fromStdString(json.dump()), 0600);
}

std::vector<QString> SyncManifest::keys() const {
  std::vector<QString> keys;
  for (const auto& entry : entries_) keys.push_back(entry.first);
  return keys;
}

bool SyncManifest::contains(const QString& key) const { return record(key).has_value(); }

std::optional<SyncRecord> SyncManifest::record(const QString& key) const {
  for (const auto& [k, record] : entries_) {
    if (k == key) return record;
  }
  return std::nullopt;
}

std::optional<qint64> SyncManifest::get(const QString& key) const {
  auto found = record(key);
  if (!found) return std::nullopt;
  return found->time;
}

// Keeps one entry per key: an existing one is overwritten in its position, a new one goes to the
// end.
void SyncManifest::set(const QString& key, SyncRecord record) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(record);
      return;
    }
  }
  entries_.emplace_back(key, std::move(record));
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
    // lstat looks at the link itself, so a symbolic link fails the S_ISREG test even when it
    // points to a plain file.
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::nullopt;
    }
    LocalFile file;
    file.path = path;
    file.size = info.st_size;
    // sameAs needs nanoseconds to notice an edit within the same second; the manifest stores whole
    // seconds.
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
  QString cap;  // capDigest of its cap; empty when the listing gave none
};

namespace {

// Whether the grid file is other than the one recorded: by its cap; by its
// link time only for a record or a listing without one.
bool changedOnGrid(const SyncRecord& known, const QString& cap,
                   const std::optional<qint64>& linkmotime) {
  // Known caps decide, even if the link time has moved. Otherwise the time must be strictly later:
  // against a recorded 100, a link time of 100 or none at all counts as unchanged and 101 as
  // changed.
  if (!known.cap.isEmpty() && !cap.isEmpty()) return cap != known.cap;
  return linkmotime && *linkmotime > known.time;
}

// Sizes are compared before the contents, which are read in blocks of 1 MiB. A file that cannot be
// opened counts as different, so the caller keeps the copy.
bool sameBytes(const QString& a, const QString& b) {
  QFile first(a), second(b);
  bool same = first.open(QIODevice::ReadOnly) && second.open(QIODevice::ReadOnly) &&
              first.size() == second.size();
  while (same && !first.atEnd()) same = first.read(1 << 20) == second.read(1 << 20);
  return same;
}

}  // namespace

SyncEngine::SyncEngine(QString localDirectory, int intervalSeconds,
                       std::shared_ptr<MervaClient> client, QString mervaFolder,
                       std::unique_ptr<SyncTimer> timer)
    : localDirectory_(std::move(localDirectory)),
      mervaFolder_(std::move(mervaFolder)),
      intervalSeconds_(AppSettings::boundedSyncInterval(intervalSeconds)),
      client_(std::move(client)),
      timer_(std::move(timer)) {}

SyncEngine::~SyncEngine() { timer_->cancel(); }

void SyncEngine::subscribe(std::function<void(const SyncState&)> listener) {
  listeners_->all.push_back(std::move(listener));
}

// Listeners run later from the event loop, not inside the step that emits. The lambda holds the
// shared listener list and not the engine, so it stays valid if the engine is destroyed first;
// after dispose the closed flag drops the state.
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

// A call while already running returns at once. The engine must be owned by a shared_ptr, as
// `self` keeps it alive while the cycle is suspended. The timer is armed after the cycle, so the
// interval counts from its end.
Task<void> SyncEngine::start() {
  if (running_) co_return;
  auto self = shared_from_this();
  running_ = true;
  emitState({SyncStatus::idle});
  bool ok = co_await syncCycle();
  scheduleNext(!ok);
}

// A request under way is not cancelled here; clearing the flag keeps scheduleNext from arming
// another cycle.
void SyncEngine::stop() {
  running_ = false;
  timer_->cancel();
  emitState({SyncStatus::idle});
}

void SyncEngine::dispose() {
  stop();
  // The idle state queued by stop has not been delivered yet, so closing the list here drops it
  // too.
  listeners_->closed = true;
}

void SyncEngine::scheduleNext(bool afterError) {
  timer_->cancel();
  // stop may have been called while the cycle was suspended.
  if (!running_) return;
  qint64 seconds = afterError ? RETRY_AFTER_ERROR_SECONDS : intervalSeconds_;
  // The engine owns the timer and the timer owns the callback, so a strong pointer here would keep
  // the engine alive for as long as the timer is armed.
  std::weak_ptr<SyncEngine> weak = weak_from_this();
  // At most a day in milliseconds, well within an int.
  timer_->arm(static_cast<int>(seconds * 1000), [weak] {
    if (auto self = weak.lock()) static_cast<void>(self->cycleThenSchedule());
  });
}

Task<void> SyncEngine::cycleThenSchedule() {
  auto self = shared_from_this();
  bool ok = co_await syncCycle();
  scheduleNext(!ok);
}

QString SyncEngine::localPath(const QString& key) const { return localDirectory_ + "/" + key; }

// Names the local copy of the grid's version: "docs/report.pdf" with grid time 0 becomes
// "docs/report (grid copy 1970-01-01T000000Z).pdf". Equal keys and times give equal names, by
// which syncLocalFile finds a copy saved earlier.
QString SyncEngine::conflictKey(const QString& key, qint64 gridTime) const {
  qsizetype slash = key.lastIndexOf('/');
  QString folder = slash < 0 ? QString() : key.left(slash + 1);
  QString name = key.mid(slash + 1);
  // The extension stays last, so the copy opens as the file does.
  qsizetype dot = name.lastIndexOf('.');
  QString extension;
  // A leading dot starts no extension, so ".profile" is all stem. A suffix over 32 bytes stays in
  // the stem, where fitName may shorten it.
  if (dot > 0 && QFile::encodeName(name.mid(dot)).size() <= 32) extension = name.mid(dot);
  QString stem = name.left(name.size() - extension.size());
  QString tag = " (grid copy " +
                QDateTime::fromSecsSinceEpoch(gridTime, Qt::UTC).toString("yyyy-MM-ddTHHmmssZ") +
                ")";
  return folder + fitName("", stem, tag + extension, nameLimit(localPath(folder)));
}

// Adds the accepted entries below `path` to `remote`, going into folders as it meets them, and
// returns the cap of `path`, which the top call uses to identify the grid folder. Keys are
// normalised and relative to the synced folder, while RemoteFile keeps the grid's spelling for
// later requests. A folder without a listing adds nothing and returns an empty cap.
Task<QString> SyncEngine::listRemote(QString path, QString keyPrefix, int depth,
                                     RemoteMap& remote) {
  if (depth > MAX_GRID_DEPTH) {
    emitEvent(SyncEventType::error, "Folders nested deeper than " +
                                        QString::number(MAX_GRID_DEPTH) +
                                        " levels on the grid are not synced: " + path);
    co_return QString();
  }
  auto listing = co_await client_->listFolder(path);
  if (!listing) co_return QString();
  for (const auto& entry : listing->entries) {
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
    // try_emplace leaves an existing entry alone, so the spelling listed first keeps the key.
    auto [slot, inserted] = remote.try_emplace(key);
    if (!inserted) {
      emitEvent(SyncEventType::error, "Conflict: \"" + entryPath + "\" and \"" + mervaFolder_ +
                                          "/" + slot->second.path +
                                          "\" on the grid differ only in Unicode "
                                          "normalisation; \"" +
                                          entryPath + "\" is not synced.");
      continue;
    }
    // The prefix and its slash are cut off: with "MervaSync" as the folder, mid(10) turns
    // "MervaSync/docs/a.txt" into "docs/a.txt".
    slot->second = RemoteFile{entryPath.mid(mervaFolder_.size() + 1), entry.isDir, entry.linkmotime,
                              capDigest(entry.cap)};
    if (entry.isDir) {
      co_await listRemote(entryPath, key + "/", depth + 1, remote);
    }
  }
  co_return listing->cap;
}

// Compares size and time with `file` after each of up to three sends, and updates `file` when they
// differ, so that the caller records the version that was sent. Null means that the file vanished
// or kept changing; the manifest then stays as it was and the next cycle decides afresh.
Task<std::optional<QString>> SyncEngine::upload(const QString& key, LocalFile& file) {
  // A file that changes while it is sent may arrive torn; it is sent again
  // rather than recorded as synced.
  for (int attempt = 0; attempt < 3; ++attempt) {
    QString cap = co_await client_->uploadFile(mervaFolder_, key, file.path);
    auto after = LocalFile::stat(file.path);
    if (after && after->sameAs(file)) co_return cap;
    if (!after) co_return std::nullopt;
    file = *after;
  }
  co_return std::nullopt;
}

// Writes the grid file into a temporary sibling of `target`, synced, with
// its time set, then renames it into place: over the local file only while
// that is still `expected`, and never over a file that appeared meanwhile
// when `expected` is null.
Task<std::optional<SyncEngine::LocalFile>> SyncEngine::download(const QString& key,
                                                                const RemoteFile& entry,
                                                                const QString& target,
                                                                qint64 seconds,
                                                                const LocalFile* expected) {
  // No folder on the way may be a link: the grid chooses these names.
  QString relative = target.mid(localDirectory_.size() + 1);
  QString at = localDirectory_;
  QStringList parts = relative.split('/');
  // The last part is the file itself and is left out: for "a/b/c.txt" the loop checks "a" and
  // "a/b".
  for (int i = 0; i + 1 < parts.size(); ++i) {
    at += "/" + parts[i];
    QFileInfo info(at);
    // A folder that does not exist yet passes, since it is created below. isSymLink is needed as
    // well because exists follows links and is false for a dangling one.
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
    // The contents are forced to disk before the file gets its final name, so a crash cannot leave
    // that name on data that was not yet written.
    int fd = ::open(tmpName.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("cannot sync " + temporary.toStdString());
    }
    // With the grid's time on the file, a later cycle that has no record of it finds equal times
    // and takes the two sides as in step.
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
      co_return std::nullopt;
    }
    // rename replaces the target in one step, so a reader finds the old file or the new one.
    if (::rename(tmpName.constData(), targetName.constData()) != 0) {
      // Saved first, because unlink may overwrite errno.
      int error = errno;
      ::unlink(tmpName.constData());
      throw std::runtime_error(("cannot replace " + target + ": ").toStdString() +
                               std::strerror(error));
    }
  } else if (::renameat2(AT_FDCWD, tmpName.constData(), AT_FDCWD, targetName.constData(),
                         RENAME_NOREPLACE) != 0) {
    int error = errno;
    ::unlink(tmpName.constData());
    if (error == EEXIST) co_return std::nullopt;  // a local file appeared meanwhile: it is kept
    throw std::runtime_error(("cannot write " + target + ": ").toStdString() +
                             std::strerror(error));
  }
  // Read back from disk, so the manifest gets the time and size that the next scan will compare
  // with.
  co_return LocalFile::stat(target);
}

// Settles a file that exists here by comparing it and the grid entry with the last record: a
// change on one side is copied to the other, and a change on both keeps both versions. Against a
// recorded time 100 and size 5, a local file with 100 and 6 counts as changed.
Task<void> SyncEngine::syncLocalFile(const QString& key, LocalFile& file, const RemoteFile* entry,
                                     SyncManifest& manifest) {
  auto known = manifest.record(key);
  // `file` is captured by reference and read after the upload, which may have updated it to the
  // version sent last.
  auto recordSent = [&](const std::optional<QString>& cap) {
    if (cap) manifest.set(key, {file.seconds, file.size, capDigest(*cap)});
  };
  // This holds even with a record from an earlier sync, so a deletion on the grid does not remove
  // the local file; it goes up again.
  if (!entry) {
    emitEvent(SyncEventType::upload, key);
    recordSent(co_await upload(key, file));
    co_return;
  }
  const RemoteFile& grid = *entry;
  qint64 m = file.seconds;
  if (!known && (!grid.linkmotime || *grid.linkmotime == m)) {
    // Both sides have it, and nothing says they differ.
    manifest.set(key, {m, file.size, grid.cap});
    co_return;
  }
  // A record without a size, as in a legacy manifest, is judged by time alone. With no record both
  // flags are true, which leads to the conflict branch.
  bool localChanged = !known || known->time != m || (known->size && *known->size != file.size);
  bool gridChanged = !known || changedOnGrid(*known, grid.cap, grid.linkmotime);
  if (!localChanged && !gridChanged) {
    // Nothing changed, but filling in a missing cap or size lets later cycles compare by them.
    if (known->cap.isEmpty() || !known->size) manifest.set(key, {m, file.size, grid.cap});
    co_return;
  }
  qint64 gridTime = grid.linkmotime.value_or(nowSeconds());
  if (!localChanged) {
    emitEvent(SyncEventType::download, key);
    // If the file is edited while the download runs, nothing is placed and the old record stays,
    // so the next cycle sees both changes and treats them as a conflict.
    auto placed = co_await download(key, grid, file.path, gridTime, &file);
    if (placed) manifest.set(key, {placed->seconds, placed->size, grid.cap});
    co_return;
  }
  if (gridChanged) {
    // Changed here since the last sync, and on the grid too (or never synced
    // in this folder): the local file stays, the grid's copy is saved beside
    // it, and the local file goes up.
    QString copyKey = conflictKey(key, gridTime);
    // A copy with this name can remain from a cycle whose upload then failed; it is not fetched
    // again, and the local file goes straight up.
    if (!QFileInfo::exists(localPath(copyKey))) {
      emitEvent(SyncEventType::download, key + " → " + copyKey);
      // The copy is not part of this cycle's scan, so it is uploaded in the next one. If the
      // download throws, the upload below is skipped and the grid keeps its version.
      auto placed = co_await download(key, grid, localPath(copyKey), gridTime, nullptr);
      if (placed && sameBytes(placed->path, file.path)) {
        // The same bytes: no conflict, only another time.
        QFile::remove(placed->path);
        manifest.set(key, {m, file.size, grid.cap});
        co_return;
      }
    }
  }
  emitEvent(SyncEventType::upload, key);
  recordSent(co_await upload(key, file));
}

// Settles a file that the grid has and the disk lacks. A record means that it was synced here and
// then deleted, so the deletion is passed on; without a record it is new and is downloaded.
Task<void> SyncEngine::syncGridFile(const QString& key, const RemoteFile& entry,
                                    SyncManifest& manifest) {
  auto known = manifest.record(key);
  // Gone here, but changed on the grid since the last sync: the newer copy
  // comes back rather than being deleted.
  if (known && !changedOnGrid(*known, entry.cap, entry.linkmotime)) {
    emitEvent(SyncEventType::delete_, key);
    co_await client_->deleteFile(mervaFolder_, entry.path);
    // If the request throws, the record stays and the deletion is tried again next cycle.
    manifest.remove(key);
    co_return;
  }
  emitEvent(SyncEventType::download, key);
  qint64 seconds = entry.linkmotime.value_or(nowSeconds());
  auto placed = co_await download(key, entry, localPath(key), seconds, nullptr);
  if (placed) manifest.set(key, {placed->seconds, placed->size, entry.cap});
}

// Returns false when the cycle was abandoned, which selects the shorter or longer wait in
// scheduleNext; failures of single files still give true. An abandoned cycle does not save the
// manifest, so its finished transfers are judged again next time.
Task<bool> SyncEngine::syncCycle() {
  if (!running_) co_return true;
  auto self = shared_from_this();
  auto client = client_;
  emitState({SyncStatus::syncing});
  try {
    co_await client->ensureDirectory(mervaFolder_);
    SyncManifest manifest = SyncManifest::load(client->nodeDirectory() + "/sync_manifest.json");

    RemoteMap remote;
    // The digest is compared with the manifest's below, so a grid folder of the same name but with
    // another cap counts as a different folder.
    QString gridFolder = capDigest(co_await listRemote(mervaFolder_, "", 0, remote));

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
    auto folder = FolderIdentity::of(localDirectory_);
    if (!folder) {
      throw std::runtime_error(("cannot read the local folder " + localDirectory_).toStdString());
    }

    std::map<QString, LocalFile> local;
    {
      QDir root(localDirectory_);
      // Hidden brings in dotfiles. FollowSymlinks is not set, so linked folders are not entered.
      QDirIterator it(localDirectory_, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
      while (it.hasNext()) {
        QString path = it.next();
        if (isTemporaryName(it.fileName())) continue;
        auto file = LocalFile::stat(path);
        if (!file) continue;  // links and special files are not synced
        QString relative = root.relativeFilePath(path).replace('\\', '/');
        // The key is normalised, while the LocalFile keeps the disk's own spelling for opening it.
        auto [slot, inserted] = local.try_emplace(nfc(relative), *file);
        if (!inserted) {
          emitEvent(SyncEventType::error, "Conflict: \"" + relative + "\" and \"" +
                                              root.relativeFilePath(slot->second.path) +
                                              "\" differ only in Unicode normalisation; \"" +
                                              relative + "\" is not synced.");
        }
      }
    }

    // Deletions travel only under a manifest of this very folder pair; an
    // older manifest is taken for this folder when the folder holds one of
    // its files.
    bool describesThese =
        manifest.legacy() ? std::ranges::any_of(manifest.keys(),
                                                [&](const QString& k) { return local.contains(k); })
                          : manifest.folder() == folder && manifest.gridFolder() == gridFolder;
    // Without records syncGridFile cannot delete, and files whose times differ are handled as
    // conflicts.
    if (!describesThese) {
      if (!manifest.empty()) {
        emitEvent(SyncEventType::info,
                  "The last sync was of another folder; this one starts afresh and deletes "
                  "nothing: " +
                      localDirectory_);
      }
      manifest = SyncManifest(manifest.path());
    }
    // Done for a kept manifest too: a legacy one gains its folder identity here.
    manifest.describe(*folder, gridFolder);

    // Gives the topmost parent of `key` that is a file on the grid: for "a/b/c.txt" it looks up
    // "a", then "a/b".
    auto conflictAbove = [&](const QString& key) -> std::optional<QString> {
      for (qsizetype slash = key.indexOf('/'); slash >= 0; slash = key.indexOf('/', slash + 1)) {
        auto found = remote.find(key.left(slash));
        if (found != remote.end() && !found->second.isDir) return key.left(slash);
      }
      return std::nullopt;
    };
    int failed = 0;
    // One file's failure is its own; a stopped engine ends the cycle, as a
    // newer one may own the manifest by now.
    auto onFailure = [&](const QString& key, std::exception_ptr error) {
      // Rethrowing leads to the outer handler, past the save.
      if (!running_) std::rethrow_exception(error);
      ++failed;
      QString text = failureText(error);
      appLog("[sync] " + key + ": " + text);
      emitEvent(SyncEventType::error, "Could not sync " + key + ": " + text);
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
      std::exception_ptr error;
      try {
        co_await syncLocalFile(key, file, found == remote.end() ? nullptr : &found->second,
                               manifest);
      } catch (...) {
        error = std::current_exception();
      }
      if (error) onFailure(key, error);
    }

    for (const auto& [key, entry] : remote) {
      // Grid folders need no step of their own: download creates them for the files inside, so an
      // empty one does not appear here.
      if (entry.isDir || local.contains(key)) continue;
      QFileInfo here(localPath(key));
      // Something the scan did not list is at this path, such as a folder, a link or a file
      // created since. Going on could delete the grid's file as if the local one were gone.
      if (here.exists() || here.isSymLink() || conflictAbove(key)) {
        if (here.isDir()) {
          emitEvent(SyncEventType::error, "Conflict: " + key +
                                              " is a folder here and a file on the grid; it "
                                              "is not synced.");
        }
        continue;
      }
      std::exception_ptr error;
      try {
        co_await syncGridFile(key, entry, manifest);
      } catch (...) {
        error = std::current_exception();
      }
      if (error) onFailure(key, error);
    }

    // keys returns a copy, so entries can be removed in the loop. A record left behind could make
    // a file that returns to the grid look like one deleted here.
    for (const auto& key : manifest.keys()) {
      if (!local.contains(key) && !remote.contains(key)) manifest.remove(key);
    }
    // Saved even when some files failed: records are set after a transfer succeeds, so the failed
    // ones keep their old state and the others are not repeated.
    manifest.save();
    if (failed > 0) {
      QString text = QString::number(failed) + (failed == 1 ? " file" : " files") +
                     " could not be synced; the others are in step. See Recent activity.";
      emitState({SyncStatus::error, text});
    } else {
      emitState({SyncStatus::idle});
    }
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
