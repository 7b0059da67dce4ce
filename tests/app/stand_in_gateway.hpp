// A stand-in for the node's web gateway on 127.0.0.1, for the web client and
// sync engine tests until the node serves its own: the requests the app
// makes (mkdir, t=json listings, PUT, GET, DELETE under a directory cap) over
// an in-memory tree, with link times from a clock the test sets. It records
// every request and can be told to fail one.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace merva::app::test {

class StandInGateway {
 public:
  struct Node {
    bool dir = true;
    QByteArray data;
    double linkmotime = 0;
    bool hasLinkTime = true;
    // Insertion order, as the gateway's JSON keeps it.
    std::vector<std::pair<QString, std::shared_ptr<Node>>> children;
    std::shared_ptr<Node> child(const QString& name) const;
    void setChild(const QString& name, std::shared_ptr<Node> node);
    bool removeChild(const QString& name);
  };
  struct Request {
    QByteArray method;
    QByteArray target;                     // as sent: path and query, still percent-encoded
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    qint64 bodySize = 0;
  };
  // Answers the next request that matches `method` with `status` instead.
  struct Failure {
    QByteArray method;
    int status;
    QByteArray body;
    QByteArray location;
  };

  StandInGateway();
  QString url() const;

  double now = 1700000000;  // link time given to every change
  std::vector<Request> requests;
  std::vector<Failure> failures;
  // Called with each request before it is answered.
  std::function<void(const Request&)> onRequest;

  // The node at `path` ("/"-separated) under the directory cap; null when
  // missing.
  std::shared_ptr<Node> find(const QString& cap, const QString& path) const;
  std::shared_ptr<Node> file(const QString& cap, const QString& path) const;
  QString makeRoot();
  int count(const QByteArray& method) const;
  // The cap the stand-in gives a file of these bytes.
  static QString fileCap(const QByteArray& data);
  static QString dirCap(const Node& node);

 private:
  void serve(QTcpSocket* socket, QByteArray& buffer);
  QByteArray answer(const Request& request, const QByteArray& body);
  static QByteArray describe(const Node& node, bool top);

  QTcpServer server_;
  std::map<QString, std::shared_ptr<Node>> roots_;
  int made_ = 0;
};

}  // namespace merva::app::test
