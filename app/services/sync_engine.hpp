// SyncEngine keeps one local folder in step with one grid directory (the
// synced folder under the root alias) through MervaClient: one cycle at a
// time on a timer chain, a decision per file, a manifest of what the last
// cycle saw (<node directory>/sync_manifest.json), and a ring of the last 50
// events for the settings window.
//
// The sync never loses a user's file: a missing local folder is an error
// rather than "everything deleted"; a manifest that describes another local
// folder (path, device, inode) or another grid folder (cap) deletes nothing:
// that cycle is a first sync, the union of both sides; downloads land in a
// temporary sibling and are renamed into place only while the local file is
// as it was; a grid copy that would overwrite a local change is saved beside
// it instead; grid names that could leave the folder are refused. A grid
// change is a changed cap, whatever its link time. A file that fails has its
// own error event; the others sync on.
// Loop-thread only.
#pragma once

#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/settings.hpp"
#include "app/models/sync_event.hpp"
#include "app/models/sync_state.hpp"
#include "app/services/merva_client.hpp"
#include "app/services/task.hpp"

namespace merva::app {

// The local folder a manifest describes: its canonical path and the device
// and inode of its root. Another root at the same path (a disk unmounted
// under its mount point, a folder swapped in) is another folder.
struct FolderIdentity {
  QString path;
  quint64 device = 0;
  quint64 inode = 0;
  bool operator==(const FolderIdentity&) const = default;
  // Nothing when the folder cannot be resolved or stat'ed.
  static std::optional<FolderIdentity> of(const QString& folder);
};

// What the manifest knows of one synced file.
struct SyncRecord {
  qint64 time = 0;  // local modification time, whole seconds
  // The local size; absent in a manifest of the older form.
  std::optional<qint64> size = std::nullopt;
  // A digest of the grid file's cap (capDigest); empty when unknown.
  QString cap = {};
  bool operator==(const SyncRecord&) const = default;
};

// A short digest that tells caps apart without keeping them.
QString capDigest(const QString& cap);

// What the last successful cycle saw: the local folder and the grid folder
// it describes, and per relative path (in insertion order) its record. One
// compact JSON object:
//   {"folder":{"path":..,"device":..,"inode":..},"grid":..,
//    "files":{"a.txt":{"time":..,"size":..,"cap":..}}}
// The older form, a bare object of path -> seconds, is read as a legacy
// manifest that describes no folder.
class SyncManifest {
 public:
  explicit SyncManifest(QString path) : path_(std::move(path)) {}

  // A missing or unreadable file, bad JSON, another JSON type or a member
  // of the wrong type all give an empty manifest.
  static SyncManifest load(const QString& path);
  // Replaces the file through a temporary sibling and a rename.
  void save() const;

  std::vector<QString> keys() const;
  bool contains(const QString& key) const;
  std::optional<SyncRecord> record(const QString& key) const;
  // The recorded local time.
  std::optional<qint64> get(const QString& key) const;
  void set(const QString& key, SyncRecord record);
  void remove(const QString& key);
  bool empty() const { return entries_.empty(); }
  const QString& path() const { return path_; }

  // Read from the older form, which names neither folder.
  bool legacy() const { return legacy_; }
  const std::optional<FolderIdentity>& folder() const { return folder_; }
  const QString& gridFolder() const { return gridFolder_; }
  void describe(FolderIdentity folder, QString gridFolder) {
    folder_ = std::move(folder);
    gridFolder_ = std::move(gridFolder);
    legacy_ = false;
  }

 private:
  QString path_;
  bool legacy_ = false;
  std::optional<FolderIdentity> folder_;
  QString gridFolder_;
  std::vector<std::pair<QString, SyncRecord>> entries_;
};

// The one pending timer of the engine's chain. Tests drive a fake.
class SyncTimer {
 public:
  virtual ~SyncTimer() = default;
  virtual void arm(int milliseconds, std::function<void()> fire) = 0;
  virtual void cancel() = 0;
};
std::unique_ptr<SyncTimer> makeQtSyncTimer();

class SyncEngine : public std::enable_shared_from_this<SyncEngine> {
 public:
  static constexpr int RETRY_AFTER_ERROR_SECONDS = 300;
  static constexpr std::size_t MAX_EVENTS = 50;

  // Made with std::make_shared: a running cycle keeps its engine and client
  // alive until it ends.
  SyncEngine(QString localDirectory, int intervalSeconds, std::shared_ptr<MervaClient> client,
             QString mervaFolder, std::unique_ptr<SyncTimer> timer = makeQtSyncTimer());
  ~SyncEngine();

  // Runs the first cycle, then arms the timer chain; nothing when running.
  Task<void> start();
  void stop();
  // stop(), and from then on nothing is emitted.
  void dispose();

  // Each state goes to every listener on a later turn of the loop, in order.
  void subscribe(std::function<void(const SyncState&)> listener);
  std::vector<SyncEvent> recentEvents() const { return {events_.begin(), events_.end()}; }
  bool running() const { return running_; }

  // One cycle; false when it failed as a whole (a file that alone failed
  // gets its own error event and leaves the rest going). Public for tests
  // that run cycles without the timer.
  Task<bool> syncCycle();
  int intervalSeconds() const { return intervalSeconds_; }

 private:
  struct LocalFile;
  struct RemoteFile;
  using RemoteMap = std::map<QString, RemoteFile>;

  Task<void> cycleThenSchedule();
  // Lists `path` and, below it, its folders; returns the cap of `path`.
  Task<QString> listRemote(QString path, QString keyPrefix, int depth, RemoteMap& remote);
  // A file that exists here, with its grid entry when there is one.
  Task<void> syncLocalFile(const QString& key, LocalFile& file, const RemoteFile* entry,
                           SyncManifest& manifest);
  // A file that exists only on the grid.
  Task<void> syncGridFile(const QString& key, const RemoteFile& entry, SyncManifest& manifest);
  // Uploads until the file stays as it was during the transfer; returns the
  // new cap, nothing when the file kept changing.
  Task<std::optional<QString>> upload(const QString& key, LocalFile& file);
  // The placed file, nothing when a local change won.
  Task<std::optional<LocalFile>> download(const QString& key, const RemoteFile& entry,
                                          const QString& target, qint64 seconds,
                                          const LocalFile* expected);
  QString localPath(const QString& key) const;
  // The conflict copy's key for `key`, within the folder's name limit.
  QString conflictKey(const QString& key, qint64 gridTime) const;

  void scheduleNext(bool afterError = false);
  void emitState(SyncState state);
  void emitEvent(SyncEventType type, QString message);

  QString localDirectory_;
  QString mervaFolder_;
  int intervalSeconds_;
  std::shared_ptr<MervaClient> client_;
  std::unique_ptr<SyncTimer> timer_;
  struct Listeners {
    bool closed = false;
    std::vector<std::function<void(const SyncState&)>> all;
  };
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
  std::deque<SyncEvent> events_;
  bool running_ = false;
};

// Whether a name from a grid listing may become part of a local path: not
// empty, ".", "..", and without "/", "\\" or NUL.
bool isSafeEntryName(const QString& name);

// head + stem + tail, the stem cut (whole characters, then a short hash of
// the whole stem) until the name's file-system bytes fit `limit`.
QString fitName(const QString& head, const QString& stem, const QString& tail, qint64 limit);

}  // namespace merva::app
