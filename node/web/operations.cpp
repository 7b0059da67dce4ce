// The operations table; see operations.hpp.
#include "node/web/operations.hpp"

#include <algorithm>
#include <any>
#include <charconv>

#include "node/web/common.hpp"

namespace merva::web {

// Keeps long-running operations reachable by handle until they are forgotten. add_monitor stores
// an entry and hooks its completion, get_dynamic_child looks it up, adjusts its timer and returns
// its renderer, and release drops entry and timer together. Two maps share the handle as key, and
// a running operation may have an entry without a timer. Timer and monitor callbacks reach the
// table through a weak pointer, so they do nothing once it is gone.
std::optional<long long> parse_retain_for(const Request& req) {
  std::optional<std::string> arg = get_arg(req, "retain-for");
  if (!arg) return std::nullopt;
  long long value = 0;
  const char* begin = arg->data();
  const char* end = begin + arg->size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // Tested before the syntax check because it has its own answer: a number too long for long long
  // is a 400, even with stray characters after it.
  if (ec == std::errc::result_out_of_range) {
    throw WebError("retain-for= is out of range: '" + *arg + "'", 400);
  }
  // from_chars stops at the first character it cannot use, so "60" passes while "60s" leaves `ptr`
  // short of `end` and is rejected.
  if (arg->empty() || ec != std::errc() || ptr != end) {
    throw std::invalid_argument("invalid literal for retain-for: '" + *arg + "'");
  }
  if (value < 0 || value > OphandleTable::MAX_RETAIN_FOR) {
    throw WebError("retain-for= must be between 0 and " +
                       std::to_string(OphandleTable::MAX_RETAIN_FOR) + " seconds, not " + *arg,
                   400);
  }
  return value;
}

OphandleTable::OphandleTable(util::EventLoop& loop)
    : loop_(loop), self_(std::make_shared<OphandleTable*>(this)) {}

OphandleTable::~OphandleTable() {
  for (auto& [handle, timer] : timers_) {
    if (timer.active()) timer.cancel();
  }
}

void OphandleTable::add_monitor(Request& req, std::shared_ptr<IMonitor> monitor,
                                std::shared_ptr<Resource> renderer) {
  std::string handle = get_arg(req, "ophandle", "").value();
  // Parsed before anything is released, so a bad value throws while the old entry of this handle
  // is still in place.
  std::optional<long long> retain_for = parse_retain_for(req);
  // A reused handle belongs to the new operation alone: the old entry's
  // timer must not cut the new one short.
  release(handle);
  // Checked after the release above, so reusing a handle in a full table drops it to 999 entries
  // and evicts nothing else.
  if (handles_.size() >= MAX_HANDLES) {
    // Room is made by forgetting the oldest finished operation; while all
    // of them still run, the new one is stopped and refused.
    auto oldest = handles_.end();
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
      if (it->second.monitor->is_finished() &&
          (oldest == handles_.end() || it->second.added < oldest->second.added)) {
        oldest = it;
      }
    }
    if (oldest == handles_.end()) {
      monitor->cancel();
      throw WebError("too many operations are running (" + std::to_string(MAX_HANDLES) +
                         "); try again once some have finished",
                     503);
    }
    // The key is copied because release takes a reference and erases the very map element that
    // holds it.
    release(std::string(oldest->first));
  }
  std::uint64_t serial = next_serial_++;
  handles_[handle] = Entry{monitor, std::move(renderer), loop_.seconds(), serial};
  // Entry and timer are in place before the callbacks are attached, so an operation that has
  // already finished finds both and keeps its requested time.
  if (retain_for) set_timer(handle, static_cast<double>(*retain_for));
  std::weak_ptr<OphandleTable*> weak = self_;
  auto complete = [weak, handle, serial] {
    if (auto self = weak.lock()) (*self)->operation_complete(handle, serial);
  };
  // Failure counts as completion too, so failed operations also get a release timer.
  monitor->when_done().add_callbacks([complete](const std::any&) { complete(); },
                                     [complete](std::exception_ptr) { complete(); });
}

Response OphandleTable::redirect_to(const Request& req) const {
  std::string target = "/operations/" + url_quote(get_arg(req, "ophandle", "").value(), "");
  std::string output = get_arg(req, "output", "").value();
  if (!output.empty()) target += "?output=" + url_quote_plus(output);
  // The web:: prefix selects the free function; the bare name would find this member.
  return web::redirect_to(req, target);
}

Deferred<std::shared_ptr<Resource>> OphandleTable::get_dynamic_child(const std::string& handle,
                                                                     Request& req) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) throw WebError("unknown/expired handle '" + handle + "'", 404);
  // A copy, because release may erase the map element while its monitor and renderer are still
  // needed below.
  Entry entry = it->second;
  std::string t = get_arg(req, "t", "status").value();
  // Only a POST cancels; a GET with t=cancel is handled as an ordinary read. The renderer is still
  // returned for this last request.
  if (t == "cancel" && req.method == "POST") {
    entry.monitor->cancel();
    release(handle);
  } else {
    std::optional<long long> retain_for = parse_retain_for(req);
    if (retain_for) set_timer(handle, static_cast<double>(*retain_for));
    if (entry.monitor->is_finished()) {
      // This wins over `retain-for`: release also removes the timer set just above.
      if (boolean_of_arg(get_arg(req, "release-after-complete", "false").value())) {
        release(handle);
      } else if (!retain_for) {
        set_timer(handle, COLLECTED_HANDLE_LIFETIME);
      }
    }
  }
  // Read after the timers are settled, so a failed operation expires like any other even though
  // its error is rethrown here.
  std::any status = entry.monitor->get_status();
  if (const auto* failure = std::any_cast<std::exception_ptr>(&status); failure && *failure) {
    std::rethrow_exception(*failure);
  }
  return succeed(entry.renderer);
}

Deferred<void> OphandleTable::stop_service() {
  for (auto& [handle, timer] : timers_) {
    if (timer.active()) timer.cancel();
  }
  // Clearing the handles also makes late completions harmless, as operation_complete then finds no
  // entry.
  timers_.clear();
  handles_.clear();
  return Service::stop_service();
}

void OphandleTable::set_timer(const std::string& handle, double seconds) {
  auto it = timers_.find(handle);
  if (it != timers_.end() && it->second.active()) it->second.cancel();
  std::weak_ptr<OphandleTable*> weak = self_;
  timers_[handle] = loop_.call_later(seconds, [weak, handle] {
    if (auto self = weak.lock()) (*self)->release(handle);
  });
}

void OphandleTable::release(const std::string& handle) {
  auto it = timers_.find(handle);
  if (it != timers_.end()) {
    if (it->second.active()) it->second.cancel();
    timers_.erase(it);
  }
  handles_.erase(handle);
}

void OphandleTable::operation_complete(const std::string& handle, std::uint64_t serial) {
  auto it = handles_.find(handle);
  // If a handle is reused, the old monitor still carries, say, serial 4 while the entry has 5, so
  // its completion is ignored.
  if (it == handles_.end() || it->second.serial != serial) return;
  auto timer = timers_.find(handle);
  if (timer != timers_.end() && timer->second.active()) return;
  double took = loop_.seconds() - it->second.added;
  // A walk of one hour is kept four days; one of six days (518400 s, above 345600) is kept six
  // more.
  set_timer(handle, std::max(UNCOLLECTED_HANDLE_LIFETIME, took));
}

}  // namespace merva::web
