// The gateway's own files, compiled into the program: the page templates
// (node/web/templates) and the static files (node/web/static), so an
// installed or moved `merva` serves its pages without the source tree.
// Paths are relative to node/web ("templates/welcome.xhtml",
// "static/css/new-merva.css"). Constant; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace merva::web {

struct PackageFile {
  std::string_view path;
  std::string_view contents;
};

// Every file, in the order the build lists them (generated source).
const std::vector<PackageFile>& package_files();

// The contents of one file, or none.
std::optional<std::string_view> package_file(std::string_view path);

}  // namespace merva::web
