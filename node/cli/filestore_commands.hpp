// The listing and single-file commands: ls, get, put, mkdir, unlink, mv
// and ln (one function with two modes), and webopen. Each makes one to three
// requests to the gateway and returns its exit status.
//
// Callers: the dispatch table. Runs on the command's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "node/cli/filestore_options.hpp"

namespace merva::cli {

int list_(ListOptions& options);
int get(GetOptions& options);
// get, then the "retrieved and written to" line when a local file was named.
int get_with_report(GetOptions& options);
int put(PutOptions& options);
int mkdir(MakeDirectoryOptions& options);
int unlink(UnlinkOptions& options);
int mv(MvOptions& options);
int ln(LnOptions& options);
int webopen(WebopenOptions& options);

// The listing of a gateway's JSON answer for `ls`: rows on `out`, notes on
// `err`; the exit status. `now` is seconds since the epoch.
int render_listing(const ListOptions& options, std::string_view body, std::string_view path,
                   double now, std::ostream& out, std::ostream& err);

// The grid URL of an alias-and-path argument (`default_alias` for a path
// without one); none after printing an unknown alias on `err`.
struct GridLocation {
  std::string cap;
  std::string path;
  std::string url;
};
std::optional<GridLocation> resolve_grid(
    const FileStoreOptions& options, std::string_view argument, std::ostream& err,
    std::optional<std::string_view> default_alias = DEFAULT_ALIAS);

// resolve_grid with the default alias, where a path of "/" means the
// alias's root (the starting point of the check, manifest and stats
// commands).
std::optional<GridLocation> resolve_starting_point(const FileStoreOptions& options,
                                                   std::string_view argument, std::ostream& err);

}  // namespace merva::cli
