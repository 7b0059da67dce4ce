// The representations of a directory that the directory handler answers:
// the JSON of `t=json`, the HTML listing with its forms (no `t`, template
// "directory.xhtml") and the rename form (`t=rename-form`, template
// "rename-form.xhtml"). Every name and cap reaches the page as text or an
// attribute value, escaped by the template writer. Loop-thread only.
#pragma once

#include <memory>

#include "node/core/node_interfaces.hpp"
#include "node/web/resource.hpp"

namespace merva::web {

// One listing as JSON; a failed listing with a mapped status answers
// {"error": <text>} with that status, an unmapped one fails.
Deferred<Response> render_directory_json(std::shared_ptr<IDirectoryNode> node);

// `DirectoryAsHTML`: the directory is listed once; a failed listing is shown
// as its text on the page.
Deferred<Response> render_directory_page(Request& req, std::shared_ptr<IDirectoryNode> node);

// `RenameForm`: renames (or relinks) the child named by `name`.
Response render_rename_form(Request& req, const IDirectoryNode& node);

// The first five base32 characters of a storage index, or "<LIT>" without one.
std::string abbreviated_si(const std::optional<Bytes>& storage_index, std::size_t length = 5);

}  // namespace merva::web
