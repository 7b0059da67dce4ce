// AppSettings: the app's whole configuration, one immutable record. Loaded
// and saved by SettingsService; the wizard and the settings window make
// changed copies with copyWith().
#pragma once

#include <QString>
#include <algorithm>
#include <optional>

namespace merva::app {

struct AppSettings {
  QString localDirectory;
  QString gatewayUrl;
  QString mervaFolder;
  QString gatewayDataDir;
  bool autoStartGateway = false;
  int syncIntervalSeconds = 30;
  QString introducerFurl;
  int sharesNeeded = 2;
  int sharesHappy = 2;
  int sharesTotal = 3;

  // The pause between cycles is held to 10 s .. 1 day: shorter would keep
  // the grid busy, longer is no sync.
  static constexpr int MIN_SYNC_INTERVAL_SECONDS = 10;
  static constexpr int MAX_SYNC_INTERVAL_SECONDS = 24 * 60 * 60;
  static int boundedSyncInterval(qint64 seconds) {
    return static_cast<int>(
        std::clamp<qint64>(seconds, MIN_SYNC_INTERVAL_SECONDS, MAX_SYNC_INTERVAL_SECONDS));
  }

  // True once the introducer FURL is set; no other field is looked at.
  bool isConfigured() const { return !introducerFurl.isEmpty(); }

  struct Changes {
    std::optional<QString> localDirectory = std::nullopt;
    std::optional<QString> gatewayUrl = std::nullopt;
    std::optional<QString> mervaFolder = std::nullopt;
    std::optional<QString> gatewayDataDir = std::nullopt;
    std::optional<bool> autoStartGateway = std::nullopt;
    std::optional<int> syncIntervalSeconds = std::nullopt;
    std::optional<QString> introducerFurl = std::nullopt;
    std::optional<int> sharesNeeded = std::nullopt;
    std::optional<int> sharesHappy = std::nullopt;
    std::optional<int> sharesTotal = std::nullopt;
  };
  // A new record with every given field replaced and the rest copied:
  //   settings.copyWith({.introducerFurl = furl})
  AppSettings copyWith(const Changes& changes) const;

  bool operator==(const AppSettings&) const = default;
};

}  // namespace merva::app
