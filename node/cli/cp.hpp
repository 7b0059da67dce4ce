// `cp`: copies files and directory trees between the local file system and
// the grid in any direction. Every source and the target are classified
// first (local or grid; file, directory or missing); then a file is copied
// to a file, or files and trees into a directory. Grid directories are read
// through the gateway's JSON listings, each at most once per command; files
// are uploaded unlinked and linked into their directory in one request per
// directory.
//
// Callers: the dispatch table. Runs on the command's thread.
#pragma once

#include "node/cli/filestore_options.hpp"

namespace merva::cli {

int copy(CpOptions& options);

}  // namespace merva::cli
