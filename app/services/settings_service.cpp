/*
 * Copies AppSettings field by field to and from the preferences store, so a new setting needs its
 * key, a line with a default in load and a line in save.
 */
#include "app/services/settings_service.hpp"

#include <QDir>

namespace merva::app {

SettingsService::SettingsService() = default;

QString SettingsService::defaultLocalDirectory() {
  return PlatformDirectoriesPlugin().homeDirectory() + "/MervaSync";
}

QString SettingsService::defaultNodeDir() {
  return PlatformDirectoriesPlugin().applicationSupportDirectory() + "/node";
}

AppSettings SettingsService::load() const {
  // value_or evaluates its argument even when the key is stored, so the default directories are
  // looked up on each load.
  const auto& p = preferences_;
  return AppSettings{
      .localDirectory = p.getString(KEY_LOCAL_DIRECTORY).value_or(defaultLocalDirectory()),
      .gatewayUrl = p.getString(KEY_GATEWAY_URL).value_or(DEFAULT_GATEWAY_URL),
      .mervaFolder = p.getString(KEY_MERVA_FOLDER).value_or("MervaSync"),
      .gatewayDataDir = p.getString(KEY_GATEWAY_DATA_DIR).value_or(defaultNodeDir()),
      .autoStartGateway = p.getBool(KEY_AUTO_START_GATEWAY).value_or(false),
      .syncIntervalSeconds = p.getInt(KEY_SYNC_INTERVAL_SECONDS).value_or(30),
      .introducerFurl = p.getString(KEY_INTRODUCER_FURL).value_or(""),
      .sharesNeeded = p.getInt(KEY_SHARES_NEEDED).value_or(2),
      .sharesHappy = p.getInt(KEY_SHARES_HAPPY).value_or(2),
      .sharesTotal = p.getInt(KEY_SHARES_TOTAL).value_or(3),
  };
}

void SettingsService::save(const AppSettings& s) {
  auto& p = preferences_;
  p.setString(KEY_LOCAL_DIRECTORY, s.localDirectory);
  p.setString(KEY_GATEWAY_URL, s.gatewayUrl);
  p.setString(KEY_MERVA_FOLDER, s.mervaFolder);
  p.setString(KEY_GATEWAY_DATA_DIR, s.gatewayDataDir);
  p.setBool(KEY_AUTO_START_GATEWAY, s.autoStartGateway);
  p.setInt(KEY_SYNC_INTERVAL_SECONDS, s.syncIntervalSeconds);
  p.setString(KEY_INTRODUCER_FURL, s.introducerFurl);
  p.setInt(KEY_SHARES_NEEDED, s.sharesNeeded);
  p.setInt(KEY_SHARES_HAPPY, s.sharesHappy);
  p.setInt(KEY_SHARES_TOTAL, s.sharesTotal);
  // The flush comes last so that it covers the ten values set above; a setter added below it would
  // not be covered by this call.
  p.flush();
}

}  // namespace merva::app
