// The table of long-running operations (`OphandleTable`): a child service
// of the client's web server, mounted as /operations. A walk started with
// `ophandle=` (the directory handler) is kept here with its monitor and the
// resource that renders its results, until a release timer, a read with
// `release-after-complete`, or `t=cancel` forgets it.
//
// Release timers: `retain-for` seconds when a request gives it (at the start
// or at a read), one day after a read of a finished operation, and when an
// operation finishes with no timer pending, the larger of four days and the
// time the walk took. A handle given to a new operation starts afresh: the
// old entry's timer goes with it, and its monitor no longer touches the
// table. At most MAX_HANDLES handles are kept. Loop-thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "node/core/monitor.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/service.hpp"
#include "node/web/resource.hpp"

namespace merva::web {

class OphandleTable final : public Resource, public util::Service {
 public:
  static constexpr double UNCOLLECTED_HANDLE_LIFETIME = 4 * 86400;
  static constexpr double COLLECTED_HANDLE_LIFETIME = 86400;
  // The longest `retain-for` accepted (seconds): ten years keeps every
  // deadline far inside what the clock can represent.
  static constexpr long long MAX_RETAIN_FOR = 10LL * 366 * 86400;
  // Handles kept at most; a new one beyond them forgets the oldest finished
  // operation, or is refused (503) while every one still runs.
  static constexpr std::size_t MAX_HANDLES = 1000;

  explicit OphandleTable(util::EventLoop& loop);
  ~OphandleTable() override;

  // Keeps `monitor` under the request's `ophandle` (the caller refused an
  // empty one), replacing any entry of that handle.
  void add_monitor(Request& req, std::shared_ptr<IMonitor> monitor,
                   std::shared_ptr<Resource> renderer);
  // 302 to /operations/<handle>, with ?output=<output> when given.
  Response redirect_to(const Request& req) const;

  Deferred<std::shared_ptr<Resource>> get_dynamic_child(const std::string& handle,
                                                        Request& req) override;
  Deferred<Response> render(Request&) override { return succeed(no_resource_page()); }
  Deferred<void> stop_service() override;

  bool has_handle(const std::string& handle) const { return handles_.count(handle) != 0; }

 private:
  struct Entry {
    std::shared_ptr<IMonitor> monitor;
    std::shared_ptr<Resource> renderer;
    double added;
    // Identifies this entry, so a reused handle's old monitor is ignored.
    std::uint64_t serial;
  };

  void set_timer(const std::string& handle, double seconds);
  void release(const std::string& handle);
  void operation_complete(const std::string& handle, std::uint64_t serial);

  util::EventLoop& loop_;
  std::map<std::string, Entry> handles_;
  std::map<std::string, util::DelayedCall> timers_;
  std::uint64_t next_serial_ = 0;
  // Callbacks of monitors that outlive the table see it gone.
  std::shared_ptr<OphandleTable*> self_;
};

// The `retain-for` argument in seconds, or none when absent. A value that is
// not a decimal integer fails unmapped (500); a negative one, or one above
// MAX_RETAIN_FOR, is WebError 400.
std::optional<long long> parse_retain_for(const Request& req);

}  // namespace merva::web
