// The directory node. See dirnode.hpp.
#include "node/dirnode/dirnode.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <stdexcept>
#include <utility>

#include "node/core/unknown.hpp"
#include "node/core/uri.hpp"
#include "node/dirnode/deep.hpp"
#include "node/mutable/common.hpp"
#include "node/util/base32.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/eventlogutil.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/jsonbytes.hpp"

namespace merva::dirnode {
namespace {

// Asks for the interface, not a concrete class, so a directory node of another implementation
// counts too. A child that is neither a file nor a directory, such as an unknown one, answers
// false.
bool is_directory(const NodePtr& node) {
  return std::dynamic_pointer_cast<IDirectoryNode>(node) != nullptr;
}

// An absent flag means writing is allowed. A boolean is taken as it is and an integer counts as
// set unless it is 0, so 2 sets it; a value of another kind, such as the text "true", leaves it
// unset.
bool has_no_write(const ValueMap& metadata) {
  const Value* flag = metadata.find("no-write");
  if (!flag) return false;
  if (flag->is_bool()) return flag->as_bool();
  if (flag->is_integer()) return flag->as_int128() != 0;
  return false;
}

// Both caps must agree: a writeable link and a read-only link to the same object differ in their
// write cap and so are not the same.
bool same_caps(const NodePtr& a, const NodePtr& b) {
  return a->get_write_uri() == b->get_write_uri() && a->get_readonly_uri() == b->get_readonly_uri();
}

double now() { return util::EventLoop::current().seconds(); }

constexpr const char* OWN_SUBTREE = "cannot move a directory into itself or its own subdirectory";

// A list of names is taken as it stands, so a name in it may itself contain a slash. A text is cut
// at each slash and empty parts are kept: "a/b" gives "a" (start 0, slash 1) and then "b" (start
// 2, no slash left), while "a/" gives "a" and an empty name. The empty text gives no names at all,
// which callers read as this directory itself.
std::vector<std::string> split_path(const PathArgument& path) {
  if (const auto* names = std::get_if<std::vector<std::string>>(&path)) return *names;
  const std::string& text = std::get<std::string>(path);
  std::vector<std::string> names;
  if (text.empty()) return names;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    names.push_back(text.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return names;
}

// Keeps only the value of each item, the child and its metadata; whatever else the item holds is
// needed only when the contents are packed again.
Children plain(const ChildrenWithEntries& children) {
  Children out;
  for (const auto& [name, item] : children) out.emplace(name, item.value);
  return out;
}

std::string shown(const std::string& name) { return util::quote_output(name); }

}  // namespace

// The checks look at node_ because the parameter has already been moved from. After construction
// node_ and uri_ are non-null, which the other methods rely on without testing.
DirectoryNode::DirectoryNode(std::shared_ptr<IFileNode> filenode,
                             std::shared_ptr<INodeMaker> nodemaker,
                             std::shared_ptr<IUploader> uploader)
    : node_(std::move(filenode)), nodemaker_(std::move(nodemaker)), uploader_(std::move(uploader)) {
  if (!node_) throw std::invalid_argument("a directory node needs the file node of its contents");
  if (std::dynamic_pointer_cast<IDirectoryNode>(node_)) {
    throw std::invalid_argument("a directory's contents cannot be a directory node");
  }
  // Stays null when the contents are not a mutable file; modify() and contents_owner() test it for
  // that.
  mutable_node_ = std::dynamic_pointer_cast<IMutableFileNode>(node_);
  auto filecap = std::dynamic_pointer_cast<const IURI>(node_->get_cap());
  if (!filecap) throw std::invalid_argument("a directory's file node has no cap");
  uri_ = wrap_dirnode_cap(filecap);
}

// Null only for a directory that is mutable but held through a read-only cap. An immutable
// directory is read-only as well, yet it gives its cap, because the second condition fails for it.
std::shared_ptr<const IURI> DirectoryNode::get_repair_cap() const {
  if (node_->is_readonly() && node_->is_mutable()) return nullptr;
  return uri_;
}

// Empty for each read-only node, so two read-only directories compare equal by this value; callers
// comparing it must rule those out first.
std::optional<Bytes> DirectoryNode::get_write_uri() const {
  if (is_readonly()) return std::nullopt;
  return uri_->to_string();
}

std::string DirectoryNode::repr() const {
  // The storage index, not the cap: a log line must give no key away.
  std::optional<Bytes> si = get_storage_index();
  // Five characters of the encoded index are enough to tell log lines apart. A directory without a
  // storage index shows the literal marker instead.
  std::string abbrev = si ? to_text(util::b2a(*si)).substr(0, 5) : "<LIT>";
  return std::string("<DirectoryNode ") + (is_readonly() ? "RO" : "RW") + "-" +
         (is_mutable() ? "MUT" : "IMM") + " " + abbrev + ">";
}

// A directory's health is that of the file holding its contents; the children are not looked at. A
// null result, not an error, tells the caller that this node cannot be checked.
Deferred<std::shared_ptr<const ICheckResults>> DirectoryNode::check(
    std::shared_ptr<IMonitor> monitor, bool verify, bool add_lease) {
  auto checkable = std::dynamic_pointer_cast<ICheckable>(node_);
  if (!checkable) return succeed(std::shared_ptr<const ICheckResults>());
  return checkable->check(std::move(monitor), verify, add_lease);
}

Deferred<std::shared_ptr<const ICheckAndRepairResults>> DirectoryNode::check_and_repair(
    std::shared_ptr<IMonitor> monitor, bool verify, bool add_lease) {
  auto checkable = std::dynamic_pointer_cast<ICheckable>(node_);
  if (!checkable) return succeed(std::shared_ptr<const ICheckAndRepairResults>());
  return checkable->check_and_repair(std::move(monitor), verify, add_lease);
}

// --- Reading -------------------------------------------------------------------

ContentsOwner DirectoryNode::contents_owner() const {
  ContentsOwner owner;
  owner.is_mutable = is_mutable();
  owner.is_readonly = is_readonly();
  // The write key is set only for mutable contents. The description comes from repr(), so messages
  // built from it carry no cap.
  if (mutable_node_) owner.writekey = mutable_node_->get_writekey();
  owner.description = repr();
  return owner;
}

ChildrenWithEntries DirectoryNode::_unpack_contents(BytesView data) const {
  return dirnode::_unpack_contents(data, contents_owner(), *nodemaker_);
}

// Downloads and unpacks the contents on each call and keeps nothing on the node. The answer is a
// snapshot that a later write can make stale, which is why the writing methods unpack again inside
// their modifiers.
Deferred<ChildrenWithEntries> DirectoryNode::read_children() {
  // The coroutine's frame holds this reference across the wait, so the node outlives the download
  // even if the caller drops its last pointer. The other coroutines here do the same.
  auto self = shared_from_this();
  Bytes data = co_await node_->download_best_version();
  co_return _unpack_contents(data);
}

Deferred<Children> DirectoryNode::list() {
  auto self = shared_from_this();
  ChildrenWithEntries children = co_await read_children();
  co_return plain(children);
}

Deferred<bool> DirectoryNode::has_child(std::string name) {
  auto self = shared_from_this();
  const std::string n = util::normalize(name);
  ChildrenWithEntries children = co_await read_children();
  co_return children.contains(n);
}

Deferred<ChildEntry> DirectoryNode::get_child_and_metadata(std::string name) {
  auto self = shared_from_this();
  // Names are looked up in normalized form, and the error carries that form too, not the text the
  // caller gave.
  const std::string n = util::normalize(name);
  ChildrenWithEntries children = co_await read_children();
  const ChildEntry* child = children.find(n);
  if (!child) throw NoSuchChildError(n);
  co_return *child;
}

Deferred<NodePtr> DirectoryNode::get(std::string name) {
  return get_child_and_metadata(std::move(name)).then([](ChildEntry entry) {
    return std::move(entry.first);
  });
}

Deferred<ValueMap> DirectoryNode::get_metadata_for(std::string name) {
  return get_child_and_metadata(std::move(name)).then([](ChildEntry entry) {
    return std::move(entry.second);
  });
}

Deferred<ChildEntry> DirectoryNode::get_child_and_metadata_at_path(PathArgument path) {
  Deferred<PathWalk> walking = walk_path(split_path(path));
  PathWalk walk = co_await std::move(walking);
  co_return std::move(walk.last);
}

Deferred<std::vector<NodePtr>> DirectoryNode::get_nodes_along_path(PathArgument path) {
  std::vector<std::string> names = split_path(path);
  // Noted before the names are moved into the walk, after which the list can no longer be asked.
  const bool empty = names.empty();
  Deferred<PathWalk> walking = walk_path(std::move(names));
  PathWalk walk = co_await std::move(walking);
  // The list starts with this directory. For "a/b" it is this node, a and b; for the empty path it
  // is this node alone, and adding the last entry would list it twice.
  std::vector<NodePtr> nodes(walk.directories.begin(), walk.directories.end());
  if (!empty) nodes.push_back(std::move(walk.last.first));
  co_return nodes;
}

// Steps through all names but the last as directories, then looks up the last one with its
// metadata, whatever its kind. For "a/b/c" the loop gets a and b, directories becomes this node,
// a, b, and last is the entry of c. Each step reads one directory, so the walk is not a snapshot
// of the whole path.
Deferred<DirectoryNode::PathWalk> DirectoryNode::walk_path(std::vector<std::string> names) {
  auto self = shared_from_this();
  // This starting value is also the answer for the empty path: the directory itself, with empty
  // metadata because no link was followed.
  PathWalk walk{{self}, ChildEntry{self, ValueMap{}}};
  if (names.empty()) co_return walk;
  std::shared_ptr<DirectoryNode> here = self;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    Deferred<NodePtr> step = here->get(names[i]);
    NodePtr child = co_await std::move(step);
    // The walk needs this class and not just the interface, since it goes on with its methods.
    // When "f/x" is asked for and f is a file, the error names x, the child that cannot be there.
    auto next = std::dynamic_pointer_cast<DirectoryNode>(child);
    // A file has no children: the path names nothing.
    if (!next) throw NoSuchChildError(util::normalize(names[i + 1]));
    here = std::move(next);
    walk.directories.push_back(here);
  }
  Deferred<ChildEntry> last = here->get_child_and_metadata(names.back());
  walk.last = co_await std::move(last);
  co_return walk;
}

Deferred<NodePtr> DirectoryNode::get_child_at_path(PathArgument path) {
  return get_child_and_metadata_at_path(std::move(path)).then([](ChildEntry entry) {
    return std::move(entry.first);
  });
}

// --- Writing -------------------------------------------------------------------

Deferred<void> DirectoryNode::modify(Modifier modifier) {
  auto self = shared_from_this();
  // Both tests are needed: a mutable directory held read-only has a mutable node but may not
  // write, and immutable contents have no mutable node. The modifiers dereference the mutable node
  // and its write key without a test, relying on this line.
  if (is_readonly() || !mutable_node_) throw mutable_::NotWriteableError();
  Deferred<std::shared_ptr<IPublishStatus>> modified = mutable_node_->modify(std::move(modifier));
  co_await std::move(modified);
}

// A known child that is already read-only is returned unchanged. Any other, including an unknown
// one that calls itself read-only, is built anew from its read cap alone, so no write cap can
// reach the stored entry. The error is raised here so that an unusable node is not packed.
NodePtr DirectoryNode::create_readonly_node(const NodePtr& child, const std::string& name) const {
  if (!child->is_unknown() && child->is_readonly()) return child;
  NodePtr readonly =
      nodemaker_->create_from_cap(std::nullopt, child->get_readonly_uri(), !is_mutable(), name);
  readonly->raise_error();
  return readonly;
}

// Links the whole batch in a single modification. An exception for any entry leaves the modifier
// before it packs, so either all entries are written or none.
Deferred<void> DirectoryNode::add_entries(std::vector<AddEntry> entries, Overwrite overwrite) {
  auto self = shared_from_this();
  if (is_readonly()) throw mutable_::NotWriteableError();
  for (AddEntry& entry : entries) {
    entry.name = checked_child_name(entry.name);
    if (!entry.child) throw std::invalid_argument("child " + shown(entry.name) + " is null");
  }
  // The modifier can run more than once when a write collides with another, so the entries are
  // shared and constant. Each run starts from the contents it is handed, not from the result of
  // the run before.
  auto shared_entries = std::make_shared<const std::vector<AddEntry>>(std::move(entries));
  Modifier adder = [self, shared_entries, overwrite](
                       const Bytes& old_contents, bool first_time,
                       std::shared_ptr<mutable_::ServerMap>) -> Deferred<std::optional<Bytes>> {
    ChildrenWithEntries children = self->_unpack_contents(old_contents);
    // Read once per run, so all links of the batch get the same time.
    const double when = now();
    for (const AddEntry& entry : *shared_entries) {
      entry.child->raise_error();
      // The metadata the link had before, which the update builds on. For a moved link it is the
      // metadata the link carried at its old place; otherwise it is that of the child being
      // replaced, or nothing for a new name.
      std::optional<ValueMap> metadata;
      if (entry.moved_link) metadata = entry.metadata;
      if (const ChildEntry* existing = children.find(entry.name)) {
        if (overwrite == Overwrite::no) {
          // A retry after an uncoordinated write finds what its own earlier
          // attempt linked: that attempt succeeded.
          if (!first_time && same_caps(existing->first, entry.child)) continue;
          throw ExistingChildError("child " + shown(entry.name) + " already exists");
        }
        if (overwrite == Overwrite::only_files && is_directory(existing->first)) {
          throw ExistingChildError("child " + shown(entry.name) + " already exists as a directory");
        }
        if (!entry.moved_link) metadata = existing->second;
      }
      ValueMap new_metadata = update_metadata(std::move(metadata), entry.metadata, when);
      NodePtr child = entry.child;
      // The flag is read from the updated metadata, not from what the caller passed, so the cap
      // that is stored agrees with the metadata stored beside it.
      if (has_no_write(new_metadata)) child = self->create_readonly_node(child, entry.name);
      // Later entries of the batch see this one. If two entries have the same checked name, the
      // second finds the first as an existing child, and with Overwrite::no the first run fails.
      children.set(entry.name, ChildEntry{std::move(child), std::move(new_metadata)});
    }
    return succeed(std::optional<Bytes>(
        _pack_normalized_children(children, *self->mutable_node_->get_writekey(), false)));
  };
  Deferred<void> modified = modify(std::move(adder));
  co_await std::move(modified);
}

Deferred<NodePtr> DirectoryNode::set_node(std::string name, NodePtr child,
                                          std::optional<ValueMap> metadata, Overwrite overwrite) {
  std::vector<AddEntry> entries{{std::move(name), child, std::move(metadata)}};
  // Answers the node the caller gave, even if the no-write flag made the stored link read-only;
  // reading the child back then gives a different node.
  return add_entries(std::move(entries), overwrite).then([child] { return child; });
}

Deferred<std::shared_ptr<IDirectoryNode>> DirectoryNode::set_nodes(
    std::map<std::string, std::pair<NodePtr, std::optional<ValueMap>>> entries,
    Overwrite overwrite) {
  std::vector<AddEntry> adds;
  for (auto& [name, entry] : entries) {
    adds.push_back({name, std::move(entry.first), std::move(entry.second)});
  }
  std::shared_ptr<IDirectoryNode> self = shared_from_this();
  return add_entries(std::move(adds), overwrite).then([self] { return self; });
}

Deferred<NodePtr> DirectoryNode::set_uri(std::string name, std::optional<Bytes> writecap,
                                         std::optional<Bytes> readcap,
                                         std::optional<ValueMap> metadata, Overwrite overwrite) {
  auto self = shared_from_this();
  if (is_readonly()) throw mutable_::NotWriteableError();
  const std::string n = checked_child_name(name);
  // The third argument says whether the child must be immutable all the way down, as the children
  // of an immutable directory must. A bad cap is raised here, before any write is begun.
  NodePtr child = nodemaker_->create_from_cap(writecap, readcap, !is_mutable(), n);
  child->raise_error();
  Deferred<NodePtr> linked = set_node(n, child, std::move(metadata), overwrite);
  co_return co_await std::move(linked);
}

// All caps are turned into nodes before anything is written, so one bad cap or name fails the call
// with the directory untouched. The links then go in as one modification.
Deferred<std::shared_ptr<IDirectoryNode>> DirectoryNode::set_children(
    std::map<std::string, ChildCaps> entries, Overwrite overwrite) {
  auto self = shared_from_this();
  if (is_readonly()) throw mutable_::NotWriteableError();
  std::vector<AddEntry> adds;
  for (auto& [name, caps] : entries) {
    const std::string n = checked_child_name(name);
    NodePtr child = nodemaker_->create_from_cap(caps.writecap, caps.readcap, !is_mutable(), n);
    child->raise_error();
    adds.push_back({n, std::move(child), std::move(caps.metadata)});
  }
  Deferred<void> added = add_entries(std::move(adds), overwrite);
  co_await std::move(added);
  co_return self;
}

Deferred<NodePtr> DirectoryNode::add_file(std::string name, std::shared_ptr<IUploadable> uploadable,
                                          std::optional<ValueMap> metadata, Overwrite overwrite) {
  auto self = shared_from_this();
  // Tested before the upload so that no file is sent for a directory that cannot link it. A name
  // that is already taken is found only later, in the modifier, when the upload is done.
  if (is_readonly()) throw mutable_::NotWriteableError();
  const std::string n = checked_child_name(name);
  util::LogFields fields;
  util::set_field(fields, "name", n);
  util::set_field(fields, "metadata",
                  metadata ? util::jsonbytes::dumps(Value(ValueMap(*metadata))) : "null");
  util::set_field(fields, "overwrite",
                  std::string(overwrite == Overwrite::yes  ? "true"
                              : overwrite == Overwrite::no ? "false"
                                                           : "only-files"));
  util::Action action = util::start_action("dirnode:add-file", std::move(fields));
  util::AsyncActionContext context(action);
  std::shared_ptr<IUploadResults> results = co_await context.wait(uploader_->upload(uploadable));
  NodePtr child = nodemaker_->create_from_cap(results->get_uri(), std::nullopt, false, n);
  Deferred<NodePtr> linked = set_node(n, child, std::move(metadata), overwrite);
  co_return co_await context.wait(std::move(linked));
}

Deferred<NodePtr> DirectoryNode::delete_child(std::string name, bool must_exist,
                                              bool must_be_directory, bool must_be_file) {
  auto self = shared_from_this();
  if (is_readonly()) throw mutable_::NotWriteableError();
  const std::string n = util::normalize(name);
  // Carries the removed child out of the modifier. Each run sets it again, so it tells what the
  // last run found; it is null when there was nothing to remove.
  auto removed = std::make_shared<NodePtr>();
  Modifier deleter = [self, n, must_exist, must_be_directory, must_be_file, removed](
                         const Bytes& old_contents, bool first_time,
                         std::shared_ptr<mutable_::ServerMap>) -> Deferred<std::optional<Bytes>> {
    ChildrenWithEntries children = self->_unpack_contents(old_contents);
    const ChildEntry* child = children.find(n);
    if (!child) {
      // On a retry the child may have gone meanwhile, perhaps by this very
      // delete's earlier attempt: nothing is left to do.
      if (first_time && must_exist) throw NoSuchChildError(n);
      *removed = nullptr;
      // An empty optional means no new contents, so nothing is written.
      return succeed(std::optional<Bytes>());
    }
    *removed = child->first;
    // Each test refuses only the opposite kind. A child that is neither file nor directory, such
    // as an unknown one, passes both and can be deleted under either demand.
    if (must_be_directory && std::dynamic_pointer_cast<IFileNode>(child->first)) {
      throw ChildOfWrongTypeError("delete required a directory, not a file");
    }
    if (must_be_file && is_directory(child->first)) {
      throw ChildOfWrongTypeError("delete required a file, not a directory");
    }
    // The entry that child points to ends here; the node was copied into removed beforehand.
    children.erase(n);
    return succeed(std::optional<Bytes>(
        _pack_normalized_children(children, *self->mutable_node_->get_writekey(), false)));
  };
  Deferred<void> modified = modify(std::move(deleter));
  co_await std::move(modified);
  co_return *removed;
}

Deferred<std::shared_ptr<IDirectoryNode>> DirectoryNode::set_metadata_for(std::string name,
                                                                          ValueMap metadata) {
  auto self = shared_from_this();
  if (is_readonly()) throw mutable_::NotWriteableError();
  const std::string n = util::normalize(name);
  auto given = std::make_shared<const ValueMap>(std::move(metadata));
  Modifier setter = [self, n, given](
                        const Bytes& old_contents, bool,
                        std::shared_ptr<mutable_::ServerMap>) -> Deferred<std::optional<Bytes>> {
    ChildrenWithEntries children = self->_unpack_contents(old_contents);
    const ChildEntry* child = children.find(n);
    // Unlike a delete, a missing child is an error on a retry too, since there is no link left to
    // hold the metadata.
    if (!child) throw NoSuchChildError(n);
    ValueMap new_metadata = update_metadata(child->second, *given, now());
    NodePtr node = child->first;
    // The stored link itself loses its write cap. Clearing the flag later does not bring it back:
    // the child must be linked again with its write cap.
    if (has_no_write(new_metadata)) node = self->create_readonly_node(node, n);
    children.set(n, ChildEntry{std::move(node), std::move(new_metadata)});
    return succeed(std::optional<Bytes>(
        _pack_normalized_children(children, *self->mutable_node_->get_writekey(), false)));
  };
  Deferred<void> modified = modify(std::move(setter));
  co_await std::move(modified);
  co_return self;
}

Deferred<std::shared_ptr<IDirectoryNode>> DirectoryNode::create_subdirectory(
    std::string name, std::optional<Children> initial_children, Overwrite overwrite,
    bool is_mutable, std::optional<int> mutable_version, std::optional<ValueMap> metadata) {
  auto self = shared_from_this();
  if (is_readonly()) throw mutable_::NotWriteableError();
  const std::string n = checked_child_name(name);
  std::shared_ptr<IDirectoryNode> child;
  // The parameter hides the method of the same name: it is the kind of the new child that is asked
  // here, not that of this directory.
  if (is_mutable) {
    Deferred<std::shared_ptr<IDirectoryNode>> created =
        nodemaker_->create_new_mutable_directory(std::move(initial_children), mutable_version);
    child = co_await std::move(created);
  } else {
    if (mutable_version) {
      throw std::invalid_argument("an immutable directory has no mutable format");
    }
    Deferred<std::shared_ptr<IDirectoryNode>> created =
        nodemaker_->create_immutable_directory(initial_children.value_or(Children{}));
    child = co_await std::move(created);
  }
  // The child exists before it is linked. If linking fails, for instance because the name is
  // taken, the new directory remains but nothing here points to it.
  std::vector<AddEntry> entries{{n, child, std::move(metadata)}};
  Deferred<void> linked = add_entries(std::move(entries), overwrite);
  co_await std::move(linked);
  co_return child;
}

// Searches breadth first from the moved child for the new parent, matching by storage index.
// Moving A into A/B/C lists A, then B, and refuses on reaching C. A listing that fails ends the
// move before anything is changed.
Deferred<void> DirectoryNode::refuse_move_into_own_subtree(
    std::shared_ptr<IDirectoryNode> child, std::shared_ptr<IDirectoryNode> new_parent) {
  auto self = shared_from_this();
  const std::optional<Bytes> target = new_parent->get_storage_index();
  auto refuse = [] { throw MoveIntoOwnSubtreeError(OWN_SUBTREE); };
  if (!target) co_return;  // a literal directory, which is never writeable
  // Only mutable directories can hold the (writeable, so mutable) new parent.
  // The search does not go on through this directory: a path from the child
  // back up through here does not put the new parent inside the child.
  std::set<Bytes> seen;
  // When the child is this very directory it must not be marked as seen, or the loop would skip it
  // at once and search nothing.
  if (std::optional<Bytes> here = get_storage_index(); here && here != child->get_storage_index()) {
    seen.insert(*here);
  }
  std::deque<std::shared_ptr<IDirectoryNode>> pending{child};
  while (!pending.empty()) {
    std::shared_ptr<IDirectoryNode> dir = std::move(pending.front());
    pending.pop_front();
    const std::optional<Bytes> si = dir->get_storage_index();
    // Skips literal directories, immutable ones and those already visited. The insertion comes
    // last so that only directories really searched are recorded, and it is what ends the loop
    // when directories link each other in a circle.
    if (!si || !dir->is_mutable() || !seen.insert(*si).second) continue;
    // Compared before listing, so a move of a directory into itself is refused on the first pass
    // without a download.
    if (*si == *target) refuse();
    Deferred<Children> listing = dir->list();
    Children children = co_await std::move(listing);
    for (auto& [name, entry] : children) {
      if (auto sub = std::dynamic_pointer_cast<IDirectoryNode>(entry.first)) {
        pending.push_back(std::move(sub));
      }
    }
  }
}

Deferred<void> DirectoryNode::move_child_to(std::string current_child_name,
                                            std::shared_ptr<IDirectoryNode> new_parent,
                                            std::optional<std::string> new_child_name,
                                            Overwrite overwrite) {
  // No path is known here, so relink() has to search the child's subtree.
  return relink(std::move(current_child_name), std::move(new_parent), std::move(new_child_name),
                overwrite, std::nullopt);
}

Deferred<void> DirectoryNode::move_child_along(std::string current_child_name,
                                               std::vector<NodePtr> new_parent_path,
                                               std::optional<std::string> new_child_name,
                                               Overwrite overwrite) {
  // The last node of the path is the new parent. An empty path, or one that ends in something
  // other than a directory, gives null, which relink() refuses.
  auto new_parent = new_parent_path.empty()
                        ? nullptr
                        : std::dynamic_pointer_cast<IDirectoryNode>(new_parent_path.back());
  return relink(std::move(current_child_name), std::move(new_parent), std::move(new_child_name),
                overwrite, std::move(new_parent_path));
}

// Adds the link at its new place first and deletes the old one last. A failure in between leaves
// the child linked twice, never lost. The two steps are separate modifications even when both are
// in the same directory.
Deferred<void> DirectoryNode::relink(std::string current_child_name,
                                     std::shared_ptr<IDirectoryNode> new_parent,
                                     std::optional<std::string> new_child_name, Overwrite overwrite,
                                     std::optional<std::vector<NodePtr>> new_parent_path) {
  auto self = shared_from_this();
  if (!new_parent) throw std::invalid_argument("a move needs a new parent");
  if (is_readonly() || new_parent->is_readonly()) throw mutable_::NotWriteableError();
  const std::string current = util::normalize(current_child_name);
  const std::string target = checked_child_name(new_child_name.value_or(current));
  // Both nodes are known to be writeable by now, so both caps are present and equality means the
  // same directory. Before the test above, two absent caps would have matched.
  const bool same_parent = new_parent->get_write_uri() == get_write_uri();
  // Without this return the child would be linked over itself and then deleted under the same
  // name, so it would be gone.
  if (same_parent && target == current) {
    co_return;  // a redundant rename/relink
  }
  Deferred<ChildEntry> reading = get_child_and_metadata(current);
  auto [child, metadata] = co_await std::move(reading);
  // A rename within this directory cannot make a cycle: no subtree walk.
  if (auto directory = std::dynamic_pointer_cast<IDirectoryNode>(child);
      directory && !same_parent) {
    // With a known path it is enough to see whether the moved directory lies on it; no directory
    // is read. This holds only if the path names the directories passed on the way down to the new
    // parent.
    if (new_parent_path) {
      const std::optional<Bytes> moved = directory->get_storage_index();
      auto is_moved = [&](const NodePtr& node) { return node->get_storage_index() == moved; };
      // A literal directory has no storage index, and two absent ones would compare equal, so the
      // index must be present before it is compared.
      if (moved && std::any_of(new_parent_path->begin(), new_parent_path->end(), is_moved)) {
        throw MoveIntoOwnSubtreeError(OWN_SUBTREE);
      }
    } else {
      Deferred<void> checked = refuse_move_into_own_subtree(directory, new_parent);
      co_await std::move(checked);
    }
  }
  // Only this class offers the moved-link form of add_entries(). Another implementation gets the
  // metadata through set_node() as if the caller had supplied it for a new link.
  if (auto parent = std::dynamic_pointer_cast<DirectoryNode>(new_parent)) {
    // The same link under its new name: it keeps its creation time.
    std::vector<AddEntry> entries{{target, child, metadata, true}};
    Deferred<void> linked = parent->add_entries(std::move(entries), overwrite);
    co_await std::move(linked);
  } else {
    Deferred<NodePtr> linked = new_parent->set_node(target, child, metadata, overwrite);
    co_await std::move(linked);
  }
  Deferred<NodePtr> unlinked = delete_child(current);
  co_await std::move(unlinked);
}

// --- Deep traversal --------------------------------------------------------------

std::shared_ptr<IMonitor> DirectoryNode::build_manifest() {
  // The directory is passed twice: as the root to walk from and as the origin the walker reports
  // on.
  return deep_traverse(shared_from_this(), std::make_shared<ManifestWalker>(shared_from_this()));
}

std::shared_ptr<IMonitor> DirectoryNode::start_deep_stats() {
  return deep_traverse(shared_from_this(), std::make_shared<DeepStats>(shared_from_this()));
}

std::shared_ptr<IMonitor> DirectoryNode::start_deep_check(bool verify, bool add_lease) {
  // The third argument of the checker is the repair flag, so false here checks without changing
  // the objects.
  return deep_traverse(shared_from_this(),
                       std::make_shared<DeepChecker>(shared_from_this(), verify, false, add_lease));
}

std::shared_ptr<IMonitor> DirectoryNode::start_deep_check_and_repair(bool verify, bool add_lease) {
  return deep_traverse(shared_from_this(),
                       std::make_shared<DeepChecker>(shared_from_this(), verify, true, add_lease));
}

}  // namespace merva::dirnode
