// SettingsService: loads AppSettings from the preferences store, with the
// defaults below for missing keys, and saves them back. The store is
// QSettings, so both calls are quick and synchronous. Loop-thread only.
#pragma once

#include <QString>

#include "app/models/settings.hpp"
#include "app/plugin_registry.hpp"

namespace merva::app {

// The stored keys, in load order.
inline constexpr const char* KEY_LOCAL_DIRECTORY = "local_directory";
inline constexpr const char* KEY_GATEWAY_URL = "gateway_url";
inline constexpr const char* KEY_MERVA_FOLDER = "merva_folder";
inline constexpr const char* KEY_GATEWAY_DATA_DIR = "gateway_data_dir";
inline constexpr const char* KEY_AUTO_START_GATEWAY = "auto_start_gateway";
inline constexpr const char* KEY_SYNC_INTERVAL_SECONDS = "sync_interval_seconds";
inline constexpr const char* KEY_INTRODUCER_FURL = "introducer_furl";
inline constexpr const char* KEY_SHARES_NEEDED = "shares_needed";
inline constexpr const char* KEY_SHARES_HAPPY = "shares_happy";
inline constexpr const char* KEY_SHARES_TOTAL = "shares_total";

inline constexpr const char* DEFAULT_GATEWAY_URL = "http://localhost:3456";

class SettingsService {
 public:
  SettingsService();

  // A stored value is used as it stands (also an empty text); a missing key,
  // or a value of the wrong type, takes its default.
  AppSettings load() const;
  // Writes all ten keys; throws when the store cannot be written.
  void save(const AppSettings& settings);

  // ~/MervaSync: the local folder unless the user picks another.
  static QString defaultLocalDirectory();
  // <XDG data>/Merva/MervaSync/node: the node directory the app creates.
  static QString defaultNodeDir();

 private:
  PreferencesPlugin preferences_;
};

}  // namespace merva::app
