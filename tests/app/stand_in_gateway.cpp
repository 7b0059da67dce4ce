/*
 * Answers HTTP requests on a loopback port from a tree of nodes held in memory, in place of a real
 * storage gateway. Each connection has its own buffer, from which serve() cuts complete requests;
 * it logs them in requests, calls onRequest and writes back what answer() returns. answer() uses
 * up a scripted failure first if one matches, and otherwise reads or changes the tree under a root
 * made by makeRoot(). The work happens in Qt signal handlers, so an event loop must be running for
 * a client to get a reply.
 */
#include "tests/app/stand_in_gateway.hpp"

#include <QCryptographicHash>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

namespace merva::app::test {

namespace {

using Json = nlohmann::ordered_json;

// The connection stays open after a reply, so the client needs Content-Length, counted in bytes,
// to find the end of the body. Each header in extra must bring its own line ending, since the
// blank line follows directly.
QByteArray response(int status, const QByteArray& body, const QByteArray& extra = {}) {
  return "HTTP/1.1 " + QByteArray::number(status) +
         " X\r\nContent-Length: " + QByteArray::number(body.size()) +
         "\r\nContent-Type: text/plain\r\n" + extra + "\r\n" + body;
}

}  // namespace

std::shared_ptr<StandInGateway::Node> StandInGateway::Node::child(const QString& name) const {
  for (const auto& [n, node] : children) {
    if (n == name) return node;
  }
  return nullptr;
}

// Replaces an entry in place, which keeps names unique and their order stable; child() and
// removeChild() match on the name alone.
void StandInGateway::Node::setChild(const QString& name, std::shared_ptr<Node> node) {
  for (auto& entry : children) {
    if (entry.first == name) {
      entry.second = std::move(node);
      return;
    }
  }
  children.emplace_back(name, std::move(node));
}

bool StandInGateway::Node::removeChild(const QString& name) {
  return std::erase_if(children, [&](const auto& entry) { return entry.first == name; }) > 0;
}

StandInGateway::StandInGateway() {
  // Port 0 lets the system choose a free port, which url() reads back, so several gateways can run
  // side by side.
  server_.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server_, &QTcpServer::newConnection, [this] {
    // One signal can stand for several waiting connections, so the queue is emptied.
    while (auto* socket = server_.nextPendingConnection()) {
      // The lambda shares ownership of the buffer, which therefore lives as long as the connection
      // and keeps half a request until more bytes arrive.
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(socket, &QTcpSocket::readyRead, socket,
                       [this, socket, buffer] { serve(socket, *buffer); });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

QString StandInGateway::url() const {
  return "http://127.0.0.1:" + QString::number(server_.serverPort());
}

QString StandInGateway::makeRoot() {
  ++made_;
  // arg() fills both places with the same number: with made_ at 1 the cap is
  // "URI:DIR2:root1writekey:fingerprint1". A default Node is a directory, so the new root is an
  // empty folder.
  QString cap = QString("URI:DIR2:root%1writekey:fingerprint%1").arg(made_);
  roots_[cap] = std::make_shared<Node>();
  return cap;
}

// Counts requests answered by a scripted failure too, as serve() logs them before answering.
int StandInGateway::count(const QByteArray& method) const {
  int n = 0;
  for (const auto& request : requests) n += request.method == method;
  return n;
}

// Gives null for an unknown cap, a missing part or a path that runs through a file. An empty path
// gives the root, and doubled slashes are skipped.
std::shared_ptr<StandInGateway::Node> StandInGateway::find(const QString& cap,
                                                           const QString& path) const {
  auto root = roots_.find(cap);
  if (root == roots_.end()) return nullptr;
  auto node = root->second;
  for (const auto& part : path.split('/', Qt::SkipEmptyParts)) {
    if (!node || !node->dir) return nullptr;
    node = node->child(part);
  }
  return node;
}

std::shared_ptr<StandInGateway::Node> StandInGateway::file(const QString& cap,
                                                           const QString& path) const {
  auto node = find(cap, path);
  return node && !node->dir ? node : nullptr;
}

void StandInGateway::serve(QTcpSocket* socket, QByteArray& buffer) {
  buffer += socket->readAll();
  // One read may bring part of a request or several at once, so the loop runs until no complete
  // one is left.
  while (true) {
    auto end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    QList<QByteArray> lines = buffer.left(end).split('\n');
    Request request;
    auto first = lines[0].trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].indexOf(':');
      if (colon > 0) {
        // Names are stored in lower case so the lookup of "content-length" works however the
        // client spells it.
        request.headers[lines[i].left(colon).trimmed().toLower()] =
            lines[i].mid(colon + 1).trimmed();
      }
    }
    qint64 length = request.headers.value("content-length", "0").toLongLong();
    // The header end takes 4 bytes: with end at 100 and a body of 20, 124 bytes are needed. Until
    // then the buffer is left untouched and the headers are parsed again on the next read.
    if (buffer.size() < end + 4 + length) return;
    QByteArray body = buffer.mid(end + 4, length);
    buffer.remove(0, end + 4 + length);
    request.bodySize = length;
    requests.push_back(request);
    // Runs before the answer is worked out, so a hook can still change the tree or the failures
    // for this very request.
    if (onRequest) onRequest(request);
    socket->write(answer(request, body));
  }
}

// One cap per directory, as each is its own mutable file.
QString StandInGateway::dirCap(const Node& node) {
  // The address is stable only while the node lives and varies between runs, so tests must compute
  // it from the node and not write it down.
  return "URI:DIR2:child" + QString::number(reinterpret_cast<quintptr>(&node), 16);
}

// Convergent, as the node's: the same bytes give the same cap.
QString StandInGateway::fileCap(const QByteArray& data) {
  return "URI:CHK:" +
         QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Gives a pair of node type and properties. Children are listed for the top node only, which keeps
// a listing to one level; the [1] below picks a child's properties out of its own pair.
QByteArray StandInGateway::describe(const Node& node, bool top) {
  Json props = Json::object();
  if (node.dir) {
    props["rw_uri"] = dirCap(node).toStdString();
    props["ro_uri"] = dirCap(node).replace("URI:DIR2:", "URI:DIR2-RO:").toStdString();
    if (top) {
      Json children = Json::object();
      for (const auto& [name, child] : node.children) {
        Json childProps = Json::parse(describe(*child, false).toStdString())[1];
        // Without a link time the metadata is left out altogether, so a client can be shown an
        // entry that has no times.
        if (child->hasLinkTime) {
          childProps["metadata"] = {
              {"merva", {{"linkcrtime", child->linkmotime}, {"linkmotime", child->linkmotime}}}};
        }
        children[name.toStdString()] =
            Json::array({child->dir ? "dirnode" : "filenode", childProps});
      }
      props["children"] = children;
    }
    return QByteArray::fromStdString(Json::array({"dirnode", props}).dump());
  }
  // A file gets no rw_uri, so clients see a read-only cap for it.
  props["size"] = node.data.size();
  props["ro_uri"] = fileCap(node.data).toStdString();
  return QByteArray::fromStdString(Json::array({"filenode", props}).dump());
}

QByteArray StandInGateway::answer(const Request& request, const QByteArray& body) {
  // A failure matches by method alone, before the path or cap is looked at, and is used once. With
  // two for GET, the first two GETs take them in order and the third is answered from the tree. It
  // is copied before erase(), which invalidates the iterator.
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->method == request.method) {
      auto failure = *it;
      failures.erase(it);
      QByteArray extra = failure.location.isEmpty() ? "" : "Location: " + failure.location + "\r\n";
      return response(failure.status, failure.body, extra);
    }
  }
  QUrl url = QUrl::fromEncoded(request.target);
  QUrlQuery query(url);
  QString t = query.queryItemValue("t");
  // "/uri/CAP/Synced/a.txt" splits into "uri", the cap and the path parts "Synced" and "a.txt".
  QStringList parts = url.path(QUrl::FullyDecoded).split('/', Qt::SkipEmptyParts);
  if (parts.value(0) != "uri") return response(404, "no such page");
  if (parts.size() == 1) {
    if (request.method == "POST" && t == "mkdir") return response(200, makeRoot().toUtf8());
    return response(400, "bad request");
  }
  QString cap = parts[1];
  // Past this check the cap is known, so find(cap, "") below returns the root and not null.
  if (!roots_.count(cap)) return response(410, "unknown cap");
  QStringList path = parts.mid(2);
  QString joined = path.join('/');
  auto node = find(cap, joined);
  if (request.method == "GET") {
    if (!node) return response(404, "No such child: " + joined.toUtf8());
    if (t == "json") return response(200, describe(*node, true));
    if (node->dir) return response(200, "<html>directory page</html>");
    return response(200, node->data);
  }
  // Creates each missing folder on the way and keeps existing ones, so repeating the call changes
  // nothing. A file in the path is replaced by a folder here, whereas PUT answers 409.
  if (request.method == "POST" && t == "mkdir") {
    auto parent = find(cap, "");
    for (const auto& part : path) {
      auto next = parent->child(part);
      if (!next || !next->dir) {
        next = std::make_shared<Node>();
        next->linkmotime = now;
        parent->setChild(part, next);
      }
      parent = next;
    }
    return response(200, "URI:DIR2:made");
  }
  if (request.method == "PUT") {
    if (path.isEmpty()) return response(400, "no name");
    auto parent = find(cap, "");
    // Stops before the last part, which is the file's own name: for "a/b/c.txt" it walks or
    // creates "a" and "b".
    for (int i = 0; i + 1 < path.size(); ++i) {
      auto next = parent->child(path[i]);
      if (next && !next->dir) return response(409, "a file is in the way");
      if (!next) {
        next = std::make_shared<Node>();
        next->linkmotime = now;
        parent->setChild(path[i], next);
      }
      parent = next;
    }
    // A write puts in a new node instead of changing the old one, so a pointer obtained earlier
    // from find() still shows the former content.
    auto file = std::make_shared<Node>();
    file->dir = false;
    file->data = body;
    file->linkmotime = now;
    parent->setChild(path.last(), file);
    return response(200, fileCap(body).toUtf8());
  }
  if (request.method == "DELETE") {
    // For "a/b.txt" the parent is "a"; for "b.txt" the joined path is empty and gives the root.
    // Removing a folder drops everything beneath it from the tree.
    auto parent = find(cap, QStringList(path.mid(0, path.size() - 1)).join('/'));
    if (!parent || !parent->removeChild(path.last())) return response(404, "No such child");
    return response(200, "URI:DIR2:parent");
  }
  return response(405, "method not allowed");
}

}  // namespace merva::app::test
