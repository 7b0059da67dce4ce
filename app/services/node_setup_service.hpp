// NodeSetupService: what the app knows of the node program and the node
// directory: where `merva` is, creating a client node with
// `merva create-client`, telling a set-up node directory, and replacing its
// introducer list. Stateless. Used by the wizard, the shell and the managed
// gateway manager.
#pragma once

#include <QString>
#include <stdexcept>

#include "app/services/app_errors.hpp"
#include "app/services/task.hpp"

namespace merva::app {

// Failure of node set-up; its text form is the message alone.
class NodeSetupException : public MessageException {
 public:
  using MessageException::MessageException;
};

class NodeSetupService {
 public:
  // `merva` beside the app's own executable when it is there, else the bare
  // name, which the search path resolves when the process starts.
  static QString mervaBinary();

  // Creates the node directory (owner-only) and runs `merva create-client`
  // into it, its web gateway on 127.0.0.1:`webPort`; throws
  // NodeSetupException on a non-zero exit, and on a FURL that is not one.
  static Task<void> createNode(QString introducerFurl, QString nodeDirectory, int sharesNeeded,
                               int sharesHappy, int sharesTotal, int webPort = 3456);

  // True when the node directory holds merva.cfg.
  static bool isConfigured(const QString& nodeDirectory);

  // Replaces private/introducers.yaml with the one introducer `furl`, through
  // a temporary sibling and a rename, so a crash leaves the old list or the
  // new one. Throws NodeSetupException for a malformed FURL.
  static void updateIntroducerFurl(const QString& nodeDirectory, const QString& furl);

  // Throws NodeSetupException unless `furl` is a FURL: "pb://", a tub id,
  // hints after "@", "/" and a swissnum, with no white space, control
  // character or "#" that could change the YAML it is written into.
  static void validateFurl(const QString& furl);
};

}  // namespace merva::app
