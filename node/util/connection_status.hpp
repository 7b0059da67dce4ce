// The snapshot of one connection's state that status pages show.
//
// Built when asked for and never changed afterwards. Callers: the storage
// broker's server objects and the introducer client; the constructor from the
// RPC reconnector's record comes with the RPC layer. Any thread.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace merva::util {

struct ConnectionStatus {
  // True while a connection stands.
  bool connected = false;
  // One line for a status page.
  std::optional<std::string> summary;
  // Each connection hint that did not win (with " via <handler>" when its
  // handler is known) to the status text of that attempt.
  std::map<std::string, std::string> non_connected_statuses;
  // Seconds since the epoch.
  std::optional<double> last_connection_time;
  std::optional<double> last_received_time;

  // The status of a connection never attempted.
  static ConnectionStatus unstarted() {
    ConnectionStatus status;
    status.summary = "unstarted";
    return status;
  }
};

}  // namespace merva::util
