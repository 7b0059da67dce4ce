// Starting the node program: one run to completion with its output
// collected, and the failure to start it at all. Loop-thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <stdexcept>

#include "app/services/task.hpp"

class QProcess;

namespace merva::app {

// The program could not be started; `code` is the system's error number
// (ENOENT for a program that is not there, EACCES for one not executable).
class ProcessException : public std::runtime_error {
 public:
  ProcessException(int code, const QString& message)
      : std::runtime_error(message.toStdString()), code_(code), message_(message) {}
  int code() const { return code_; }
  const QString& message() const { return message_; }

 private:
  int code_;
  QString message_;
};

struct ProcessOutput {
  int exitCode = 0;
  bool crashed = false;
  QString standardOutput;
  QString standardError;
};

// Throws ProcessException unless `program` (a path, or a name found on the
// search path) names an executable file; returns its absolute path.
QString resolveProgram(const QString& program);

// Runs the program with the app's environment and working directory to its
// end, collecting both outputs as UTF-8 text.
Task<ProcessOutput> runToCompletion(QString program, QStringList arguments);

}  // namespace merva::app
