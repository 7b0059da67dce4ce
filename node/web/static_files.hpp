// Static files: the node's own static directory (mounted as "static" by the
// servers) and the gateway's package files ("css", "img", "icon.png",
// "merva.css"), plus the media-type table that downloads share.
//
// Only regular files inside the directory are served: a path segment that
// is empty, "." or "..", or that holds "/" (a decoded %2F) or a NUL, and a
// path whose real location (symlinks resolved) lies outside the directory
// answer 404; directories are not listed. Loop-thread only; files are read
// in pieces as the client takes them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "node/web/resource.hpp"

namespace merva::web {

// The media type of a file name by its extension ("text/plain" when
// unknown), and the content encoding an extension such as ".gz" names (then
// the type comes from the extension before it).
std::pair<std::string, std::optional<std::string>> guess_content_type(std::string_view name);

std::shared_ptr<Resource> make_static_directory(std::string directory);

// Where the node program's code was loaded from (its executable's path).
std::string import_path();
// Mounts every entry of the package's static directory (compiled into the
// program, resources.hpp) as a child of `root`.
void add_static_children(Resource& root);

}  // namespace merva::web
