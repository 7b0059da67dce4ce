// Gateway managers: before the app talks to the node's web gateway, one of
// these makes sure a gateway answers at the configured URL, reporting its
// progress as short texts for the tray's status line.
//   ExternalGatewayManager: checks once for a gateway the user runs.
//   ManagedGatewayManager: reuses our node's gateway when it answers, else
//     starts `merva --node-directory <dir> run --allow-stdin-close` and waits
//     for it; shutdown stops only a node it started.
// Loop-thread only.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/services/app_errors.hpp"
#include "app/services/task.hpp"

class QProcess;

namespace merva::app {

// No gateway answers, or the one that answers is not ours. The shell shows
// the message itself.
class GatewayException : public MessageException {
 public:
  using MessageException::MessageException;
};

// Time limits, in milliseconds; tests shorten them.
struct GatewayTimings {
  int probeConnect = 3000;  // to connect to the gateway
  int probeAnswer = 3000;   // then for its status line and headers
  int pollInterval = 2000;  // between probes while a node starts
  int startDeadline = 60000;
  int stopGrace = 5000;  // after SIGTERM, before SIGKILL
};

using ProgressSink = std::function<void(const QString&)>;

class GatewayManager {
 public:
  virtual ~GatewayManager() = default;
  // Ends when a gateway answers; throws GatewayException when none does.
  virtual Task<void> ensureRunning(ProgressSink progress) = 0;
  virtual Task<void> shutdown() = 0;
};

// True when something answers `GET <gatewayUrl>/` with a status below 500.
Task<bool> probeGateway(QString gatewayUrl, GatewayTimings timings = {});

// True for localhost and the loopback addresses.
bool isLoopbackUrl(const QString& url);

// The system error number whose reason `message` words ("execve: Permission
// denied" gives EACCES); 0 when it words none.
int systemErrorIn(const QString& message);

class ExternalGatewayManager : public GatewayManager {
 public:
  explicit ExternalGatewayManager(QString gatewayUrl, GatewayTimings timings = {});
  Task<void> ensureRunning(ProgressSink progress) override;
  Task<void> shutdown() override;

 private:
  QString gatewayUrl_;
  GatewayTimings timings_;
};

class ManagedGatewayManager : public GatewayManager {
 public:
  ManagedGatewayManager(QString gatewayUrl, QString nodeDirectory, GatewayTimings timings = {});
  ~ManagedGatewayManager() override;

  Task<void> ensureRunning(ProgressSink progress) override;
  // Stops the node this manager started: SIGTERM, a bounded wait, then
  // SIGKILL, and the child is reaped. A reused gateway is left alone. An
  // ensureRunning still under way ends with a GatewayException at its next
  // step and starts nothing more.
  Task<void> shutdown() override;

  bool launched() const { return launched_; }
  // The started node's process id, 0 when there is none.
  qint64 childPid() const;

 private:
  Task<void> launch();
  // Whether the gateway answering at the URL is the node of our directory:
  // node.url names the URL and running.process a live process.
  bool answeringNodeIsOurs() const;
  bool nodeProcessAlive() const;
  std::optional<QByteArray> nodeFile(const char* name) const;
  GatewayException notOurs() const;
  static GatewayException cancelled();
  // What the user is told when the node program could not be started.
  GatewayException launchFailure(int code, const QString& message) const;

  QString gatewayUrl_;
  QString nodeDirectory_;
  GatewayTimings timings_;
  std::unique_ptr<QProcess> process_;
  bool launched_ = false;
  bool stopped_ = false;
};

}  // namespace merva::app
