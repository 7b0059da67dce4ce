// Helpers of the app's tests: running a task on the event loop to its end,
// a scratch folder, and files written and read in one line.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <stdexcept>

#include "app/services/task.hpp"
#include "tests/support/merva_node.hpp"

// Readable QStrings in the failures of gtest.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace merva::app::test {

// Runs the event loop until `task` ends (at most `limitMs`), then returns
// its result or rethrows its failure.
template <typename T>
T awaitTask(Task<T> task, int limitMs = 60000) {
  if (!task.done()) {
    QEventLoop loop;
    task.onDone([&loop] { loop.quit(); });
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
  }
  if (!task.done()) throw std::runtime_error("task did not end in time");
  return task.result();
}

// Runs the event loop until `done()` holds, at most `limitMs`.
template <typename Predicate>
bool runUntil(Predicate done, int limitMs = 30000) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(10);
  QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
  if (!done()) loop.exec();
  return done();
}

// A TCP port on 127.0.0.1 that was free a moment ago, outside the range
// the system hands out to outgoing connections (which the grids' nodes make
// by the hundred while a node is still to bind the port).
inline quint16 freePort() { return tests::free_loopback_port(); }

inline void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(bytes);
}

inline QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// The running `... --node-directory NODEDIR run ...` processes.
inline int nodeProcesses(const QString& nodeDir) {
  int count = 0;
  QDirIterator proc("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
  while (proc.hasNext()) {
    QString cmdline = QString::fromUtf8(readFile(proc.next() + "/cmdline")).replace('\0', ' ');
    if (cmdline.contains(" " + nodeDir + " run")) ++count;
  }
  return count;
}

}  // namespace merva::app::test
