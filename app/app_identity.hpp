// The names the app is known by on the desktop: its preferences live in
// QSettings(ORGANISATION, APPLICATION), its data under
// $XDG_DATA_HOME/<ORGANISATION>/<APPLICATION>.
#pragma once

namespace merva::app {

inline constexpr const char* ORGANISATION = "Merva";
inline constexpr const char* APPLICATION = "MervaSync";

// Gives the running QCoreApplication these names (window titles, paths).
void applyAppIdentity();

}  // namespace merva::app
