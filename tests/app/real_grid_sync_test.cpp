// The sync engine against a real grid: an introducer and a client node run
// by `merva run` (the client started by the managed gateway manager), and
// storage nodes made by `merva create-node` and run by `merva run`, all on
// 127.0.0.1. The tests skip while the node's gateway cannot yet serve what
// the sync needs (directories).
#include <gtest/gtest.h>
#include <utime.h>

#include <QDateTime>
#include <QDir>
#include <QTcpServer>
#include <QTemporaryDir>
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
    folder_ = QString::fromUtf8(testing::UnitTest::GetInstance()->current_test_info()->name());
    local_ = grid_->dir.path() + "/local-" + folder_;
    QDir().mkpath(local_);
    client_ = std::make_shared<MervaClient>(grid_->url, grid_->clientDir);
    auto timer = std::make_unique<test::FakeTimer>();
    timer_ = timer.get();
    engine_ = std::make_shared<SyncEngine>(local_, 30, client_, folder_, std::move(timer));
    engine_->subscribe([this](const SyncState& state) { last_ = state; });
  }
  void TearDown() override {
    if (engine_) engine_->dispose();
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
  setLocal("a.txt", "alpha", 1000);
  setLocal("sub/b.txt", QByteArray(100000, 'b'), 1000);
  cycle();
  EXPECT_EQ(last_.status, SyncStatus::idle) << last_.message.value_or("").toStdString();
  EXPECT_EQ(gridNames(), (QStringList{"a.txt", "sub"}));
  EXPECT_EQ(gridFile("sub/b.txt"), QByteArray(100000, 'b'));
  cycle();  // each file comes down once with its link time

  qint64 later = QDateTime::currentSecsSinceEpoch() + 3600;
  setLocal("a.txt", "alpha 2", later);
  cycle();
  EXPECT_EQ(gridFile("a.txt"), "alpha 2");

  QString upload = grid_->dir.path() + "/upload";
  writeFile(upload, "from elsewhere");
  awaitTask(client_->uploadFile(folder_, "sub/b.txt", upload));
  cycle();
  EXPECT_EQ(readFile(local_ + "/sub/b.txt"), "from elsewhere");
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

}  // namespace
}  // namespace merva::app
