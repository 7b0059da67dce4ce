/*
 * Resolves a program name to an absolute executable path and runs it on QProcess while the calling
 * coroutine is suspended; a failure to start is thrown as ProcessException, whereas a crash or a
 * non-zero exit comes back in ProcessOutput for the caller to judge.
 */
#include "app/services/process.hpp"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <cerrno>
#include <memory>

namespace merva::app {

QString resolveProgram(const QString& program) {
  // A name with a slash is taken as a path and skips the search, so "./merva" is relative to the
  // working directory.
  QString path = program.contains('/') ? program : QStandardPaths::findExecutable(program);
  QFileInfo info(path);
  if (path.isEmpty() || !info.exists()) {
    throw ProcessException(ENOENT, program + ": No such file or directory");
  }
  if (!info.isFile() || !info.isExecutable()) {
    throw ProcessException(EACCES, program + ": Permission denied");
  }
  return info.absoluteFilePath();
}

Task<ProcessOutput> runToCompletion(QString program, QStringList arguments) {
  QString path = resolveProgram(program);
  auto process = std::make_unique<QProcess>();
  process->setProgram(path);
  process->setArguments(arguments);
  bool failedToStart = false;
  co_await Resumption([&](auto resume) {
    QObject::connect(process.get(), &QProcess::finished, process.get(), resume);
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                     [&, resume](QProcess::ProcessError error) {
                       // Other errors are passed over: after a crash QProcess still emits
                       // finished, and resuming on both signals would wake the coroutine twice.
                       if (error == QProcess::FailedToStart) {
                         failedToStart = true;
                         resume();
                       }
                     });
    process->start();
  });
  if (failedToStart) throw ProcessException(EACCES, process->errorString());
  ProcessOutput output;
  output.crashed = process->exitStatus() == QProcess::CrashExit;
  output.exitCode = process->exitCode();
  output.standardOutput = QString::fromUtf8(process->readAllStandardOutput());
  output.standardError = QString::fromUtf8(process->readAllStandardError());
  co_return output;
}

}  // namespace merva::app
