/*
 * Checks that a gateway answers at a URL and, in the managed case, starts and stops the node
 * behind it. ExternalGatewayManager only probes. ManagedGatewayManager probes first, accepts an
 * answer only from the node of its own directory, and otherwise launches a child or waits for one
 * already starting, polling until it answers, exits or runs out of time. Managers in this process
 * share the set of directories being started. shutdown() may run while ensureRunning() is
 * suspended, so stopped_ is tested again after each wait there.
 */
#include "app/services/gateway_manager.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QSet>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "app/services/app_log.hpp"
#include "app/services/atomic_file.hpp"
#include "app/services/node_setup_service.hpp"
#include "app/services/process.hpp"

namespace merva::app {

namespace {

// Node directories whose node a manager of this process is starting; a
// second start for one of them waits for that node instead of starting
// another.
QSet<QString>& nodesStarting() {
  static QSet<QString> starting;
  return starting;
}

// Gives one key per spelling of a path, so /srv/x/../node/ and /srv/node count as the same
// directory. Symbolic links are not resolved.
QString canonicalDirectory(const QString& directory) {
  return QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
}

bool sameGateway(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() &&
         a.port(a.scheme() == "https" ? 443 : 80) == b.port(b.scheme() == "https" ? 443 : 80) &&
         isLoopbackUrl(a.toString()) && isLoopbackUrl(b.toString());
}

// Writes the child's output to the log a line at a time; `decoder` keeps a
// character cut between two reads.
void logOutput(QStringDecoder& decoder, QString& pending, const QByteArray& bytes,
               const QString& prefix) {
  // Text after the last newline stays in `pending`: "ab\ncd" logs "ab" and keeps "cd" until a
  // later read completes the line.
  pending += decoder.decode(bytes);
  qsizetype end;
  while ((end = pending.indexOf('\n')) >= 0) {
    appLog(prefix + pending.left(end));
    pending.remove(0, end + 1);
  }
}

}  // namespace

int systemErrorIn(const QString& message) {
  // QProcess words the system's reason with strerror; the longest match
  // wins, as one reason's text may hold another's.
  int found = 0;
  qsizetype longest = 0;
  for (int code = 1; code < 256; ++code) {
    QString reason = QString::fromLocal8Bit(std::strerror(code));
    if (reason.startsWith("Unknown error")) continue;
    // "No such device or address" also contains "No such device"; the longer text wins whichever
    // code comes first. With no match the result stays 0, which callers take as no known code.
    if (reason.size() > longest && message.contains(reason)) {
      found = code;
      longest = reason.size();
    }
  }
  return found;
}

bool isLoopbackUrl(const QString& url) {
  QString host = QUrl(url).host();
  if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  // setAddress() reads only literal addresses and looks up no names, so a host name other than
  // localhost is refused even if it would resolve to this machine. An empty host is refused too.
  return address.setAddress(host) && address.isLoopback();
}

Task<bool> probeGateway(QString gatewayUrl, GatewayTimings timings) {
  QNetworkAccessManager http;
  // The request goes straight to the gateway, so a configured proxy cannot answer in its place.
  http.setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest request(QUrl(gatewayUrl + "/"));
  // A redirect is taken as the answer itself and not followed, so the probe contacts no other
  // address.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setTransferTimeout(timings.probeConnect);
  // Declared after `http` and so destroyed before it: the manager is the reply's parent and would
  // otherwise delete it first.
  std::unique_ptr<QNetworkReply> reply(http.get(request));
  QTimer limit;
  limit.setSingleShot(true);
  co_await Resumption([&](auto resume) {
    QObject::connect(reply.get(), &QNetworkReply::finished, reply.get(), resume);
    // abort() makes the reply emit finished, so a timeout resumes the coroutine by the same signal
    // as an answer. This timer bounds the whole exchange, while the transfer timeout bounds a
    // stretch without data.
    QObject::connect(&limit, &QTimer::timeout, reply.get(), &QNetworkReply::abort);
    limit.start(timings.probeConnect + timings.probeAnswer);
  });
  int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Without an HTTP answer the attribute is missing and reads as 0, hence false. A 404 or 401
  // still shows a running server; 500 and above count as not ready.
  co_return status > 0 && status < 500;
}

ExternalGatewayManager::ExternalGatewayManager(QString gatewayUrl, GatewayTimings timings)
    : gatewayUrl_(std::move(gatewayUrl)), timings_(timings) {}

Task<void> ExternalGatewayManager::ensureRunning(ProgressSink progress) {
  progress("Checking gateway…");
  bool alive = co_await probeGateway(gatewayUrl_, timings_);
  if (!alive) {
    throw GatewayException("Gateway is not responding at " + gatewayUrl_ +
                           ".\nPlease start your Merva gateway manually, or enable "
                           "\"Auto-start gateway\" in Settings.");
  }
  progress("Gateway ready.");
}

// This manager starts no process, so there is nothing to stop.
Task<void> ExternalGatewayManager::shutdown() { co_return; }

ManagedGatewayManager::ManagedGatewayManager(QString gatewayUrl, QString nodeDirectory,
                                             GatewayTimings timings)
    : gatewayUrl_(std::move(gatewayUrl)),
      nodeDirectory_(canonicalDirectory(nodeDirectory)),
      timings_(timings) {}

// A destructor cannot suspend as shutdown() does, so a child still running here is killed outright
// and waited for by blocking, for at most stopGrace.
ManagedGatewayManager::~ManagedGatewayManager() {
  if (process_ && process_->state() != QProcess::NotRunning) {
    process_->kill();
    process_->waitForFinished(timings_.stopGrace);
  }
  nodesStarting().remove(nodeDirectory_);
}

qint64 ManagedGatewayManager::childPid() const { return process_ ? process_->processId() : 0; }

// A small file the node writes in its directory; nothing when it is missing
// or unreadable.
std::optional<QByteArray> ManagedGatewayManager::nodeFile(const char* name) const {
  try {
    // A file above 4096 bytes makes readSmallFile throw and so counts as unreadable.
    return readSmallFile(nodeDirectory_ + "/" + name, 4096);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool ManagedGatewayManager::nodeProcessAlive() const {
  auto pidFile = nodeFile("running.process");
  if (!pidFile) return false;
  bool ok = false;
  // The pid is the text before the first space: "1234 99.5" gives 1234.
  qint64 pid = QString::fromUtf8(*pidFile).section(' ', 0, 0).trimmed().toLongLong(&ok);
  // kill() gives 0 and negative numbers a group meaning, and pid 1 is the system's first process,
  // so none of these can stand for a node. The upper bound keeps the cast below from changing the
  // value.
  if (!ok || pid <= 1 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but
  // belongs to another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool ManagedGatewayManager::answeringNodeIsOurs() const {
  auto nodeUrl = nodeFile("node.url");
  if (!nodeUrl) return false;
  QUrl written(QString::fromUtf8(*nodeUrl).trimmed());
  // An answer alone does not show who gave it: the directory's node.url must name this gateway and
  // the process recorded beside it must be alive.
  return written.isValid() && sameGateway(written, QUrl(gatewayUrl_)) && nodeProcessAlive();
}

GatewayException ManagedGatewayManager::notOurs() const {
  return GatewayException("Something answers at " + gatewayUrl_ +
                          ", but it is not the Merva node of " + nodeDirectory_ +
                          ".\nStop the program that uses that port, or disable "
                          "\"Auto-start gateway\" in Settings to use it as an external "
                          "gateway.");
}

Task<void> ManagedGatewayManager::ensureRunning(ProgressSink progress) {
  // Caps travel in URL paths: the app starts and trusts only a node on this
  // machine. A gateway elsewhere is the user's choice, made by turning
  // auto-start off.
  if (!isLoopbackUrl(gatewayUrl_)) {
    throw GatewayException("The gateway URL " + gatewayUrl_ +
                           " is not on this machine, so the app cannot start a node for "
                           "it.\nUse a localhost URL, or disable \"Auto-start gateway\" in "
                           "Settings.");
  }
  bool answering = co_await probeGateway(gatewayUrl_, timings_);
  if (stopped_) throw cancelled();
  if (answering) {
    if (!answeringNodeIsOurs()) throw notOurs();
    progress("Gateway already running.");
    co_return;
  }
  // A node of this directory that is already starting (from this manager, a
  // second manager, or an earlier app run) is waited for, never doubled.
  bool starting = process_ || nodesStarting().contains(nodeDirectory_) || nodeProcessAlive();
  // `starting` keeps its value for the rest of the call: false means that this call launched the
  // node, so it watches the child for an early exit and removes the nodesStarting() entry itself.
  if (!starting) {
    progress("Starting Merva gateway…");
    co_await launch();
    // A shutdown() that ran during launch() found launched_ still false and left the child alone,
    // so it has to be repeated now.
    if (stopped_) {
      // Shut down while the node was being started: it must not outlive us.
      co_await shutdown();
      throw cancelled();
    }
  }
  progress("Waiting for gateway to become ready…");
  QDeadlineTimer deadline(timings_.startDeadline);
  bool alive = false;
  while (!alive) {
    // Time is checked once per round, so the last delay and probe may run past the deadline. A
    // timeout does not stop the child.
    if (deadline.hasExpired()) {
      if (!starting) nodesStarting().remove(nodeDirectory_);
      throw GatewayException(
          "Timed out waiting for Merva gateway to start.\nCheck that the gateway data "
          "directory is correct: " +
          nodeDirectory_);
    }
    co_await Delay{timings_.pollInterval};
    if (stopped_) throw cancelled();
    // Only a child launched by this call is watched here; for a node started elsewhere, the
    // deadline ends the wait.
    if (!starting && process_ && process_->state() == QProcess::NotRunning) {
      nodesStarting().remove(nodeDirectory_);
      throw GatewayException(
          "The Merva gateway stopped at once (exit status " +
          QString::number(process_->exitCode()) +
          ").\nCheck that the gateway data directory is correct: " + nodeDirectory_);
    }
    alive = co_await probeGateway(gatewayUrl_, timings_);
    if (stopped_) throw cancelled();
  }
  if (!starting) nodesStarting().remove(nodeDirectory_);
  // Checked again after the wait, since another program may have taken the port while the node was
  // starting.
  if (!answeringNodeIsOurs()) throw notOurs();
  progress("Gateway ready.");
}

Task<void> ManagedGatewayManager::launch() {
  QString program = NodeSetupService::mervaBinary();
  QStringList arguments{"--node-directory", nodeDirectory_, "run", "--allow-stdin-close"};
  appLog("[gateway] spawning: " + program + " " + arguments.join(' '));
  QString path;
  try {
    path = resolveProgram(program);
  } catch (const ProcessException& e) {
    appLog("[gateway] ProcessException code=" + QString::number(e.code()) + ": " + e.message());
    throw launchFailure(e.code(), e.message());
  }
  // Entered after the program was found, so a failed lookup leaves no entry, and before the first
  // suspension, so a second manager running meanwhile sees the directory as taken.
  nodesStarting().insert(nodeDirectory_);
  process_ = std::make_unique<QProcess>();
  auto* child = process_.get();
  child->setProgram(path);
  child->setArguments(arguments);
  struct OutputLog {
    QStringDecoder decoder{QStringDecoder::Utf8};
    QString pending;
  };
  // Each stream has its own decoder and unfinished line, so output from the two cannot mix within
  // a line. The slots share ownership, which keeps these buffers alive after this coroutine ends.
  auto out = std::make_shared<OutputLog>();
  auto err = std::make_shared<OutputLog>();
  QObject::connect(child, &QProcess::readyReadStandardOutput, child, [child, out] {
    logOutput(out->decoder, out->pending, child->readAllStandardOutput(), "[gateway:out] ");
  });
  QObject::connect(child, &QProcess::readyReadStandardError, child, [child, err] {
    logOutput(err->decoder, err->pending, child->readAllStandardError(), "[gateway:err] ");
  });
  bool failed = false;
  co_await Resumption([&](auto resume) {
    QObject::connect(child, &QProcess::started, child, resume);
    QObject::connect(child, &QProcess::errorOccurred, child,
                     [&failed, resume](QProcess::ProcessError error) {
                       // The connection outlives this coroutine, while `failed` is one of its
                       // locals. Later errors such as a crash must therefore touch neither it nor
                       // `resume`.
                       if (error == QProcess::FailedToStart) {
                         failed = true;
                         resume();
                       }
                     });
    // Started only after both signals are connected, because a failure may be reported from within
    // start() itself.
    child->start();
  });
  if (failed) {
    // Copied before the reset destroys the child. Clearing process_ and the set entry lets a later
    // call launch again instead of waiting for a node that never started.
    QString message = child->errorString();
    process_.reset();
    nodesStarting().remove(nodeDirectory_);
    int code = systemErrorIn(message);
    appLog("[gateway] ProcessException code=" + QString::number(code) + ": " + message);
    throw launchFailure(code, message);
  }
  // From here on shutdown() treats the child as its own to stop.
  launched_ = true;
  appLog("[gateway] pid " + QString::number(child->processId()));
}

GatewayException ManagedGatewayManager::launchFailure(int code, const QString& message) const {
  // The text is tested as well, for messages whose code is 0 because no system reason was
  // recognised.
  if (code == ENOENT || message.contains("No such file")) {
    return GatewayException(
        "Could not find the Merva binary.\nIf you built from source, run "
        "scripts/build_merva_binary.sh first.");
  }
  if (code == EPERM || code == EACCES) {
    return GatewayException(
        "Permission denied launching the Merva gateway.\n\nStart it "
        "manually:\n  merva --node-directory " +
        nodeDirectory_ + " run\n\nThen disable \"Auto-start gateway\" in Settings.");
  }
  // The code only when the system named one.
  return GatewayException("Failed to start gateway: " + message +
                          (code ? " (code " + QString::number(code) + ")" : QString()));
}

GatewayException ManagedGatewayManager::cancelled() {
  return GatewayException("The gateway start was cancelled.");
}

Task<void> ManagedGatewayManager::shutdown() {
  stopped_ = true;
  // While launch() is suspended it still uses process_, so nothing is taken from it here;
  // ensureRunning() calls again once the launch is done.
  if (!launched_ || !process_) co_return;
  launched_ = false;
  // Moved into this coroutine before its first suspension, so a second shutdown() or the
  // destructor finds no child to stop.
  auto process = std::move(process_);
  nodesStarting().remove(nodeDirectory_);
  // Builds a wait that ends when the child finishes or after `limit`, whichever comes first; the
  // caller then checks the state to learn which. `limit` is captured by value because the inner
  // lambda runs after this call has returned. The timer belongs to the process and goes with it.
  auto finished = [&](int limit) -> Resumption<std::function<void(std::function<void()>)>> {
    return {[&, limit](std::function<void()> resume) {
      auto* timer = new QTimer(process.get());
      timer->setSingleShot(true);
      QObject::connect(timer, &QTimer::timeout, process.get(), resume);
      QObject::connect(process.get(), &QProcess::finished, process.get(), resume);
      timer->start(limit);
    }};
  };
  if (process->state() != QProcess::NotRunning) {
    appLog("[gateway] stopping pid " + QString::number(process->processId()));
    // Asks the node to exit and gives it stopGrace to do so; only a child still running after that
    // is killed. With a grace of 5 seconds, the two waits take about 10 at most.
    process->terminate();
    co_await finished(timings_.stopGrace);
  }
  if (process->state() != QProcess::NotRunning) {
    process->kill();
    co_await finished(timings_.stopGrace);
  }
  // Once finished, QProcess has reaped the child.
}

}  // namespace merva::app
