/*
 * Prepares a node directory by running the merva program's create-client command, tells whether
 * one is set up, and rewrites the introducer a node uses. Both methods that take a FURL check it
 * first, so a malformed one neither starts a program nor reaches a file.
 */
#include "app/services/node_setup_service.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "app/services/app_log.hpp"
#include "app/services/atomic_file.hpp"
#include "app/services/process.hpp"

namespace merva::app {

QString NodeSetupService::mervaBinary() {
  QString beside = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/merva");
  QFileInfo info(beside);
  if (info.isFile() && info.isExecutable()) return beside;
  return "merva";
}

void NodeSetupService::validateFurl(const QString& furl) {
  // The node's own FURL grammar: base32 tub id, comma-separated hints,
  // swissnum of URL-safe characters.
  static const QRegularExpression grammar(
      R"(\Apb://[a-z2-7]+(@([^,/@\s#]+(,[^,/@\s#]+)*)?)?/[A-Za-z0-9._-]+\z)");
  // The hint part of the grammar shuts out blanks, commas, "/", "@" and "#" but would let a
  // control character such as U+0001 through, hence this separate scan.
  bool control = false;
  for (QChar c : furl) control = control || c.category() == QChar::Other_Control;
  if (control || !grammar.match(furl).hasMatch()) {
    throw NodeSetupException(
        "Not a valid introducer FURL: it must look like "
        "pb://<tub id>@<host>:<port>/<swissnum>, without blanks or \"#\".");
  }
}

Task<void> NodeSetupService::createNode(QString introducerFurl, QString nodeDirectory,
                                        int sharesNeeded, int sharesHappy, int sharesTotal,
                                        int webPort) {
  validateFurl(introducerFurl);
  makeDirectories(nodeDirectory, 0700);
  QString program = mervaBinary();
  QStringList arguments{
      "create-client",
      "--introducer=" + introducerFurl,
      "--shares-needed=" + QString::number(sharesNeeded),
      "--shares-happy=" + QString::number(sharesHappy),
      "--shares-total=" + QString::number(sharesTotal),
      "--webport=tcp:" + QString::number(webPort) + ":interface=127.0.0.1",
      nodeDirectory,
  };
  QStringList shown = arguments;
  // Index 1 is the --introducer argument: moving it within the list above would put the unredacted
  // FURL in the log.
  shown[1] = "--introducer=" + redactFurl(introducerFurl);
  appLog("[setup] " + program + " " + shown.join(' '));
  auto output = co_await runToCompletion(program, arguments);
  appLog("[setup] exit=" + QString::number(output.crashed ? -1 : output.exitCode));
  if (!output.standardOutput.isEmpty()) appLog("[setup] stdout: " + output.standardOutput);
  if (!output.standardError.isEmpty()) appLog("[setup] stderr: " + output.standardError);
  if (output.crashed || output.exitCode != 0) {
    throw NodeSetupException("merva create-client failed:\n" + output.standardError.trimmed());
  }
}

bool NodeSetupService::isConfigured(const QString& nodeDirectory) {
  return QFileInfo(nodeDirectory + "/merva.cfg").isFile();
}

void NodeSetupService::updateIntroducerFurl(const QString& nodeDirectory, const QString& furl) {
  validateFurl(furl);
  // The FURL goes in unquoted, which relies on the check above: a line break or " #" inside it
  // would change the YAML. The whole file is replaced, so other introducers listed there are
  // dropped.
  QString text = "introducers:\n  default:\n    furl: " + furl + "\n";
  writeFileAtomically(nodeDirectory + "/private/introducers.yaml", text.toUtf8(), 0600);
}

}  // namespace merva::app
