// The connection-status record of a reconnector; see connection_status.hpp.
#include "node/rpc/connection_status.hpp"

#include <cstdint>
#include <string>

#include "node/rpc/tub.hpp"

namespace merva::rpc {

// Turns the reconnector's state into a summary line and a table of the hints that did not win. A
// null reconnector and the state unstarted both give the unstarted record. Otherwise the hint
// statuses are copied first, the winner is taken out of the copy when connected, and what remains
// is listed under hint and handler. A state other than the three tested below leaves the summary
// untouched.
util::ConnectionStatus from_rpc_reconnector(const Reconnector* rc,
                                            std::optional<double> last_received, double now) {
  if (rc == nullptr) return util::ConnectionStatus::unstarted();
  const ReconnectionRecord& record = rc->getReconnectionInfo();
  if (record.state == "unstarted") return util::ConnectionStatus::unstarted();
  util::ConnectionStatus status;
  std::map<std::string, std::string> statuses;
  const ConnectionRecord* connection = record.connection.get();
  if (connection != nullptr) statuses = connection->connection_status;
  auto handler_of = [&](const std::string& hint) -> std::string {
    if (connection == nullptr) return "";
    auto it = connection->connection_handlers.find(hint);
    return it == connection->connection_handlers.end() ? "" : it->second;
  };
  if (record.state == "connected") {
    status.connected = true;
    if (connection != nullptr && connection->winning_hint) {
      const std::string& hint = *connection->winning_hint;
      // The winner leaves the copied table before the loop below runs, or it would be listed among
      // the non-connected hints as well.
      statuses.erase(hint);
      status.summary = "Connected to " + hint + " via " + handler_of(hint);
    } else {
      std::string listener =
          connection != nullptr && connection->listener_status ? *connection->listener_status : "";
      status.summary = "Connected via listener (" + listener + ")";
    }
    if (connection != nullptr) status.last_connection_time = connection->established_at;
  } else if (record.state == "connecting") {
    status.summary = "Trying to connect";
  } else if (record.state == "waiting") {
    // The casts cut toward zero: with now at 100, a next attempt at 130.7 gives 30 and a last
    // attempt at 95.5 gives 4. A time that is not set falls back to now and gives 0.
    auto next = static_cast<std::int64_t>(record.next_attempt.value_or(now) - now);
    auto last = static_cast<std::int64_t>(now - record.last_attempt.value_or(now));
    status.summary = "Reconnecting in " + std::to_string(next) + " seconds (last attempt " +
                     std::to_string(last) + "s ago)";
  }
  for (const auto& [hint, text] : statuses) {
    std::string handler = handler_of(hint);
    status.non_connected_statuses[hint + (handler.empty() ? "" : " via " + handler)] = text;
  }
  status.last_received_time = last_received;
  return status;
}

}  // namespace merva::rpc
