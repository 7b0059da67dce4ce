// Deep traversal and its walkers. See deep.hpp.
#include "node/dirnode/deep.hpp"

#include <cmath>
#include <utility>

#include "node/core/unknown.hpp"
#include "node/core/uri.hpp"
#include "node/util/base32.hpp"
#include "node/util/eventloop.hpp"

namespace merva::dirnode {
namespace {

// Files handed to the walker between two turns of the loop, so that a very
// large directory does not hold the loop.
constexpr std::size_t FILES_PER_TURN = 100;

// The state of one traversal, shared by pointer among its coroutines and the final callbacks, so
// it lives until the last of them is done.
struct Walk {
  std::shared_ptr<IDeepWalker> walker;
  std::shared_ptr<Monitor> monitor;
  // Verify caps of the nodes already queued, the root included. A node without a verify cap is not
  // recorded and is reported each time it is met.
  std::set<Bytes> seen_verifycaps;
  std::size_t max_depth;
};

// A path as a chain of shared prefixes: a child's path costs its own name,
// not a copy of its parent's, however deep the tree. Null is the root.
struct PathLink {
  std::shared_ptr<const PathLink> parent;
  std::string name;
  std::size_t depth;  // names from the root, this one included
};
using Path = std::shared_ptr<const PathLink>;

// A null parent path gives depth 1: "a" in the root has depth 1, and "b" inside it depth 2.
Path child_path(const Path& path, const std::string& name) {
  return std::make_shared<const PathLink>(PathLink{path, name, path ? path->depth + 1 : 1});
}

std::size_t depth_of(const Path& path) { return path ? path->depth : 0; }

// The names from the root, for the walker.
std::vector<std::string> names_of(const Path& path) {
  // The chain runs from the leaf to the root, so the slots are filled from the back: for a/b, "b"
  // goes to index 1, then "a" to index 0. The root gives an empty list.
  std::vector<std::string> out(depth_of(path));
  for (const PathLink* link = path.get(); link != nullptr; link = link->parent.get()) {
    out[link->depth - 1] = link->name;
  }
  return out;
}

// The path a/b becomes "/a/b", and the root an empty string.
std::string joined(const Path& path) {
  std::string out;
  for (const std::string& name : names_of(path)) out += "/" + name;
  return out;
}

// Declared ahead because the two coroutines call each other: visit lists a directory, and
// handle_children visits its subdirectories.
Deferred<void> visit(std::shared_ptr<Walk> walk, std::shared_ptr<IDirectoryNode> dir, Path path);

// Sorts the children into files and subdirectories, then hands over the files before descending.
// The parameters are taken by value so that the coroutine frame owns them across its suspensions.
Deferred<void> handle_children(std::shared_ptr<Walk> walk, std::shared_ptr<IDirectoryNode> parent,
                               Path path, Children children) {
  walk->monitor->raise_if_cancelled();
  // Started here but awaited only after the sorting loop, so unknown children reach the walker
  // before that wait. The walker gets a reference to the children, which this frame keeps alive.
  Deferred<void> entered = walk->walker->enter_directory(parent, children);
  std::vector<std::pair<NodePtr, Path>> files;
  std::vector<std::pair<std::shared_ptr<IDirectoryNode>, Path>> subdirs;
  // std::map orders UTF-8 names by code point.
  for (const auto& [name, entry] : children) {
    const NodePtr& child = entry.first;
    // Tested before the duplicate check, so an unknown node linked twice is reported twice.
    if (child->is_unknown()) {
      // Nothing to wait for on an unknown cap, and nothing to report.
      walk->walker->add_node(child, names_of(child_path(path, name)))
          .add_errback([](std::exception_ptr) {});
      continue;
    }
    if (auto verifycap = child->get_verify_cap()) {
      // A node is marked when it is queued, not when it is visited. This ends cycles, since a link
      // back to an ancestor is skipped here, and of two names for one node only the first met is
      // reported.
      if (!walk->seen_verifycaps.insert(verifycap->to_string()).second) continue;
    }
    // Decided by the node's type, not its cap: a ProhibitedNode around a directory is not an
    // IDirectoryNode, so it is queued with the files, reported and never listed.
    if (auto subdir = std::dynamic_pointer_cast<IDirectoryNode>(child)) {
      subdirs.emplace_back(std::move(subdir), child_path(path, name));
    } else {
      files.emplace_back(child, child_path(path, name));
    }
  }
  co_await std::move(entered);
  std::size_t handed = 0;
  for (auto& [file, file_path] : files) {
    walk->monitor->raise_if_cancelled();
    Deferred<void> added = walk->walker->add_node(file, names_of(file_path));
    co_await std::move(added);
    // Pauses after the 100th, 200th and so on file; the count starts again for each directory.
    if (++handed % FILES_PER_TURN == 0) co_await util::fire_eventually();
  }
  // Each subtree is finished before the next begins, so the walk is depth first. A failure in one
  // leaves through the co_await and ends the whole walk.
  for (auto& [subdir, subdir_path] : subdirs) {
    Deferred<void> visited = visit(walk, std::move(subdir), std::move(subdir_path));
    co_await std::move(visited);
  }
}

// Reports the directory first, then lists it and handles its children. The cancellation check
// throws, and that exception travels up through the waiting coroutines to the errback in
// deep_traverse.
Deferred<void> visit(std::shared_ptr<Walk> walk, std::shared_ptr<IDirectoryNode> dir, Path path) {
  walk->monitor->raise_if_cancelled();
  Deferred<void> added = walk->walker->add_node(dir, names_of(path));
  co_await std::move(added);
  // The root has depth 0. With max_depth 2, the root and /a are listed while /a/b is only
  // reported; with max_depth 0 nothing beyond the root is reported.
  if (depth_of(path) >= walk->max_depth) {
    // Reached and counted, not entered: the branch below is left out, the
    // rest of the walk goes on.
    util::msg("deep traversal stops at %(depth)d levels: %(path)s is not entered",
              {{"depth", static_cast<std::int64_t>(walk->max_depth)}, {"path", joined(path)}},
              {.level = util::LogLevel::WEIRD, .facility = "merva.dirnode.deep"});
    co_return;
  }
  Deferred<Children> listing = dir->list();
  Children children = co_await std::move(listing);
  Deferred<void> handled = handle_children(walk, dir, std::move(path), std::move(children));
  co_await std::move(handled);
}

}  // namespace

// Returns the monitor without waiting for the walk, whose outcome arrives through it. The walker
// must receive the monitor before visit starts, because its add_node may already need it, as
// DeepChecker's does.
std::shared_ptr<IMonitor> deep_traverse(std::shared_ptr<IDirectoryNode> root,
                                        std::shared_ptr<IDeepWalker> walker,
                                        std::size_t max_depth) {
  auto walk = std::make_shared<Walk>(Walk{walker, std::make_shared<Monitor>(), {}, max_depth});
  walker->set_monitor(walk->monitor);
  // visit does not check for duplicates itself, so the root is marked here; otherwise a link back
  // to it would be walked a second time.
  if (auto verifycap = root->get_verify_cap()) walk->seen_verifycaps.insert(verifycap->to_string());
  // Success finishes the monitor with the walker's result, and a failure, cancellation included,
  // with the exception. Both callbacks hold the walk, which keeps walker and monitor alive until
  // then.
  visit(walk, std::move(root), nullptr)
      .add_callbacks([walk] { walk->monitor->finish(walk->walker->finish()); },
                     [walk](std::exception_ptr failure) { walk->monitor->finish(failure); });
  return walk->monitor;
}

// --- Deep statistics ---------------------------------------------------------------

DeepStats::DeepStats(std::shared_ptr<IDirectoryNode> origin) : origin_(std::move(origin)) {
  // Every counter is created at zero, so the results name it even when nothing was counted.
  for (const char* key :
       {"count-immutable-files", "count-mutable-files", "count-literal-files", "count-files",
        "count-directories", "count-unknown", "size-immutable-files", "size-literal-files",
        "size-directories", "largest-directory", "largest-directory-children",
        "largest-immutable-file"}) {
    stats_.emplace_back(key, 0);
  }
}

// Publishes this object itself as the status, so a reader in the middle of a walk sees the running
// counts. The object must be owned by a shared_ptr, or shared_from_this throws.
void DeepStats::set_monitor(std::shared_ptr<Monitor> monitor) {
  monitor_ = std::move(monitor);
  monitor_->origin_si = origin_->get_storage_index();
  monitor_->set_status(std::static_pointer_cast<const IDeepResults>(shared_from_this()));
}

void DeepStats::add(const std::string& key, std::uint64_t value) {
  for (auto& [name, count] : stats_) {
    if (name == key) {
      count += value;
      return;
    }
  }
  stats_.emplace_back(key, value);
}

// Keeps the larger of the stored and the given value, where add sums them; an unknown key is
// appended with the value.
void DeepStats::max(const std::string& key, std::uint64_t value) {
  for (auto& [name, count] : stats_) {
    if (name == key) {
      count = std::max(count, value);
      return;
    }
  }
  stats_.emplace_back(key, value);
}

// Finds the range holding the size, appending ranges on demand whose upper ends are powers of the
// square root of ten, rounded down. After a range ending at 10, low is 11 and the power climbs 1,
// 3.16, 10, 31.6, giving 11 to 31; the next is 32 to 100. buckets_ must already hold a range,
// since the first new one starts from its last.
std::pair<std::uint64_t, std::uint64_t> DeepStats::which_bucket(std::uint64_t size) {
  const double root = std::sqrt(10.0);
  for (std::size_t i = 0;; ++i) {
    if (i == buckets_.size()) {
      const std::uint64_t low = buckets_.back().second + 1;
      double power = 1;
      while (power < static_cast<double>(low)) power *= root;
      // Whole powers land at or just above the exact values, so even powers
      // give exact powers of ten.
      buckets_.emplace_back(low, static_cast<std::uint64_t>(power));
    }
    if (buckets_[i].first <= size && size <= buckets_[i].second) return buckets_[i];
  }
}

// The count starts at zero on first use, so ranges that no file fell into are absent from the
// results.
void DeepStats::histogram(const std::string& key, std::uint64_t size) {
  histograms_[key][which_bucket(size)] += 1;
}

Deferred<void> DeepStats::add_node(NodePtr node, std::vector<std::string>) {
  if (std::dynamic_pointer_cast<UnknownNode>(node)) {
    add("count-unknown");
  } else if (std::dynamic_pointer_cast<IDirectoryNode>(node)) {
    add("count-directories");
  } else if (std::dynamic_pointer_cast<IMutableFileNode>(node)) {
    add("count-files");
    add("count-mutable-files");  // mutable sizes are not known without a read
  } else if (std::dynamic_pointer_cast<IImmutableFileNode>(node)) {
    add("count-files");
    // A file without a known size counts as 0 bytes, in the histogram too.
    const std::uint64_t size = node->get_size().value_or(0);
    histogram("size-files-histogram", size);
    // Both kinds share the file count and the histogram; only the cap tells a literal file, which
    // is then left out of the immutable totals.
    if (std::dynamic_pointer_cast<const LiteralFileURI>(node->get_cap())) {
      add("count-literal-files");
      add("size-literal-files", size);
    } else {
      add("count-immutable-files");
      add("size-immutable-files", size);
      max("largest-immutable-file", size);
    }
  }
  // Prohibited nodes and verify caps count as nothing.
  return succeed();
}

Deferred<void> DeepStats::enter_directory(std::shared_ptr<IDirectoryNode> parent,
                                          const Children& children) {
  // Directory sizes are gathered here and not in add_node, so a directory reported at the depth
  // limit but never entered adds to the directory count and not to the sizes.
  if (std::optional<std::uint64_t> size = parent->get_size()) {
    add("size-directories", *size);
    max("largest-directory", *size);
  }
  max("largest-directory-children", children.size());
  return succeed();
}

// Builds a new value from the current counters and changes nothing, so it can be called during a
// walk and again after it.
Value DeepStats::get_results() const {
  ValueMap results;
  results.insert("api-version", Value(API_VERSION));
  for (const auto& [name, count] : stats_) results.insert(name, Value(count));
  for (const auto& [key, buckets] : histograms_) {
    Value::List triples;
    for (const auto& [bucket, count] : buckets) {
      triples.push_back(Value::tuple({Value(bucket.first), Value(bucket.second), Value(count)}));
    }
    results.insert(key, Value::list(std::move(triples)));
  }
  // Keeps the key present, as an empty list, when the walk met no immutable or literal file.
  if (!histograms_.contains("size-files-histogram")) {
    results.insert("size-files-histogram", Value::list());
  }
  return Value(std::move(results));
}

// --- Manifest ----------------------------------------------------------------------

ManifestWalker::ManifestWalker(std::shared_ptr<IDirectoryNode> origin)
    : DeepStats(std::move(origin)) {}

// Records a pair of path and cap text for each node, with an empty path for the root and empty
// text for a node without a URI. The two sets swallow repeats, but the manifest list does not. The
// counts come from passing the node on to the base class.
Deferred<void> ManifestWalker::add_node(NodePtr node, std::vector<std::string> path) {
  Value::List names(path.begin(), path.end());
  manifest_.push_back(Value::tuple(
      {Value::tuple(std::move(names)), Value(to_text(node->get_uri().value_or(Bytes{})))}));
  if (std::optional<Bytes> si = node->get_storage_index()) {
    storage_index_strings_.insert(to_text(util::b2a(*si)));
  }
  if (auto verifycap = node->get_verify_cap()) verifycaps_.insert(to_text(verifycap->to_string()));
  return DeepStats::add_node(std::move(node), std::move(path));
}

Value ManifestWalker::get_results() const {
  ValueMap results;
  results.insert("manifest", Value::list(manifest_));
  results.insert("verifycaps", Value::set(Value::List(verifycaps_.begin(), verifycaps_.end())));
  results.insert("storage-index", Value::set(Value::List(storage_index_strings_.begin(),
                                                         storage_index_strings_.end())));
  // The qualified name is needed: a plain get_results() would call this method again without end.
  results.insert("stats", DeepStats::get_results());
  return Value(std::move(results));
}

// --- Deep check ----------------------------------------------------------------------

namespace {

constexpr std::string_view DEEP_CHECK_FACILITY = "merva.dirnode.deep-check";

}  // namespace

// Creates just one of the two result objects, chosen by repair; the other pointer stays null, so
// each later use must branch on repair_ again. stats_ serves purely as a counter: it is never
// given the monitor, so the status stays the checker's own.
DeepChecker::DeepChecker(std::shared_ptr<IDirectoryNode> root, bool verify, bool repair,
                         bool add_lease)
    : verify_(verify),
      repair_(repair),
      add_lease_(add_lease),
      stats_(std::make_shared<DeepStats>(root)) {
  std::optional<Bytes> root_si = root->get_storage_index();
  if (repair_) {
    repair_results_ = std::make_shared<DeepCheckAndRepairResults>(root_si);
  } else {
    check_results_ = std::make_shared<DeepCheckResults>(root_si);
  }
  started_ = util::msg("deep-check starting (%(si)s), verify=%(verify)s, repair=%(repair)s",
                       {{"si", root_si ? to_text(util::b2a(*root_si)) : std::string()},
                        {"verify", verify_},
                        {"repair", repair_}},
                       {.facility = DEEP_CHECK_FACILITY});
}

// The published object is the one add_node fills, so the status shows the results gathered so far.
void DeepChecker::set_monitor(std::shared_ptr<Monitor> monitor) {
  monitor_ = std::move(monitor);
  if (repair_) {
    monitor_->set_status(std::shared_ptr<const IDeepCheckAndRepairResults>(repair_results_));
  } else {
    monitor_->set_status(std::shared_ptr<const IDeepCheckResults>(check_results_));
  }
}

Deferred<void> DeepChecker::add_node(NodePtr node, std::vector<std::string> path) {
  // Keep the walker alive while a check runs.
  auto self = shared_from_this();
  // A node that cannot be checked skips this block and is only counted.
  if (auto checkable = std::dynamic_pointer_cast<ICheckable>(node)) {
    if (repair_) {
      Deferred<std::shared_ptr<const ICheckAndRepairResults>> checked =
          checkable->check_and_repair(monitor_, verify_, add_lease_);
      // The path is not moved here because the count below still needs it. If the check fails, the
      // co_await throws, so the node stays uncounted and the walk ends.
      repair_results_->add_check_and_repair(co_await std::move(checked), path);
    } else {
      Deferred<std::shared_ptr<const ICheckResults>> checked =
          checkable->check(monitor_, verify_, add_lease_);
      check_results_->add_check(co_await std::move(checked), path);
    }
  }
  Deferred<void> counted = stats_->add_node(std::move(node), std::move(path));
  co_await std::move(counted);
}

Deferred<void> DeepChecker::enter_directory(std::shared_ptr<IDirectoryNode> parent,
                                            const Children& children) {
  return stats_->enter_directory(std::move(parent), children);
}

// deep_traverse calls this only after a walk that succeeded, so after a failure or cancellation
// the results carry no merged statistics.
std::any DeepChecker::finish() {
  util::msg("deep-check done", {}, {.facility = DEEP_CHECK_FACILITY, .parent = started_});
  // Held by value, since the Value it comes from is a temporary that is gone after this statement.
  const ValueMap stats = stats_->get_results().as_map();
  if (repair_) {
    repair_results_->update_stats(stats);
    // std::any matches on the exact type, so the pointer is converted to the const interface
    // first, and a reader must ask for that same type.
    return std::shared_ptr<const IDeepCheckAndRepairResults>(repair_results_);
  }
  check_results_->update_stats(stats);
  return std::shared_ptr<const IDeepCheckResults>(check_results_);
}

}  // namespace merva::dirnode
