/*
 * Checks that settings survive a trip through QSettings and that missing or unreadable values fall
 * back to defaults. The fixture opens the store under the application's identity constants and
 * clears it before and after its tests. put() plants raw values there by key, and a fresh
 * SettingsService then loads them. The last test covers copyWith() on a loaded value.
 */
#include "app/services/settings_service.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

#include "app/app_identity.hpp"

namespace merva::app {
namespace {

class SettingsServiceTest : public testing::Test {
 protected:
  void SetUp() override { store().clear(); }
  void TearDown() override { store().clear(); }
  static QSettings& store() {
    static QSettings settings(ORGANISATION, APPLICATION);
    return settings;
  }
  // sync() writes the value out at once instead of leaving that to the event loop.
  static void put(const char* key, const QVariant& value) {
    store().setValue(key, value);
    store().sync();
  }
};

TEST_F(SettingsServiceTest, EmptyPreferencesGiveTheDefaults) {
  AppSettings settings = SettingsService().load();
  QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  EXPECT_EQ(settings.localDirectory, QDir::homePath() + "/MervaSync");
  EXPECT_EQ(settings.gatewayUrl, "http://localhost:3456");
  EXPECT_EQ(settings.mervaFolder, "MervaSync");
  EXPECT_EQ(settings.gatewayDataDir, data + "/Merva/MervaSync/node");
  EXPECT_FALSE(settings.autoStartGateway);
  EXPECT_EQ(settings.syncIntervalSeconds, 30);
  EXPECT_EQ(settings.introducerFurl, "");
  EXPECT_EQ(settings.sharesNeeded, 2);
  EXPECT_EQ(settings.sharesHappy, 2);
  EXPECT_EQ(settings.sharesTotal, 3);
  EXPECT_FALSE(settings.isConfigured());
}

// HOME and XDG_DATA_HOME must be set when this runs, as an empty prefix would match every path.
TEST_F(SettingsServiceTest, DefaultsLiveInTheUsersOwnFoldersNeverInTmp) {
  AppSettings settings = SettingsService().load();
  EXPECT_FALSE(settings.localDirectory.startsWith("/tmp/Library"));
  EXPECT_TRUE(settings.localDirectory.startsWith(qEnvironmentVariable("HOME")));
  EXPECT_TRUE(settings.gatewayDataDir.startsWith(qEnvironmentVariable("XDG_DATA_HOME")));
}

TEST_F(SettingsServiceTest, SaveThenLoadGivesTheSameTenValues) {
  // Each value differs from its default, such as 7 against 2 for sharesHappy, so a field lost on
  // the way shows up. The interval of 0 also proves that zero is not taken for a missing value.
  AppSettings saved{
      .localDirectory = "/srv/sync",
      .gatewayUrl = "http://127.0.0.1:4567",
      .mervaFolder = "Photos ü",
      .gatewayDataDir = "/srv/node",
      .autoStartGateway = true,
      .syncIntervalSeconds = 0,
      .introducerFurl = "pb://abc@127.0.0.1:1234/swiss",
      .sharesNeeded = 3,
      .sharesHappy = 7,
      .sharesTotal = 10,
  };
  SettingsService().save(saved);
  EXPECT_EQ(SettingsService().load(), saved);
  EXPECT_TRUE(SettingsService().load().isConfigured());
}

TEST_F(SettingsServiceTest, AStoredEmptyTextStaysEmpty) {
  put("gateway_url", "");
  put("merva_folder", "");
  auto settings = SettingsService().load();
  EXPECT_EQ(settings.gatewayUrl, "");
  EXPECT_EQ(settings.mervaFolder, "");
}

// A case stores one key but checks both results, so the other setting must keep its default.
struct StoredValue {
  const char* key;
  QVariant value;
  bool autoStart;
  int interval;
};

TEST_F(SettingsServiceTest, ValuesOfTheWrongTypeTakeTheDefault) {
  // "-5" is a valid int and is loaded unchanged, while "99999999999" exceeds the 32-bit limit of
  // 2147483647 and gives 30.
  const StoredValue cases[] = {
      {"auto_start_gateway", "yes", false, 30},
      {"auto_start_gateway", "true", true, 30},
      {"sync_interval_seconds", "soon", false, 30},
      {"sync_interval_seconds", "-5", false, -5},
      {"sync_interval_seconds", "99999999999", false, 30},
  };
  for (const auto& c : cases) {
    // Without this, the "true" of the second case would still be stored in the third, which
    // expects false.
    store().clear();
    put(c.key, c.value);
    auto settings = SettingsService().load();
    EXPECT_EQ(settings.autoStartGateway, c.autoStart)
        << c.key << "=" << c.value.toString().toStdString();
    EXPECT_EQ(settings.syncIntervalSeconds, c.interval) << c.key;
  }
}

// A plain TEST gets no clearing from the fixture, so base equals the defaults only if the store
// was left empty.
TEST(AppSettingsTest, CopyWithReplacesOnlyWhatIsGiven) {
  AppSettings base = SettingsService().load();
  EXPECT_EQ(base.copyWith({}), base);
  auto changed = base.copyWith({.introducerFurl = "pb://x@h:1/s", .sharesTotal = 9});
  EXPECT_TRUE(changed.isConfigured());
  EXPECT_EQ(changed.sharesTotal, 9);
  // The empty FURL must count as given and overwrite the changed one, or the result would not
  // equal base.
  EXPECT_EQ(changed.copyWith({.introducerFurl = base.introducerFurl, .sharesTotal = 3}), base);
}

}  // namespace
}  // namespace merva::app
