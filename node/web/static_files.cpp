// Static directories and media types; see static_files.hpp.
#include "node/web/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "node/util/bytes.hpp"
#include "node/web/request.hpp"
#include "node/web/resources.hpp"

namespace merva::web {

namespace {

// Answers GET and HEAD requests for files, either from a directory on disk or from the package
// files compiled into the program. A disk request is checked segment by segment, resolved to its
// real location, compared with the directory, then opened and streamed in pieces of at most PIECE
// bytes. A package request is joined into an entry path, looked up and answered from memory. Both
// kinds take their media type and content encoding from guess_content_type, and a name that fails
// a check or is not found ends in the same 404 page.
constexpr std::size_t PIECE = 65536;

// Gives the lower-case extension with its dot, or an empty string. The directory part is cut
// first, so "a.d/readme" has none, and a name that only begins with a dot, such as ".profile", has
// none either.
std::string extension_of(std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot));
}

// Works only for a path that exists: realpath fails on a missing component, and render turns that
// into a 404.
std::optional<std::string> real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  return std::string(resolved);
}

// A NUL must be refused because the path later goes to C calls, which would stop at it and see a
// shorter name than the one checked here.
bool safe_segment(const std::string& segment) {
  return !segment.empty() && segment != "." && segment != ".." &&
         segment.find('/') == std::string::npos && segment.find('\0') == std::string::npos;
}

// Streams an open file in pieces.
Response file_response(std::shared_ptr<int> fd, std::uint64_t size, std::string_view name) {
  Response response;
  auto [type, encoding] = guess_content_type(name);
  response.set_header("Content-Type", type);
  if (encoding) response.set_header("Content-Encoding", *encoding);
  // The size is fixed here, before the body starts, so the stream must deliver exactly this many
  // bytes.
  response.content_length = size;
  // The closure shares ownership of the descriptor, which stays open until the last copy is gone.
  // The captures live in the closure and not in the coroutine frame, so response.stream must
  // outlive the coroutine it started.
  response.stream = [fd, size](BodyWriter& writer) -> Deferred<void> {
    std::uint64_t position = 0;
    while (position < size) {
      // A file of 150000 bytes goes out as 65536, 65536 and 18928 bytes. Bytes appended after the
      // size was taken are not sent.
      Bytes piece(std::min<std::uint64_t>(PIECE, size - position));
      // pread takes its own offset, so the loop does not depend on the descriptor's file position.
      ssize_t got = ::pread(*fd, piece.data(), piece.size(), static_cast<off_t>(position));
      // Zero means the file ended before the announced length. The length can't be taken back by
      // then, so the stream fails instead of ending short.
      if (got <= 0) throw std::runtime_error("static file shrank while it was sent");
      // A short read is normal: the piece is cut to what arrived, and the next round continues
      // from there.
      piece.resize(static_cast<std::size_t>(got));
      position += piece.size();
      co_await writer.write(std::move(piece));
    }
  };
  return response;
}

// The answer of a regular file at `path`, or the 404 page; symlinks are
// followed only where the caller resolved them.
Response regular_file_response(const std::string& path, int extra_flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  if (fd < 0) return no_resource_page();
  // Ownership is taken before the checks below, so that each later return closes the descriptor.
  auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat info {};
  // The check uses the open descriptor, so it describes the very file that will be read. A
  // directory can be opened read-only and is turned away here.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return no_resource_page();
  return file_response(owned, static_cast<std::uint64_t>(info.st_size), path);
}

class StaticDirectory final : public Resource {
 public:
  explicit StaticDirectory(std::string directory) : directory_(std::move(directory)) {}
  bool is_leaf() const override { return true; }

  Deferred<Response> render(Request& req) override {
    if (req.method != "GET" && req.method != "HEAD") {
      return succeed(text_response(405, "text/plain", "Method Not Allowed"));
    }
    std::string path = directory_;
    for (const auto& segment : req.postpath) {
      if (!safe_segment(segment)) return succeed(no_resource_page());
      path += "/" + segment;
    }
    // The directory is resolved on each request as well, because the prefix test only makes sense
    // between two resolved paths.
    std::optional<std::string> base = real_path(directory_);
    std::optional<std::string> target = real_path(path);
    // The added "/" keeps a sibling out: with the base "/srv/www", the target "/srv/www-old/a"
    // shares the text but not the directory.
    if (req.postpath.empty() || !base || !target || !target->starts_with(*base + "/")) {
      return succeed(no_resource_page());
    }
    // The target has no links left after realpath, so O_NOFOLLOW only matters if its last
    // component has become one since. The media type follows the resolved name, not the requested
    // one.
    return succeed(regular_file_response(*target, O_NOFOLLOW));
  }

 private:
  std::string directory_;
};

}  // namespace

std::pair<std::string, std::optional<std::string>> guess_content_type(std::string_view name) {
  static const std::map<std::string, std::string> TYPES = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".xhtml", "application/xhtml+xml"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".txt", "text/plain"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".tar", "application/x-tar"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".xml", "text/xml"},
      {".csv", "text/csv"},
  };
  static const std::map<std::string, std::string> ENCODINGS = {
      {".gz", "gzip"}, {".bz2", "bzip2"}, {".xz", "xz"}, {".br", "br"}};
  std::string ext = extension_of(name);
  std::optional<std::string> encoding;
  // For "report.csv.GZ" the first extension is ".gz", which gives gzip, and the remaining
  // "report.csv" gives text/csv. Only one encoding is peeled off: "a.gz.gz" is gzip with the type
  // text/plain.
  if (auto it = ENCODINGS.find(ext); it != ENCODINGS.end()) {
    encoding = it->second;
    std::string_view rest = name.substr(0, name.size() - ext.size());
    ext = extension_of(rest);
  }
  auto it = TYPES.find(ext);
  return {it == TYPES.end() ? "text/plain" : it->second, encoding};
}

std::shared_ptr<Resource> make_static_directory(std::string directory) {
  return std::make_shared<StaticDirectory>(std::move(directory));
}

// Compares whole entry paths, one after another. An empty optional means there is no such entry,
// which an empty file could not be told from otherwise. The view refers to the entry's contents
// and PackageStatic copies it into its answer.
std::optional<std::string_view> package_file(std::string_view path) {
  for (const PackageFile& file : package_files()) {
    if (file.path == path) return file.contents;
  }
  return std::nullopt;
}

namespace {

// The closing slash belongs to the prefix, so what is left after removing it starts directly with
// the child's name.
constexpr std::string_view STATIC_PREFIX = "static/";

// The package's static files below `prefix` ("static/css/"; "static/" with
// `exact` for a file at the top): the rest of the path names the file.
class PackageStatic final : public Resource {
 public:
  PackageStatic(std::string prefix, bool exact) : prefix_(std::move(prefix)), exact_(exact) {}
  bool is_leaf() const override { return true; }
  Deferred<Response> render(Request& req) override {
    if (req.method != "GET" && req.method != "HEAD") {
      return succeed(text_response(405, "text/plain", "Method Not Allowed"));
    }
    // A single file accepts no further segments and a directory needs at least one, so the two
    // flags have to be equal.
    if (exact_ != req.postpath.empty()) return succeed(no_resource_page());
    std::string path = prefix_;
    for (std::size_t i = 0; i < req.postpath.size(); ++i) {
      if (!safe_segment(req.postpath[i])) return succeed(no_resource_page());
      // The prefix of a directory already ends in "/", so a slash is added only between segments:
      // "static/css/" with "a" and "b.css" gives "static/css/a/b.css".
      path += (i ? "/" : "") + req.postpath[i];
    }
    std::optional<std::string_view> contents = package_file(path);
    if (!contents) return succeed(no_resource_page());
    auto [type, encoding] = guess_content_type(path);
    Response response = text_response(200, type, std::string(*contents));
    if (encoding) response.set_header("Content-Encoding", *encoding);
    return succeed(std::move(response));
  }

 private:
  std::string prefix_;
  bool exact_;
};

}  // namespace

// Follows the Linux link to the running executable. The error_code overload reports failure
// without throwing, and the text "unknown" stands in for the path.
std::string import_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("unknown") : exe.string();
}

void add_static_children(Resource& root) {
  for (const PackageFile& file : package_files()) {
    if (!file.path.starts_with(STATIC_PREFIX)) continue;
    std::string_view rest = file.path.substr(STATIC_PREFIX.size());
    std::size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    // Several files share a first segment: "static/css/a.css" mounts "css", and later entries
    // below "static/css/" find it in place. A child that was mounted under the same name
    // beforehand is kept too.
    if (root.fixed_child(name)) continue;
    if (slash == std::string_view::npos) {
      // Here the prefix is the full entry path, so render looks it up without adding anything.
      root.put_child(name, std::make_shared<PackageStatic>(std::string(file.path), true));
    } else {
      root.put_child(
          name, std::make_shared<PackageStatic>(std::string(STATIC_PREFIX) + name + "/", false));
    }
  }
}

}  // namespace merva::web
