/*
 * Runs a SyncEngine through whole cycles against an in-memory gateway and a scratch folder, then
 * checks the files on both sides, the saved manifest, the reported events and states, and the next
 * timer delay. Tests lay out files with setLocal and putOnGrid, call cycle and compare what moved;
 * gateway clock, file times and timer are all set by hand, so no test waits for real time to pass.
 * The manifest on disk outlives an engine, which lets makeEngine show how a new engine treats an
 * earlier record. The last tests check manifest loading and saving and the file name rules without
 * an engine.
 */
#include "app/services/sync_engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <QDirIterator>
#include <QRegularExpression>
#include <functional>

#include "tests/app/client_fixture.hpp"
#include "tests/app/fake_timer.hpp"

namespace merva::app {
namespace {

using test::awaitTask;
using test::readFile;
using test::runUntil;
using test::writeFile;

using test::FakeTimer;

const QString FOLDER = "Sync";

class SyncEngineTest : public test::ClientFixture {
 protected:
  // The base fixture comes first because makeRoot and the scratch directory depend on it. The
  // local folder must exist before a cycle unless a test wants the missing-folder behaviour.
  void SetUp() override {
    ClientFixture::SetUp();
    root_ = makeRoot();
    local_ = scratch_.path() + "/local";
    QDir().mkpath(local_);
    makeEngine(30);
  }
  // StopAndDisposeEndTheChain has already disposed its engine when this runs, so dispose() must
  // tolerate a second call.
  void TearDown() override {
    if (engine_) engine_->dispose();
  }
  // Replaces the engine using the current local_ and folder_, so a test changes those first and
  // then calls this. The old engine is disposed before the new one exists, which keeps two from
  // working on the same manifest. states_ is not cleared and goes on collecting across engines.
  void makeEngine(int interval) {
    if (engine_) engine_->dispose();
    auto timer = std::make_unique<FakeTimer>();
    // The raw pointer is taken before the timer moves into the engine, which owns it from then on;
    // timer_ is valid only as long as that engine keeps its timer.
    timer_ = timer.get();
    engine_ = std::make_shared<SyncEngine>(local_, interval, client_, folder_, std::move(timer));
    engine_->subscribe([this](const SyncState& state) { states_.push_back(state); });
  }

  // Runs one cycle: the first through start(), later ones by firing the
  // timer; returns when the next timer is armed.
  void cycle() {
    // A new engine is not running, so the first cycle after each makeEngine goes through start().
    // The ASSERTs below leave only this helper when they fail; the calling test carries on.
    if (!engine_->running()) {
      awaitTask(engine_->start());
    } else {
      ASSERT_TRUE(timer_->armed);
      timer_->fire();
      // The wait depends on fire() clearing `armed`: a value left from the previous cycle would
      // end it at once, before the new cycle had done its work.
      ASSERT_TRUE(runUntil([&] { return timer_->armed.has_value(); }));
    }
    QCoreApplication::processEvents();  // deliver the states
  }

  // The time is set after the write, since writing would stamp the file with the present. Parent
  // folders are made as needed, so a key such as "photos/c.jpg" works on an empty folder.
  void setLocal(const QString& key, const QByteArray& data, qint64 mtime) {
    QString path = local_ + "/" + key;
    QDir().mkpath(QFileInfo(path).path());
    writeFile(path, data);
    setTime(key, mtime);
  }
  // Sets access and modification time together, in whole seconds, the unit in which localTime()
  // reads them back and the manifest stores them.
  void setTime(const QString& key, qint64 mtime) {
    struct utimbuf times {
      mtime, mtime
    };
    ::utime(QFile::encodeName(local_ + "/" + key).constData(), &times);
  }
  qint64 localTime(const QString& key) {
    return QFileInfo(local_ + "/" + key).lastModified().toSecsSinceEpoch();
  }
  QByteArray local(const QString& key) { return readFile(local_ + "/" + key); }
  std::shared_ptr<test::StandInGateway::Node> grid(const QString& key) {
    return gateway_.file(root_, folder_ + "/" + key);
  }
  // Plays another device: the file goes up through the client, past the engine, from a scratch
  // path outside local_. The gateway clock stays at `time` afterwards, so later uploads get that
  // link time too. The upload adds its own requests to the gateway's record, so tests that compare
  // counts take the first count after this call.
  void putOnGrid(const QString& key, const QByteArray& data, double time) {
    gateway_.now = time;
    QString file = scratch_.path() + "/upload";
    writeFile(file, data);
    awaitTask(client_->uploadFile(folder_, key, file));
  }
  // Reads the file afresh on each call, so tests see what was saved and not what the engine holds
  // in memory.
  SyncManifest manifest() { return SyncManifest::load(nodeDir_ + "/sync_manifest.json"); }
  QStringList events() {
    // Indexed by the numeric value of event.type, so the order must follow the enum's; a new
    // enumerator needs its name here at the same position.
    static const char* names[] = {"upload", "download", "delete", "error", "info"};
    QStringList out;
    for (const auto& event : engine_->recentEvents()) {
      out << QString(names[static_cast<int>(event.type)]) + " " + event.message;
    }
    return out;
  }
  // Counts requests that move or remove file content. Listings are GETs with t=json and are left
  // out, because a cycle in which nothing changed still has to list the grid.
  int transfers() {
    int n = 0;
    for (const auto& r : gateway_.requests) {
      n += r.method == "PUT" || r.method == "DELETE" ||
           (r.method == "GET" && !r.target.contains("t=json"));
    }
    return n;
  }
  // Local files and grid files in step, every manifest time the link time.
  void syncFully() {
    cycle();
    gateway_.now += 1;
    cycle();
  }

  QString root_;
  QString folder_ = FOLDER;
  QString local_;
  FakeTimer* timer_ = nullptr;
  std::shared_ptr<SyncEngine> engine_;
  std::vector<SyncState> states_;
};

// Events follow key order. The manifest stores the local modification time, 1001 for c.jpg, and
// not the link time 2000 that the gateway gave the upload. The states start with the idle one from
// before the cycle, and the 30 second interval arms the timer with 30000 milliseconds.
TEST_F(SyncEngineTest, TheFirstCycleUploadsTheTree) {
  setLocal("a.txt", "alpha", 1000);
  setLocal("b.txt", "beta", 1000);
  setLocal("photos/c.jpg", "gamma", 1001);
  gateway_.now = 2000;
  cycle();
  EXPECT_EQ(events(), (QStringList{"upload a.txt", "upload b.txt", "upload photos/c.jpg"}));
  EXPECT_EQ(grid("a.txt")->data, "alpha");
  EXPECT_EQ(grid("photos/c.jpg")->data, "gamma");
  auto saved = manifest();
  EXPECT_EQ(saved.keys(), (std::vector<QString>{"a.txt", "b.txt", "photos/c.jpg"}));
  EXPECT_EQ(saved.get("photos/c.jpg"), 1001);
  EXPECT_EQ(states_,
            (std::vector<SyncState>{SyncStatus::idle, SyncStatus::syncing, SyncStatus::idle}));
  EXPECT_EQ(timer_->armed, 30000);
}

// The grid's link time 2000 is later than the local 1000, which would look like a newer grid copy
// if times alone were compared. The record keeps time 1000, the size 5 of "gamma" and a digest of
// its cap, so the next listings match it and nothing is transferred.
TEST_F(SyncEngineTest, AfterTheUploadNothingMovesThoughTheLinkTimeIsLater) {
  setLocal("a.txt", "alpha", 1000);
  setLocal("photos/c.jpg", "gamma", 1000);
  gateway_.now = 2000;
  cycle();
  int before = transfers();
  cycle();
  cycle();
  // The upload's answer named the cap: nothing comes down to learn a time.
  EXPECT_EQ(transfers(), before);
  EXPECT_EQ(localTime("a.txt"), 1000);
  EXPECT_EQ(manifest().record("photos/c.jpg"),
            (SyncRecord{1000, 5, capDigest(test::StandInGateway::fileCap("gamma"))}));
  EXPECT_EQ(local("photos/c.jpg"), "gamma");
}

// Both uploads have link time 2000, so only the cap, which differs with the content, reveals the
// second one. In the second half the local file is at 9000 and the grid's new copy again at 2000,
// and it still comes down.
TEST_F(SyncEngineTest, AGridChangeInTheSameSecondIsSeenByItsCap) {
  setLocal("a.txt", "alpha", 1000);
  gateway_.now = 2000;
  cycle();
  putOnGrid("a.txt", "changed elsewhere", 2000);  // the link time of the upload
  cycle();
  EXPECT_EQ(local("a.txt"), "changed elsewhere");
  EXPECT_TRUE(events().contains("download a.txt"));
  // A local time later than the link time does not hide it either.
  setTime("a.txt", 9000);
  cycle();  // taken as a local change: goes up
  putOnGrid("a.txt", "again elsewhere", 2000);
  cycle();
  EXPECT_EQ(local("a.txt"), "again elsewhere");
}

// Each side changes a different file, so neither is a conflict. The downloaded file takes the link
// time 4000 as its modification time; with the time of writing instead, it would look like a fresh
// local edit in the next cycle.
TEST_F(SyncEngineTest, ChangesTravelBothWays) {
  setLocal("mine.txt", "v1", 1000);
  setLocal("theirs.txt", "v1", 1000);
  gateway_.now = 2000;
  syncFully();
  setLocal("mine.txt", "v2 here", 3000);
  putOnGrid("theirs.txt", "v2 there", 4000);
  cycle();
  EXPECT_EQ(grid("mine.txt")->data, "v2 here");
  EXPECT_EQ(local("theirs.txt"), "v2 there");
  EXPECT_EQ(localTime("theirs.txt"), 4000);
  EXPECT_TRUE(events().contains("download theirs.txt"));
}

// The empty first cycle leaves no record of the file, so its absence here reads as new on the grid
// and not as deleted locally. The missing parent folder is created on the way down.
TEST_F(SyncEngineTest, ANewGridFileComesDownWithItsLinkTime) {
  cycle();
  putOnGrid("new/deep.txt", "hello", 5000);
  cycle();
  EXPECT_EQ(local("new/deep.txt"), "hello");
  EXPECT_EQ(localTime("new/deep.txt"), 5000);
  EXPECT_EQ(manifest().get("new/deep.txt"), 5000);
}

// A file that is in the manifest and on the grid but gone locally counts as deleted by the user.
// Its entry is dropped as well, so a later file of that name starts as a new one.
TEST_F(SyncEngineTest, ALocalDeletionTravels) {
  setLocal("a.txt", "alpha", 1000);
  setLocal("sub/b.txt", "beta", 1000);
  gateway_.now = 2000;
  syncFully();
  QFile::remove(local_ + "/a.txt");
  QFile::remove(local_ + "/sub/b.txt");
  cycle();
  EXPECT_FALSE(grid("a.txt"));
  EXPECT_FALSE(grid("sub/b.txt"));
  EXPECT_TRUE(events().contains("delete a.txt"));
  EXPECT_FALSE(manifest().contains("a.txt"));
}

// Deletion is one-way: a recorded file that is missing on the grid but present locally is uploaded
// again, so losing grid entries cannot empty the user's folder.
TEST_F(SyncEngineTest, AGridDeletionDoesNotReachTheLocalFolder) {
  setLocal("a.txt", "alpha", 1000);
  gateway_.now = 2000;
  syncFully();
  awaitTask(client_->deleteFile(FOLDER, "a.txt"));
  cycle();
  EXPECT_EQ(grid("a.txt")->data, "alpha");
  EXPECT_EQ(local("a.txt"), "alpha");
}

// A vanished folder, for instance an unmounted disk, must not be read as every file having been
// deleted. The cycle stops with an error before any transfer, does not recreate the folder and
// leaves the manifest byte for byte, so syncing can resume once the folder is back. The retry
// waits 300 seconds instead of the usual 30.
TEST_F(SyncEngineTest, AMissingLocalFolderDeletesNothingOnTheGrid) {
  setLocal("a.txt", "alpha", 1000);
  setLocal("sub/b.txt", "beta", 1000);
  gateway_.now = 2000;
  syncFully();
  QByteArray manifestBefore = readFile(nodeDir_ + "/sync_manifest.json");
  // The rename keeps the files but takes away the path the engine knows.
  ASSERT_TRUE(QDir().rename(local_, scratch_.path() + "/renamed"));
  int before = transfers();
  cycle();
  EXPECT_EQ(transfers(), before);
  EXPECT_TRUE(grid("a.txt"));
  EXPECT_TRUE(grid("sub/b.txt"));
  EXPECT_FALSE(QFileInfo::exists(local_));
  EXPECT_EQ(readFile(nodeDir_ + "/sync_manifest.json"), manifestBefore);
  ASSERT_FALSE(states_.empty());
  EXPECT_EQ(states_.back().status, SyncStatus::error);
  EXPECT_TRUE(states_.back().message->contains("is missing"))
      << states_.back().message->toStdString();
  EXPECT_EQ(timer_->armed, 300000);
}

// What a manifest written for one pair of folders does for another.
TEST_F(SyncEngineTest, AManifestOfAnotherFolderDeletesNothing) {
  struct Case {
    const char* name;
    // Changes what the engine syncs after two settled cycles of a.txt and
    // sub/b.txt; the next cycle must delete nothing on the grid.
    std::function<void()> change;
  };
  const Case cases[] = {
      {"another local folder",
       [this] {
         local_ = scratch_.path() + "/other";
         QDir().mkpath(local_);
         makeEngine(30);
       }},
      {"a folder swapped in under the same path",
       [this] {
         QDir().rename(local_, local_ + "-old");
         QDir().mkpath(local_);
       }},
      {"another grid folder",
       [this] {
         // The new grid folder holds a.txt too; the local folder lost it.
         folder_ = "Elsewhere";
         putOnGrid("a.txt", "there", 3000);
         QFile::remove(local_ + "/a.txt");
         makeEngine(30);
       }},
  };
  QString baseLocal = local_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index gives each case its own pair, such as Sync1 with local1, so files left by
    // an earlier case do not count. The manifest is shared by all cases, so a setup may itself
    // begin with the record of the previous pair.
    folder_ = FOLDER + QString::number(&c - cases);
    local_ = baseLocal + QString::number(&c - cases);
    QDir().mkpath(local_);
    makeEngine(30);
    setLocal("a.txt", "alpha", 1000);
    setLocal("sub/b.txt", "beta", 1000);
    syncFully();
    QString synced = folder_;
    c.change();
    // Both counts are taken after the change. The change may have replaced the engine, and with it
    // the event list; where it did not, the list can already hold an "info" line from the setup,
    // which mid(seen) skips.
    int deletes = gateway_.count("DELETE");
    auto seen = events().size();
    cycle();
    QStringList now = events().mid(seen);
    EXPECT_EQ(gateway_.count("DELETE"), deletes);
    EXPECT_EQ(gateway_.file(root_, synced + "/a.txt")->data, "alpha");
    EXPECT_EQ(gateway_.file(root_, synced + "/sub/b.txt")->data, "beta");
    EXPECT_TRUE(now.filter(QRegularExpression("^delete ")).isEmpty())
        << now.join("\n").toStdString();
    EXPECT_TRUE(
        now.contains("info The last sync was of another folder; this one starts afresh and deletes "
                     "nothing: " +
                     local_));
    // The folder now synced has every file of its grid folder.
    EXPECT_EQ(local("a.txt"), folder_ == synced ? "alpha" : "there");
    if (folder_ == synced) {
      EXPECT_EQ(local("sub/b.txt"), "beta");
    }
    // From here the manifest is this pair's: a deletion travels again.
    QFile::remove(local_ + "/a.txt");
    cycle();
    EXPECT_FALSE(gateway_.file(root_, folder_ + "/a.txt"));
  }
}

// The older form maps paths to seconds and names no folder, so the engine cannot compare
// identities. It judges by content: a folder with none of the listed files is treated as new, one
// that has some of them as the folder the manifest was written for.
TEST_F(SyncEngineTest, AnOlderManifestIsTakenOnlyForAFolderHoldingOneOfItsFiles) {
  setLocal("a.txt", "alpha", 1000);
  setLocal("b.txt", "beta", 1000);
  gateway_.now = 2000;
  cycle();
  auto writeOlder = [&] {
    writeFile(nodeDir_ + "/sync_manifest.json", R"({"a.txt":2000,"b.txt":2000})");
  };
  // A folder holding none of its files: nothing is deleted.
  writeOlder();
  QString kept = local_;
  local_ = scratch_.path() + "/fresh";
  QDir().mkpath(local_);
  makeEngine(30);
  cycle();
  EXPECT_TRUE(grid("a.txt"));
  EXPECT_TRUE(grid("b.txt"));
  EXPECT_EQ(local("a.txt"), "alpha");
  // The cycle has rewritten the manifest in the form that names its folders, which is why the
  // older one must be written again for the second half.
  EXPECT_FALSE(manifest().legacy());
  // The folder it was written for (holding b.txt): a.txt's deletion travels.
  writeOlder();
  local_ = kept;
  makeEngine(30);
  // b.txt went up at 2000 with a local time of 1000. Setting it to 2000 makes it agree with its
  // entry, so it stands as an unchanged file of this manifest while a.txt is the deleted one.
  setTime("b.txt", 2000);
  QFile::remove(local_ + "/a.txt");
  cycle();
  EXPECT_FALSE(grid("a.txt"));
  EXPECT_TRUE(grid("b.txt"));
  EXPECT_EQ(manifest().folder(), FolderIdentity::of(local_));
}

// The counterpart of the missing folder: here local_ itself still exists and is the same
// directory, so its emptiness is taken as the user's doing and the deletions travel.
TEST_F(SyncEngineTest, AFolderEmptiedByTheUserStillDeletes) {
  setLocal("a.txt", "alpha", 1000);
  setLocal("sub/b.txt", "beta", 1000);
  syncFully();
  QFile::remove(local_ + "/a.txt");
  QDir(local_ + "/sub").removeRecursively();
  cycle();
  EXPECT_FALSE(grid("a.txt"));
  EXPECT_FALSE(grid("sub/b.txt"));
}

// The composed é is the bytes C3 A9, the decomposed one an e followed by CC 81, so the file system
// can hold both files while they share one normalised key. One is uploaded, the clash is reported
// once, and neither local file is touched.
TEST_F(SyncEngineTest, NamesThatDifferOnlyInNormalisationAreAConflict) {
  QString nfc = QString::fromUtf8("caf\xC3\xA9.txt");
  QString nfd = nfc.normalized(QString::NormalizationForm_D);
  setLocal(nfc, "composed", 1000);
  setLocal(nfd, "decomposed", 1000);
  cycle();
  auto conflicts = events().filter("differ only in Unicode normalisation");
  ASSERT_EQ(conflicts.size(), 1) << events().join("\n").toStdString();
  EXPECT_TRUE(conflicts[0].startsWith("error Conflict: \""));
  EXPECT_EQ(gateway_.count("PUT"), 1);
  EXPECT_EQ(local(nfc), "composed");
  EXPECT_EQ(local(nfd), "decomposed");
}

// 250 bytes fit a 255 byte name limit, but anything added may not: the grid copy's suffix of 35
// bytes in place of ".txt" would make 281, so the stem has to be cut. The stamp 010640 is the link
// time 4000 in UTC, 1 hour, 6 minutes and 40 seconds.
TEST_F(SyncEngineTest, ALongNameSyncsBothWaysAndInAConflict) {
  QString name = QString(246, 'n') + ".txt";  // 250 bytes
  setLocal(name, "v1", 1000);
  syncFully();
  EXPECT_EQ(grid(name)->data, "v1");
  putOnGrid(name, "v2 from the grid", 3000);
  cycle();
  EXPECT_EQ(local(name), "v2 from the grid");
  // Both sides now differ from the last sync. The local version keeps the name and goes up, and
  // the grid's version is saved beside it under the copy name.
  setLocal(name, "mine", 3500);
  putOnGrid(name, "theirs", 4000);
  cycle();
  EXPECT_EQ(local(name), "mine");
  EXPECT_EQ(grid(name)->data, "mine");
  QStringList copies = QDir(local_).entryList({"*grid copy*"}, QDir::Files);
  ASSERT_EQ(copies.size(), 1);
  EXPECT_LE(copies[0].toUtf8().size(), 255);
  EXPECT_TRUE(copies[0].endsWith(" (grid copy 1970-01-01T010640Z).txt")) << copies[0].toStdString();
  EXPECT_EQ(local(copies[0]), "theirs");
  EXPECT_EQ(states_.back().status, SyncStatus::idle);
  EXPECT_FALSE(events().filter("error").size()) << events().join("\n").toStdString();
}

// With nothing recorded there is nothing a missing folder could wrongly delete, so it is simply
// created. Once files are in the manifest, the same situation is an error.
TEST_F(SyncEngineTest, AMissingFolderWithNothingSyncedIsCreated) {
  QDir(local_).removeRecursively();
  cycle();
  EXPECT_TRUE(QFileInfo(local_).isDir());
  EXPECT_EQ(events(), QStringList{"info Created local directory: " + local_});
}

// The entries are put straight into the gateway's tree, past the client, to give listings names
// that no upload here would produce. Each refusal shown is an error event, yet the cycle ends
// idle: a refused entry does not count as a file that failed to sync.
TEST_F(SyncEngineTest, GridNamesThatWouldLeaveTheFolderAreRefused) {
  cycle();
  auto folder = gateway_.find(root_, FOLDER);
  for (const char* name : {"../x", "a/b", "..", ".", "", "c\\d", ".y.merva-tmp"}) {
    auto file = std::make_shared<test::StandInGateway::Node>();
    file->dir = false;
    file->data = "hostile";
    file->linkmotime = 3000;
    folder->setChild(name, file);
  }
  cycle();
  auto list = events();
  EXPECT_TRUE(
      list.contains("error Refused a grid entry named \"../x\" in Sync: the name cannot be "
                    "a file in the local folder."));
  EXPECT_TRUE(
      list.contains("error Refused a grid entry named \"a/b\" in Sync: the name cannot be "
                    "a file in the local folder."));
  EXPECT_TRUE(
      list.contains("error Refused a grid entry named \".y.merva-tmp\" in Sync: the name "
                    "cannot be a file in the local folder."));
  EXPECT_FALSE(QFileInfo::exists(scratch_.path() + "/x"));
  EXPECT_FALSE(QFileInfo::exists(local_ + "/a/b"));
  // Hidden entries are included so that a leftover temporary file, whose name starts with a dot,
  // would be found too.
  QDirIterator it(local_, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  EXPECT_FALSE(it.hasNext());
  EXPECT_EQ(states_.back().status, SyncStatus::idle);
}

// The failure is used up by the first PUT, which is a.txt's. "upload a.txt" is logged before the
// transfer, so the error follows it. a.txt gets no manifest entry, and so the next cycle takes it
// up again; the timer keeps its normal 30 seconds because the cycle as a whole was completed.
TEST_F(SyncEngineTest, AFailedTransferIsThatFilesOwnErrorAndTheOthersSync) {
  setLocal("a.txt", "alpha", 1000);
  setLocal("b.txt", "beta", 1000);
  gateway_.failures.push_back({"PUT", 500, "grid full", ""});
  cycle();
  EXPECT_EQ(events(), (QStringList{"upload a.txt",
                                   "error Could not sync a.txt: MervaException(500): grid full",
                                   "upload b.txt"}));
  EXPECT_EQ(states_.back(),
            SyncState(SyncStatus::error,
                      "1 file could not be synced; the others are in step. See Recent activity."));
  EXPECT_EQ(grid("b.txt")->data, "beta");
  EXPECT_EQ(manifest().keys(), std::vector<QString>{"b.txt"});
  EXPECT_EQ(timer_->armed, 30000);
  cycle();
  EXPECT_EQ(grid("a.txt")->data, "alpha");
  EXPECT_EQ(states_.back().status, SyncStatus::idle);
}

// Without a listing the engine cannot tell what the grid holds, so the whole cycle is given up: no
// file is judged, the manifest stays as it was and the next try waits 300000 milliseconds.
TEST_F(SyncEngineTest, AFailedListingFailsTheCycleWhichWaits300Seconds) {
  setLocal("a.txt", "alpha", 1000);
  cycle();
  QByteArray manifestBefore = readFile(nodeDir_ + "/sync_manifest.json");
  gateway_.failures.push_back({"GET", 500, "busy", ""});
  cycle();
  EXPECT_EQ(events().back(), "error MervaException(500): busy");
  EXPECT_EQ(states_.back(), SyncState(SyncStatus::error, "MervaException(500): busy"));
  EXPECT_EQ(timer_->armed, 300000);
  EXPECT_EQ(readFile(nodeDir_ + "/sync_manifest.json"), manifestBefore);
}

// The limits also keep the conversion to milliseconds within an int: 86400 seconds give 86400000,
// while 2000000000 seconds times 1000 would overflow.
TEST_F(SyncEngineTest, TheIntervalIsHeldToTenSecondsAndOneDay) {
  const std::pair<int, int> cases[] = {
      {0, 10000}, {-5, 10000}, {45, 45000}, {86400, 86400000}, {2000000000, 86400000}};
  for (auto [seconds, armed] : cases) {
    makeEngine(seconds);
    cycle();
    EXPECT_EQ(timer_->armed, armed) << seconds;
  }
}

TEST_F(SyncEngineTest, StopAndDisposeEndTheChain) {
  cycle();
  engine_->stop();
  EXPECT_FALSE(timer_->armed);
  EXPECT_TRUE(awaitTask(engine_->syncCycle()));  // not running: nothing happens
  engine_->dispose();
  // Cleared after dispose() and before the event loop runs, so a state still queued for delivery
  // would show up here.
  states_.clear();
  QCoreApplication::processEvents();
  EXPECT_TRUE(states_.empty());
}

// One name cannot be both a file and a folder, so neither side is changed. The PUT count is taken
// after putOnGrid, whose own upload would otherwise be included.
TEST_F(SyncEngineTest, AFileBesideAGridFolderOfTheSameNameIsAConflict) {
  cycle();
  awaitTask(client_->ensureDirectory(FOLDER + "/x"));
  putOnGrid("x/inside.txt", "grid", 3000);
  setLocal("x", "a file here", 1000);
  int puts = gateway_.count("PUT");
  cycle();
  EXPECT_TRUE(
      events().contains("error Conflict: x is a file here and a folder on the grid; it is "
                        "not synced."));
  EXPECT_EQ(gateway_.count("PUT"), puts);
  EXPECT_EQ(local("x"), "a file here");
}

// The local name stays decomposed while the grid gets the composed form. If the two were compared
// as they stand, each cycle would see a new local file and a deleted one; the PUT count staying at
// 1 shows that they are matched.
TEST_F(SyncEngineTest, NamesAreComparedInOneNormalForm) {
  QString nfd = QString("e\u0301t\u00e9.txt").normalized(QString::NormalizationForm_D);
  setLocal(nfd, "accent", 1000);
  gateway_.now = 2000;
  syncFully();
  int puts = gateway_.count("PUT");
  cycle();
  cycle();
  EXPECT_EQ(gateway_.count("PUT"), puts);
  EXPECT_EQ(puts, 1);
  EXPECT_TRUE(grid(nfd.normalized(QString::NormalizationForm_C)));
}

// A local change is recognised by its difference from the manifest record and not by being newer
// than the grid: 1500 is earlier than 6000, and "mine" still wins the name. The copy's stamp
// 014000 is 6000 seconds, 1 hour and 40 minutes.
TEST_F(SyncEngineTest, AGridCopyNeverOverwritesALocalChange) {
  setLocal("n.txt", "v1", 1000);
  gateway_.now = 2000;
  syncFully();
  setLocal("n.txt", "mine", 1500);  // changed here, yet older than the grid's new copy
  putOnGrid("n.txt", "theirs", 6000);
  cycle();
  EXPECT_EQ(local("n.txt"), "mine");
  EXPECT_EQ(local("n (grid copy 1970-01-01T014000Z).txt"), "theirs");
  EXPECT_EQ(grid("n.txt")->data, "mine");
}

// The hook runs before the gateway answers, so the edit lands after the engine has chosen to
// download and before it has the bytes. The engine therefore has to look at the local file again
// before replacing it; the listing includes hidden files to show that no temporary file stays
// behind.
TEST_F(SyncEngineTest, AFileChangedDuringItsDownloadIsKept) {
  setLocal("d.txt", "v1", 1000);
  gateway_.now = 2000;
  syncFully();
  putOnGrid("d.txt", "grid v2", 7000);
  gateway_.onRequest = [&](const test::StandInGateway::Request& request) {
    if (request.method == "GET" && request.target.endsWith("/d.txt")) {
      setLocal("d.txt", "edited meanwhile", 2500);
    }
  };
  cycle();
  EXPECT_EQ(local("d.txt"), "edited meanwhile");
  EXPECT_EQ(QDir(local_).entryList(QDir::Files | QDir::Hidden), QStringList{"d.txt"});
}

// Each PUT changes the file before it is answered, at times 1001, 1002 and 1003, so the uploaded
// version is already out of date. After three tries the engine gives up for this cycle and records
// nothing, which leaves the file to be picked up by a later one.
TEST_F(SyncEngineTest, AFileThatKeepsChangingDuringUploadIsNotRecordedAsSynced) {
  setLocal("busy.log", "start", 1000);
  qint64 time = 1000;
  gateway_.onRequest = [&](const test::StandInGateway::Request& request) {
    if (request.method != "PUT") return;
    ++time;
    setLocal("busy.log", "more " + QByteArray::number(time), time);
  };
  cycle();
  EXPECT_FALSE(manifest().contains("busy.log"));
  EXPECT_EQ(gateway_.count("PUT"), 3);
}

// The zero-padded names f00 to f59 sort in numeric order, so the 60 uploads push out exactly the
// first ten events and f10 becomes the oldest.
TEST_F(SyncEngineTest, TheRingKeepsTheLast50Events) {
  for (int i = 0; i < 60; ++i) setLocal(QString("f%1").arg(i, 2, 10, QChar('0')), "x", 1000);
  cycle();
  auto list = events();
  ASSERT_EQ(list.size(), 50);
  EXPECT_EQ(list.front(), "upload f10");
  EXPECT_EQ(list.back(), "upload f59");
}

// For a file that is refused, `entries` is empty and `legacy` false; an empty older manifest
// differs from that by legacy being true.
struct ManifestCase {
  QByteArray file;
  std::vector<std::pair<QString, SyncRecord>> entries;
  bool legacy;
};

// Loading is all or nothing: a single bad value, such as the string in {"a":1,"b":"2"}, discards
// the good entries too, since a partly read manifest could misjudge files. A "files" key holding a
// number is just a path in the older form. In the newer form size and cap may be absent, but the
// folder may not.
TEST(SyncManifestTest, LoadRules) {
  QTemporaryDir dir;
  QString path = dir.path() + "/sync_manifest.json";
  const char* folder = R"("folder":{"path":"/f","device":1,"inode":2},"grid":"g")";
  auto form = [&](const char* files) {
    return QByteArray("{") + folder + R"(,"files":)" + files + "}";
  };
  const ManifestCase cases[] = {
      // The older form: path -> seconds.
      {R"({"b":2,"a":1,"c/d":-3})", {{"b", {2}}, {"a", {1}}, {"c/d", {-3}}}, true},
      {R"({"files":1})", {{"files", {1}}}, true},
      {"{}", {}, true},
      {R"({"a":1.5})", {}, false},
      {R"({"a":1,"b":"2"})", {}, false},
      {R"({"a":null})", {}, false},
      {"[1,2]", {}, false},
      {"7", {}, false},
      {"not json", {}, false},
      {"", {}, false},
      {R"({"a":1)", {}, false},
      // The form that names its folders.
      {form(R"({"a":{"time":5,"size":3,"cap":"c"},"b":{"time":6}})"),
       {{"a", {5, 3, "c"}}, {"b", {6}}},
       false},
      {form(R"({"a":{"time":"5"}})"), {}, false},
      {form(R"({"a":{"time":5,"cap":7}})"), {}, false},
      {form(R"({"a":5})"), {}, false},
      {R"({"grid":"g","files":{"a":{"time":5}}})", {}, false},
      {R"({"folder":{"path":"/f","device":-1,"inode":2},"grid":"g","files":{}})", {}, false},
  };
  for (const auto& c : cases) {
    test::writeFile(path, c.file);
    auto manifest = SyncManifest::load(path);
    std::vector<std::pair<QString, SyncRecord>> got;
    for (const auto& key : manifest.keys()) got.emplace_back(key, *manifest.record(key));
    // The comparison includes order: "b" before "a" shows that keys keep the order of the file and
    // are not sorted.
    EXPECT_EQ(got, c.entries) << c.file.toStdString();
    EXPECT_EQ(manifest.legacy(), c.legacy) << c.file.toStdString();
  }
  test::writeFile(path, form("{}"));
  auto named = SyncManifest::load(path);
  EXPECT_EQ(named.folder(), (FolderIdentity{"/f", 1, 2}));
  EXPECT_EQ(named.gridFolder(), "g");
  EXPECT_TRUE(SyncManifest::load(dir.path() + "/missing").empty());
}

// Setting "z" again replaces its values but keeps its first place, so it is still written before
// "a/b". The directory listing includes hidden files, to show that saving leaves nothing but the
// manifest itself.
TEST(SyncManifestTest, SaveWritesCompactJsonInInsertionOrderAtomically) {
  QTemporaryDir dir;
  SyncManifest manifest(dir.path() + "/sync_manifest.json");
  manifest.describe({"/home/u/Sync", 64769, 1234567}, "d1g3st");
  manifest.set("z", {1});
  manifest.set("a/b", {1700000000, 12, "c4p"});
  manifest.set("z", {2, 0, ""});
  manifest.save();
  EXPECT_EQ(test::readFile(dir.path() + "/sync_manifest.json"),
            R"({"folder":{"path":"/home/u/Sync","device":64769,"inode":1234567},)"
            R"("grid":"d1g3st","files":{"z":{"time":2,"size":0,"cap":""},)"
            R"("a/b":{"time":1700000000,"size":12,"cap":"c4p"}}})");
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
            QStringList{"sync_manifest.json"});
  auto again = SyncManifest::load(dir.path() + "/sync_manifest.json");
  EXPECT_EQ(again.record("a/b"), (SyncRecord{1700000000, 12, "c4p"}));
  EXPECT_EQ(again.folder(), (FolderIdentity{"/home/u/Sync", 64769, 1234567}));
}

// The limit counts UTF-8 bytes, not characters: 120 accented letters are 240 bytes and exceed 200
// together with ".txt". Names that fit come back unchanged; in longer ones only the stem is
// shortened, so the extension or suffix survives.
TEST(SyncNameTest, LongNamesAreCutToTheLimitKeepingHeadAndTail) {
  struct Case {
    QString head, stem, tail;
    qint64 limit;
    QString expected;  // empty: cut, checked by its shape
  };
  QString longStem(250, 'x');
  QString accents = QString(120, QChar(0x00e9));                       // two bytes each
  QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(70);  // four bytes each
  const Case cases[] = {
      {".", "short.txt", ".merva-tmp", 255, ".short.txt.merva-tmp"},
      {"", "a", " (grid copy 1970-01-01T000000Z).txt", 255, "a (grid copy 1970-01-01T000000Z).txt"},
      {".", longStem + ".txt", ".merva-tmp", 255, ""},
      {"", longStem, " (grid copy 1970-01-01T000000Z).txt", 255, ""},
      {"", accents, ".txt", 200, ""},
      {"", emoji, ".txt", 255, ""},
  };
  for (const auto& c : cases) {
    QString name = fitName(c.head, c.stem, c.tail, c.limit);
    if (!c.expected.isEmpty()) {
      EXPECT_EQ(name, c.expected);
      continue;
    }
    QByteArray bytes = name.toUtf8();
    EXPECT_LE(bytes.size(), c.limit) << name.toStdString();
    // A cut must fall between characters of up to four bytes, so at most three bytes of the limit
    // may be left unused.
    EXPECT_GT(bytes.size(), c.limit - 4) << name.toStdString();
    EXPECT_TRUE(name.startsWith(c.head + c.stem.left(8))) << name.toStdString();
    EXPECT_TRUE(name.endsWith(c.tail)) << name.toStdString();
    EXPECT_EQ(QString::fromUtf8(bytes), name);  // no character cut in half
  }
  // Two long names that share their first bytes stay apart.
  EXPECT_NE(fitName("", longStem + "1", ".txt", 255), fitName("", longStem + "2", ".txt", 255));
}

TEST(SyncEntryNameTest, NamesThatCannotBeLocalFilesAreUnsafe) {
  for (const char* name : {"", ".", "..", "../x", "a/b", "/abs", "c\\d"}) {
    EXPECT_FALSE(isSafeEntryName(name)) << name;
  }
  // Built from a QChar because a C string would end at the zero and the check would see only "a".
  EXPECT_FALSE(isSafeEntryName(QString("a") + QChar(0) + "b"));
  // Only "." and ".." are special as whole names; a leading dot or three dots make ordinary file
  // names.
  for (const char* name : {"a", ".hidden", "...", "a b", "ü"}) EXPECT_TRUE(isSafeEntryName(name));
}

}  // namespace
}  // namespace merva::app
