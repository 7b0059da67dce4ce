// main() of the app's tests: a headless QApplication whose preferences, data
// and home live in a temporary folder removed at the end.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>

#include "app/app_identity.hpp"

int main(int argc, char** argv) {
  QTemporaryDir root;
  if (!root.isValid()) return 2;
  QDir(root.path()).mkpath("config");
  QDir(root.path()).mkpath("data");
  QDir(root.path()).mkpath("home");
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path() + "/config"));
  qputenv("XDG_DATA_HOME", QFile::encodeName(root.path() + "/data"));
  qputenv("HOME", QFile::encodeName(root.path() + "/home"));
  qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  merva::app::applyAppIdentity();
  return RUN_ALL_TESTS();
}
