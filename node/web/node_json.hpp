// The node descriptions of the web API: the two-element array
// [tag, properties] with the tag "dirnode", "filenode" or "unknown", as the
// directory, file and unknown-cap handlers answer `t=json`, and the file
// properties shared by the file JSON and the children of a directory's JSON.
// Keys are written in the order clients rely on; the documents are written
// with a one-space indent and a final newline. Loop-thread only.
#pragma once

#include <optional>
#include <string>

#include "node/core/node_interfaces.hpp"
#include "node/util/value.hpp"
#include "node/web/resource.hpp"

namespace merva::web {

// The tag of a node: "filenode" for anything offering the file interface
// (prohibited nodes included), "dirnode" for directories, else "unknown".
std::string node_tag(const IFilesystemNode& node);

// "mutable", "format" ("SDMF"/"MDMF" for mutable files, "CHK" for every
// immutable one, literal files included), "size" when known.
ValueMap get_filenode_metadata(const IFileNode& filenode);

// The JSON document as the API writes it: one-space indent, final "\n".
std::string json_document(const Value& value);

// ["filenode", {...}] with the edge metadata when the file was reached
// through a directory.
Value file_json(const IFileNode& node, const std::optional<ValueMap>& edge_metadata);

// ["unknown", {...}]: its caps, "mutable" when it is known, the metadata.
Value unknown_json(const IFilesystemNode& node, const std::optional<ValueMap>& edge_metadata,
                   bool is_parent_known_immutable);

// ["dirnode", {"children": ..., caps, "mutable"}] of one listing.
Value directory_json(const IDirectoryNode& node, const Children& children);

// A child's [tag, properties] inside a directory's JSON; no write cap is
// shown through a read-only directory.
Value child_json(const IFilesystemNode& child, const ValueMap& metadata, bool parent_writeable);

}  // namespace merva::web
