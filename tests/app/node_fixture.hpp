// A scratch folder with a node directory and a search path that finds the
// stand-in node program (stand_in_node.py) or, for the tests that need it,
// the real `merva`.
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include "tests/app/app_test_support.hpp"

namespace merva::app::test {

class NodeFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.isValid());
    savedPath_ = qgetenv("PATH");
    QDir(scratch_.path()).mkpath("bin");
    QDir(scratch_.path()).mkpath("node");
    nodeDir_ = scratch_.path() + "/node";
  }
  void TearDown() override { qputenv("PATH", savedPath_); }

  // `merva` on the search path is the stand-in.
  void useStandIn() {
    QString standIn = QString(STAND_IN_NODE);
    ASSERT_TRUE(QFile::link(standIn, scratch_.path() + "/bin/merva"));
    qputenv("PATH", QFile::encodeName(scratch_.path() + "/bin") + ":" + savedPath_);
  }
  // No `merva` anywhere on the search path.
  void useNoProgram() { qputenv("PATH", QFile::encodeName(scratch_.path() + "/bin")); }
  // The real node program first on the search path; false when it does not
  // yet offer `command`.
  bool useRealMerva(const QString& command) {
    QString dir = qEnvironmentVariable("MERVA_PROGRAM_DIR");
    QProcess probe;
    probe.start(dir + "/merva", {command, "--help"});
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0) return false;
    qputenv("PATH", QFile::encodeName(dir) + ":" + savedPath_);
    return true;
  }

  static quint16 freePort() { return test::freePort(); }

  QString path(const QString& name) const { return scratch_.path() + "/" + name; }

  QTemporaryDir scratch_;
  QString nodeDir_;
  QByteArray savedPath_;
};

}  // namespace merva::app::test
