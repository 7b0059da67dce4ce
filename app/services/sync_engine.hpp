// SyncEngine keeps one local folder in step with one grid directory (the
// synced folder under the root alias) through MervaClient: one cycle at a
// time on a timer chain, a decision per file, a manifest of what the last
// cycle saw (<node directory>/sync_manifest.json), and a ring of the last 50
// events for the settings window.
//
// The sync never loses a user's file: a missing local folder is an error
// rather than "everything deleted"; downloads land in a temporary sibling and
// are renamed into place only while the local file is as it was; a grid copy
// that would overwrite a local change is saved beside it instead; grid names
// that could leave the folder are refused.
// Loop-thread only.
#pragma once

#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/sync_event.hpp"
#include "app/models/sync_state.hpp"
#include "app/services/merva_client.hpp"
#include "app/services/task.hpp"

namespace merva::app {

// What the last successful cycle saw: relative path -> time in whole
// seconds, in insertion order, kept as one compact JSON object.
class SyncManifest {
 public:
  explicit SyncManifest(QString path) : path_(std::move(path)) {}

  // A missing or unreadable file, bad JSON, another JSON type or a member
  // that is not a whole number all give an empty manifest.
  static SyncManifest load(const QString& path);
  // Replaces the file through a temporary sibling and a rename.
  void save() const;

  std::vector<QString> keys() const;
  bool contains(const QString& key) const;
  std::optional<qint64> get(const QString& key) const;
  void set(const QString& key, qint64 seconds);
  void remove(const QString& key);
  bool empty() const { return entries_.empty(); }
  const QString& path() const { return path_; }

 private:
  QString path_;
  std::vector<std::pair<QString, qint64>> entries_;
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

  // One cycle; false when it failed. Public for tests that run cycles
  // without the timer.
  Task<bool> syncCycle();

 private:
  struct LocalFile;
  struct RemoteFile;
  using RemoteMap = std::map<QString, RemoteFile>;

  Task<void> cycleThenSchedule();
  Task<void> listRemote(QString path, QString keyPrefix, int depth, RemoteMap& remote);
  // Uploads until the file stays as it was during the transfer; false when
  // it kept changing.
  Task<bool> upload(const QString& key, LocalFile& file);
  Task<void> download(const QString& key, const RemoteFile& entry, const QString& target,
                      qint64 seconds, const LocalFile* expected, bool* placed);
  QString localPath(const QString& key) const;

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

}  // namespace merva::app
