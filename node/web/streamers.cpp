// Walks streamed as JSON lines; see streamers.hpp.
#include "node/web/streamers.hpp"

#include "node/dirnode/deep.hpp"
#include "node/util/base32.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/web/body_queue.hpp"
#include "node/web/check_results.hpp"

namespace merva::web {

namespace {

// Lines the walk may run ahead of the client (bytes).
constexpr std::uint64_t STREAM_QUEUE_LIMIT = 256 << 10;

// A node without such a cap gets an empty string, while the "cap" key itself is null when there is
// no URI.
Value cap_or_empty(const std::shared_ptr<const ParsedURI>& cap) {
  return Value(cap ? to_text(cap->to_string()) : std::string());
}

// `ManifestStreamer`: counts the statistics of every node and writes its
// line at once.
class ManifestStreamer : public dirnode::DeepStats {
 public:
  ManifestStreamer(std::shared_ptr<IDirectoryNode> origin, std::shared_ptr<BodyQueue> queue)
      : DeepStats(std::move(origin)), queue_(std::move(queue)) {}

  // Handles one node from statistics to written line, waiting inside for any check that
  // `add_results` starts. `path` is passed to the base class before its names are moved into the
  // line, so those two steps must keep their order.
  Deferred<void> add_node(NodePtr node, std::vector<std::string> path) override {
    co_await DeepStats::add_node(node, path);
    Value::List names;
    for (auto& name : path) names.push_back(Value(std::move(name)));
    ValueMap line;
    line.insert("path", Value::list(std::move(names)));
    auto uri = node->get_uri();
    line.insert("cap", uri ? Value(to_text(*uri)) : Value());
    // Directories are tested first; whatever is neither a directory nor unknown is called a file.
    const char* type = dynamic_cast<const IDirectoryNode*>(node.get()) ? "directory"
                       : node->is_unknown()                            ? "unknown"
                                                                       : "file";
    line.insert("type", Value(type));
    line.insert("verifycap", cap_or_empty(node->get_verify_cap()));
    line.insert("repaircap", cap_or_empty(node->get_repair_cap()));
    auto si = node->get_storage_index();
    line.insert("storage-index", Value(si ? to_text(util::b2a(*si)) : std::string()));
    // `add_results` receives `line` by reference and may suspend, so `line` must stay in this
    // frame, unmoved, until the await is over. `node` is given away here and must not be used
    // afterwards.
    Deferred<void> annotated = add_results(std::move(node), line);
    co_await std::move(annotated);
    queue_->write(to_bytes(json_line(Value(std::move(line)))));
    // The limit is tested after writing, so one line may carry the queue past it. Suspending here
    // is what holds the walk back for a slow client.
    if (queue_->over_limit()) co_await queue_->room();
  }

  // The same statistics go to the client as a line of type "stats" and to the caller as the
  // result.
  std::any finish() override {
    Value stats = get_results();
    ValueMap line;
    line.insert("type", Value("stats"));
    line.insert("stats", stats);
    queue_->write(to_bytes(json_line(Value(std::move(line)))));
    return stats;
  }

 protected:
  // What a line holds beyond the node's caps; written once this completes.
  virtual Deferred<void> add_results(NodePtr, ValueMap&) { return succeed(); }

 private:
  // Shared with `stream_walk`, which writes the closing error or cancellation text to the same
  // queue, so that text follows the lines already written.
  std::shared_ptr<BodyQueue> queue_;
};

// `DeepCheckStreamer`: checks (or checks and repairs) each node with the
// walk's monitor before its line is written; the walk waits for the check.
class DeepCheckStreamer final : public ManifestStreamer {
 public:
  DeepCheckStreamer(std::shared_ptr<IDirectoryNode> origin, std::shared_ptr<BodyQueue> queue,
                    DeepCheckOptions options)
      : ManifestStreamer(std::move(origin), std::move(queue)), options_(options) {}

 protected:
  // The key depends on the options, not on the node: a node that is not checkable skips the check
  // but still gets its results key, made from a null pointer.
  Deferred<void> add_results(NodePtr node, ValueMap& line) override {
    auto checkable = std::dynamic_pointer_cast<ICheckable>(node);
    if (options_.repair) {
      std::shared_ptr<const ICheckAndRepairResults> results;
      if (checkable) {
        Deferred<std::shared_ptr<const ICheckAndRepairResults>> checked =
            checkable->check_and_repair(monitor_, options_.verify, options_.add_lease);
        results = co_await std::move(checked);
      }
      line.insert("check-and-repair-results", json_check_and_repair_results(results.get()));
    } else {
      std::shared_ptr<const ICheckResults> results;
      if (checkable) {
        Deferred<std::shared_ptr<const ICheckResults>> checked =
            checkable->check(monitor_, options_.verify, options_.add_lease);
        results = co_await std::move(checked);
      }
      line.insert("check-results", json_check_results(results.get()));
    }
  }

 private:
  DeepCheckOptions options_;
};

// Splits at the first ": " only, so "Kind: a: b" gives "ERROR: Kind(a: b)". Without a separator
// the whole text is the kind and the parentheses are empty, as in "ERROR: unknown exception()".
// The longer failure text follows on the next line.
std::string failure_lines(std::exception_ptr failure) {
  std::string kind_and_text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    kind_and_text = util::exception_kind_and_text(e);
  } catch (...) {
    kind_and_text = "unknown exception";
  }
  std::size_t colon = kind_and_text.find(": ");
  std::string kind = kind_and_text.substr(0, colon);
  std::string args = colon == std::string::npos ? "" : kind_and_text.substr(colon + 2);
  return "ERROR: " + kind + "(" + args + ")\n" + failure_text(failure);
}

}  // namespace

std::string json_line(const Value& object) { return util::jsonbytes::dumps(object) + "\n"; }

namespace {

using MakeStreamer = std::function<std::shared_ptr<dirnode::IDeepWalker>(
    std::shared_ptr<IDirectoryNode>, std::shared_ptr<BodyQueue>)>;

// Nothing is walked here; the walk begins when `response.stream` is called with a writer. The
// captures live in that function object, not in the coroutine's frame, so it must still exist
// while the body uses them, and `writer` must last until the queue has drained.
Response stream_walk(std::shared_ptr<IDirectoryNode> origin, MakeStreamer make_streamer) {
  Response response;
  response.stream = [origin, make_streamer](BodyWriter& writer) -> Deferred<void> {
    auto queue = std::make_shared<BodyQueue>(writer, STREAM_QUEUE_LIMIT);
    std::shared_ptr<dirnode::IDeepWalker> walker = make_streamer(origin, queue);
    std::shared_ptr<IMonitor> monitor = dirnode::deep_traverse(origin, walker);
    // The client went away: the walk stops at its next check.
    std::weak_ptr<IMonitor> weak = monitor;
    // Holding the monitor weakly keeps the queue's callback from prolonging its life; a failure
    // reported after the monitor is gone does nothing.
    queue->on_failure([weak] {
      if (auto m = weak.lock()) m->cancel();
    });
    try {
      // Cancellation must be caught before the general handler, which would report it as an error.
      // The handlers only queue text, because a coroutine may not await inside a catch block.
      co_await monitor->when_done();
    } catch (const OperationCancelledError&) {
      queue->write(to_bytes("Operation Cancelled"));
    } catch (...) {
      queue->write(to_bytes(failure_lines(std::current_exception())));
    }
    // Reached after success, failure and cancellation alike, so that queued lines, including the
    // closing text, are dealt with before the body ends.
    co_await queue->drained();
  };
  return response;
}

}  // namespace

Response stream_manifest(std::shared_ptr<IDirectoryNode> origin) {
  return stream_walk(std::move(origin), [](auto dir, auto queue) {
    return std::make_shared<ManifestStreamer>(std::move(dir), std::move(queue));
  });
}

Response stream_deep_check(std::shared_ptr<IDirectoryNode> origin, DeepCheckOptions options) {
  return stream_walk(std::move(origin), [options](auto dir, auto queue) {
    return std::make_shared<DeepCheckStreamer>(std::move(dir), std::move(queue), options);
  });
}

}  // namespace merva::web
