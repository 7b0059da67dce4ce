// Walks streamed into the response as JSON lines (`t=stream-manifest`,
// `t=stream-deep-check`): one line per node as the walk reaches it (with
// its check result for a deep check), then the deep statistics as the
// last line. The walk waits while more than a bounded amount of lines waits
// for a slow client, and the client going away cancels it. A walk that
// fails ends the body with a line beginning "ERROR:" (status stays 200);
// one cancelled ends it with "Operation Cancelled". Loop-thread only.
#pragma once

#include <memory>

#include "node/core/node_interfaces.hpp"
#include "node/web/resource.hpp"

namespace merva::web {

// The streamed manifest of the tree below `origin`.
Response stream_manifest(std::shared_ptr<IDirectoryNode> origin);

struct DeepCheckOptions {
  bool verify = false;
  bool repair = false;
  bool add_lease = false;
};

// Every node below `origin` checked one after another, each line written
// once its check (and repair) is done.
Response stream_deep_check(std::shared_ptr<IDirectoryNode> origin, DeepCheckOptions options);

// One line: the object as compact JSON, ASCII only, ending in "\n".
std::string json_line(const Value& object);

}  // namespace merva::web
