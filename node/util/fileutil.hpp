// File and directory operations for everything that touches the local disk:
// small files written so that readers (and crashes) never see them half
// written, renames over existing files, directory trees created and removed
// idempotently, absolute text paths, free space.
//
// Callers: the node configuration, the storage server, the crawlers, the
// upload helper, the pid file. Every function is synchronous, runs on the
// caller's thread and takes no locks; on the event loop each call completes
// within one turn (rename and remove make exactly one attempt on POSIX, so
// nothing ever sleeps).
//
// Paths are UTF-8 text; contents are bytes unless a text overload is used.
// OS failures are std::system_error whose code() is the errno value and whose
// message names the operation and the path. Broken preconditions (a relative
// path where an absolute one is required, contents that do not fit the mode)
// are PreconditionError (assertutil), also in release builds.
#pragma once

#include <cstdint>
#include <exception>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "node/util/bytes.hpp"

namespace merva::util {

// Raised by replace_file when the replacement is missing.
class ConflictError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by rename_no_overwrite when the source cannot be unlinked after the
// destination was linked to it.
class UnableToUnlinkReplacementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What lstat says about a path (a symbolic link is described, not followed).
struct PathInfo {
  bool isdir = false;
  bool isfile = false;
  bool islink = false;
  bool exists = false;
  std::optional<std::uint64_t> size;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
};

// Statistics of one file system, all in bytes.
struct DiskStats {
  std::uint64_t total = 0;
  std::uint64_t free_for_root = 0;
  std::uint64_t free_for_nonroot = 0;
  std::uint64_t used = 0;   // total - free_for_root
  std::uint64_t avail = 0;  // free_for_nonroot - reserved_space, at least 0
};

// --- Writing and moving ------------------------------------------------------

// Replaces `target` with `contents` so that a reader sees the old file or the
// new one, and a crash leaves the old file or the complete new one: the
// sibling "<target>.tmp" is unlinked (never followed), created with
// O_CREAT|O_EXCL|O_NOFOLLOW, written, fsynced, renamed onto `target`, and the
// directory is fsynced. A symbolic link planted at "<target>.tmp" is removed,
// never written through.
// `mode` must contain "b" for bytes; text takes "t" or the empty mode and is
// written as UTF-8.
void write_atomically(const std::string& target, BytesView contents, std::string_view mode = "b");
void write_atomically(const std::string& target, std::string_view text, std::string_view mode);
// The same for a secret (a private key): the file is created owner-only
// (0600) whatever the umask allows.
void write_private_atomically(const std::string& target, BytesView contents);

// rename(2) of `source` onto `dest`, replacing an existing `dest` in one step.
void move_into_place(const std::string& source, const std::string& dest);

// One rename attempt. The retrying form exists for platforms where another
// process can hold a file open against renames; on POSIX that never happens,
// and a storage operation must finish within one turn of the loop.
void rename(const std::string& src, const std::string& dst);

// Deletes the file `f` (a symbolic link is deleted, its target untouched).
// Like rename, one attempt. A file that is gone when the attempt fails counts
// as removed.
void remove(const std::string& f);

// remove, ignoring every error.
void remove_if_possible(const std::string& f) noexcept;

// Writes the whole file (created or truncated; "a" modes append). Bytes need
// a mode with "b"; text is written as UTF-8 in any mode.
void write(const std::string& path, BytesView data, std::string_view mode = "wb");
void write(const std::string& path, std::string_view text, std::string_view mode);

// The whole contents of a file. (Text is from_utf8_or_none of it, in
// encodingutil.)
Bytes read(const std::string& path);

// Copies `inf` into the file at the absolute path `path` in 32 KiB pieces.
void put_file(const std::string& path, std::istream& inf);

// Moves `replacement_path` over `replaced_path` (both absolute). A missing
// replacement raises ConflictError; a path that vanishes during the move is
// ignored.
void replace_file(const std::string& replaced_path, const std::string& replacement_path);

// Moves `source_path` to `dest_path`, never replacing an existing destination
// (link, then unlink).
void rename_no_overwrite(const std::string& source_path, const std::string& dest_path);

// --- Directories -------------------------------------------------------------

// Creates `dirname` (with `mode`, before the umask) and its missing parents.
// Raises only when `dirname` is not a directory afterwards.
void make_dirs(const std::string& dirname, unsigned mode = 0777);

// make_dirs, then sets `mode` on `dirname` and on every directory above it up
// to, not including, `parent`. Both paths are absolute; `dirname` must lie
// below `parent`.
void make_dirs_with_absolute_mode(const std::string& parent, const std::string& dirname,
                                  unsigned mode);

// True when walking `dirname` upwards textually, one component at a time,
// reaches `parent` exactly.
bool is_ancestor_path(std::string_view parent, std::string_view dirname);

// Removes the tree at `dirname`; a missing tree is fine. Symbolic links inside
// (and `dirname` itself, when it is one) are removed as links and never
// followed, and no link target's mode is ever changed.
void rm_dir(const std::string& dirname);

// The sum of the sizes of the regular files below `basedir`; directory links
// are not followed.
std::uint64_t du(const std::string& basedir);

// --- Paths -------------------------------------------------------------------

// Raises PreconditionError unless `path` is absolute.
void precondition_abspath(std::string_view path);

// An absolute, textually normalised path: "~" expanded, a relative path joined
// to `base` (when given, it must be absolute) or to the working directory,
// "." and repeated separators dropped, "x/.." folded away. `long_path` only
// matters on Windows.
std::string abspath_expanduser_unicode(std::string_view path,
                                       const std::optional<std::string>& base = std::nullopt,
                                       bool long_path = true);

// `path` with a leading "~" (alone or before "/") replaced by the home
// directory ($HOME, else the password database).
std::string expanduser(std::string_view path);

// The PathInfo of `path_u` itself. A missing path gives all flags false, no
// size, and both times `now_ns` (the current time when not given).
PathInfo get_pathinfo(const std::string& path_u, std::optional<std::int64_t> now_ns = std::nullopt);

// Whole nanoseconds in `t` seconds, truncated.
std::int64_t seconds_to_ns(double t);

// --- Disk space --------------------------------------------------------------

DiskStats get_disk_stats(const std::string& whichdir, std::uint64_t reserved_space = 0);

// "avail" of get_disk_stats; 0, with a log line, when the statistics call
// fails.
std::uint64_t get_available_space(const std::string& whichdir, std::uint64_t reserved_space = 0);

// --- Temporary files ---------------------------------------------------------

// The name of a temporary file created empty and closed at once; the file is
// removed by shutdown() or when the object goes away.
class ReopenableNamedTemporaryFile {
 public:
  // The file is "<dir>/<prefix>XXXXXX<suffix>"; `dir` defaults to $TMPDIR or
  // /tmp.
  explicit ReopenableNamedTemporaryFile(std::string_view suffix = "",
                                        std::string_view prefix = "tmp",
                                        std::optional<std::string> dir = std::nullopt);
  ~ReopenableNamedTemporaryFile();
  ReopenableNamedTemporaryFile(const ReopenableNamedTemporaryFile&) = delete;
  ReopenableNamedTemporaryFile& operator=(const ReopenableNamedTemporaryFile&) = delete;

  const std::string& name() const { return name_; }
  void shutdown();
  // "<ReopenableNamedTemporaryFile instance at 0x... NAME>"
  std::string repr() const;

 private:
  std::string name_;
  bool removed_ = false;
};

// Raises `Wrapper` with the message "<kind>: <text>" of the exception being
// handled, which stays attached as the nested exception. Call only inside a
// catch block.
// "<kind>: <text>" of an exception, the kind being its demangled type name.
std::string exception_kind_and_text(const std::exception& e);
template <class Wrapper>
[[noreturn]] void reraise() {
  try {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(Wrapper(exception_kind_and_text(e)));
  }
}

namespace detail {
// Shared by write_atomically and the configuration writer.
// Writes all of `data` to `fd` (then fsyncs it); `path` names the file in
// errors.
void write_all(int fd, BytesView data, const std::string& path);
void write_all_and_sync(int fd, BytesView data, const std::string& path);
// fsyncs the directory holding `path`.
void sync_parent_directory(const std::string& path);
// Throws std::system_error for errno with "<what> '<path>'".
[[noreturn]] void throw_os_error(std::string_view what, std::string_view path);
[[noreturn]] void throw_os_error(int err, std::string_view what, std::string_view path);
}  // namespace detail

}  // namespace merva::util
