// The program's identity: its release, application name and the version text
// sent to peers and shown to users ("merva-nusk/1.20.0").
#pragma once

#include <array>
#include <string_view>

namespace merva {

inline constexpr std::string_view version = "1.20.0";
inline constexpr std::array<int, 3> version_tuple = {1, 20, 0};
// Further build descriptions; no build step fills them in.
inline constexpr std::string_view full_version = "unknown";
inline constexpr std::string_view branch = "unknown";
inline constexpr std::string_view app_name = "merva-nusk";
inline constexpr std::string_view full_app_version = "merva-nusk/1.20.0";
static_assert(full_app_version.substr(0, app_name.size()) == app_name &&
                  full_app_version[app_name.size()] == '/' &&
                  full_app_version.substr(app_name.size() + 1) == version,
              "full_app_version is app_name, \"/\" and version");

}  // namespace merva
