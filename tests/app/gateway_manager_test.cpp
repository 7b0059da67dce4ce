#include "app/services/gateway_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <csignal>
#include <optional>

#include "tests/app/node_fixture.hpp"

namespace merva::app {
namespace {

using test::awaitTask;
using test::readFile;
using test::runUntil;
using test::writeFile;

// Answers every request with `status` and an empty body.
class StatusServer {
 public:
  // Port 0 lets the system choose a free port, which url() then reports. The server works through
  // the event loop of the test's own thread, so it answers only while the test runs events, as it
  // does when waiting for a task.
  explicit StatusServer(int status) {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this, status] {
      // One newConnection signal may stand for several waiting connections, hence the loop.
      while (auto* socket = server_.nextPendingConnection()) {
        // Whatever arrives first counts as the request; it is read but not parsed. The lambda
        // copies status, as it runs after the constructor has returned.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, status] {
          socket->readAll();
          socket->write("HTTP/1.1 " + QByteArray::number(status) +
                        " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          // Qt sends the bytes still queued before it closes, so the answer is not cut off.
          socket->disconnectFromHost();
        });
        // Frees a connection when it ends; the sockets would otherwise pile up until the server
        // goes.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  QString url() const { return "http://127.0.0.1:" + QString::number(server_.serverPort()); }

 private:
  QTcpServer server_;
};

// The short stop grace lets the test with a node that ignores SIGTERM reach its kill soon. Tests
// that need other limits change a copy.
const GatewayTimings FAST{.probeConnect = 2000,
                          .probeAnswer = 2000,
                          .pollInterval = 50,
                          .startDeadline = 20000,
                          .stopGrace = 500};

// Signal 0 sends nothing and only asks whether the pid exists. A zombie still exists, so true
// means that the process has ended and has also been reaped. A refusal for lack of permission
// counts as still there.
bool processGone(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

class GatewayManagerTest : public test::NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    port_ = freePort();
    url_ = "http://127.0.0.1:" + QString::number(port_);
    writeFile(nodeDir_ + "/port", QByteArray::number(port_));
  }

  // Runs ensureRunning to its end: the progress texts, then "failed: " and
  // the GatewayException's message when it failed.
  QStringList run(GatewayManager& manager) {
    QStringList texts;
    try {
      // A failure inside the task comes out of awaitTask as an exception, after the progress texts
      // already collected, so the list shows how far the start got.
      awaitTask(manager.ensureRunning([&](const QString& text) { texts << text; }));
    } catch (const GatewayException& e) {
      texts << "failed: " + e.message();
    }
    return texts;
  }

  int launches() { return readFile(nodeDir_ + "/launches").count('\n'); }

  quint16 port_ = 0;
  QString url_;
};

// The limit lies between 499 and 500: a gateway that answers 404 or asks for a login is still up,
// while a server error is not. A port with no listener counts as not alive, without an exception.
TEST_F(GatewayManagerTest, ProbeCountsEveryStatusBelow500AsAlive) {
  for (int status : {200, 302, 401, 404, 499}) {
    StatusServer server(status);
    EXPECT_TRUE(awaitTask(probeGateway(server.url(), FAST))) << status;
  }
  for (int status : {500, 503}) {
    StatusServer server(status);
    EXPECT_FALSE(awaitTask(probeGateway(server.url(), FAST))) << status;
  }
  EXPECT_FALSE(awaitTask(probeGateway(url_, FAST)));
}

TEST_F(GatewayManagerTest, ExternalWithNothingListeningFailsWithTheUrl) {
  ExternalGatewayManager manager(url_, FAST);
  EXPECT_EQ(run(manager), (QStringList{"Checking gateway…",
                                       "failed: Gateway is not responding at " + url_ +
                                           ".\nPlease start your Merva gateway manually, or enable "
                                           "\"Auto-start gateway\" in Settings."}));
}

// The 404 is enough for "ready", in line with the probe. Shutdown must also work for a manager
// that has started nothing.
TEST_F(GatewayManagerTest, ExternalWithAGatewayAnswering) {
  StatusServer server(404);
  ExternalGatewayManager manager(server.url(), FAST);
  EXPECT_EQ(run(manager), (QStringList{"Checking gateway…", "Gateway ready."}));
  awaitTask(manager.shutdown());
}

TEST_F(GatewayManagerTest, ManagedRefusesAGatewayOffThisMachine) {
  useStandIn();
  ManagedGatewayManager manager("http://192.0.2.7:3456", nodeDir_, FAST);
  auto texts = run(manager);
  // A single text means that the refusal came before any progress was reported. The address is
  // from a range reserved for documentation, so it belongs to no real machine.
  ASSERT_EQ(texts.size(), 1);
  EXPECT_TRUE(
      texts[0].startsWith("failed: The gateway URL http://192.0.2.7:3456 is not on this "
                          "machine"));
  EXPECT_EQ(launches(), 0);
}

TEST_F(GatewayManagerTest, AListenerThatIsNotOurNodeIsNotTrusted) {
  useStandIn();
  // The 404 makes this server count as alive, yet nothing in the node directory ties it to our
  // node. The manager must neither use it nor start a node beside it.
  StatusServer stranger(404);
  ManagedGatewayManager manager(stranger.url(), nodeDir_, FAST);
  auto texts = run(manager);
  ASSERT_EQ(texts.size(), 1);
  EXPECT_TRUE(texts[0].startsWith("failed: Something answers at " + stranger.url()));
  EXPECT_EQ(launches(), 0);
  EXPECT_FALSE(manager.launched());
}

TEST_F(GatewayManagerTest, ANodeUrlLeftByADeadNodeDoesNotVouchForAStranger) {
  StatusServer stranger(200);
  writeFile(nodeDir_ + "/node.url", (stranger.url() + "/\n").toUtf8());
  // node.url names the stranger's address exactly, so only the pid can give it away. 999999999
  // lies far above the largest pid Linux hands out (4194304), so no such process can exist.
  writeFile(nodeDir_ + "/running.process", "999999999 1.0\n");
  ManagedGatewayManager manager(stranger.url(), nodeDir_, FAST);
  EXPECT_TRUE(run(manager).last().startsWith("failed: Something answers at"));
}

TEST_F(GatewayManagerTest, WithoutTheNodeProgramTheStartFails) {
  // The failure comes after the "Starting" text, because the program is looked up only once
  // nothing has answered at the URL.
  useNoProgram();
  ManagedGatewayManager manager(url_, nodeDir_, FAST);
  EXPECT_EQ(run(manager),
            (QStringList{"Starting Merva gateway…",
                         "failed: Could not find the Merva binary.\nIf you built from source, "
                         "run scripts/build_merva_binary.sh first."}));
  EXPECT_FALSE(manager.launched());
}

// The file begins like an ELF program, but its header is nonsense, so the system refuses to run
// it. The literal is split after \x7f because the escape would otherwise take the E as another hex
// digit; 1 + 14 bytes make the length of 15.
TEST_F(GatewayManagerTest, ANodeProgramThatCannotRunIsReportedByItsOwnReason) {
  // Executable, but nothing the system can run.
  writeFile(path("bin/merva"), QByteArray("\x7f"
                                          "ELF not really",
                                          15));
  ::chmod(QFile::encodeName(path("bin/merva")).constData(), 0755);
  useNoProgram();
  ManagedGatewayManager manager(url_, nodeDir_, FAST);
  auto texts = run(manager);
  ASSERT_EQ(texts.size(), 2);
  EXPECT_TRUE(texts[1].startsWith("failed: Failed to start gateway: ")) << texts[1].toStdString();
  // The message must end with the system's own error number, which tells a file of the wrong
  // format from one that is missing or not permitted.
  EXPECT_TRUE(texts[1].endsWith(" (code " + QString::number(ENOEXEC) + ")"))
      << texts[1].toStdString();
  EXPECT_FALSE(manager.launched());
}

TEST(SystemErrorTest, TheReasonInAMessageGivesItsNumber) {
  // The reason is found behind no prefix, one or two. A message without a known reason gives 0,
  // and so does an empty one.
  const std::pair<const char*, int> cases[] = {
      {"execve: Permission denied", EACCES},
      {"Child process set up failed: execve: Exec format error", ENOEXEC},
      {"No such file or directory", ENOENT},
      {"fork: Resource temporarily unavailable", EAGAIN},
      {"Text file busy", ETXTBSY},
      {"Process failed to start", 0},
      {"", 0},
  };
  for (auto [message, code] : cases) EXPECT_EQ(systemErrorIn(message), code) << message;
}

TEST_F(GatewayManagerTest, StartsTheNodeThenReusesItWithoutOwningIt) {
  useStandIn();
  ManagedGatewayManager first(url_, nodeDir_, FAST);
  EXPECT_EQ(run(first), (QStringList{"Starting Merva gateway…",
                                     "Waiting for gateway to become ready…", "Gateway ready."}));
  ASSERT_TRUE(first.launched());
  // Kept now because the process is checked again after the manager has let go of it.
  qint64 pid = first.childPid();

  ManagedGatewayManager second(url_, nodeDir_, FAST);
  EXPECT_EQ(run(second), QStringList{"Gateway already running."});
  EXPECT_FALSE(second.launched());
  // The second manager only found the node running, so its shutdown must leave the process alone.
  awaitTask(second.shutdown());
  EXPECT_FALSE(processGone(pid));
  EXPECT_EQ(launches(), 1);

  awaitTask(first.shutdown());
  EXPECT_FALSE(first.launched());
  // Stopped and reaped: not even a zombie is left.
  EXPECT_TRUE(processGone(pid));
  EXPECT_FALSE(awaitTask(probeGateway(url_, FAST)));
}

TEST_F(GatewayManagerTest, ANodeThatIgnoresSigtermIsKilledAfterTheGrace) {
  useStandIn();
  writeFile(nodeDir_ + "/ignore-term", "");
  ManagedGatewayManager manager(url_, nodeDir_, FAST);
  EXPECT_EQ(run(manager).last(), "Gateway ready.");
  qint64 pid = manager.childPid();
  awaitTask(manager.shutdown());
  EXPECT_TRUE(processGone(pid));
}

TEST_F(GatewayManagerTest, TwoStartsAtOnceStartOneNode) {
  useStandIn();
  ManagedGatewayManager first(url_, nodeDir_, FAST);
  ManagedGatewayManager second(url_, nodeDir_, FAST);
  QStringList firstTexts, secondTexts;
  // Both tasks exist before either is awaited, so the second manager cannot count on finding a
  // finished start. It must end up ready without launching a second node.
  auto a = first.ensureRunning([&](const QString& t) { firstTexts << t; });
  auto b = second.ensureRunning([&](const QString& t) { secondTexts << t; });
  awaitTask(std::move(a));
  awaitTask(std::move(b));
  EXPECT_EQ(firstTexts.last(), "Gateway ready.");
  EXPECT_EQ(secondTexts.last(), "Gateway ready.");
  EXPECT_EQ(launches(), 1);
  // Either manager may have been the one to launch, so both are shut down.
  awaitTask(first.shutdown());
  awaitTask(second.shutdown());
}

TEST_F(GatewayManagerTest, AShutdownDuringTheStartEndsItAndLeavesNoNode) {
  useStandIn();
  // Shut down as the launch begins, and while the launched node comes up.
  for (const char* when : {"Starting Merva gateway…", "Waiting for gateway to become ready…"}) {
    ManagedGatewayManager manager(url_, nodeDir_, FAST);
    // The shutdown task is made only when the chosen text appears, from within the running start,
    // so it needs a holder that can be empty until then.
    std::optional<Task<void>> stopping;
    QStringList texts;
    auto start = manager.ensureRunning([&](const QString& text) {
      texts << text;
      if (text == when) stopping.emplace(manager.shutdown());
    });
    try {
      awaitTask(std::move(start));
      // Marks a start that ended normally, which would then fail the check for the cancellation
      // message.
      texts << "ended";
    } catch (const GatewayException& e) {
      texts << "failed: " + e.message();
    }
    // If the chosen text never came, there would be no task to await below.
    ASSERT_TRUE(stopping);
    awaitTask(std::move(*stopping));
    EXPECT_EQ(texts.last(), "failed: The gateway start was cancelled.") << when;
    EXPECT_FALSE(manager.launched()) << when;
    EXPECT_FALSE(awaitTask(probeGateway(url_, FAST))) << when;
    // The next round uses the same directory and port, so a leftover node would also spoil that
    // one.
    EXPECT_EQ(test::nodeProcesses(nodeDir_), 0) << when;
  }
}

TEST_F(GatewayManagerTest, ANodeThatStopsAtOnceIsReported) {
  useStandIn();
  writeFile(nodeDir_ + "/exit-at-once", "");
  ManagedGatewayManager manager(url_, nodeDir_, FAST);
  auto texts = run(manager);
  // The message carries the node's exit status, and the start ends there instead of polling on
  // until the deadline.
  EXPECT_TRUE(texts.last().startsWith("failed: The Merva gateway stopped at once (exit status 3)"))
      << texts.last().toStdString();
}

TEST_F(GatewayManagerTest, ANodeThatNeverAnswersTimesOut) {
  useStandIn();
  // The stand-in listens on the port named by the file; point it elsewhere.
  writeFile(nodeDir_ + "/port", QByteArray::number(freePort()));
  writeFile(nodeDir_ + "/ignore-term", "");
  GatewayTimings timings = FAST;
  // Cut from 20000, because this test has to wait out the whole deadline.
  timings.startDeadline = 1000;
  ManagedGatewayManager manager(url_, nodeDir_, timings);
  EXPECT_EQ(run(manager).last(),
            "failed: Timed out waiting for Merva gateway to start.\nCheck that the gateway data "
            "directory is correct: " +
                nodeDir_);
  EXPECT_TRUE(manager.launched());  // still owned: shutdown stops it
  qint64 pid = manager.childPid();
  awaitTask(manager.shutdown());
  EXPECT_TRUE(processGone(pid));
}

// The real node program: `merva create-client`, then `merva run` started and
// stopped by the managed manager. Until the node serves its web gateway the
// start ends in the time-out; either way the stop is the graceful one (the
// node removes its pid file) and nothing is left running.
TEST_F(GatewayManagerTest, ARealNodeIsStartedReusedAndStopped) {
  if (!useRealMerva("create-client")) GTEST_SKIP() << "merva has no create-client yet";
  QString nodeDir = path("real");
  QProcess create;
  create.start(qEnvironmentVariable("MERVA_PROGRAM_DIR") + "/merva",
               {"create-client",
                "--introducer=pb://aqrs2345aqrs2345aqrs2345aqrs2345@tcp:127.0.0.1:" +
                    QString::number(freePort()) + "/swiss",
                "--webport=tcp:" + QString::number(port_) + ":interface=127.0.0.1", nodeDir});
  // Raises Qt's default limit of 30 seconds to 60.
  ASSERT_TRUE(create.waitForFinished(60000));
  ASSERT_EQ(create.exitCode(), 0) << create.readAllStandardError().toStdString();

  GatewayTimings timings = FAST;
  timings.pollInterval = 200;
  timings.startDeadline = 15000;
  // Far longer than in FAST: a node killed at the end of the grace would have no chance to remove
  // its pid file, and the last check would fail.
  timings.stopGrace = 10000;
  ManagedGatewayManager manager(url_, nodeDir, timings);
  auto texts = run(manager);
  if (texts.last().startsWith("failed: The Merva gateway stopped at once")) {
    GTEST_SKIP() << "merva run cannot run a client node yet";
  }
  ASSERT_TRUE(manager.launched());
  qint64 pid = manager.childPid();
  // The pid file must have been there first, or its absence after the shutdown would prove
  // nothing.
  EXPECT_TRUE(runUntil([&] { return QFile::exists(nodeDir + "/running.process"); }));
  if (texts.last() == "Gateway ready.") {
    ManagedGatewayManager again(url_, nodeDir, timings);
    EXPECT_EQ(run(again), QStringList{"Gateway already running."});
  } else {
    // A time-out is the only failure accepted here; the node is still owned then, so the shutdown
    // below applies to both outcomes.
    EXPECT_TRUE(texts.last().startsWith("failed: Timed out waiting for Merva gateway to start."));
  }
  awaitTask(manager.shutdown());
  EXPECT_TRUE(processGone(pid));
  EXPECT_FALSE(QFile::exists(nodeDir + "/running.process"));
}

}  // namespace
}  // namespace merva::app
