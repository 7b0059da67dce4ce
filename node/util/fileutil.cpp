// File and directory operations on POSIX (see fileutil.hpp).
#include "node/util/fileutil.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "node/util/assertutil.hpp"
#include "node/util/log.hpp"

namespace merva::util {

namespace detail {

// Takes the error number explicitly, for callers that had to make another system call before
// reporting. The text has the form: open '/x', followed by the system's message for the number.
void throw_os_error(int err, std::string_view what, std::string_view path) {
  throw std::system_error(err, std::generic_category(),
                          std::string(what) + " '" + std::string(path) + "'");
}

// Reads errno on entry, so it belongs directly after the failed call; if anything that may change
// errno comes between, save it and use the overload above.
void throw_os_error(std::string_view what, std::string_view path) {
  throw_os_error(errno, what, path);
}

// One write may take fewer bytes than offered: if 4 of 10 are accepted, the loop goes on with the
// remaining 6. A signal that interrupts the call before anything was written leads to a retry, and
// empty data makes no call at all.
void write_all(int fd, BytesView data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error("write", path);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

void write_all_and_sync(int fd, BytesView data, const std::string& path) {
  write_all(fd, data, path);
  // A successful write may still sit in the system's cache; fsync makes a storage error show up
  // here, before a caller renames the file into place.
  if (::fsync(fd) != 0) throw_os_error("fsync", path);
}

// The directory part of `path`, textually: what precedes the last "/", without
// trailing slashes unless it is all slashes ("." for a bare name).
static std::string dirname_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeps the slash at first, so "/x" gives "/" and not an empty string. "/a//b" gives "/a//",
  // which is then trimmed to "/a". A trailing slash counts as the last one, so "/a/" gives "/a".
  std::string_view head = path.substr(0, slash + 1);
  if (head.find_first_not_of('/') != std::string_view::npos) {
    while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  }
  return std::string(head);
}

// A new or renamed entry is part of the directory's own data, so syncing the file alone does not
// ensure that the name survives a crash.
void sync_parent_directory(const std::string& path) {
  std::string dir = dirname_of(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error("open directory", dir);
  int rc = ::fsync(fd);
  // Saved because the close below may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) throw_os_error(err, "fsync directory", dir);
}

}  // namespace detail

using detail::throw_os_error;

namespace {

// Closes a descriptor when the scope ends (errors of close are ignored here:
// callers that care close explicitly first).
class Fd {
 public:
  // Takes ownership of the descriptor. A negative value from a failed open is accepted, so callers
  // can wrap first and test get() afterwards.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void close(const std::string& path) {
    int fd = fd_;
    // Cleared before closing, so that if the error is thrown the destructor does not close the
    // number again, by which time it might belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) throw_os_error("close", path);
  }

 private:
  int fd_;
};

// Returns false when the name does not exist, including when a parent component is not a
// directory, and fills st only when it returns true. Other errors throw, so a permission problem
// is not mistaken for absence.
bool lstat_path(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw_os_error("lstat", path);
}

// Does not follow links, so a link whose target is missing still counts as existing.
bool lexists(const std::string& path) {
  struct stat st;
  return lstat_path(path, st);
}

// Sets `mode` on `path` unless it is a symbolic link; errors are ignored.
// AT_SYMLINK_NOFOLLOW makes the check and the change one step, so a link
// swapped in meanwhile is refused instead of followed.
void chmod_unless_link(const std::string& path, mode_t mode) noexcept {
  (void)::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

void write_file(const std::string& path, BytesView data, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  Fd fd(::open(path.c_str(), flags, 0666));
  if (fd.get() < 0) throw_os_error("open for writing", path);
  detail::write_all(fd.get(), data, path);
  // Closed explicitly because some file systems report a failed write only at close, and the
  // destructor would ignore that. The file is not synced; use write_atomically where that matters.
  fd.close(path);
}

// Only the first letter decides: "wb" truncates, "ab" appends, and "r" or an empty mode throws.
// Callers check any further letters themselves.
bool write_mode_appends(std::string_view mode) {
  if (mode.empty() || (mode[0] != 'w' && mode[0] != 'a')) {
    throw std::invalid_argument("write: unsupported mode '" + std::string(mode) + "'");
  }
  return mode[0] == 'a';
}

std::int64_t timespec_ns(const struct timespec& ts) {
  // Widened before multiplying, so the product is computed in 64 bits: 1 s and 500000000 ns give
  // 1500000000.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t now_in_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads the whole listing before returning, so callers may delete entries while they go through
// the names. The order is whatever the system delivers.
std::vector<std::string> list_directory(const std::string& dirname) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dirname.c_str()), ::closedir);
  if (!dir) throw_os_error("list directory", dirname);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because storing the name may have changed it.
    errno = 0;
  }
  if (errno != 0) throw_os_error("list directory", dirname);
  return names;
}

// Adds a slash only where one is missing: "/a" and "/a/" joined with "b" both give "/a/b". An
// empty dir gives "/b", and an absolute name gets no special treatment.
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool is_enoent(const std::system_error& e) {
  return e.code() == std::errc::no_such_file_or_directory;
}

}  // namespace

// --- Writing and moving ------------------------------------------------------

namespace {

// Writes a sibling file and renames it over the target. Being in the same directory keeps the
// rename within one file system, so a reader finds either the old contents or the new, not a
// mixture.
void replace_file(const std::string& target, BytesView contents, mode_t file_mode) {
  std::string tmp = target + ".tmp";
  // A leftover from a crash, or something planted: unlink never follows a
  // link, and O_EXCL|O_NOFOLLOW refuses anything that reappears meanwhile.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw_os_error("remove leftover", tmp);
  // The result is a new file: it has file_mode less the umask, not the mode of the file it
  // replaces.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
  if (fd.get() < 0) throw_os_error("create", tmp);
  try {
    // Synced and closed before the rename; otherwise a crash could leave the target's name on a
    // file whose data had not reached the disk.
    detail::write_all_and_sync(fd.get(), contents, tmp);
    fd.close(tmp);
    move_into_place(tmp, target);
  } catch (...) {
    ::unlink(tmp.c_str());
    // The target is still the old file here, because the rename is the last step of the try block.
    throw;
  }
  // Outside the try block because the temporary name is gone by now. If this throws, the target
  // already has the new contents, though the rename may not yet be durable.
  detail::sync_parent_directory(target);
}

}  // namespace

void write_atomically(const std::string& target, BytesView contents, std::string_view mode) {
  precondition(mode.find('b') != std::string_view::npos, "write_atomically: bytes need mode b",
               named("mode", std::string(mode)), named("target", target));
  replace_file(target, contents, 0666);
}

void write_private_atomically(const std::string& target, BytesView contents) {
  // Created 0600: the key is never readable by others, not even for the
  // moment before a chmod.
  replace_file(target, contents, 0600);
}

void write_atomically(const std::string& target, std::string_view text, std::string_view mode) {
  precondition(mode.empty() || mode.find('t') != std::string_view::npos,
               "write_atomically: text needs mode t or the empty mode",
               named("mode", std::string(mode)), named("target", target));
  // Passes "b" to satisfy the check in the bytes overload; the text is written byte for byte,
  // without newline translation.
  write_atomically(target, as_bytes_view(text), "b");
}

// Replaces an existing dest in one step. Both paths must be on the same file system, as rename
// does not copy.
void move_into_place(const std::string& source, const std::string& dest) {
  if (::rename(source.c_str(), dest.c_str()) != 0) {
    throw_os_error("rename to '" + dest + "' of", source);
  }
}

void rename(const std::string& src, const std::string& dst) { move_into_place(src, dst); }

// A file that is already gone counts as success, so callers need not check first.
void remove(const std::string& f) {
  chmod_unless_link(f, 0700);
  if (::unlink(f.c_str()) == 0) return;
  // Kept for the report, since lexists makes a system call that may change errno.
  int err = errno;
  if (!lexists(f)) return;
  throw_os_error(err, "remove", f);
}

// For destructors and cleanup, where an exception must not escape.
void remove_if_possible(const std::string& f) noexcept {
  try {
    remove(f);
  } catch (...) {
  }
}

void write(const std::string& path, BytesView data, std::string_view mode) {
  bool append = write_mode_appends(mode);
  // Checked before the file is opened, so a wrong mode does not truncate it.
  if (mode.find('b') == std::string_view::npos) {
    throw std::invalid_argument("write: bytes need a mode with \"b\", not '" + std::string(mode) +
                                "' (writing " + path + ")");
  }
  write_file(path, data, append);
}

void write(const std::string& path, std::string_view text, std::string_view mode) {
  write_file(path, as_bytes_view(text), write_mode_appends(mode));
}

// Reads until end of file instead of asking for the size first, so a file that grows meanwhile, or
// one that reports no size, is still read to its end.
Bytes read(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_os_error("open", path);
  Bytes out;
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error("read", path);
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

void put_file(const std::string& path, std::istream& inf) {
  precondition_abspath(path);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw_os_error("open for writing", path);
  std::vector<char> buffer(32768);
  for (;;) {
    inf.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually falls short and sets the stream's fail state, yet gcount still tells
    // what arrived: 70000 bytes come as 32768, 32768 and 4464, and the next round gets 0 and ends
    // the loop.
    std::streamsize got = inf.gcount();
    if (got <= 0) break;
    detail::write_all(fd.get(),
                      BytesView(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                static_cast<std::size_t>(got)),
                      path);
  }
  // Reaching the end and a real read error both end the loop; only the latter sets bad(). The part
  // written so far stays in the file.
  if (inf.bad()) throw std::runtime_error("put_file '" + path + "': reading the source failed");
  fd.close(path);
}

void replace_file(const std::string& replaced_path, const std::string& replacement_path) {
  precondition_abspath(replaced_path);
  precondition_abspath(replacement_path);
  // Checked up front so that a missing replacement is reported as a ConflictError. A link with a
  // missing target counts as present.
  if (!lexists(replacement_path)) {
    throw ConflictError("Replacement file not found: '" + replacement_path + "'");
  }
  try {
    move_into_place(replacement_path, replaced_path);
  } catch (const std::system_error& e) {
    if (!is_enoent(e)) throw;
  }
}

void rename_no_overwrite(const std::string& source_path, const std::string& dest_path) {
  // link fails with EEXIST if the destination exists, where rename would replace it. Test and
  // creation are one step, so no other process can slip a file in between.
  if (::link(source_path.c_str(), dest_path.c_str()) != 0) {
    throw_os_error("link to '" + dest_path + "' of", source_path);
  }
  try {
    if (::unlink(source_path.c_str()) != 0) throw_os_error("unlink", source_path);
  } catch (const std::system_error&) {
    // At this point the file has both names. The separate exception type lets callers tell this
    // from a failed link, after which nothing has changed.
    reraise<UnableToUnlinkReplacementError>();
  }
}

// --- Directories -------------------------------------------------------------

void make_dirs(const std::string& dirname, unsigned mode) {
  // Errors are held back because another process may be creating the same directories; what counts
  // is whether the directory exists at the end.
  std::exception_ptr failure;
  try {
    // Parents first (mode 0777 before the umask, as for any new directory),
    // then the directory itself with `mode`.
    std::string parent = detail::dirname_of(dirname);
    // The recursion ends at a parent that exists, at "." or at the root, which is its own parent.
    // With only "/a" present, "/a/b/c" first creates "/a/b" with the default mode, and just "c"
    // gets the requested one.
    if (parent != dirname && parent != "." && !lexists(parent)) make_dirs(parent);
    if (::mkdir(dirname.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      throw_os_error("create directory", dirname);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  struct stat st;
  // stat follows links, so a link to a directory is accepted. A directory that existed before
  // keeps its mode.
  if (::stat(dirname.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  if (failure) std::rethrow_exception(failure);
  // mkdir reported EEXIST for something that is not a directory.
  throw_os_error(EEXIST, "create directory", dirname);
}

// Uses chmod after creation because the umask does not apply to it. It works upwards and leaves
// parent alone: for parent "/a" and dirname "/a/b/c" it sets "/a/b/c", then "/a/b". Directories on
// the way that already existed are changed too.
void make_dirs_with_absolute_mode(const std::string& parent, const std::string& dirname,
                                  unsigned mode) {
  precondition_abspath(parent);
  precondition_abspath(dirname);
  // Also guarantees that the loop below arrives at parent, since both climb with the same textual
  // steps.
  precondition(is_ancestor_path(parent, dirname), "dirname must be a descendant of parent",
               named("parent", parent), named("dirname", dirname));
  make_dirs(dirname);
  std::string current = dirname;
  while (current != parent) {
    if (::chmod(current.c_str(), static_cast<mode_t>(mode)) != 0) {
      throw_os_error("set mode of", current);
    }
    std::string up = detail::dirname_of(current);
    _assert(up.size() < current.size(), "each step must shorten the path", current);
    current = std::move(up);
  }
}

// Compares text only, one component at a time: "/a/b" lies below "/a" but "/ab" does not. A path
// counts as its own ancestor.
bool is_ancestor_path(std::string_view parent, std::string_view dirname) {
  std::string current(dirname);
  while (current != parent) {
    std::string up = detail::dirname_of(current);
    // At "/" or "." the parent is no shorter than the path itself, so the climb would never end
    // without this.
    if (up.size() >= current.size()) return false;
    current = std::move(up);
  }
  return true;
}

namespace {

// Removes the tree below and at `dirname`, which lstat found to be a real
// directory. Throws the first error.
void remove_tree(const std::string& dirname) {
  // The owner needs read, write and search permission on the directory to list it and to delete
  // entries from it.
  chmod_unless_link(dirname, 0700);
  for (const std::string& name : list_directory(dirname)) {
    std::string full = join(dirname, name);
    struct stat st;
    if (!lstat_path(full, st)) continue;  // vanished meanwhile
    // The data come from lstat, so a link to a directory goes to remove() and the tree it points
    // to is not entered.
    if (S_ISDIR(st.st_mode)) {
      remove_tree(full);
    } else {
      remove(full);
    }
  }
  if (::rmdir(dirname.c_str()) != 0) throw_os_error("remove directory", dirname);
}

}  // namespace

void rm_dir(const std::string& dirname) {
  // Errors are judged only after a final look: if the directory is gone, by whatever hand, the
  // call has succeeded.
  std::exception_ptr remembered;
  try {
    struct stat st;
    if (!lstat_path(dirname, st)) return;
    if (S_ISLNK(st.st_mode)) {
      remove(dirname);  // the link goes; what it points to stays untouched
    } else if (S_ISDIR(st.st_mode)) {
      remove_tree(dirname);
    } else {
      throw_os_error(ENOTDIR, "remove directory", dirname);
    }
  } catch (const std::system_error& e) {
    // A missing entry means that something else deleted it meanwhile, so it is not kept as the
    // cause of failure.
    if (!is_enoent(e)) remembered = std::current_exception();
  } catch (...) {
    remembered = std::current_exception();
  }
  if (!lexists(dirname)) return;
  if (remembered) std::rethrow_exception(remembered);
  // Reached when the directory still exists but no error was kept, as when a subdirectory vanished
  // between lstat and listing and so cut the removal short.
  throw std::system_error(EIO, std::generic_category(),
                          "Failed to remove dir for unknown reason. ('" + dirname + "')");
}

// Adds up the lengths of regular files, not the blocks they occupy. Links and special files count
// as nothing, and a file with two names in the tree counts twice.
std::uint64_t du(const std::string& basedir) {
  std::uint64_t total = 0;
  for (const std::string& name : list_directory(basedir)) {
    std::string full = join(basedir, name);
    struct stat st;
    if (!lstat_path(full, st)) continue;
    if (S_ISDIR(st.st_mode)) {
      total += du(full);
    } else if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

// --- Paths -------------------------------------------------------------------

void precondition_abspath(std::string_view path) {
  // Tests just for a leading slash; it does not check that the path is normalised.
  precondition(!path.empty() && path[0] == '/',
               "an abspath should be normalized using abspath_expanduser_unicode",
               std::string(path));
}

std::string expanduser(std::string_view path) {
  // Expands "~" and "~/x"; a form such as "~name/x" comes back unchanged.
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) {
    return std::string(path);
  }
  std::string home;
  if (const char* env = std::getenv("HOME")) {
    home = env;
  } else {
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // A user without an entry gives a return value of 0 with found left null, so both are tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
      return std::string(path);
    }
    home = found->pw_dir;
  }
  std::string_view rest = path.substr(1);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // Joining "/" and "/x" would give "//x", and normpath keeps exactly two leading slashes.
  if (home == "/" && !rest.empty()) return std::string(rest);
  return home + std::string(rest);
}

namespace {

// Textual normalisation of an absolute POSIX path: repeated separators and "."
// dropped, "x/.." folded, ".." at the root dropped. Exactly two leading
// slashes are kept (POSIX leaves their meaning to the system).
std::string normpath(std::string_view path) {
  std::size_t leading = 0;
  while (leading < path.size() && path[leading] == '/') ++leading;
  // "//a" keeps both slashes, while "/a" and "///a" both start with one.
  std::string prefix = leading == 2 ? "//" : (leading > 0 ? "/" : "");
  std::vector<std::string_view> parts;
  std::size_t pos = leading;
  // When no further slash is found, end becomes the size and pos moves one past it, which ends the
  // loop.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (prefix.empty()) {
        // A relative path may climb above its start, so "../a" keeps its "..", whereas "/../a"
        // becomes "/a".
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string current_directory() {
  std::vector<char> buffer(4096);
  // Doubles the buffer for as long as the path does not fit: 4096, 8192 and so on.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) throw_os_error("getcwd", ".");
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace

std::string abspath_expanduser_unicode(std::string_view path,
                                       const std::optional<std::string>& base, bool long_path) {
  // The base is checked only with long_path; otherwise a relative base is accepted and gives a
  // relative result.
  if (base && long_path) precondition_abspath(*base);
  // Expanded before the test for a leading slash, so that "~/x" is not joined to the base. "../x"
  // with base "/a/b" becomes "/a/b/../x" and then "/a/x".
  std::string expanded = expanduser(path);
  if (expanded.empty() || expanded[0] != '/') {
    expanded = join(base ? *base : current_directory(), expanded);
  }
  return normpath(expanded);
}

PathInfo get_pathinfo(const std::string& path_u, std::optional<std::int64_t> now_ns) {
  PathInfo info;
  struct stat st;
  if (::lstat(path_u.c_str(), &st) != 0) {
    // A missing path is a result, not an error: both times are set to the given or current time.
    // Unlike in lstat_path, a parent that is not a directory throws.
    if (errno != ENOENT) throw_os_error("lstat", path_u);
    info.mtime_ns = info.ctime_ns = now_ns ? *now_ns : now_in_ns();
    return info;
  }
  info.isdir = S_ISDIR(st.st_mode);
  info.isfile = S_ISREG(st.st_mode);
  info.islink = S_ISLNK(st.st_mode);
  info.exists = true;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime_ns = timespec_ns(st.st_mtim);
  info.ctime_ns = timespec_ns(st.st_ctim);
  return info;
}

std::int64_t seconds_to_ns(double t) {
  // Cuts towards zero, so -1.5 gives -1500000000 and a fraction of a nanosecond is dropped. The
  // check below also refuses NaN, which fails both comparisons; converting a double that does not
  // fit would be undefined.
  double ns = std::trunc(t * 1e9);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (!(ns > -9223372036854775808.0 && ns < 9223372036854775808.0)) {
    throw std::invalid_argument("seconds_to_ns: " + std::to_string(t) + " s is out of range");
  }
  return static_cast<std::int64_t>(ns);
}

// --- Disk space --------------------------------------------------------------

DiskStats get_disk_stats(const std::string& whichdir, std::uint64_t reserved_space) {
  struct statvfs s;
  if (::statvfs(whichdir.c_str(), &s) != 0) throw_os_error("statvfs", whichdir);
  // The block counts are in units of f_frsize: 1000 blocks of 4096 bytes make 4096000. The
  // multiplication is checked, so a product beyond 64 bits throws instead of wrapping.
  auto bytes = [&](std::uint64_t blocks) {
    std::uint64_t out;
    if (__builtin_mul_overflow(blocks, static_cast<std::uint64_t>(s.f_frsize), &out)) {
      throw std::overflow_error("disk statistics of '" + whichdir + "' overflow 64 bits");
    }
    return out;
  };
  DiskStats stats;
  stats.total = bytes(s.f_blocks);
  stats.free_for_root = bytes(s.f_bfree);
  stats.free_for_nonroot = bytes(s.f_bavail);
  // The values are unsigned, so both subtractions are guarded and stop at 0. With 10 units free, a
  // reserve of 3 leaves 7 available, and a reserve of 10 or more leaves 0.
  stats.used = stats.total >= stats.free_for_root ? stats.total - stats.free_for_root : 0;
  stats.avail =
      stats.free_for_nonroot > reserved_space ? stats.free_for_nonroot - reserved_space : 0;
  return stats;
}

// A failure is logged and reported as 0, so callers treat a disk that cannot be queried as full.
std::uint64_t get_available_space(const std::string& whichdir, std::uint64_t reserved_space) {
  try {
    return get_disk_stats(whichdir, reserved_space).avail;
  } catch (const std::exception&) {
    framework_log().err(std::current_exception(), "OS call to get disk statistics failed");
    return 0;
  }
}

// --- Temporary files ---------------------------------------------------------

ReopenableNamedTemporaryFile::ReopenableNamedTemporaryFile(std::string_view suffix,
                                                           std::string_view prefix,
                                                           std::optional<std::string> dir) {
  if (!dir) {
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
  }
  std::string pattern = join(*dir, std::string(prefix) + "XXXXXX" + std::string(suffix));
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps needs the six X directly before the suffix and overwrites them in place, hence the
  // writable, null-terminated copy and the suffix length. It creates the file itself, so the name
  // is not just free but taken.
  int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw_os_error("create temporary file", pattern);
  ::close(fd);
  // Only the name is kept; the file stays on disk with no descriptor open, ready to be opened by
  // name.
  name_ = name.data();
}

ReopenableNamedTemporaryFile::~ReopenableNamedTemporaryFile() {
  if (!removed_) remove_if_possible(name_);
}

void ReopenableNamedTemporaryFile::shutdown() {
  // Set first, so that if the removal throws, the caller gets the error and the destructor does
  // not try again.
  removed_ = true;
  remove(name_);
}

std::string ReopenableNamedTemporaryFile::repr() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<ReopenableNamedTemporaryFile instance at " + std::string(address) + " " + name_ + ">";
}

// typeid on a reference to a polymorphic type gives the type actually thrown, so a runtime_error
// caught as std::exception is named as such. The demangled name comes from malloc and is released
// with free; if demangling fails, the raw name is used.
std::string exception_kind_and_text(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string kind = status == 0 && demangled ? demangled.get() : mangled;
  return kind + ": " + e.what();
}

}  // namespace merva::util
