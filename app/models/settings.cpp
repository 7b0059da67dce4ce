/*
 * Builds a changed copy of a settings record and leaves the source untouched.
 */
#include "app/models/settings.hpp"

namespace merva::app {

// A given empty text or false counts as a value and replaces the old one. Nothing is checked: an
// interval of 5 stays 5, as clamping is left to boundedSyncInterval().
AppSettings AppSettings::copyWith(const Changes& c) const {
  return AppSettings{
      .localDirectory = c.localDirectory.value_or(localDirectory),
      .gatewayUrl = c.gatewayUrl.value_or(gatewayUrl),
      .mervaFolder = c.mervaFolder.value_or(mervaFolder),
      .gatewayDataDir = c.gatewayDataDir.value_or(gatewayDataDir),
      .autoStartGateway = c.autoStartGateway.value_or(autoStartGateway),
      .syncIntervalSeconds = c.syncIntervalSeconds.value_or(syncIntervalSeconds),
      .introducerFurl = c.introducerFurl.value_or(introducerFurl),
      .sharesNeeded = c.sharesNeeded.value_or(sharesNeeded),
      .sharesHappy = c.sharesHappy.value_or(sharesHappy),
      .sharesTotal = c.sharesTotal.value_or(sharesTotal),
  };
}

}  // namespace merva::app
