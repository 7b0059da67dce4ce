// The log tool: prints what a node logged. `debug logtool` runs
// `logtool_main` with its own arguments.
//
//   tail [--catch-up] TARGET   subscribe to a node's log publisher and print
//                              each message as it is logged (with --catch-up,
//                              first the recent history); TARGET is a node
//                              directory (its private/logport.furl), a file
//                              holding the FURL, or the FURL itself
//   dump FILE                  print the messages of an incident report
//   incidents NODEDIR          list the node's incident reports
//
// One line per message: UTC time, level, [facility], text, (umid).
// Runs its own event loop; not for use inside the node.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "node/rpc/tub.hpp"
#include "node/util/deferred.hpp"

namespace merva::rpc {

// The log port FURL of a tail target (see above); std::invalid_argument when
// the target holds none.
std::string logport_furl_of(const std::string& target);

// Subscribes through `tub` to the publisher of `furl` and hands each event to
// `on_event`. Fires when the publisher ends the subscription or the
// connection is lost; fails when the publisher cannot be reached.
Deferred<void> tail_log(Tub& tub, const std::string& furl, bool catch_up,
                        std::function<void(const Value& event)> on_event);

// Prints the events of one incident report, one line each.
void dump_incident(const std::string& path, std::ostream& out);

// The command: returns the exit status (0, or 1 with the error on `err`,
// 2 for a usage error).
int logtool_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace merva::rpc
