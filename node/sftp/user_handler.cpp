/*
 * Turns SFTP requests that name paths into operations on directory and file nodes, and keeps
 * handles still open for writing in step with those directories. A path string is split into
 * names, get_root picks the starting node, and get_parent_or_node walks to the parent and leaves
 * the last name to the caller. Writing handles sit in two registries, one by path for this user
 * and one by direntry for the whole program, and operations reach them through found and take.
 * Rename and removal deal with the open handles before they change the directory. The registries
 * have no locks, so they depend on running on the loop thread.
 */
#include "node/sftp/user_handler.hpp"

#include <algorithm>
#include <set>

#include "node/core/errors.hpp"
#include "node/dirnode/dirnode.hpp"
#include "node/dirnode/dirnode_format.hpp"
#include "node/sftp/attributes.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/log.hpp"
#include "node/util/value.hpp"

namespace merva::sftp {

namespace {

constexpr std::string_view USER_HANDLER_FACILITY = "merva.sftp";
constexpr char UNKNOWN_UPGRADE[] = "Upgrading the gateway to a later Merva-NUSK version may help";

// The global registry: direntry -> the open writing handles at that entry,
// for every user of this node program. Loop-thread only.
std::map<Bytes, std::vector<std::shared_ptr<GeneralSFTPFile>>>& all_heisenfiles() {
  // A function-local static, built on the first call and shared by all handlers, so an entry can
  // outlive the handler that registered it.
  static std::map<Bytes, std::vector<std::shared_ptr<GeneralSFTPFile>>> registry;
  return registry;
}

// An unknown key is ignored, so dropping a handle twice does no harm. All equal pointers go at
// once: dropping A from [A, B, A] leaves [B]. A list that becomes empty takes its key with it,
// which keeps the registry from growing with each path ever opened.
void drop_from(std::map<Bytes, std::vector<std::shared_ptr<GeneralSFTPFile>>>& registry,
               const Bytes& key, const std::shared_ptr<GeneralSFTPFile>& file) {
  auto it = registry.find(key);
  if (it == registry.end()) return;
  auto& files = it->second;
  files.erase(std::remove(files.begin(), files.end(), file), files.end());
  if (files.empty()) registry.erase(it);
}

SFTPError error(std::uint32_t code, std::string text) { return SFTPError(code, std::move(text)); }

// A null node fails the same way as a file node, since the cast gives null for both.
std::shared_ptr<IDirectoryNode> as_directory(const NodePtr& node) {
  auto dir = std::dynamic_pointer_cast<IDirectoryNode>(node);
  if (!dir) throw error(SSH_FX_FAILURE, "not a directory");
  return dir;
}

// Whether a failure is an E.
template <class E>
bool is_a(std::exception_ptr e) {
  // The exception has to be rethrown to learn its type, and the handler also matches classes
  // derived from E. The pointer must not be null, so callers test for a failure first.
  try {
    std::rethrow_exception(e);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool is_no_such_child(std::exception_ptr e) { return is_a<NoSuchChildError>(e); }
bool is_existing_child(std::exception_ptr e) { return is_a<ExistingChildError>(e); }

}  // namespace

// Resolves the path as text, without asking any directory: "/a/./b/../c/" loses its outer slashes
// and becomes [a, c]. Since outer slashes are stripped, absolute and relative paths give the same
// names.
std::vector<std::string> _path_from_string(BytesView path) {
  std::string_view p(reinterpret_cast<const char*>(path.data()), path.size());
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::vector<std::string> names;
  // Without the empty test the loop would see one segment of length zero and return a single empty
  // name instead of no names.
  if (p.empty() || p == ".") return names;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = p.find('/', start);
    std::string_view segment =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "..") {
      // At the top there is nothing to pop, so "/../x" gives [x] and no path climbs above the
      // root.
      if (!names.empty()) names.pop_back();
    } else if (segment != ".") {
      // Checked per segment and before it is stored, so a bad name fails the path even if a later
      // ".." would have removed it.
      if (!is_valid_utf8(segment)) {
        throw error(SSH_FX_NO_SUCH_FILE, "path could not be decoded as UTF-8");
      }
      names.emplace_back(segment);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return names;
}

// The inverse of _path_from_string: [a, c] gives "/a/c" and an empty list gives "/". The result is
// the key of the path registry, so different spellings of one path must come through here to meet
// at the same key.
Bytes _path_to_userpath(const std::vector<std::string>& names) {
  std::string out = "/";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += "/";
    out += names[i];
  }
  return to_bytes(out);
}

SFTPUserHandler::SFTPUserHandler(NodeFromCap make_node, NodePtr root, Bytes username,
                                 std::optional<Bytes> convergence, std::string tempdir,
                                 KeyPassMaker make_key_pass)
    : make_node_(std::move(make_node)),
      root_(std::move(root)),
      username_(std::move(username)),
      convergence_(std::move(convergence)),
      tempdir_(std::move(tempdir)),
      make_key_pass_(std::move(make_key_pass)) {}

// The names match the branches of extendedRequest; one added here needs its branch there.
std::vector<std::pair<std::string, std::string>> SFTPUserHandler::gotVersion() const {
  return {{POSIX_RENAME_EXTENSION, "1"}, {STATVFS_EXTENSION, "2"}, {FSTATVFS_EXTENSION, "2"}};
}

// "/uri/CAP/x" starts at the node made from CAP with [x] left to walk; other paths start at the
// user's root with all their names. The prefix is tested first, so a child called "uri" in the
// user's root cannot be reached by that name. Nothing is looked up in a directory yet.
SFTPUserHandler::Root SFTPUserHandler::get_root(const std::vector<std::string>& path) const {
  if (!path.empty() && path[0] == "uri") {
    if (path.size() < 2) throw error(SSH_FX_FAILURE, "the path /uri names no cap");
    return Root{make_node_(to_bytes(path[1])),
                std::vector<std::string>(path.begin() + 2, path.end())};
  }
  return Root{root_, path};
}

Deferred<SFTPUserHandler::ParentAndChild> SFTPUserHandler::get_parent_or_node(
    NodePtr root, std::vector<std::string> rest) {
  // With no names left the node itself is the answer, and the missing childname tells callers that
  // no parent directory is known. They must test it before they treat the node as a parent.
  if (rest.empty()) co_return ParentAndChild{root, std::nullopt, std::vector<NodePtr>{root}};
  // The last name is split off and never looked up, so a caller can create, rename or remove it.
  // For [a, b, f] the walk covers [a, b] and the answer is the node of b with childname f.
  std::string childname = rest.back();
  rest.pop_back();
  if (root->is_unknown()) {
    throw error(SSH_FX_PERMISSION_DENIED,
                std::string("cannot open a child of an unknown object. ") + UNKNOWN_UPGRADE);
  }
  std::shared_ptr<IDirectoryNode> top = as_directory(root);
  auto dir = std::dynamic_pointer_cast<dirnode::DirectoryNode>(top);
  // Other kinds of directory give no list of nodes along the way, and rename then falls back to
  // the plain move.
  if (!dir) co_return ParentAndChild{co_await top->get_child_at_path(rest), childname, {}};
  std::vector<NodePtr> way = co_await dir->get_nodes_along_path(rest);
  // Copied out before the list is moved into the answer. The list must hold at least one node,
  // also for a single name, where the remaining path is empty.
  NodePtr parent = way.back();
  co_return ParentAndChild{parent, childname, std::move(way)};
}

// --- Registries ---------------------------------------------------------------

SFTPUserHandler::Files SFTPUserHandler::found(const Bytes& userpath,
                                              const std::optional<Bytes>& direntry) const {
  // Joins both registries into a list without duplicates, as an opened writing handle is normally
  // in both. The list holds its own shared pointers, so callers can wait while handles are
  // registered or dropped, without broken iterators or freed handles.
  Files files;
  if (direntry) {
    if (auto it = all_heisenfiles().find(*direntry); it != all_heisenfiles().end()) {
      files = it->second;
    }
  }
  if (auto it = heisenfiles_.find(userpath); it != heisenfiles_.end()) {
    for (const auto& f : it->second) {
      if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
    }
  }
  return files;
}

SFTPUserHandler::Files SFTPUserHandler::take(const Bytes& userpath,
                                             const std::optional<Bytes>& direntry) {
  // The list must be collected before the erasing. Just the two given keys are erased, so a handle
  // also known under another path or direntry stays listed there.
  Files files = found(userpath, direntry);
  if (direntry) all_heisenfiles().erase(*direntry);
  heisenfiles_.erase(userpath);
  return files;
}

// Files the handle under the path it reports now, so after a rename it must be called once the
// handle has its new name.
void SFTPUserHandler::register_by_path(const std::shared_ptr<GeneralSFTPFile>& file) {
  heisenfiles_[file->get_userpath()].push_back(file);
}

void SFTPUserHandler::register_by_direntry(const std::shared_ptr<GeneralSFTPFile>& file) {
  // A handle that reports no direntry stays out of the global registry and can be found by its
  // path alone.
  if (auto direntry = file->get_direntry()) all_heisenfiles()[*direntry].push_back(file);
}

void SFTPUserHandler::remove_from_path_registry(const Bytes& userpath,
                                                const std::shared_ptr<GeneralSFTPFile>& file) {
  drop_from(heisenfiles_, userpath, file);
}

GeneralSFTPFile::CloseNotify SFTPUserHandler::close_notifier() {
  // A weak pointer, because the handler's registry owns the handle and the handle owns this
  // callback; a strong one would close the circle and keep all three alive. If the handler is
  // already gone, the global registry is still cleaned and just the path registry is skipped.
  std::weak_ptr<SFTPUserHandler> weak = weak_from_this();
  return [weak](const Bytes& userpath, const std::shared_ptr<IDirectoryNode>& parent,
                const std::optional<std::string>& childname,
                const std::shared_ptr<GeneralSFTPFile>& file) {
    if (auto direntry = _direntry_for(parent, childname))
      drop_from(all_heisenfiles(), *direntry, file);
    // Also after a rename the handle may still sit under its old direntry.
    if (auto direntry = file->get_direntry()) drop_from(all_heisenfiles(), *direntry, file);
    if (auto self = weak.lock()) self->remove_from_path_registry(userpath, file);
  };
}

Deferred<bool> SFTPUserHandler::abandon_any(Bytes userpath, std::optional<Bytes> direntry) {
  // Taking the handles out first hides them from later lookups by these two keys. All are then
  // abandoned before the first wait, since another handle could otherwise run on and finish its
  // work while the first one syncs.
  Files files = take(userpath, direntry);
  for (auto& f : files) f->abandon();
  for (auto& f : files) {
    try {
      co_await f->sync();
    } catch (...) {
      // A failed queued operation of an abandoned handle changes nothing.
    }
  }
  // True when at least one handle was found, whether or not its sync failed.
  co_return !files.empty();
}

Deferred<bool> SFTPUserHandler::rename_any(Bytes from_userpath,
                                           std::shared_ptr<IDirectoryNode> from_parent,
                                           std::string from_childname, Bytes to_userpath,
                                           std::shared_ptr<IDirectoryNode> to_parent,
                                           std::string to_childname, bool overwrite) {
  // The copy lives in the coroutine frame and keeps the handler alive while the operation is
  // suspended. It requires that a shared_ptr owns the handler.
  auto self = shared_from_this();
  std::optional<Bytes> from_direntry = _direntry_for(from_parent, from_childname);
  std::optional<Bytes> to_direntry = _direntry_for(to_parent, to_childname);
  // Catches a destination that is held open but may have no directory entry yet; rename has
  // already asked the directory itself.
  if (!overwrite && !found(to_userpath, to_direntry).empty()) {
    throw error(SSH_FX_PERMISSION_DENIED, "cannot rename to existing path " + to_text(to_userpath));
  }
  // There is no wait from here to the last registration, so on the loop thread no other request
  // can run while a handle is filed under neither name.
  Files files = take(from_userpath, from_direntry);
  for (auto& f : files) {
    // The rename comes first because both registrations read the path and the direntry from the
    // handle.
    f->rename(to_userpath, to_parent, to_childname);
    register_by_path(f);
    register_by_direntry(f);
  }
  for (auto& f : files) {
    try {
      co_await f->sync();
    } catch (...) {
      // The rename stands; the handle answers its own failure on close.
    }
  }
  co_return !files.empty();
}

Deferred<bool> SFTPUserHandler::update_attrs_any(Bytes userpath, std::optional<Bytes> direntry,
                                                 Attrs attrs) {
  auto self = shared_from_this();
  Files files = found(userpath, direntry);
  for (auto& f : files) {
    try {
      co_await f->setAttrs(attrs, direntry);
    } catch (...) {
      // Attribute updates of open handles never fail the request.
    }
  }
  // Says that handles were found, not that they took the attributes: with one handle whose update
  // failed the answer is still true.
  co_return !files.empty();
}

Deferred<void> SFTPUserHandler::sync_any(Bytes userpath, std::optional<Bytes> direntry,
                                         std::shared_ptr<GeneralSFTPFile> except) {
  auto self = shared_from_this();
  Files files = found(userpath, direntry);
  for (auto& f : files) {
    // The handle being opened is already in the path registry but gets its open() after this wait,
    // so make_file passes it here to be skipped. getAttrs passes null and waits for all.
    if (f == except) continue;
    try {
      co_await f->sync();
    } catch (...) {
      // The handle answers its own failure to its own requests.
    }
  }
}

// --- Operations ---------------------------------------------------------------

Deferred<std::shared_ptr<ISFTPFile>> SFTPUserHandler::openFile(Bytes pathstring,
                                                               std::uint32_t flags, Attrs attrs) {
  auto self = shared_from_this();
  util::msg("openFile %(path)s flags=%(flags)s",
            {{"path", loggable_path(pathstring)}, {"flags", _repr_flags(flags)}},
            {.facility = USER_HANDLER_FACILITY});
  // Flags 0x28 (CREAT and EXCL) fail here for lack of READ or WRITE; 0x21 (READ and EXCL) passes
  // here and fails the next test for lack of CREAT.
  if (!(flags & (SSH_FXF_READ | SSH_FXF_WRITE))) {
    throw error(SSH_FX_BAD_MESSAGE,
                "invalid file open flags: at least one of FXF_READ and FXF_WRITE must be set");
  }
  if ((flags & SSH_FXF_EXCL) && !(flags & SSH_FXF_CREAT)) {
    throw error(SSH_FX_BAD_MESSAGE,
                "invalid file open flags: FXF_EXCL cannot be set without FXF_CREAT");
  }
  std::vector<std::string> path = _path_from_string(pathstring);
  if (path.empty()) throw error(SSH_FX_NO_SUCH_FILE, "path cannot be empty");
  Bytes userpath = _path_to_userpath(path);
  // CREAT counts as writing even without WRITE, so READ with CREAT (0x09) also gets a registered
  // handle, as it may stand for a file that does not exist yet.
  bool writing = flags & (SSH_FXF_WRITE | SSH_FXF_CREAT);
  std::shared_ptr<GeneralSFTPFile> file;
  if (writing) {
    // Registered before the first wait, so a request for the same path that arrives during the
    // lookups already finds the handle. Each failure in the block below must undo this.
    file = std::make_shared<GeneralSFTPFile>(userpath, flags, close_notifier(), convergence_,
                                             tempdir_, make_key_pass_);
    register_by_path(file);
  }
  ValueMap desired = _attrs_to_metadata(attrs);
  std::exception_ptr failure;
  try {
    Root root = get_root(path);
    if (root.node->is_unknown()) {
      throw error(SSH_FX_PERMISSION_DENIED,
                  std::string("cannot open an unknown cap (or child of an unknown object). ") +
                      UNKNOWN_UPGRADE);
    }
    // Reached by "/uri/CAP" alone: an ordinary path is not empty at this point and get_root keeps
    // all its names in rest.
    if (root.rest.empty()) {
      if (!std::dynamic_pointer_cast<IFileNode>(root.node)) {
        throw error(SSH_FX_PERMISSION_DENIED, "cannot open a directory cap");
      }
      if ((flags & SSH_FXF_WRITE) && root.node->is_readonly()) {
        throw error(SSH_FX_PERMISSION_DENIED,
                    "cannot write to a non-writeable filecap without a parent directory");
      }
      // The cap already names an object, so an exclusive creation cannot succeed.
      if (flags & SSH_FXF_EXCL) {
        throw error(SSH_FX_FAILURE, "cannot create a file exclusively when it already exists");
      }
      ValueMap metadata = dirnode::update_metadata(std::nullopt, desired, wall_now());
      // There is no parent directory here, and its place is taken by a read-only one in the
      // no-write rule.
      metadata.insert_or_assign("no-write", _no_write(true, root.node));
      co_return co_await make_file(file, userpath, flags, nullptr, std::nullopt, root.node,
                                   metadata);
    }
    std::string childname = root.rest.back();
    ParentAndChild pc = co_await get_parent_or_node(root.node, root.rest);
    if (pc.parent->is_unknown()) {
      throw error(SSH_FX_PERMISSION_DENIED,
                  std::string("cannot open a child of an unknown object. ") + UNKNOWN_UPGRADE);
    }
    std::shared_ptr<IDirectoryNode> parent = as_directory(pc.parent);
    bool parent_readonly = parent->is_readonly();
    std::optional<ChildEntry> entry;
    if (flags & SSH_FXF_EXCL) {
      if (parent_readonly) {
        throw error(SSH_FX_FAILURE,
                    "cannot create a file exclusively when the parent directory is read-only");
      }
      // The name is claimed at once with Overwrite::no, so testing for an existing child and
      // adding the new one are a single directory call. A lookup now and a write at close would
      // let two clients both believe they created the file. The new child then goes through the
      // same steps as one that was found.
      NodePtr child = co_await parent->set_uri(childname, std::nullopt, to_bytes("URI:LIT:"),
                                               desired, Overwrite::no);
      ValueMap metadata = co_await parent->get_metadata_for(childname);
      entry = ChildEntry{child, metadata};
    } else {
      std::exception_ptr lookup_failure;
      // A local, not a braced temporary: GCC 12 cannot keep an initializer
      // list's array in a coroutine frame.
      std::vector<std::string> child_path(1, childname);
      try {
        entry = co_await parent->get_child_and_metadata_at_path(child_path);
      } catch (...) {
        lookup_failure = std::current_exception();
      }
      // A missing child is no error yet, as CREAT may allow it; entry just stays empty. The
      // pointer is tested first because is_no_such_child must not get a null one.
      if (lookup_failure && !is_no_such_child(lookup_failure))
        std::rethrow_exception(lookup_failure);
    }
    if (entry) {
      auto& [child, current] = *entry;
      ValueMap metadata = dirnode::update_metadata(current, desired, wall_now());
      // Replaces any no-write that the requested attributes brought in. The test for WRITE below
      // therefore judges the entry as it was stored, and a client may create or open a file for
      // writing while asking for read-only permissions.
      metadata.insert_or_assign("no-write", _no_write(parent_readonly, child, current));
      if (child->is_unknown()) {
        throw error(SSH_FX_PERMISSION_DENIED,
                    std::string("cannot open an unknown cap. ") + UNKNOWN_UPGRADE);
      }
      if (!std::dynamic_pointer_cast<IFileNode>(child)) {
        throw error(SSH_FX_PERMISSION_DENIED, "cannot open a directory as if it were a file");
      }
      if ((flags & SSH_FXF_WRITE) && metadata_no_write(metadata)) {
        throw error(SSH_FX_PERMISSION_DENIED, "cannot open a non-writeable file for writing");
      }
      co_return co_await make_file(file, userpath, flags, parent, childname, child, metadata);
    }
    // An exclusive open never gets here, since it has either set entry or thrown.
    if (!(flags & SSH_FXF_CREAT)) {
      throw error(SSH_FX_NO_SUCH_FILE,
                  "the file does not exist, and was not opened with the creation (CREAT) flag");
    }
    if (parent_readonly) {
      throw error(SSH_FX_PERMISSION_DENIED,
                  "cannot create a file when the parent directory is read-only");
    }
    // No node and no metadata tell the handle that the file is new. This function adds no
    // directory entry for it, so until one is written the file is found through the registries.
    co_return co_await make_file(file, userpath, flags, parent, childname, nullptr, std::nullopt);
  } catch (...) {
    failure = std::current_exception();
  }
  // The path registration is the one to undo: make_file registers by direntry as its last step,
  // after open() has succeeded. A read-only open has no handle here and nothing to remove.
  if (file) remove_from_path_registry(userpath, file);
  std::rethrow_exception(failure);
}

Deferred<std::shared_ptr<ISFTPFile>> SFTPUserHandler::make_file(
    std::shared_ptr<GeneralSFTPFile> existing, Bytes userpath, std::uint32_t flags,
    std::shared_ptr<IDirectoryNode> parent, std::optional<std::string> childname, NodePtr filenode,
    std::optional<ValueMap> metadata) {
  auto self = shared_from_this();
  bool writing = flags & (SSH_FXF_WRITE | SSH_FXF_CREAT);
  // Uses the parent and name if there are any, else the node itself, so opens by bare cap can meet
  // at one key too.
  std::optional<Bytes> direntry = _direntry_for(parent, childname, filenode);
  // Lets the work queued on other handles at this entry finish before this one is opened.
  co_await sync_any(userpath, direntry, existing);
  auto file_node = std::dynamic_pointer_cast<IFileNode>(filenode);
  // Small immutable files opened just for reading get the simple handle. An unknown size counts as
  // SIZE_THRESHOLD + 1, fails the comparison and takes the general handle, as do a mutable file
  // and a missing node.
  if (!writing && (flags & SSH_FXF_READ) && file_node && !file_node->is_mutable() &&
      file_node->get_size().value_or(SIZE_THRESHOLD + 1) <= SIZE_THRESHOLD) {
    co_return std::make_shared<ShortReadOnlySFTPFile>(userpath, file_node,
                                                      metadata.value_or(ValueMap{}));
  }
  // Opens for writing bring their handle along. A reading handle is made here without a close
  // notifier, since it enters neither registry.
  std::shared_ptr<GeneralSFTPFile> file =
      existing
          ? existing
          : std::make_shared<GeneralSFTPFile>(userpath, flags, nullptr, convergence_, tempdir_,
                                              make_key_pass_);
  file->open(parent, childname, filenode, metadata);
  // Must follow open(), which is what gives the handle its parent and name; before it there is no
  // direntry to register under.
  if (writing) register_by_direntry(file);
  co_return file;
}

// Logs and forwards; the posix-rename extension logs its own line and calls rename directly, with
// overwrite set.
Deferred<void> SFTPUserHandler::renameFile(Bytes from_pathstring, Bytes to_pathstring,
                                           bool overwrite) {
  util::msg("renameFile %(from)s %(to)s",
            {{"from", loggable_path(from_pathstring)}, {"to", loggable_path(to_pathstring)}},
            {.facility = USER_HANDLER_FACILITY});
  return rename(std::move(from_pathstring), std::move(to_pathstring), overwrite);
}

Deferred<void> SFTPUserHandler::rename(Bytes from_pathstring, Bytes to_pathstring, bool overwrite) {
  auto self = shared_from_this();
  std::vector<std::string> from_path = _path_from_string(from_pathstring);
  std::vector<std::string> to_path = _path_from_string(to_pathstring);
  Bytes from_userpath = _path_to_userpath(from_path);
  Bytes to_userpath = _path_to_userpath(to_path);
  Root from_root = get_root(from_path);
  Root to_root = get_root(to_path);
  ParentAndChild from = co_await get_parent_or_node(from_root.node, from_root.rest);
  ParentAndChild to = co_await get_parent_or_node(to_root.node, to_root.rest);
  // A path that ends at a cap has no directory entry that could be moved or replaced.
  if (!from.childname)
    throw error(SSH_FX_NO_SUCH_FILE, "cannot rename a source object specified by URI");
  if (!to.childname)
    throw error(SSH_FX_NO_SUCH_FILE, "cannot rename to a destination specified by URI");
  std::shared_ptr<IDirectoryNode> from_parent = as_directory(from.parent);
  std::shared_ptr<IDirectoryNode> to_parent = as_directory(to.parent);
  const std::string existing_text = "cannot rename to existing path " + to_text(to_userpath);
  // Here a successful lookup is the failure. A missing child lets the rename go on, and any other
  // error is passed to the client, since it does not prove that the name is free.
  if (!overwrite) {
    std::exception_ptr lookup;
    try {
      co_await to_parent->get(*to.childname);
    } catch (...) {
      lookup = std::current_exception();
    }
    if (!lookup) throw error(SSH_FX_PERMISSION_DENIED, existing_text);
    if (!is_no_such_child(lookup)) std::rethrow_exception(lookup);
  }
  // Open handles move before the directory entry, so one that closes while the directory is being
  // changed already carries the new name.
  bool moved = co_await rename_any(from_userpath, from_parent, *from.childname, to_userpath,
                                   to_parent, *to.childname, overwrite);
  std::exception_ptr failure;
  try {
    const Overwrite replace = overwrite ? Overwrite::yes : Overwrite::no;
    // The nodes along the destination path are handed over when both ends allow it. They are moved
    // out of the answer, so they cannot be used again after this call.
    if (auto dir = std::dynamic_pointer_cast<dirnode::DirectoryNode>(from_parent); dir && to.way) {
      co_await dir->move_child_along(*from.childname, std::move(*to.way), *to.childname, replace);
    } else {
      co_await from_parent->move_child_to(*from.childname, to_parent, *to.childname, replace);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The file may exist only as an open handle: it is written under the new
  // name when it closes.
  if (moved && is_no_such_child(failure)) co_return;
  // A child may have appeared at the destination since the lookup above; the client gets the same
  // answer as if it had been there from the start.
  if (!overwrite && is_existing_child(failure))
    throw error(SSH_FX_PERMISSION_DENIED, existing_text);
  std::rethrow_exception(failure);
}

Deferred<void> SFTPUserHandler::makeDirectory(Bytes pathstring, Attrs attrs) {
  auto self = shared_from_this();
  util::msg("makeDirectory %(path)s", {{"path", loggable_path(pathstring)}},
            {.facility = USER_HANDLER_FACILITY});
  // Refused before anything is created. The attributes are used for nothing else here.
  if (metadata_no_write(_attrs_to_metadata(attrs))) {
    throw error(SSH_FX_PERMISSION_DENIED, "cannot create a directory that is initially read-only");
  }
  Root root = get_root(_path_from_string(pathstring));
  NodePtr node = root.node;
  // Creates each missing name on the way and accepts existing directories, including the last:
  // with "/a" present, "/a/b/c" creates b, then c inside it, and a second request changes nothing.
  for (const std::string& name : root.rest) {
    std::shared_ptr<IDirectoryNode> dir = as_directory(node);
    std::exception_ptr lookup;
    NodePtr child;
    try {
      child = co_await dir->get(name);
    } catch (...) {
      lookup = std::current_exception();
    }
    // The failure is handled after the catch block because C++ forbids co_await inside a handler,
    // and creating the subdirectory has to wait.
    if (lookup) {
      if (!is_no_such_child(lookup)) std::rethrow_exception(lookup);
      node = co_await dir->create_subdirectory(name);
      continue;
    }
    if (!std::dynamic_pointer_cast<IDirectoryNode>(child)) {
      throw error(SSH_FX_FAILURE, "cannot create directory because there is a file in the way");
    }
    node = child;
  }
}

Deferred<void> SFTPUserHandler::removeFile(Bytes pathstring) {
  util::msg("removeFile %(path)s", {{"path", loggable_path(pathstring)}}, {.facility = USER_HANDLER_FACILITY});
  return remove(std::move(pathstring), false, true);
}

Deferred<void> SFTPUserHandler::removeDirectory(Bytes pathstring) {
  util::msg("removeDirectory %(path)s", {{"path", loggable_path(pathstring)}},
            {.facility = USER_HANDLER_FACILITY});
  return remove(std::move(pathstring), true, false);
}

Deferred<void> SFTPUserHandler::remove(Bytes pathstring, bool must_be_directory,
                                       bool must_be_file) {
  auto self = shared_from_this();
  std::vector<std::string> path = _path_from_string(pathstring);
  Bytes userpath = _path_to_userpath(path);
  Root root = get_root(path);
  ParentAndChild pc = co_await get_parent_or_node(root.node, root.rest);
  if (!pc.childname) throw error(SSH_FX_NO_SUCH_FILE, "cannot remove an object specified by URI");
  std::shared_ptr<IDirectoryNode> parent = as_directory(pc.parent);
  bool abandoned = false;
  // Handles are abandoned before the deletion, so that none of them writes the entry back
  // afterwards. Directories have no such handles, and the step is skipped for them.
  if (must_be_file) abandoned = co_await abandon_any(userpath, _direntry_for(parent, pc.childname));
  // The negated flag allows for a file that lived as an open handle and may have no directory
  // entry to delete.
  co_await parent->delete_child(*pc.childname, !abandoned, must_be_directory, must_be_file);
}

Deferred<std::vector<NameEntry>> SFTPUserHandler::openDirectory(Bytes pathstring) {
  auto self = shared_from_this();
  util::msg("openDirectory %(path)s", {{"path", loggable_path(pathstring)}},
            {.facility = USER_HANDLER_FACILITY});
  Root root = get_root(_path_from_string(pathstring));
  ParentAndChild pc = co_await get_parent_or_node(root.node, root.rest);
  NodePtr node = pc.parent;
  // Without a childname the starting node itself is listed, as for "/" or "/uri/CAP".
  if (pc.childname) node = co_await as_directory(pc.parent)->get(*pc.childname);
  if (node->is_unknown()) {
    throw error(SSH_FX_PERMISSION_DENIED,
                std::string("cannot list an unknown cap as a directory. ") + UNKNOWN_UPGRADE);
  }
  auto dir = std::dynamic_pointer_cast<IDirectoryNode>(node);
  if (!dir) throw error(SSH_FX_PERMISSION_DENIED, "cannot list a file as if it were a directory");
  Children children = co_await dir->list();
  // Taken once, so that all lines of a listing are formatted against the same moment.
  double now = wall_now();
  std::vector<NameEntry> entries;
  for (auto& [name, entry] : children) {
    auto& [child, metadata] = entry;
    metadata.insert_or_assign("no-write", _no_write(dir->is_readonly(), child, metadata));
    // No size is passed, unlike in getAttrs, which waits for the current size of its one node;
    // doing that here would add a wait for each child.
    Attrs attrs = _populate_attrs(child, metadata);
    Bytes filename = to_bytes(name);
    entries.push_back(NameEntry{filename, _lsLine(filename, attrs, now), attrs});
  }
  co_return entries;
}

// The unnamed flag is ignored, so both of its values get the same answer.
Deferred<Attrs> SFTPUserHandler::getAttrs(Bytes pathstring, bool) {
  auto self = shared_from_this();
  util::msg("getAttrs %(path)s", {{"path", loggable_path(pathstring)}}, {.facility = USER_HANDLER_FACILITY});
  std::vector<std::string> path = _path_from_string(pathstring);
  Bytes userpath = _path_to_userpath(path);
  Root root = get_root(path);
  ParentAndChild pc = co_await get_parent_or_node(root.node, root.rest);
  // The same choice of key as in make_file: parent and name for a directory entry, the node itself
  // for a bare cap or the root.
  std::optional<Bytes> direntry = _direntry_for(pc.childname ? pc.parent : nullptr, pc.childname,
                                                pc.childname ? nullptr : pc.parent);
  // Waits for the work queued on open handles, so the lookup that follows sees what it changed in
  // the directory.
  co_await sync_any(userpath, direntry, nullptr);
  if (!pc.childname) {
    NodePtr node = pc.parent;
    std::optional<std::uint64_t> size = co_await node->get_current_size();
    // No directory entry describes this node, so the metadata holds just what the node itself
    // tells.
    ValueMap metadata{{"no-write", node->is_unknown() || node->is_readonly()}};
    co_return _populate_attrs(node, metadata, size);
  }
  std::shared_ptr<IDirectoryNode> parent = as_directory(pc.parent);
  std::optional<ChildEntry> entry;
  std::exception_ptr lookup;
  std::vector<std::string> child_path(1, *pc.childname);
  try {
    entry = co_await parent->get_child_and_metadata_at_path(child_path);
  } catch (...) {
    lookup = std::current_exception();
  }
  if (lookup) {
    // A file created but not yet in its directory is answered by the handle registered last at its
    // direntry, which may belong to another user. The pointer is copied before the wait, because a
    // close meanwhile can remove the list it came from.
    if (is_no_such_child(lookup) && direntry) {
      auto it = all_heisenfiles().find(*direntry);
      if (it != all_heisenfiles().end() && !it->second.empty()) {
        std::shared_ptr<GeneralSFTPFile> last = it->second.back();
        co_return co_await last->getAttrs();
      }
    }
    std::rethrow_exception(lookup);
  }
  auto& [child, metadata] = *entry;
  metadata.insert_or_assign("no-write", _no_write(parent->is_readonly(), child, metadata));
  std::optional<std::uint64_t> size = co_await child->get_current_size();
  co_return _populate_attrs(child, metadata, size);
}

Deferred<void> SFTPUserHandler::setAttrs(Bytes pathstring, Attrs attrs) {
  auto self = shared_from_this();
  util::msg("setAttrs %(path)s", {{"path", loggable_path(pathstring)}}, {.facility = USER_HANDLER_FACILITY});
  // Tested before any handle or entry is touched, so a request that mixes a size with other
  // attributes changes nothing.
  if (attrs.size) throw error(SSH_FX_OP_UNSUPPORTED, "setAttrs wth size attribute unsupported");
  std::vector<std::string> path = _path_from_string(pathstring);
  Bytes userpath = _path_to_userpath(path);
  Root root = get_root(path);
  ParentAndChild pc = co_await get_parent_or_node(root.node, root.rest);
  std::optional<Bytes> direntry = _direntry_for(pc.childname ? pc.parent : nullptr, pc.childname,
                                                pc.childname ? nullptr : pc.parent);
  bool updated = co_await update_attrs_any(userpath, direntry, attrs);
  // Without a parent there is no entry to store metadata in, so the request succeeds just when an
  // open handle was found for it.
  if (!pc.childname) {
    if (!updated) throw error(SSH_FX_NO_SUCH_FILE, to_text(userpath));
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await as_directory(pc.parent)->set_metadata_for(*pc.childname, _attrs_to_metadata(attrs));
  } catch (...) {
    failure = std::current_exception();
  }
  // A missing entry is forgiven if an open handle was found, which is the normal state of a new
  // file before its close. Other failures are reported even then.
  if (failure && !(updated && is_no_such_child(failure))) std::rethrow_exception(failure);
}

Deferred<Bytes> SFTPUserHandler::readLink(Bytes) {
  // Returned as a failed Deferred rather than thrown, so callers see it the same way as a failure
  // from the coroutines.
  return fail<Bytes>(error(SSH_FX_OP_UNSUPPORTED, "readLink"));
}

Deferred<void> SFTPUserHandler::makeLink(Bytes, Bytes) {
  return fail(error(SSH_FX_OP_UNSUPPORTED, "makeLink"));
}

Deferred<ExtendedAnswer> SFTPUserHandler::extendedRequest(std::string extensionName,
                                                          Bytes extensionData) {
  auto self = shared_from_this();
  if (extensionName == POSIX_RENAME_EXTENSION) {
    // The data must be exactly two strings, each with a 4-byte length before it: "/a" and "/b"
    // take 4 + 2 + 4 + 2 = 12 bytes, and a thirteenth byte makes it a bad message. Nothing is
    // renamed until the whole request has been parsed.
    PacketReader r(extensionData);
    Bytes from, to;
    try {
      from = r.get_string();
      to = r.get_string();
      if (r.remaining() != 0) throw PacketError("trailing bytes");
    } catch (const PacketError&) {
      throw error(SSH_FX_BAD_MESSAGE,
                  std::string("could not parse ") + POSIX_RENAME_EXTENSION + " request");
    }
    util::msg("posix-rename %(from)s %(to)s",
              {{"from", loggable_path(from)}, {"to", loggable_path(to)}}, {.facility = USER_HANDLER_FACILITY});
    co_await rename(std::move(from), std::move(to), true);
    co_return ExtendedAnswer{"request succeeded", {}};
  }
  if (extensionName == STATVFS_EXTENSION || extensionName == FSTATVFS_EXTENSION) {
    PacketWriter data;
    // Fixed figures, whatever path or handle the request names: eleven 64-bit values, 88 bytes in
    // all. The block counts are those of DF_ANSWER in server.hpp, so change both together, or
    // sshfs and statvfs clients will see different sizes.
    static constexpr std::uint64_t STATVFS[] = {1024,      1024,      628318530, 314159265,
                                                314159265, 200000000, 100000000, 100000000,
                                                6901,      2,         65535};
    for (std::uint64_t v : STATVFS) data.put_u64(v);
    co_return ExtendedAnswer{std::nullopt, data.body()};
  }
  // The message gives the length of the data, not its content, which has no known format here.
  throw error(SSH_FX_OP_UNSUPPORTED, "unsupported '" + extensionName +
                                         "' request <data of length " +
                                         std::to_string(extensionData.size()) + ">");
}

// Works on the text alone, so a path that does not exist also gets an answer: "" and "." give "/",
// and "a/../b" gives "/b". A name that is not UTF-8 still throws.
Bytes SFTPUserHandler::realPath(BytesView pathstring) {
  return _path_to_userpath(_path_from_string(pathstring));
}

void SFTPUserHandler::logout() {
  util::msg("logout", {}, {.facility = USER_HANDLER_FACILITY});
  // Reaches the handles in this handler's path registry, thus the writing ones; handles opened
  // just for reading are not listed. Unlike abandon_any it does not wait for their queued work,
  // and it leaves the registries as they are.
  for (auto& [path, files] : heisenfiles_) {
    for (auto& f : files) f->abandon();
  }
}

}  // namespace merva::sftp
