// The copy command (see cp.hpp).
#include "node/cli/cp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "node/cli/common_http.hpp"
#include "node/cli/json_fields.hpp"
#include "node/cli/local_files.hpp"
#include "node/core/uri.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/jsonbytes.hpp"

namespace merva::cli {

namespace fs = std::filesystem;

namespace {

// Local file copies move in pieces of this size.
constexpr std::size_t LOCAL_BLOCK = 32768;

class MissingSourceError : public MervaError {
 public:
  explicit MissingSourceError(std::string_view shown)
      : MervaError("No such file or directory " + std::string(shown)) {}
};

class FilenameWithTrailingSlashError : public MervaError {
 public:
  explicit FilenameWithTrailingSlashError(std::string_view shown)
      : MervaError("source " + std::string(shown) + " is not a directory, but ends with a slash") {}
};

class WeirdSourceError : public MervaError {
 public:
  explicit WeirdSourceError(std::string_view shown)
      : MervaError("source " + std::string(shown) +
                   " is neither a file nor a directory, I can't handle it") {}
};

using json::member;

std::string text_member(const Value& object, std::string_view name) {
  return json::text(member(object, name)).value_or("");
}

bool flag_member(const Value& object, std::string_view name) {
  return json::boolean(member(object, name)).value_or(false);
}

// A child name from a listing becomes a local file name or a path segment
// below the target: one that could climb out of the target directory (or
// hide in it as "." does) is refused.
void check_child_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    throw MervaError("refusing to copy the child named " + util::quote_output(name) +
                     ": it would leave the target directory");
  }
}

// [type, properties] of a node's JSON; the type empty when it is not one.
std::pair<std::string, Value> node_json(std::string_view body) {
  Value parsed = util::jsonbytes::loads(body);
  if (!parsed.is_list() || parsed.items().size() != 2 || !parsed.items()[0].is_text()) {
    return {"", Value::map()};
  }
  return {parsed.items()[0].as_text(), parsed.items()[1]};
}

// One child record of a JSON listing.
struct ChildRecord {
  std::string type;  // "filenode", "dirnode" or what the gateway calls others
  std::string rw, ro;
  bool is_mutable = false;
};

ChildRecord child_record(const Value& record) {
  ChildRecord child;
  if (record.is_list() && record.items().size() == 2 && record.items()[0].is_text()) {
    child.type = record.items()[0].as_text();
    const Value& properties = record.items()[1];
    child.rw = text_member(properties, "rw_uri");
    child.ro = text_member(properties, "ro_uri");
    child.is_mutable = flag_member(properties, "mutable");
  }
  return child;
}

// The "children" of a directory's properties (none: no children).
Value children_of(const Value& properties) {
  const Value* children = member(properties, "children");
  return children && children->is_map() ? *children : Value::map();
}

[[noreturn]] void unknown_node() {
  throw MervaError(
      "Cannot copy unknown nodes (ticket #839). You probably need to use a later version of "
      "Merva-NUSK to copy this directory.");
}

struct Source {
  enum Kind { local_file, local_dir, grid_file, grid_dir } kind;
  std::optional<std::string> name;
  std::string path;  // local
  bool is_mutable = false;
  std::string rw, ro;  // grid
  Value records = Value::map();
  bool populated = false;
  std::vector<std::pair<std::string, std::shared_ptr<Source>>> children;
  bool is_dir() const { return kind == local_dir || kind == grid_dir; }
};

struct Target {
  enum Kind {
    local_file,
    local_missing,
    local_dir,
    local_other,
    grid_file,
    grid_missing,
    grid_dir
  } kind;
  std::string path;  // local
  std::string url;   // grid file or missing path: where to PUT
  bool is_mutable = false;
  std::string rw, ro;
  std::optional<Value> records;  // grid directory listing, once fetched
  bool listed = false;
  std::map<std::string, std::shared_ptr<Target>> children;
  std::map<std::string, std::string> new_children;
  bool is_dir() const { return kind == local_dir || kind == grid_dir; }
  bool is_file() const { return kind == local_file || kind == grid_file; }
};

// A source opened for reading: a local file, a download, or the bytes of a
// read cap.
class OpenedSource {
 public:
  std::unique_ptr<std::ifstream> file;
  std::unique_ptr<HttpResponse> download;
  std::optional<std::string> literal;

  std::string read(std::size_t n) {
    if (file) {
      std::string piece(n, '\0');
      file->read(piece.data(), static_cast<std::streamsize>(n));
      piece.resize(static_cast<std::size_t>(file->gcount()));
      if (file->bad()) throw std::runtime_error("reading a local source file failed");
      return piece;
    }
    if (download) return download->read(n);
    std::string all = literal.value_or("");
    literal = "";
    return all;
  }

  // A stream whose length is known before the upload starts: the file
  // itself, else everything spooled to a temporary file.
  std::istream& seekable(std::optional<Spool>& spool) {
    if (file) return *file;
    spool.emplace();
    Spool::fill(*spool, [&] { return read(65536); });
    return spool->stream();
  }
};

class Copier {
 public:
  explicit Copier(CpOptions& options)
      : options_(options),
        verbosity_(options.quiet             ? 0
                   : options.flag("verbose") ? 2
                                             : 1),
        caps_only_(options.flag("caps-only")) {}

  int try_copy() {
    std::ostream& err = *options_.err;
    auto target = target_info(options_.destination);
    std::vector<std::pair<std::string, std::shared_ptr<Source>>> sources;
    for (const auto& argument : options_.sources) {
      sources.push_back({argument, source_info(argument)});
    }
    bool any_dir = std::any_of(sources.begin(), sources.end(),
                               [](const auto& s) { return s.second->is_dir(); });
    if (any_dir && !options_.flag("recursive")) {
      err << "cannot copy directories without --recursive\n";
      return 1;
    }
    bool file_target =
        target->is_file() ||
        ((target->kind == Target::local_missing || target->kind == Target::grid_missing) &&
         sources.size() == 1 && !sources.front().second->is_dir());
    if (file_target) {
      if (options_.destination.ends_with('/')) {
        err << "target is not a directory, but ends with a slash\n";
        return 1;
      }
      if (sources.size() > 1) {
        err << "copying multiple things requires target be a directory\n";
        return 1;
      }
      if (sources.front().second->is_dir()) {
        err << "cannot copy directory into a file\n";
        return 1;
      }
      auto opened = open(*sources.front().second);
      put_file(*target, opened);
      if (verbosity_ > 0) *options_.out << "Success: file copied\n";
      return 0;
    }
    for (const auto& [argument, source] : sources) {
      if (!source->is_dir() && !source->name) {
        err << "when copying into a directory, all source files must have names, but "
            << util::quote_output(argument) << " is unnamed\n";
        return 1;
      }
    }
    return copy_things_to_directory(sources, target);
  }

 private:
  void progress(const std::string& text) {
    if (verbosity_ >= 2) *options_.err << text << "\n";
  }

  std::string node_url() const { return options_.node_url; }

  std::pair<AliasTarget, Bytes> resolve(std::string_view argument) {
    return get_alias(options_.aliases, argument, std::nullopt);
  }

  std::unique_ptr<HttpResponse> get_json(const std::string& url) {
    return do_http("GET", url + "?t=json");
  }

  std::shared_ptr<Target> target_info(const std::string& argument) {
    auto [root, path] = resolve(argument);
    auto target = std::make_shared<Target>();
    if (std::holds_alternative<DefaultAliasMarker>(root)) {
      target->path = util::argv_to_abspath(argument);
      struct stat st {};
      if (::stat(target->path.c_str(), &st) != 0) {
        target->kind = Target::local_missing;
      } else if (S_ISDIR(st.st_mode)) {
        target->kind = Target::local_dir;
      } else {
        target->kind = Target::local_file;
      }
      return target;
    }
    std::string url = grid_url(node_url(), to_text(std::get<Bytes>(root)), to_text(path));
    auto response = get_json(url);
    if (response->status == 404) {
      target->kind = Target::grid_missing;
      target->url = url;
      return target;
    }
    if (response->status != 200) {
      throw HTTPError("Error examining target " + util::quote_output(argument), *response);
    }
    auto [type, properties] = node_json(response->read());
    target->rw = text_member(properties, "rw_uri");
    target->ro = text_member(properties, "ro_uri");
    target->is_mutable = flag_member(properties, "mutable");
    if (type == "dirnode") {
      target->kind = Target::grid_dir;
      target->records = children_of(properties);
    } else {
      target->kind = Target::grid_file;
      target->url = url;
    }
    return target;
  }

  std::shared_ptr<Source> source_info(const std::string& argument) {
    auto [root, path_bytes] = resolve(argument);
    bool trailing_slash = argument.ends_with('/');
    auto source = std::make_shared<Source>();
    if (std::holds_alternative<DefaultAliasMarker>(root)) {
      source->path = util::argv_to_abspath(argument);
      source->name = fs::path(source->path).filename().string();
      struct stat st {};
      if (::stat(source->path.c_str(), &st) != 0) {
        throw MissingSourceError(util::quote_local_unicode_path(argument));
      }
      if (S_ISDIR(st.st_mode)) {
        source->kind = Source::local_dir;
      } else if (trailing_slash) {
        throw FilenameWithTrailingSlashError(util::quote_output(argument));
      } else if (!S_ISREG(st.st_mode)) {
        throw WeirdSourceError(util::quote_local_unicode_path(source->path));
      } else {
        source->kind = Source::local_file;
      }
      return source;
    }
    std::string path = to_text(path_bytes);
    if (path.ends_with('/')) path.pop_back();
    if (!path.empty()) {
      auto slash = path.rfind('/');
      source->name = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    auto response = get_json(grid_url(node_url(), to_text(std::get<Bytes>(root)), path));
    if (response->status == 404) throw MissingSourceError(util::quote_output(argument));
    if (response->status != 200) {
      throw HTTPError("Error examining source " + util::quote_output(argument), *response);
    }
    auto [type, properties] = node_json(response->read());
    source->rw = text_member(properties, "rw_uri");
    source->ro = text_member(properties, "ro_uri");
    source->is_mutable = flag_member(properties, "mutable");
    if (type == "dirnode") {
      source->kind = Source::grid_dir;
      source->records = children_of(properties);
    } else if (trailing_slash) {
      throw FilenameWithTrailingSlashError(util::quote_output(argument));
    } else {
      source->kind = Source::grid_file;
    }
    return source;
  }

  // --- Sources ---

  // Whether the local directory at `path` (symbolic links followed) is met
  // for the first time: each device and inode is walked once, so a loop of
  // links ends.
  bool first_visit(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;
    return visited_.insert({st.st_dev, st.st_ino}).second;
  }

  void populate(Source& source) {
    if (source.populated) return;
    source.populated = true;
    if (source.kind == Source::local_dir) {
      first_visit(source.path);
      auto names = util::listdir_unicode(source.path);
      std::sort(names.begin(), names.end());
      std::size_t i = 0;
      for (const auto& name : names) {
        progress("examining " + std::to_string(++i) + " of " + std::to_string(names.size()));
        auto child = std::make_shared<Source>();
        child->path = (fs::path(source.path) / name).string();
        if (!is_valid_utf8(name)) {
          // The grid's names are text; the rest of the tree is copied.
          *options_.err << "WARNING: cannot copy a name that is not UTF-8 "
                        << util::quote_local_unicode_path(child->path) << "\n";
          continue;
        }
        child->name = name;
        struct stat child_st {};
        if (::stat(child->path.c_str(), &child_st) != 0) continue;
        if (S_ISDIR(child_st.st_mode)) {
          if (!first_visit(child->path)) {
            // Reached again through a symbolic link: a loop, or a second
            // way to the same tree. Copied once.
            if (verbosity_ > 0) {
              *options_.err << "skipping " << util::quote_local_unicode_path(child->path)
                            << ": this directory is copied already\n";
            }
            continue;
          }
          child->kind = Source::local_dir;
          populate(*child);
        } else if (S_ISREG(child_st.st_mode)) {
          child->kind = Source::local_file;
        } else {
          continue;
        }
        source.children.push_back({name, child});
      }
      return;
    }
    if (source.kind != Source::grid_dir) return;
    std::size_t total = source.records.is_map() ? source.records.as_map().size() : 0, i = 0;
    if (!source.records.is_map()) return;
    for (const auto& [key, record] : source.records.as_map()) {
      progress("examining " + std::to_string(++i) + " of " + std::to_string(total));
      if (!key.is_text()) continue;
      const std::string& name = key.as_text();
      check_child_name(name);
      ChildRecord record_of = child_record(record);
      const std::string &rw = record_of.rw, &ro = record_of.ro;
      if (record_of.type == "filenode") {
        auto child = std::make_shared<Source>();
        child->kind = Source::grid_file;
        child->name = name;
        child->rw = rw;
        child->ro = ro;
        child->is_mutable = record_of.is_mutable;
        source.children.push_back({name, child});
      } else if (record_of.type == "dirnode") {
        std::string cap = rw.empty() ? ro : rw;
        auto& cached = source_cache_[cap];
        if (!cached) {
          auto response = get_json(node_url() + "uri/" + escape_path(cap));
          if (response->status != 200) {
            throw HTTPError("Error examining source directory", *response);
          }
          auto [child_type, child_properties] = node_json(response->read());
          cached = std::make_shared<Source>();
          cached->kind = Source::grid_dir;
          cached->rw = rw;
          cached->ro = ro;
          cached->is_mutable = flag_member(child_properties, "mutable");
          cached->records = children_of(child_properties);
          if (!rw.empty()) source_cache_[rw] = cached;
          if (!ro.empty()) source_cache_[ro] = cached;
          populate(*cached);
        }
        source.children.push_back({name, cached});
      } else {
        unknown_node();
      }
    }
  }

  OpenedSource open(const Source& source) {
    OpenedSource opened;
    if (source.kind == Source::local_file) {
      opened.file = std::make_unique<std::ifstream>(source.path, std::ios::binary);
      if (!*opened.file) util::detail::throw_os_error("open", source.path);
      return opened;
    }
    if (caps_only_) {
      opened.literal = source.ro;
      return opened;
    }
    opened.download = do_http("GET", node_url() + "uri/" + escape_path(source.ro));
    if (opened.download->status != 200) throw HTTPError("Error during GET", *opened.download);
    return opened;
  }

  // --- Targets ---

  void write_local(const std::string& path, OpenedSource& source) {
    SiblingFile file(path);
    for (std::string piece; !(piece = source.read(LOCAL_BLOCK)).empty();) {
      file.write(std::move(piece));
    }
    file.commit();
  }

  std::string put_grid(const std::string& url, OpenedSource& source) {
    std::optional<Spool> spool;
    auto response = do_http("PUT", url, source.seekable(spool));
    if (response->status != 200 && response->status != 201) {
      throw HTTPError("Error during PUT", *response);
    }
    return detail::strip(response->read());
  }

  void put_file(Target& target, OpenedSource& source) {
    if (target.kind == Target::local_file || target.kind == Target::local_missing) {
      write_local(target.path, source);
    } else {
      put_grid(target.url, source);
    }
  }

  void list(Target& target) {
    if (target.listed) return;
    target.listed = true;
    if (target.kind == Target::local_dir) {
      for (const auto& name : util::listdir_unicode(target.path)) {
        auto child = std::make_shared<Target>();
        child->path = (fs::path(target.path) / name).string();
        struct stat st {};
        // Not followed: a symbolic link in the target is not written
        // through.
        if (::lstat(child->path.c_str(), &st) != 0) continue;
        child->kind = S_ISDIR(st.st_mode)   ? Target::local_dir
                      : S_ISREG(st.st_mode) ? Target::local_file
                                            : Target::local_other;
        target.children[name] = child;
      }
      return;
    }
    if (!target.records) {
      std::string cap = target.rw.empty() ? target.ro : target.rw;
      auto response = get_json(node_url() + "uri/" + escape_path(cap));
      if (response->status != 200) throw HTTPError("Error examining target directory", *response);
      auto [type, properties] = node_json(response->read());
      target.records = children_of(properties);
    }
    if (!target.records->is_map()) return;
    for (const auto& [key, record] : target.records->as_map()) {
      if (!key.is_text()) continue;
      const std::string& name = key.as_text();
      ChildRecord record_of = child_record(record);
      const std::string &rw = record_of.rw, &ro = record_of.ro;
      if (record_of.type == "filenode") {
        auto child = std::make_shared<Target>();
        child->kind = Target::grid_file;
        child->rw = rw;
        child->ro = ro;
        child->is_mutable = record_of.is_mutable;
        if (!target.rw.empty()) {
          child->url = node_url() + "uri/" + escape_path(target.rw) + "/" + escape_path(name);
        }
        target.children[name] = child;
      } else if (record_of.type == "dirnode") {
        std::string cap = rw.empty() ? ro : rw;
        auto& cached = target_cache_[cap];
        if (!cached) {
          cached = std::make_shared<Target>();
          cached->kind = Target::grid_dir;
          cached->rw = rw;
          cached->ro = ro;
          cached->is_mutable = record_of.is_mutable;
          if (!rw.empty()) target_cache_[rw] = cached;
          if (!ro.empty()) target_cache_[ro] = cached;
        }
        target.children[name] = cached;
      } else {
        unknown_node();
      }
    }
  }

  // A grid directory known only by its read cap takes nothing: refused
  // before anything is uploaded.
  void require_writeable(const Target& target, const std::string& shown) {
    if (target.kind == Target::grid_dir && target.rw.empty()) {
      throw MervaError("target directory " + shown +
                       " is read-only; nothing can be copied into it");
    }
  }

  std::shared_ptr<Target> child_target(Target& target, const std::string& name) {
    check_child_name(name);
    list(target);
    if (auto it = target.children.find(name); it != target.children.end()) {
      if (!it->second->is_dir()) {
        throw MervaError("cannot copy a directory onto " + util::quote_output(name) +
                         ", which is not a directory");
      }
      require_writeable(*it->second, util::quote_output(name));
      return it->second;
    }
    auto child = std::make_shared<Target>();
    if (target.kind == Target::local_dir) {
      child->kind = Target::local_dir;
      child->path = (fs::path(target.path) / name).string();
      util::make_dirs(child->path);
    } else {
      auto response = do_http("POST", node_url() + "uri/" + escape_path(target.rw) + "/" +
                                          escape_path(name) + "?t=mkdir");
      if (response->status != 200 && response->status != 201) {
        throw HTTPError("Error during mkdir", *response);
      }
      child->kind = Target::grid_dir;
      child->rw = detail::strip(response->read());
      child->is_mutable = true;
      child->records = Value::map();
    }
    child->listed = true;
    target.children[name] = child;
    return child;
  }

  void attach(const std::shared_ptr<Target>& target, const std::shared_ptr<Source>& file) {
    list(*target);
    const std::string& name = *file->name;
    check_child_name(name);
    if (auto it = target->children.find(name);
        it != target->children.end() && !it->second->is_file()) {
      throw MervaError("cannot copy the file " + util::quote_output(name) +
                       " onto something that is not a file");
    }
    for (auto& entry : target_map_) {
      if (entry.first == target) {
        entry.second.push_back(file);
        return;
      }
    }
    target_map_.push_back({target, {file}});
  }

  void assign(const std::shared_ptr<Target>& target, Source& dir,
              std::vector<const Source*>& ancestors) {
    if (std::find(ancestors.begin(), ancestors.end(), &dir) != ancestors.end()) {
      throw MervaError("the source directory contains itself; copying it would never end");
    }
    ancestors.push_back(&dir);
    for (const auto& [name, child] : dir.children) {
      if (child->is_dir()) {
        auto sub = child_target(*target, name);
        assign(sub, *child, ancestors);
      } else {
        attach(target, child);
      }
    }
    ancestors.pop_back();
  }

  void put_into(Target& target, const std::string& name, OpenedSource& source) {
    if (target.kind == Target::local_dir) {
      write_local((fs::path(target.path) / name).string(), source);
      return;
    }
    list(target);
    auto it = target.children.find(name);
    if (it != target.children.end() && it->second->is_mutable && !it->second->url.empty()) {
      put_grid(it->second->url, source);  // changed in place
      return;
    }
    target.new_children[name] = put_grid(node_url() + "uri", source);
  }

  void set_children(Target& target) {
    if (target.kind != Target::grid_dir || target.new_children.empty()) return;
    ValueMap children;
    for (const auto& [name, cap] : target.new_children) {
      children.insert(Value(name),
                      Value::list({Value("filenode"), Value::map({{"rw_uri", Value(cap)}})}));
    }
    auto response =
        do_http("POST", node_url() + "uri/" + escape_path(target.rw) + "?t=set_children",
                util::jsonbytes::dumps(Value(std::move(children))));
    if (response->status != 200 && response->status != 201) {
      throw HTTPError("Error during POST", *response);
    }
    target.new_children.clear();
  }

  int copy_things_to_directory(
      const std::vector<std::pair<std::string, std::shared_ptr<Source>>>& sources,
      std::shared_ptr<Target> target) {
    require_writeable(*target, util::quote_output(options_.destination));
    // The sources are walked first, so one that fails creates nothing.
    for (const auto& [argument, source] : sources) {
      if (source->is_dir()) populate(*source);
    }
    if (target->kind == Target::local_missing) {
      util::make_dirs(target->path);
      target->kind = Target::local_dir;
    } else if (target->kind == Target::grid_missing) {
      auto response = do_http("POST", target->url + "?t=mkdir");
      if (response->status != 200 && response->status != 201) {
        throw HTTPError("Error during mkdir", *response);
      }
      std::string rw = detail::strip(response->read());
      auto ro = from_string(rw)->get_readonly();
      target->kind = Target::grid_dir;
      target->rw = rw;
      target->ro = ro ? to_text(ro->to_string()) : "";
      target->is_mutable = true;
      target->records = Value::map();
      target->listed = true;
    }
    list(*target);
    std::size_t files = 0, dirs = 0;
    for (const auto& s : sources) (s.second->is_dir() ? dirs : files)++;
    progress("attaching sources to targets, " + std::to_string(files) + " files / " +
             std::to_string(dirs) + " dirs in root");
    std::vector<const Source*> ancestors;
    for (const auto& [argument, source] : sources) {
      if (!source->is_dir()) {
        attach(target, source);
      } else if (source->name) {
        assign(child_target(*target, *source->name), *source, ancestors);
      } else {
        assign(target, *source, ancestors);
      }
    }
    std::size_t file_count = 0;
    for (const auto& entry : target_map_) file_count += entry.second.size();
    progress("targets assigned, " + std::to_string(target_map_.size()) + " dirs, " +
             std::to_string(file_count) + " files");
    for (const auto& [dir, list_of_files] : target_map_) {
      std::set<std::string> names;
      for (const auto& file : list_of_files) {
        if (!names.insert(*file->name).second) {
          *options_.err << "cannot copy multiple files with the same name into the same target "
                           "directory\n";
          return 1;
        }
      }
    }
    progress("starting copy, " + std::to_string(file_count) + " files, " +
             std::to_string(target_map_.size()) + " directories");
    std::size_t files_done = 0, dirs_done = 0;
    for (const auto& [dir, list_of_files] : target_map_) {
      for (const auto& file : list_of_files) {
        auto opened = open(*file);
        put_into(*dir, *file->name, opened);
        progress(std::to_string(++files_done) + "/" + std::to_string(file_count) + " files, " +
                 std::to_string(dirs_done) + "/" + std::to_string(target_map_.size()) +
                 " directories");
      }
      set_children(*dir);
      progress(std::to_string(++dirs_done) + "/" + std::to_string(target_map_.size()) +
               " directories");
    }
    if (verbosity_ > 0) *options_.out << "Success: files copied\n";
    return 0;
  }

  CpOptions& options_;
  int verbosity_;
  bool caps_only_;
  // Each grid directory is fetched at most once per command; sources and
  // targets keep their own objects, since one directory may be both.
  std::map<std::string, std::shared_ptr<Source>> source_cache_;
  std::map<std::string, std::shared_ptr<Target>> target_cache_;
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::vector<std::pair<std::shared_ptr<Target>, std::vector<std::shared_ptr<Source>>>> target_map_;
};

}  // namespace

int copy(CpOptions& options) {
  try {
    return Copier(options).try_copy();
  } catch (const MervaError& e) {
    e.display(*options.err);
    return 1;
  }
}

}  // namespace merva::cli
