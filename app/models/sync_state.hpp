// The sync engine's state as the tray and the shell show it.
#pragma once

#include <QString>
#include <optional>

namespace merva::app {

enum class SyncStatus { startingGateway, idle, syncing, error };

struct SyncState {
  SyncState(SyncStatus status = SyncStatus::idle, std::optional<QString> message = std::nullopt)
      : status(status), message(std::move(message)) {}
  SyncStatus status;
  std::optional<QString> message;
  bool operator==(const SyncState&) const = default;
};

}  // namespace merva::app
