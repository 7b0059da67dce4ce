// A reconnector keeps a reference to the object of one FURL: it connects,
// calls back with each new reference, waits for the connection to drop and
// tries again with a growing delay (1 s, times 1.5 per failure, at most
// 600 s). Its reconnection record tells status pages what it is doing.
//
// Made by Tub::connect_to; the Tub must outlive it. Loop-thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "node/rpc/remote.hpp"
#include "node/util/eventloop.hpp"

namespace merva::rpc {

class Tub;
struct ConnectionRecord;

struct ReconnectionRecord {
  std::string state = "connecting";  // "connecting", "connected", "waiting", "stopped"
  std::optional<double> last_attempt;
  std::optional<double> next_attempt;
  std::shared_ptr<const struct ConnectionRecord> connection;
};

class Reconnector : public std::enable_shared_from_this<Reconnector> {
 public:
  static constexpr double INITIAL_DELAY = 1.0;
  static constexpr double FACTOR = 1.5;
  static constexpr double MAX_DELAY = 600.0;

  Reconnector(Tub& tub, std::string furl,
              util::UniqueFunction<void(std::shared_ptr<RemoteReference>)> callback);
  ~Reconnector();

  void start();
  // No more attempts; a standing connection is left alone.
  void stopConnecting();
  // Retry now, with the delay back at its start.
  void reset();
  const ReconnectionRecord& getReconnectionInfo() const { return record_; }
  const std::string& furl() const { return furl_; }

 private:
  void attempt();
  void schedule();

  Tub& tub_;
  std::string furl_;
  util::UniqueFunction<void(std::shared_ptr<RemoteReference>)> callback_;
  ReconnectionRecord record_;
  double delay_ = INITIAL_DELAY;
  bool stopped_ = false;
  bool attempting_ = false;
  util::DelayedCall timer_;
  std::weak_ptr<RemoteReference> current_;
};

}  // namespace merva::rpc
