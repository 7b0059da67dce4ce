#include "app/services/sync_engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <QDirIterator>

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
  void SetUp() override {
    ClientFixture::SetUp();
    root_ = makeRoot();
    local_ = scratch_.path() + "/local";
    QDir().mkpath(local_);
    makeEngine(30);
  }
  void TearDown() override {
    if (engine_) engine_->dispose();
  }
  void makeEngine(int interval) {
    if (engine_) engine_->dispose();
    auto timer = std::make_unique<FakeTimer>();
    timer_ = timer.get();
    engine_ = std::make_shared<SyncEngine>(local_, interval, client_, FOLDER, std::move(timer));
    engine_->subscribe([this](const SyncState& state) { states_.push_back(state); });
  }

  // Runs one cycle: the first through start(), later ones by firing the
  // timer; returns when the next timer is armed.
  void cycle() {
    if (!engine_->running()) {
      awaitTask(engine_->start());
    } else {
      ASSERT_TRUE(timer_->armed);
      timer_->fire();
      ASSERT_TRUE(runUntil([&] { return timer_->armed.has_value(); }));
    }
    QCoreApplication::processEvents();  // deliver the states
  }

  void setLocal(const QString& key, const QByteArray& data, qint64 mtime) {
    QString path = local_ + "/" + key;
    QDir().mkpath(QFileInfo(path).path());
    writeFile(path, data);
    setTime(key, mtime);
  }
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
    return gateway_.file(root_, FOLDER + "/" + key);
  }
  void putOnGrid(const QString& key, const QByteArray& data, double time) {
    gateway_.now = time;
    QString file = scratch_.path() + "/upload";
    writeFile(file, data);
    awaitTask(client_->uploadFile(FOLDER, key, file));
  }
  SyncManifest manifest() { return SyncManifest::load(nodeDir_ + "/sync_manifest.json"); }
  QStringList events() {
    static const char* names[] = {"upload", "download", "delete", "error", "info"};
    QStringList out;
    for (const auto& event : engine_->recentEvents()) {
      out << QString(names[static_cast<int>(event.type)]) + " " + event.message;
    }
    return out;
  }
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
  QString local_;
  FakeTimer* timer_ = nullptr;
  std::shared_ptr<SyncEngine> engine_;
  std::vector<SyncState> states_;
};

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

TEST_F(SyncEngineTest, AfterTheUploadEachFileComesDownOnceThenNothingMoves) {
  setLocal("a.txt", "alpha", 1000);
  setLocal("photos/c.jpg", "gamma", 1000);
  gateway_.now = 2000;
  cycle();
  cycle();
  EXPECT_EQ(localTime("a.txt"), 2000);
  EXPECT_EQ(localTime("photos/c.jpg"), 2000);
  EXPECT_EQ(manifest().get("photos/c.jpg"), 2000);
  int before = transfers();
  cycle();
  cycle();
  EXPECT_EQ(transfers(), before);
  EXPECT_EQ(local("photos/c.jpg"), "gamma");
}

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

TEST_F(SyncEngineTest, ANewGridFileComesDownWithItsLinkTime) {
  cycle();
  putOnGrid("new/deep.txt", "hello", 5000);
  cycle();
  EXPECT_EQ(local("new/deep.txt"), "hello");
  EXPECT_EQ(localTime("new/deep.txt"), 5000);
  EXPECT_EQ(manifest().get("new/deep.txt"), 5000);
}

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

TEST_F(SyncEngineTest, AGridDeletionDoesNotReachTheLocalFolder) {
  setLocal("a.txt", "alpha", 1000);
  gateway_.now = 2000;
  syncFully();
  awaitTask(client_->deleteFile(FOLDER, "a.txt"));
  cycle();
  EXPECT_EQ(grid("a.txt")->data, "alpha");
  EXPECT_EQ(local("a.txt"), "alpha");
}

TEST_F(SyncEngineTest, AMissingLocalFolderDeletesNothingOnTheGrid) {
  setLocal("a.txt", "alpha", 1000);
  setLocal("sub/b.txt", "beta", 1000);
  gateway_.now = 2000;
  syncFully();
  QByteArray manifestBefore = readFile(nodeDir_ + "/sync_manifest.json");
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

TEST_F(SyncEngineTest, AMissingFolderWithNothingSyncedIsCreated) {
  QDir(local_).removeRecursively();
  cycle();
  EXPECT_TRUE(QFileInfo(local_).isDir());
  EXPECT_EQ(events(), QStringList{"info Created local directory: " + local_});
}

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
  QDirIterator it(local_, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  EXPECT_FALSE(it.hasNext());
  EXPECT_EQ(states_.back().status, SyncStatus::idle);
}

TEST_F(SyncEngineTest, AFailedTransferLeavesItsEventBeforeTheErrorAndWaits300Seconds) {
  setLocal("a.txt", "alpha", 1000);
  gateway_.failures.push_back({"PUT", 500, "grid full", ""});
  cycle();
  EXPECT_EQ(events(), (QStringList{"upload a.txt", "error MervaException(500): grid full"}));
  EXPECT_EQ(states_.back(), SyncState(SyncStatus::error, "MervaException(500): grid full"));
  EXPECT_EQ(timer_->armed, 300000);
  EXPECT_FALSE(QFileInfo::exists(nodeDir_ + "/sync_manifest.json"));
  cycle();  // the retry works and the chain goes back to the interval
  EXPECT_EQ(grid("a.txt")->data, "alpha");
  EXPECT_EQ(timer_->armed, 30000);
}

TEST_F(SyncEngineTest, AnIntervalOfZeroArmsTheNextCycleAtOnce) {
  makeEngine(0);
  cycle();
  EXPECT_EQ(timer_->armed, 0);
}

TEST_F(SyncEngineTest, StopAndDisposeEndTheChain) {
  cycle();
  engine_->stop();
  EXPECT_FALSE(timer_->armed);
  EXPECT_TRUE(awaitTask(engine_->syncCycle()));  // not running: nothing happens
  engine_->dispose();
  states_.clear();
  QCoreApplication::processEvents();
  EXPECT_TRUE(states_.empty());
}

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

TEST_F(SyncEngineTest, AGridCopyNeverOverwritesALocalChange) {
  setLocal("n.txt", "v1", 1000);
  gateway_.now = 2000;
  syncFully();
  setLocal("n.txt", "mine", 1500);  // changed here, yet older than the grid's new copy
  putOnGrid("n.txt", "theirs", 6000);
  cycle();
  EXPECT_EQ(local("n.txt"), "mine");
  EXPECT_EQ(local("n.txt (grid copy 1970-01-01T014000Z)"), "theirs");
  EXPECT_EQ(grid("n.txt")->data, "mine");
}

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

TEST_F(SyncEngineTest, TheRingKeepsTheLast50Events) {
  for (int i = 0; i < 60; ++i) setLocal(QString("f%1").arg(i, 2, 10, QChar('0')), "x", 1000);
  cycle();
  auto list = events();
  ASSERT_EQ(list.size(), 50);
  EXPECT_EQ(list.front(), "upload f10");
  EXPECT_EQ(list.back(), "upload f59");
}

struct ManifestCase {
  const char* file;
  std::vector<std::pair<QString, qint64>> entries;
};

TEST(SyncManifestTest, LoadRules) {
  QTemporaryDir dir;
  QString path = dir.path() + "/sync_manifest.json";
  const ManifestCase cases[] = {
      {R"({"b":2,"a":1,"c/d":-3})", {{"b", 2}, {"a", 1}, {"c/d", -3}}},
      {"{}", {}},
      {R"({"a":1.5})", {}},
      {R"({"a":1,"b":"2"})", {}},
      {R"({"a":null})", {}},
      {"[1,2]", {}},
      {"7", {}},
      {"not json", {}},
      {"", {}},
      {R"({"a":1)", {}},
  };
  for (const auto& c : cases) {
    test::writeFile(path, c.file);
    auto manifest = SyncManifest::load(path);
    std::vector<std::pair<QString, qint64>> got;
    for (const auto& key : manifest.keys()) got.emplace_back(key, *manifest.get(key));
    EXPECT_EQ(got, c.entries) << c.file;
  }
  EXPECT_TRUE(SyncManifest::load(dir.path() + "/missing").empty());
}

TEST(SyncManifestTest, SaveWritesCompactJsonInInsertionOrderAtomically) {
  QTemporaryDir dir;
  SyncManifest manifest(dir.path() + "/sync_manifest.json");
  manifest.set("z", 1);
  manifest.set("a/b", 1700000000);
  manifest.set("z", 2);
  manifest.save();
  EXPECT_EQ(test::readFile(dir.path() + "/sync_manifest.json"), R"({"z":2,"a/b":1700000000})");
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
            QStringList{"sync_manifest.json"});
}

TEST(SyncEntryNameTest, NamesThatCannotBeLocalFilesAreUnsafe) {
  for (const char* name : {"", ".", "..", "../x", "a/b", "/abs", "c\\d"}) {
    EXPECT_FALSE(isSafeEntryName(name)) << name;
  }
  EXPECT_FALSE(isSafeEntryName(QString("a") + QChar(0) + "b"));
  for (const char* name : {"a", ".hidden", "...", "a b", "ü"}) EXPECT_TRUE(isSafeEntryName(name));
}

}  // namespace
}  // namespace merva::app
