// A real grid on 127.0.0.1 for the app's tests: an introducer and three
// storage nodes made by `merva create-introducer` / `create-node` and run
// by `merva run`, stopped by their pids when the grid goes. The tests that
// need a client node make one (makeClient) or let the app make it.
#pragma once

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tests/app/app_test_support.hpp"
#include "tests/support/merva_node.hpp"

namespace merva::app::test {

struct RealGrid {
  QTemporaryDir dir;
  std::string merva;
  std::unique_ptr<tests::ChildProcess> introducer;
  std::vector<std::unique_ptr<tests::ChildProcess>> storage;
  QString furl;

  // Whether the node program has been built.
  static bool available() {
    return QFileInfo(qEnvironmentVariable("MERVA_PROGRAM_DIR") + "/merva").isExecutable();
  }

  RealGrid() : merva(qEnvironmentVariable("MERVA_PROGRAM_DIR").toStdString() + "/merva") {
    std::string root = dir.path().toStdString();
    std::vector<std::string> create{"create-introducer"};
    for (auto& option : tests::loopback_listener(tests::free_loopback_port()))
      create.push_back(option);
    create.push_back(root + "/introducer");
    tests::merva_command(merva, create);
    introducer = tests::run_node(merva, root + "/introducer");
    furl = QString::fromStdString(
               tests::wait_for_node_file(*introducer, root + "/introducer/private/introducer.furl"))
               .trimmed();
    for (int i = 0; i < 3; ++i) {
      std::string nodedir = root + "/storage" + std::to_string(i);
      tests::merva_command(
          merva, tests::storage_node_creation(nodedir, "storage" + std::to_string(i),
                                              furl.toStdString(), tests::free_loopback_port()));
      storage.push_back(tests::run_node(merva, nodedir));
    }
    for (int i = 0; i < 3; ++i) {
      tests::wait_for_server_id(*storage[i], root + "/storage" + std::to_string(i));
    }
    // The app finds `merva` on the search path.
    qputenv("PATH",
            QFile::encodeName(qEnvironmentVariable("MERVA_PROGRAM_DIR")) + ":" + qgetenv("PATH"));
  }
  ~RealGrid() {
    for (auto& node : storage) node->kill();
  }

  // A client node of this grid whose gateway listens on 127.0.0.1:`port`.
  QString makeClient(const QString& name, quint16 port) {
    QString clientDir = dir.path() + "/" + name;
    tests::merva_command(merva, {"create-client", "--introducer=" + furl.toStdString(),
                                 "--shares-needed=2", "--shares-happy=2", "--shares-total=3",
                                 "--webport=tcp:" + std::to_string(port) + ":interface=127.0.0.1",
                                 clientDir.toStdString()});
    return clientDir;
  }

  // Waits until the client whose gateway answers at `url` has connected to
  // every storage node. A gateway answers before its storage connections are
  // up, and a directory made before then fails for want of servers.
  void waitForServers(const QString& url) const {
    QNetworkAccessManager network;
    auto connected = [&] {
      std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(url + "/?t=json"))));
      if (!runUntil([&] { return reply->isFinished(); }, 10000)) return false;
      return tests::connected_servers(reply->readAll().toStdString()) >= storage.size();
    };
    QDeadlineTimer deadline(120000);
    while (!connected()) {
      if (deadline.hasExpired()) {
        throw std::runtime_error("the client at " + url.toStdString() +
                                 " did not connect to every storage node in time");
      }
      runUntil([] { return false; }, 250);  // a pause that keeps events flowing
    }
  }
};

}  // namespace merva::app::test
