// The backup command: a snapshot of a local directory stored on the grid as
// a tree of immutable directories and files, linked as
// TO/Archives/<UTC time> with TO/Latest pointing to it. The backup database
// lets unchanged files and directories reuse the caps of earlier backups.
//
// The walk lists the whole tree first and handles the deepest entries
// first, since a directory is made only once the caps of all its children
// are known. Symbolic links are never followed: a link is reported and left
// out, so a backup never reaches outside FROM.
//
// Callers: the dispatch table. Runs on the command's thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "node/cli/filestore_options.hpp"

namespace merva::cli {

// One local entry of the walk.
struct BackupTarget {
  enum class Kind {
    file,
    directory,
    // Skipped, with a warning:
    permission_denied,  // a directory that cannot be listed, a file that cannot be read
    link,               // a symbolic link (counted as a file)
    special,            // neither file, directory nor link (counted as a file)
    bad_name,           // a name that is not UTF-8 cannot name a grid entry
  };
  Kind kind;
  std::string path;
  bool is_directory = false;

  bool skipped() const { return kind != Kind::file && kind != Kind::directory; }
};

// The targets of the tree at `root` in walk order: each directory's
// entries (kept by `filter`) before the directory itself. A root that
// cannot be listed yields a single permission_denied directory target.
std::vector<BackupTarget> collect_backup_targets(
    const std::string& root,
    const std::function<std::vector<std::string>(const std::vector<std::string>&)>& filter);

// "1 day, 2:03:04", "0:00:05": the report's elapsed time.
std::string format_elapsed(double seconds);

int backup(BackupOptions& options);

}  // namespace merva::cli
