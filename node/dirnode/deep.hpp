// Deep traversal of a directory tree and three of its walkers: the deep
// statistics (files by kind, sizes, a histogram of file sizes), the
// manifest (every path with its cap, the verify caps and storage indexes)
// and the deep check (every object checked, perhaps repaired, one at a time).
//
// A traversal reaches every node once: a directory, its unknown children,
// its files, then each subdirectory with everything below it, all in name
// order; a node linked in several places (or a directory linking its own
// ancestor) is reached once, under the first path found. It answers its
// Monitor at once; while it runs, the monitor's status is the walker's live
// results (an IDeepResults), and at the end the walker's `finish()`, or the
// failure that ended it. Cancelling stops it at the next directory or
// file (a check already running completes, or ends itself, first).
//
// Used by the directory node and the web gateway. Loop-thread only.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "node/core/check_results.hpp"
#include "node/core/monitor.hpp"
#include "node/core/node_interfaces.hpp"
#include "node/util/log.hpp"
#include "node/util/value.hpp"

namespace merva::dirnode {

// A walker: called once before the walk, once per reached node (the root
// with the empty path), once per listed directory before its children;
// `finish` gives the walk's result.
class IDeepWalker : public virtual Interface {
 public:
  virtual void set_monitor(std::shared_ptr<Monitor> monitor) = 0;
  virtual Deferred<void> add_node(NodePtr node, std::vector<std::string> path) = 0;
  virtual Deferred<void> enter_directory(std::shared_ptr<IDirectoryNode> parent,
                                         const Children& children) = 0;
  virtual std::any finish() = 0;
};

// What a monitor's status holds while a walk runs.
class IDeepResults : public virtual Interface {
 public:
  virtual Value get_results() const = 0;
};

// Directories this many levels below the root are reached but not listed:
// a deeper chain (a long one of cheap immutable directories, say) would hold
// a frame per level. Their branch ends with a log entry; the walk goes on.
inline constexpr std::size_t MAX_TRAVERSAL_DEPTH = 1000;

// `max_depth` is MAX_TRAVERSAL_DEPTH but in tests, which reach the bound
// with a short chain.
std::shared_ptr<IMonitor> deep_traverse(std::shared_ptr<IDirectoryNode> root,
                                        std::shared_ptr<IDeepWalker> walker,
                                        std::size_t max_depth = MAX_TRAVERSAL_DEPTH);

class DeepStats : public IDeepWalker,
                  public IDeepResults,
                  public std::enable_shared_from_this<DeepStats> {
 public:
  static constexpr int API_VERSION = 1;

  explicit DeepStats(std::shared_ptr<IDirectoryNode> origin);

  // Records the origin's storage index on the monitor and makes these
  // results its status.
  void set_monitor(std::shared_ptr<Monitor> monitor) override;
  Deferred<void> add_node(NodePtr node, std::vector<std::string> path) override;
  Deferred<void> enter_directory(std::shared_ptr<IDirectoryNode> parent,
                                 const Children& children) override;
  // The results (a Value mapping).
  std::any finish() override { return get_results(); }

  void add(const std::string& key, std::uint64_t value = 1);
  void max(const std::string& key, std::uint64_t value);
  // The inclusive size range (low, high) that `size` is counted in: (0, 0),
  // (1, 3), (4, 10), (11, 31), ..., each high end the integer part of a
  // power of the square root of ten.
  std::pair<std::uint64_t, std::uint64_t> which_bucket(std::uint64_t size);
  void histogram(const std::string& key, std::uint64_t size);

  // "api-version", the counters, and "size-files-histogram": (low, high,
  // count) triples in ascending order, only buckets with a count.
  Value get_results() const override;

 protected:
  std::shared_ptr<IDirectoryNode> origin_;
  std::shared_ptr<Monitor> monitor_;

 private:
  std::vector<std::pair<std::string, std::uint64_t>> stats_;
  std::map<std::string, std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t>>
      histograms_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> buckets_{{0, 0}, {1, 3}};
};

class ManifestWalker final : public DeepStats {
 public:
  explicit ManifestWalker(std::shared_ptr<IDirectoryNode> origin);

  Deferred<void> add_node(NodePtr node, std::vector<std::string> path) override;
  // "manifest": [path tuple, cap] pairs in the order reached; "verifycaps"
  // and "storage-index": sets of texts; "stats": the deep statistics.
  Value get_results() const override;

 private:
  Value::List manifest_;
  std::set<std::string> storage_index_strings_;
  std::set<std::string> verifycaps_;
};

// Checks (with `repair`: checks and repairs) every node the walk reaches,
// waiting for each before the walk goes on; nodes that answer no result
// (literal files, unknown and prohibited caps) are not counted. The
// monitor's status is the live results object (DeepCheckResults, or
// DeepCheckAndRepairResults with `repair`), which `finish` completes with
// the deep statistics and answers.
class DeepChecker final : public IDeepWalker, public std::enable_shared_from_this<DeepChecker> {
 public:
  DeepChecker(std::shared_ptr<IDirectoryNode> root, bool verify, bool repair, bool add_lease);

  void set_monitor(std::shared_ptr<Monitor> monitor) override;
  Deferred<void> add_node(NodePtr node, std::vector<std::string> path) override;
  Deferred<void> enter_directory(std::shared_ptr<IDirectoryNode> parent,
                                 const Children& children) override;
  // The shared_ptr of the results object (as set on the monitor).
  std::any finish() override;

 private:
  bool verify_;
  bool repair_;
  bool add_lease_;
  std::shared_ptr<Monitor> monitor_;
  std::shared_ptr<DeepCheckResults> check_results_;
  std::shared_ptr<DeepCheckAndRepairResults> repair_results_;
  std::shared_ptr<DeepStats> stats_;
  util::MessageId started_;
};

}  // namespace merva::dirnode
