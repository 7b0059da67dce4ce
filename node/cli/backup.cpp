// The backup command (see backup.hpp).
#include "node/cli/backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "node/cli/backupdb.hpp"
#include "node/cli/common_http.hpp"
#include "node/cli/filestore_commands.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/util/positioned_stream.hpp"

namespace merva::cli {

namespace {

using Kind = BackupTarget::Kind;

// Walks a local directory tree, stores its files and directories on the grid through the gateway,
// and links the resulting top directory as a dated archive and as Latest. The walk lists a
// directory after everything in it, and the upload depends on that order: each finished entry
// leaves its cap in children_, where its parent picks it up to build an immutable directory. The
// backup database offers caps from earlier runs, which are reused unless a check that is due finds
// them unhealthy. Entries that cannot be backed up are warned about and counted, and turn the exit
// status of a completed run into 2.
[[noreturn]] void throw_errno(std::string_view what, std::string_view path) {
  throw std::system_error(errno, std::generic_category(),
                          std::string(what) + " " + util::quote_local_unicode_path(path));
}

// A descriptor closed when it goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left with -1, so only one of the two objects closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // After the swap the moved-from object holds the old descriptor and closes it when it is
  // destroyed.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

std::string join(const std::string& dir, const std::string& name) {
  // The test avoids a double slash when the directory is the root: "/" and "etc" give "/etc".
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Opens `relative` below the directory `root`, refusing a symbolic link in
// any of its components, so nothing outside the tree is ever reached even
// when the tree changes during the walk. Kernels without openat2 refuse a
// link as the last component only.
int open_beneath(int root, const std::string& relative, int flags) {
  // An empty path would fail to open, so the root itself is named by a dot.
  if (relative.empty()) return ::openat(root, ".", flags | O_CLOEXEC);
  // The structure must start out zeroed, because the kernel rejects calls with unexpected bits set
  // in it.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // RESOLVE_BENEATH adds to the refusal of links that absolute paths and ".." steps leading out of
  // the root fail as well.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  // Only a missing system call leads to the simpler open. Other errors, such as ELOOP for a link,
  // are the real answer and must not be retried with the weaker check.
  if (fd < 0 && errno == ENOSYS) {
    return ::openat(root, relative.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  }
  return static_cast<int>(fd);
}

// Appends the targets found below one open directory, then the directory itself. With a file a and
// a directory sub holding b, the result is a, sub/b, sub and the top, or sub/b, sub, a and the
// top, depending on listing order. The function takes over dirfd and closes it on every return;
// each level of recursion keeps one descriptor open.
void walk(int dirfd, const std::string& path,
          const std::function<std::vector<std::string>(const std::vector<std::string>&)>& filter,
          std::vector<BackupTarget>& targets) {
  DIR* dir = ::fdopendir(dirfd);
  if (!dir) {
    ::close(dirfd);
    targets.push_back({Kind::permission_denied, path, true});
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call because the loop's body may have changed it.
  for (dirent* entry; (entry = ::readdir(dir)) != nullptr; errno = 0) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  if (errno != 0) {
    ::closedir(dir);
    // A listing that breaks off is dropped whole, so the directory is reported as skipped rather
    // than stored with some of its entries missing.
    targets.push_back({Kind::permission_denied, path, true});
    return;
  }
  // The filter gets the complete list of names at once. A name it leaves out produces no target,
  // so it is neither warned about nor counted.
  for (const auto& name : filter(names)) {
    std::string child = join(path, name);
    struct stat st;
    // The lookup is relative to the open directory and does not follow links, so a symbolic link
    // is classified as a link and not as what it points to.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The type of the entry is unknown here, so it is counted as a file.
      targets.push_back({Kind::permission_denied, child, false});
      continue;
    }
    bool is_dir = S_ISDIR(st.st_mode);
    // Tested before the type, so a directory with such a name is reported once and not entered.
    if (!is_valid_utf8(name)) {
      targets.push_back({Kind::bad_name, child, is_dir});
    } else if (S_ISLNK(st.st_mode)) {
      targets.push_back({Kind::link, child, false});
    } else if (is_dir) {
      // The entry may have been replaced since it was examined. O_NOFOLLOW and O_DIRECTORY make
      // the open fail if it is now a link or a file.
      int fd =
          ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        targets.push_back({Kind::permission_denied, child, true});
      } else {
        walk(fd, child, filter, targets);
      }
    } else if (S_ISREG(st.st_mode)) {
      targets.push_back({Kind::file, child, false});
    } else {
      targets.push_back({Kind::special, child, false});
    }
  }
  ::closedir(dir);
  // Pushed after all entries below it, because run_directory needs its children's caps to exist
  // already.
  targets.push_back({Kind::directory, path, true});
}

// The upload's body: the open file read at offsets, up to the size it had
// when it was looked at; a read error ends the body and is remembered.
class FileBody final : public util::PositionedReadBuf {
 public:
  // The descriptor is borrowed, so the caller must keep it open as long as the body is in use.
  FileBody(int fd, std::uint64_t size) : PositionedReadBuf(size), fd_(fd) {}
  int error() const { return error_; }

 protected:
  // A read interrupted by a signal is repeated. An error returns 0 just as the end of the file
  // does, so whoever uses the body has to ask error() afterwards.
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t max) override {
    ssize_t n;
    do {
      n = ::pread(fd_, out, max, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) error_ = errno;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  int fd_;
  int error_ = 0;
};

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

// The local metadata stored with each child of a directory made on the grid.
Value local_metadata(const struct stat& st) {
  Value m = Value::map();
  m.as_map().insert(Value("ctime"), Value(seconds(st.st_ctim)));
  m.as_map().insert(Value("mtime"), Value(seconds(st.st_mtim)));
  // The whole mode is stored, with the file type bits as well as the permissions.
  m.as_map().insert(Value("st_mode"), Value(static_cast<std::int64_t>(st.st_mode)));
  m.as_map().insert(Value("st_ino"), Value(static_cast<std::uint64_t>(st.st_ino)));
  m.as_map().insert(Value("st_dev"), Value(static_cast<std::uint64_t>(st.st_dev)));
  m.as_map().insert(Value("st_uid"), Value(static_cast<std::int64_t>(st.st_uid)));
  m.as_map().insert(Value("st_gid"), Value(static_cast<std::int64_t>(st.st_gid)));
  return m;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "{}h {}m {}s" of the progress line.
std::string progress_elapsed(double s) {
  // The fraction is cut off, and hours are not split into days: 3725.9 gives "1h 2m 5s".
  auto whole = static_cast<std::int64_t>(s);
  return std::to_string(whole / 3600) + "h " + std::to_string(whole / 60 % 60) + "m " +
         std::to_string(whole % 60) + "s";
}

std::string utc_name(double when) {
  std::time_t t = static_cast<std::time_t>(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  // The time is in UTC, marked by the final Z; second 0 gives 1970-01-01_00:00:00Z.
  std::strftime(text, sizeof text, "%Y-%m-%d_%H:%M:%SZ", &utc);
  return text;
}

// Whether a check answer says healthy: a 200 whose "results"/"healthy" is
// true. Anything else (another status, another shape) means not healthy.
bool healthy_check(HttpResponse& response) {
  if (response.status != 200) return false;
  try {
    Value results = util::jsonbytes::loads(response.read());
    // Each level is tested before it is entered, so an answer of another shape ends as false; text
    // that is not JSON lands in the handler below.
    const Value* r = results.is_map() ? results.find(Value("results")) : nullptr;
    const Value* h = r && r->is_map() ? r->find(Value("healthy")) : nullptr;
    return h && h->is_bool() && h->as_bool();
  } catch (const std::exception&) {
    return false;
  }
}

// What a parent directory needs to know about a finished entry. The entry's name is the key under
// which it is filed.
struct Child {
  std::string kind;  // "filenode" or "dirnode"
  std::string cap;
  Value metadata;
};

// Carries out one backup run. It keeps references to the options and the database, so both must
// outlive it.
class BackerUpper {
 public:
  BackerUpper(BackupOptions& options, BackupDB_v2& db)
      : options_(options), db_(db), out_(*options.out), err_(*options.err) {
    // Verbose wins over quiet when both are set: 2 reports each entry, 1 prints the summary
    // counts, 0 leaves them out.
    verbosity_ = options.flag("verbose") ? 2 : options.quiet ? 0 : 1;
  }

  // Expects the caller's start time, for the elapsed figures, and a target address that ends with
  // a slash.
  int run(double start, const std::string& to_url_base) {
    // The tree is listed completely before the first upload, which gives the progress line its
    // total.
    std::vector<BackupTarget> targets = collect_backup_targets(
        options_.from_dir,
        [this](const std::vector<std::string>& names) { return options_.filter_listdir(names); });
    // Files and directories are from here on reached through this one descriptor, with paths
    // relative to it.
    root_ = Fd(::open(options_.from_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    for (const auto& target : targets) {
      run_target(target);
      out_ << "Backing up " << progress() << "/" << targets.size() << "... "
           << progress_elapsed(now_seconds() - start) << " elapsed...\n"
           << std::flush;  // progress, also through a pipe
    }
    // Taken before the links are made, so the elapsed time in the report leaves them out.
    double end = now_seconds();
    if (!top_cap_) {
      // FROM itself could not be listed: there is nothing to link, and the
      // last good backup stays Latest.
      err_ << "ERROR: nothing was backed up: cannot list "
           << util::quote_local_unicode_path(options_.from_dir) << "\n";
      return 1;
    }

    std::string archives = to_url_base + "Archives";
    // Drops the final slash, because put_child adds its own.
    std::string target = to_url_base.substr(0, to_url_base.size() - 1);
    // The archive comes first: if linking it throws, Latest still points to the previous backup.
    link_archive(archives, utc_name(now_seconds()), *top_cap_);
    put_child(target, "Latest", *top_cap_);

    std::string report;
    if (verbosity_ >= 1) {
      report += " " + std::to_string(files_created_) + " files uploaded (" +
                std::to_string(files_reused_) + " reused), " + std::to_string(files_skipped_) +
                " files skipped, " + std::to_string(directories_created_) +
                " directories created (" + std::to_string(directories_reused_) + " reused), " +
                std::to_string(directories_skipped_) + " directories skipped\n";
    }
    if (verbosity_ >= 2) {
      report += " " + std::to_string(files_checked_) + " files checked, " +
                std::to_string(directories_checked_) + " directories checked\n";
    }
    report += " backup done, elapsed time: " + format_elapsed(end - start) + "\n";
    out_ << report;
    return files_skipped_ + directories_skipped_ > 0 ? 2 : 0;
  }

 private:
  // Each target ends up in exactly one of these six counters, so the sum reaches the number of
  // targets. The checked counters are left out, since a checked entry is also counted as created
  // or reused.
  std::size_t progress() const {
    return files_created_ + files_reused_ + files_skipped_ + directories_created_ +
           directories_reused_ + directories_skipped_;
  }

  // Cuts the source directory off the front of a path built by the walk: /home/u/a/b under /home/u
  // gives a/b, and the source itself gives an empty string. Leading slashes must go, or the rest
  // would be an absolute path.
  std::string relative(const std::string& path) const {
    if (path.size() <= options_.from_dir.size()) return "";
    std::string rest = path.substr(options_.from_dir.size());
    while (rest.starts_with('/')) rest.erase(0, 1);
    return rest;
  }

  static std::string parent_of(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
  }
  static std::string name_of(const std::string& path) {
    return std::filesystem::path(path).filename().string();
  }

  // Files a finished entry under its parent's path, where run_directory looks for it when the
  // parent's turn comes.
  void record(const std::string& path, Child child) {
    children_[parent_of(path)][name_of(path)] = std::move(child);
  }

  void run_target(const BackupTarget& target) {
    switch (target.kind) {
      case Kind::file:
        try {
          run_file(target.path);
        } catch (const std::system_error&) {
          // Failures to open, inspect or read the file all get the same warning, whatever the
          // cause, and the run goes on with the next target.
          skip({Kind::permission_denied, target.path, false});
        } catch (const HttpBodyError&) {
          skip({Kind::permission_denied, target.path, false});
        }
        return;
      case Kind::directory:
        // No handler surrounds this call, so an exception while storing a directory ends the run
        // before anything is linked.
        run_directory(target.path);
        return;
      default:
        skip(target);
    }
  }

  void skip(const BackupTarget& target) {
    std::string kind = target.is_directory ? "directory" : "file";
    std::string path = util::quote_local_unicode_path(target.path);
    switch (target.kind) {
      case Kind::permission_denied:
        err_ << "WARNING: permission denied on " << kind << " " << path << "\n";
        break;
      case Kind::link:
        err_ << "WARNING: cannot backup symlink " << path << "\n";
        break;
      case Kind::special:
        err_ << "WARNING: cannot backup special " << path << "\n";
        break;
      case Kind::bad_name:
        err_ << "WARNING: cannot backup " << kind << " with a name that is not UTF-8 " << path
             << "\n";
        break;
      default:
        break;
    }
    // A skipped entry leaves no record in children_, so its parent directory is made without it.
    ++(target.is_directory ? directories_skipped_ : files_skipped_);
  }

  void run_file(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging if the path has become a named pipe since the walk.
    Fd fd(open_beneath(root_.get(), relative(path), O_RDONLY | O_NONBLOCK));
    if (fd.get() < 0) throw_errno("open", path);
    struct stat st;
    // The open descriptor is examined, not the path, so size and times belong to the very file
    // that is read below.
    if (::fstat(fd.get(), &st) != 0) throw_errno("stat", path);
    Value metadata = local_metadata(st);
    FileResult r = db_.check_file(path, st, !options_.flag("ignore-timestamps"));
    // An empty result means the content must be uploaded, either because no cap is known or
    // because the known one failed its check.
    std::optional<std::string> cap = still_good(r, r.was_uploaded(), files_checked_);
    if (cap) {
      if (verbosity_ >= 2) out_ << "skipping " << util::quote_local_unicode_path(path) << "..\n";
      ++files_reused_;
      record(path, {"filenode", *cap, std::move(metadata)});
      return;
    }
    if (verbosity_ >= 2) out_ << "uploading " << util::quote_local_unicode_path(path) << "..\n";
    std::string filecap = upload(fd.get(), path, r);
    if (verbosity_ >= 2) {
      out_ << " " << util::quote_local_unicode_path(path, false) << " -> "
           << util::quote_output(filecap, false) << "\n";
    }
    ++files_created_;
    record(path, {"filenode", filecap, std::move(metadata)});
  }

  // Streams the open file to the gateway; its cap. The cap is recorded only
  // when the file was left alone meanwhile: a change that keeps size and
  // whole-second times (a write in the second the upload started) would
  // otherwise be reused forever with the old content.
  std::string upload(int fd, const std::string& path, FileResult& r) {
    // Taken before the first byte is read, since the comparison after the upload asks whether the
    // file could have changed from this moment on.
    double started = now_seconds();
    // The body's length is fixed at the size seen earlier, so data appended during the upload is
    // not sent.
    util::PositionedStream<FileBody> body(fd, static_cast<std::uint64_t>(r.size));
    auto response = do_http("PUT", options_.node_url + "uri", body);
    // A read error merely ends the body early, so it has to be looked for even when the gateway
    // reports success.
    if (int error = static_cast<FileBody*>(body.rdbuf())->error()) {
      // throw_errno takes its code from errno, which later calls may have overwritten.
      errno = error;
      throw_errno("read", path);
    }
    if (response->status != 200 && response->status != 201) {
      throw HTTPError("Error during file PUT", *response);
    }
    std::string filecap = detail::strip(response->read());
    struct stat after;
    // The last comparison works in whole seconds: with a start at 100.7, a file modified in second
    // 99 is recorded, and one modified in second 100 is not.
    bool unchanged = ::fstat(fd, &after) == 0 && after.st_size == r.size &&
                     after.st_mtim.tv_sec == r.mtime && after.st_ctim.tv_sec == r.ctime &&
                     r.mtime < static_cast<std::int64_t>(std::floor(started));
    // Without this record the cap still serves the current backup; what is given up is its reuse
    // in a later run.
    if (unchanged) r.did_upload(filecap);
    return filecap;
  }

  void run_directory(const std::string& path) {
    std::string rel = relative(path);
    struct stat st;
    // The root has an empty relative path, which fstatat would refuse without a special flag, so
    // its descriptor is examined directly.
    int rc = rel.empty() ? ::fstat(root_.get(), &st)
                         : ::fstatat(root_.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    // A directory that can no longer be examined is still stored, with empty metadata.
    Value metadata = rc == 0 ? local_metadata(st) : Value::map();
    std::map<std::string, Child> children;
    // The children are moved out and their entry erased, so memory is held only for directories
    // still to come. No entry means that the directory is empty or that all its contents were
    // skipped.
    if (auto it = children_.find(path); it != children_.end()) {
      children = std::move(it->second);
      children_.erase(it);
    }
    auto [created, cap] = upload_directory(path, children);
    ++(created ? directories_created_ : directories_reused_);
    record(path, {"dirnode", cap, std::move(metadata)});
    // Each directory overwrites the last. The source directory comes at the end of the targets, so
    // its cap is the one that remains.
    top_cap_ = cap;
  }

  std::pair<bool, std::string> upload_directory(const std::string& path,
                                                const std::map<std::string, Child>& children) {
    DirectoryContents compare;
    // Only names and caps are compared, so a change in metadata alone does not lead to a new
    // directory.
    for (const auto& [name, child] : children) compare[name] = child.cap;
    DirectoryResult r = db_.check_directory(compare);
    std::optional<std::string> cap = still_good(r, r.was_created(), directories_checked_);
    if (cap) {
      if (verbosity_ >= 2) {
        out_ << " re-using old directory for " << util::quote_local_unicode_path(path) << "\n";
      }
      return {false, *cap};
    }
    if (verbosity_ >= 2) {
      out_ << " creating directory for " << util::quote_local_unicode_path(path) << "\n";
    }
    Value body = Value::map();
    for (const auto& [name, child] : children) {
      Value properties = Value::map();
      properties.as_map().insert(Value("ro_uri"), Value(child.cap));
      properties.as_map().insert(Value("metadata"), child.metadata);
      // Each name maps to a pair of the kind and its properties, for example ["filenode",
      // {"ro_uri": cap, "metadata": {...}}].
      body.as_map().insert(Value(name), Value::list({Value(child.kind), std::move(properties)}));
    }
    auto response =
        do_http("POST", options_.node_url + "uri?t=mkdir-immutable", util::jsonbytes::dumps(body));
    if (response->status < 200 || response->status >= 300) {
      throw HTTPError("Error during mkdir", *response);
    }
    std::string dircap = detail::strip(response->read());
    // Recorded only once the gateway has returned a cap, so a failed request leaves nothing to
    // reuse.
    r.did_create(dircap);
    return {true, dircap};
  }

  // The known cap when it may be reused: a check that is due must find it
  // healthy (and is recorded), else the object is made again.
  template <class Result>
  std::optional<std::string> still_good(Result& r, std::optional<std::string> cap,
                                        std::size_t& checked) {
    // Without a cap, or with one whose check is not yet due, the argument goes back unchanged and
    // no request is sent.
    if (!cap || !r.should_check()) return cap;
    if (verbosity_ >= 2) out_ << "checking " << util::quote_output(*cap) << "\n";
    // Counts checks that were started, whether or not they find the object healthy.
    ++checked;
    auto response =
        do_http("POST", options_.node_url + "uri/" + escape_path(*cap) + "?t=check&output=JSON");
    if (!healthy_check(*response)) return std::nullopt;
    r.did_check_healthy();
    return cap;
  }

  void put_child(const std::string& dirurl, const std::string& name, const std::string& cap) {
    // Unlike link_archive this does not ask for replace=false, because Latest has to take the
    // place of the previous link.
    auto response = do_http("PUT", dirurl + "/" + escape_path(name) + "?t=uri", cap);
    if (response->status != 200 && response->status != 201) {
      throw HTTPError("Error during put_child", *response);
    }
  }

  // Links the archive under `name`, or, when a backup of the same second
  // has it, under the first free "<name>-2", "<name>-3", ...: the gateway
  // refuses to replace (409), so no archive is ever lost.
  void link_archive(const std::string& archives, const std::string& name, const std::string& cap) {
    constexpr int MAX_SAME_SECOND = 1000;
    for (int n = 1; n <= MAX_SAME_SECOND; ++n) {
      // The first try uses the plain name, the second adds -2, and the last possible one adds
      // -1000.
      std::string candidate = n == 1 ? name : name + "-" + std::to_string(n);
      auto response =
          do_http("PUT", archives + "/" + escape_path(candidate) + "?t=uri&replace=false", cap);
      if (response->status == 200 || response->status == 201) return;
      // Only a conflict leads to the next name; other failures would not be cured by one and are
      // thrown at once.
      if (response->status != 409) throw HTTPError("Error during put_child", *response);
    }
    throw MervaError("Error: " + std::to_string(MAX_SAME_SECOND) +
                     " archives are named after this second already; nothing was linked.");
  }

  BackupOptions& options_;
  BackupDB_v2& db_;
  std::ostream& out_;
  std::ostream& err_;
  int verbosity_ = 1;
  Fd root_;
  // Finished children by parent path, then name.
  std::map<std::string, std::map<std::string, Child>> children_;
  // Stays empty until a directory has been stored, which is how run notices that the source could
  // not be listed.
  std::optional<std::string> top_cap_;
  std::size_t files_created_ = 0, files_reused_ = 0, files_skipped_ = 0;
  std::size_t directories_created_ = 0, directories_reused_ = 0, directories_skipped_ = 0;
  std::size_t files_checked_ = 0, directories_checked_ = 0;
};

}  // namespace

std::vector<BackupTarget> collect_backup_targets(
    const std::string& root,
    const std::function<std::vector<std::string>(const std::vector<std::string>&)>& filter) {
  std::vector<BackupTarget> targets;
  // O_NOFOLLOW is left out here, so the source directory may itself be given as a symbolic link,
  // although links below it are not followed.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    targets.push_back({Kind::permission_denied, root, true});
    return targets;
  }
  // The walk takes the descriptor over, so it is not closed here.
  walk(fd, root, filter, targets);
  return targets;
}

// Days appear only when there are some, and hours are not padded: 90061 seconds give "1 day,
// 1:01:01", and 59 seconds give "0:00:59".
std::string format_elapsed(double s) {
  auto whole = static_cast<std::int64_t>(s);
  std::int64_t days = whole / 86400;
  whole %= 86400;
  char clock[32];
  std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", static_cast<long long>(whole / 3600),
                static_cast<long long>(whole / 60 % 60), static_cast<long long>(whole % 60));
  std::string text;
  if (days > 0) text = std::to_string(days) + (days == 1 ? " day, " : " days, ");
  return text + clock;
}

int backup(BackupOptions& options) {
  double start = now_seconds();
  std::string dbfile = std::filesystem::absolute(std::filesystem::path(options.node_directory) /
                                                 "private" / "backupdb.sqlite")
                           .string();
  // The database is opened before the target is resolved, so a failure here ends the command
  // before any request is made.
  std::optional<BackupDB_v2> db = get_backupdb(dbfile, *options.err);
  if (!db) {
    *options.err << "ERROR: Unable to load backup db.\n";
    return 1;
  }
  auto location = resolve_grid(options, options.to_dir, *options.err);
  if (!location) return 1;
  // Cap and path are escaped separately and joined with slashes. The address must end with one,
  // since Archives is appended directly and run removes exactly one character.
  std::string to_url = options.node_url + "uri/" + escape_path(location->cap) + "/";
  if (!location->path.empty()) to_url += escape_path(location->path);
  if (!to_url.ends_with('/')) to_url += "/";

  std::string archives = to_url + "Archives";
  auto listing = do_http("GET", archives + "?t=json");
  // A first backup to this target finds no Archives directory, so it is made here for link_archive
  // to use.
  if (listing->status == 404) {
    auto made = do_http("POST", archives + "?t=mkdir");
    if (made->status != 200) {
      *options.err << format_http_error("Unable to create target directory", *made) << "\n";
      return 1;
    }
  }
  BackerUpper backer(options, *db);
  return backer.run(start, to_url);
}

}  // namespace merva::cli
