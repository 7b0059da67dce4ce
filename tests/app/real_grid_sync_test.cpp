// The sync engine against a real grid: an introducer and a client node run
// by `merva run` (the client started by the managed gateway manager), and
// storage nodes made by `merva create-node` and run by `merva run`, all on
// 127.0.0.1. The tests skip while the node's gateway cannot yet serve what
// the sync needs (directories).
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>

#include <QDateTime>
#include <QDir>
#include <QTcpServer>
#include <QTemporaryDir>
#include <functional>
#include <stdexcept>

#include "app/services/gateway_manager.hpp"
#include "app/services/merva_client.hpp"
#include "app/services/sync_engine.hpp"
#include "tests/app/app_test_support.hpp"
#include "tests/app/fake_timer.hpp"
#include "tests/app/real_grid.hpp"

namespace merva::app {
namespace {

using test::awaitTask;
using test::freePort;
using test::readFile;
using test::runUntil;
using test::writeFile;

// The grid with a client node started by the managed gateway manager.
struct SyncGrid : test::RealGrid {
  QString clientDir;
  QString url;
  std::unique_ptr<ManagedGatewayManager> gateway;
  QString unavailable;  // why the grid could not run

  SyncGrid() {
    quint16 port = freePort();
    url = "http://127.0.0.1:" + QString::number(port);
    clientDir = makeClient("client", port);
    gateway = std::make_unique<ManagedGatewayManager>(url, clientDir);
    try {
      awaitTask(gateway->ensureRunning([](const QString&) {}), 90000);
      waitForServers(url);
    } catch (const GatewayException& e) {
      unavailable = e.message();
    } catch (const std::runtime_error& e) {
      unavailable = QString::fromUtf8(e.what());
    }
  }
  ~SyncGrid() {
    if (gateway) awaitTask(gateway->shutdown());
  }
};

// For as long as it lives, this thread opens files by their mode bits
// alone, also as root (which otherwise reads a file of mode 0 all the same).
class ModeBitsOnly {
 public:
  ModeBitsOnly() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~ModeBitsOnly() {
    if (lowered_) ::syscall(SYS_capset, &header_, saved_);
  }
  ModeBitsOnly(const ModeBitsOnly&) = delete;
  ModeBitsOnly& operator=(const ModeBitsOnly&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool lowered_ = false;
};

class RealGridSyncTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::RealGrid::available()) return;
    grid_ = new SyncGrid;
    if (grid_->unavailable.isEmpty()) {
      MervaClient client(grid_->url, grid_->clientDir);
      try {
        awaitTask(client.ensureRootAlias());
      } catch (const MervaException& e) {
        grid_->unavailable = e.message();
      }
    }
  }
  static void TearDownTestSuite() {
    delete grid_;
    grid_ = nullptr;
  }
  void SetUp() override {
    if (!grid_) GTEST_SKIP() << "no node program";
    if (!grid_->unavailable.isEmpty()) {
      FAIL() << "the client node's gateway cannot serve the sync: "
             << grid_->unavailable.toStdString();
    }
    begin(QString::fromUtf8(testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  void TearDown() override {
    if (engine_) engine_->dispose();
  }

  // A grid folder and a local folder of this name, and an engine between.
  void begin(const QString& name) {
    folder_ = name;
    local_ = grid_->dir.path() + "/local-" + name;
    QDir().mkpath(local_);
    client_ = std::make_shared<MervaClient>(grid_->url, grid_->clientDir);
    makeEngine();
  }
  // A new engine, as the app makes one on every start, for local_.
  void makeEngine() {
    if (engine_) engine_->dispose();
    auto timer = std::make_unique<test::FakeTimer>();
    timer_ = timer.get();
    engine_ = std::make_shared<SyncEngine>(local_, 30, client_, folder_, std::move(timer));
    engine_->subscribe([this](const SyncState& state) { last_ = state; });
  }

  void cycle() {
    if (!engine_->running()) {
      awaitTask(engine_->start(), 120000);
    } else {
      timer_->fire();
      ASSERT_TRUE(runUntil([&] { return timer_->armed.has_value(); }, 120000));
    }
    QCoreApplication::processEvents();
  }
  void setLocal(const QString& key, const QByteArray& data, qint64 mtime) {
    QString path = local_ + "/" + key;
    QDir().mkpath(QFileInfo(path).path());
    writeFile(path, data);
    struct utimbuf times {
      mtime, mtime
    };
    ::utime(QFile::encodeName(path).constData(), &times);
  }
  qint64 localTime(const QString& key) {
    return QFileInfo(local_ + "/" + key).lastModified().toSecsSinceEpoch();
  }
  QStringList gridNames(const QString& sub = "") {
    auto entries = awaitTask(client_->listDirectory(sub.isEmpty() ? folder_ : folder_ + "/" + sub));
    QStringList names;
    if (entries) {
      for (const auto& entry : *entries) names << entry.name;
    }
    return names;
  }
  QByteArray gridFile(const QString& key) {
    QString target = grid_->dir.path() + "/fetched";
    awaitTask(client_->downloadFile(folder_, key, target));
    return readFile(target);
  }
  // Changes the grid's copy as another device would.
  void putOnGrid(const QString& key, const QByteArray& data) {
    QString upload = grid_->dir.path() + "/upload";
    writeFile(upload, data);
    awaitTask(client_->uploadFile(folder_, key, upload));
  }
  QStringList events(SyncEventType type) {
    QStringList out;
    for (const auto& event : engine_->recentEvents()) {
      if (event.type == type) out << event.message;
    }
    return out;
  }

  static SyncGrid* grid_;
  QString folder_;
  QString local_;
  std::shared_ptr<MervaClient> client_;
  test::FakeTimer* timer_ = nullptr;
  std::shared_ptr<SyncEngine> engine_;
  SyncState last_;
};
SyncGrid* RealGridSyncTest::grid_ = nullptr;

TEST_F(RealGridSyncTest, TheFirstSyncUploadsATreeAndChangesTravelBothWays) {
  // Local times an hour ahead of the grid's link times: a decision by time
  // alone would take the local copies as newer and send them over the
  // grid's change.
  qint64 ahead = QDateTime::currentSecsSinceEpoch() + 3600;
  setLocal("a.txt", "alpha", ahead);
  setLocal("sub/b.txt", QByteArray(100000, 'b'), ahead);
  cycle();
  EXPECT_EQ(last_.status, SyncStatus::idle) << last_.message.value_or("").toStdString();
  EXPECT_EQ(gridNames(), (QStringList{"a.txt", "sub"}));
  EXPECT_EQ(gridFile("sub/b.txt"), QByteArray(100000, 'b'));
  cycle();  // nothing moves: nothing comes down to learn a link time
  EXPECT_EQ(localTime("sub/b.txt"), ahead);
  EXPECT_TRUE(events(SyncEventType::download).isEmpty());

  setLocal("a.txt", "alpha 2", ahead + 10);
  cycle();
  EXPECT_EQ(gridFile("a.txt"), "alpha 2");

  putOnGrid("sub/b.txt", "from elsewhere");
  cycle();
  EXPECT_EQ(readFile(local_ + "/sub/b.txt"), "from elsewhere");
  EXPECT_EQ(gridFile("sub/b.txt"), "from elsewhere");
  EXPECT_EQ(last_.status, SyncStatus::idle) << last_.message.value_or("").toStdString();
}

TEST_F(RealGridSyncTest, ALocalDeletionTravels) {
  setLocal("gone.txt", "x", 1000);
  setLocal("kept.txt", "y", 1000);
  cycle();
  cycle();
  QFile::remove(local_ + "/gone.txt");
  cycle();
  EXPECT_EQ(gridNames(), QStringList{"kept.txt"});
}

TEST_F(RealGridSyncTest, AFolderMadeMissingDeletesNothingOnTheGrid) {
  setLocal("one.txt", "1", 1000);
  setLocal("deep/two.txt", "2", 1000);
  cycle();
  cycle();
  ASSERT_TRUE(QDir().rename(local_, local_ + "-renamed"));
  cycle();
  EXPECT_EQ(last_.status, SyncStatus::error);
  EXPECT_EQ(gridNames(), (QStringList{"deep", "one.txt"}));
  EXPECT_EQ(gridNames("deep"), QStringList{"two.txt"});
  EXPECT_EQ(timer_->armed, 300000);
}

// What the sync must not do to a user's files, each case on its own grid
// folder after two settled cycles of photo.jpg and docs/cv.txt.
TEST_F(RealGridSyncTest, WhatTheSyncRefusesToDo) {
  const QByteArray photo(70000, 'p');  // above the literal size: a real CHK upload
  const QByteArray cv = "curriculum";
  const QString longName = QString(246, 'l') + ".txt";  // 250 bytes
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"ChangedLocalFolder",
       [&] {
         // Settings -> "Local folder" -> Save: a new folder, created, and a
         // new engine.
         local_ += "-new";
         QDir().mkpath(local_);
         makeEngine();
         cycle();
         EXPECT_EQ(gridNames(), (QStringList{"docs", "photo.jpg"}));
         EXPECT_EQ(gridFile("photo.jpg"), photo);
         EXPECT_EQ(gridFile("docs/cv.txt"), cv);
         EXPECT_EQ(readFile(local_ + "/photo.jpg"), photo);
         EXPECT_EQ(readFile(local_ + "/docs/cv.txt"), cv);
         EXPECT_TRUE(events(SyncEventType::delete_).isEmpty());
       }},
      {"EmptiedMountPoint",
       [&] {
         // The folder that was synced goes; an empty one of the same path
         // takes its place, as under a disk unmounted from its mount point.
         ASSERT_TRUE(QDir().rename(local_, local_ + "-unmounted"));
         QDir().mkpath(local_);
         cycle();
         EXPECT_EQ(gridNames(), (QStringList{"docs", "photo.jpg"}));
         EXPECT_EQ(gridNames("docs"), QStringList{"cv.txt"});
         EXPECT_EQ(readFile(local_ + "/docs/cv.txt"), cv);
         EXPECT_TRUE(events(SyncEventType::delete_).isEmpty());
       }},
      {"LongName",
       [&] {
         setLocal(longName, "up", 1000);
         cycle();
         EXPECT_EQ(gridFile(longName), "up");
         putOnGrid(longName, "down");
         cycle();
         EXPECT_EQ(readFile(local_ + "/" + longName), "down");
         // Changed on both sides: the grid's copy is kept beside.
         setLocal(longName, "mine", QDateTime::currentSecsSinceEpoch() + 3600);
         putOnGrid(longName, "theirs");
         cycle();
         EXPECT_EQ(readFile(local_ + "/" + longName), "mine");
         EXPECT_EQ(gridFile(longName), "mine");
         QStringList copies = QDir(local_).entryList({"*grid copy*"}, QDir::Files);
         ASSERT_EQ(copies.size(), 1);
         EXPECT_TRUE(copies[0].endsWith(").txt")) << copies[0].toStdString();
         EXPECT_EQ(readFile(local_ + "/" + copies[0]), "theirs");
         cycle();  // the copy goes up under its own name
         EXPECT_TRUE(gridNames().contains(copies[0]));
         EXPECT_TRUE(events(SyncEventType::error).isEmpty())
             << events(SyncEventType::error).join("\n").toStdString();
         EXPECT_EQ(last_.status, SyncStatus::idle);
       }},
      {"UnreadableFile",
       [&] {
         setLocal("good1.txt", "one", 1000);
         setLocal("locked.txt", "secret", 1000);
         setLocal("good2.txt", "two", 1000);
         ::chmod(QFile::encodeName(local_ + "/locked.txt").constData(), 0);
         {
           ModeBitsOnly modeBits;
           cycle();
         }
         EXPECT_EQ(gridNames(), (QStringList{"docs", "good1.txt", "good2.txt", "photo.jpg"}));
         auto errors = events(SyncEventType::error);
         ASSERT_EQ(errors.size(), 1);
         EXPECT_TRUE(errors[0].startsWith("Could not sync locked.txt: "))
             << errors[0].toStdString();
         EXPECT_EQ(last_, SyncState(SyncStatus::error,
                                    "1 file could not be synced; the others are in "
                                    "step. See Recent activity."));
         EXPECT_EQ(timer_->armed, 30000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin(QString("Refuses") + c.name);
    setLocal("photo.jpg", photo, 1000);
    setLocal("docs/cv.txt", cv, 1000);
    cycle();
    cycle();
    ASSERT_EQ(gridNames(), (QStringList{"docs", "photo.jpg"}));
    c.run();
  }
}

}  // namespace
}  // namespace merva::app
