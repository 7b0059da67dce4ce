// The introducer's web page; see introweb.hpp.
#include "node/web/introweb.hpp"

#include <algorithm>
#include <chrono>

#include "node/introducer/server.hpp"
#include "node/util/idlib.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/util/version.hpp"
#include "node/web/common.hpp"
#include "node/web/static_files.hpp"
#include "node/web/template.hpp"

namespace merva::web {

namespace {

// Service name to count, in order of first appearance.
template <class Items>
ValueMap count_by_service(const Items& items) {
  // Works on subscribers and announcements alike, as it needs no more of an item than its
  // `service_name`. Services "b", "a", "b" give b: 2, a: 1.
  ValueMap counts;
  for (const auto& item : items) {
    Value key(item.service_name);
    const Value* existing = counts.find(key);
    // The old count is read through `existing` while the new value is being built, before the map
    // is changed.
    counts.insert_or_assign(key, Value(existing ? existing->as_int64() + 1 : std::int64_t{1}));
  }
  return counts;
}

// "name: count" for each service name in ascending order, joined by ", ".
std::string summary_text(const ValueMap& counts) {
  // Sorting pairs orders by name; the names are map keys and so distinct, which means the counts
  // do not affect the order. {b: 2, a: 1} gives "a: 1, b: 2", and an empty map the empty string.
  std::vector<std::pair<std::string, std::int64_t>> sorted;
  for (const auto& [name, count] : counts) sorted.emplace_back(name.as_text(), count.as_int64());
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  for (const auto& [name, count] : sorted) {
    if (!text.empty()) text += ", ";
    text += name + ": " + std::to_string(count);
  }
  return text;
}

}  // namespace

// "/usr/lib" becomes "/ usr/ lib"; the blanks give a browser places to wrap a long path.
std::string spaced_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    out.push_back(c);
    if (c == '/') out.push_back(' ');
  }
  return out;
}

// Keeps a reference to the node, which must therefore outlive this resource.
IntroducerRoot::IntroducerRoot(introducer::_IntroducerNode& node) : node_(node) {
  add_static_children(*this);
}

Deferred<std::shared_ptr<Resource>> IntroducerRoot::get_dynamic_child(const std::string& segment,
                                                                      Request&) {
  // The empty segment, as left by a trailing slash, leads back to this page. shared_from_this
  // requires that the root is itself held by a shared_ptr. Other names yield a null resource.
  if (segment.empty()) return succeed(shared_from_this());
  return succeed(std::shared_ptr<Resource>());
}

// Both formats are built at once, without waiting, and wrapped as finished results; nullopt tells
// the caller that the format is not one of these two.
std::optional<Deferred<Response>> IntroducerRoot::render_format(const std::string& format,
                                                                Request&) {
  if (format == "HTML") return succeed(render_HTML());
  if (format == "JSON") return succeed(render_JSON());
  return std::nullopt;
}

// The services appear in the order in which they are first met, not by name as in the summaries of
// the HTML page. Status and headers keep the defaults of Response.
Response IntroducerRoot::render_JSON() {
  auto& service = node_.introducer();
  ValueMap json;
  json.insert("subscription_summary", Value(count_by_service(service.get_subscribers())));
  json.insert("announcement_summary", Value(count_by_service(service.get_announcements())));
  Response response;
  response.body = util::jsonbytes::dumps(Value(std::move(json)), {.indent = 1}) + "\n";
  return response;
}

Response IntroducerRoot::render_HTML() {
  auto& service = node_.introducer();
  // A local copy, since it is sorted below; the introducer's own order is left as it is.
  auto announcements = service.get_announcements();
  auto subscribers = service.get_subscribers();
  TemplateElement element("introducer.xhtml");
  // The renderers capture their data by value, so none of them depends on the locals of this
  // function or on the introducer when it is called. A node id that is not known shows as "?".
  Slots node_data{
      {"my_nodeid", node_.nodeid() ? util::nodeid_b2a(*node_.nodeid()) : std::string("?")},
      {"version", std::string(full_app_version)},
      {"import_path", spaced_path(import_path())},
      {"rendered_at", render_time(wall_clock_now())},
  };
  element.add_renderer("node_data",
                       [node_data](pugi::xml_node tag) { fill_slots(tag, node_data); });
  std::string announced = summary_text(count_by_service(announcements));
  std::string subscribed = summary_text(count_by_service(subscribers));
  element.add_renderer("announcement_summary",
                       [announced](pugi::xml_node tag) { replace_with(tag, announced); });
  element.add_renderer("client_summary",
                       [subscribed](pugi::xml_node tag) { replace_with(tag, subscribed); });
  // Rows are grouped by service and ordered by nickname within it. std::sort is not stable, so
  // announcements equal in both may come out in either order.
  std::sort(announcements.begin(), announcements.end(), [](const auto& a, const auto& b) {
    return std::tie(a.service_name, a.nickname) < std::tie(b.service_name, b.nickname);
  });
  std::vector<Slots> service_rows;
  for (const auto& ann : announcements) {
    std::string hints = "connection hints: ";
    for (std::size_t i = 0; i < ann.connection_hints.size(); ++i) {
      // The blank goes before each hint but the first: two hints give "connection hints: h1 h2",
      // and none leaves the label alone.
      hints += (i ? " " : "") + ann.connection_hints[i];
    }
    service_rows.push_back(Slots{{"serverid", util::nodeid_b2a(ann.serverid)},
                                 {"nickname", ann.nickname},
                                 {"connection-hints", hints},
                                 {"connected", std::string("?")},
                                 {"announced", render_time(ann.when)},
                                 {"version", ann.version},
                                 {"service_name", ann.service_name}});
  }
  element.add_renderer("services",
                       [service_rows](pugi::xml_node tag) { slots_sequence(tag, service_rows); });
  std::vector<Slots> subscriber_rows;
  // Subscribers are not sorted: their rows keep the order in which the introducer returned them.
  for (const auto& sub : subscribers) {
    subscriber_rows.push_back(Slots{{"nickname", sub.nickname},
                                    {"tubid", sub.tubid},
                                    {"connected", sub.remote_address},
                                    {"since", render_time(sub.when)},
                                    {"version", sub.version},
                                    {"service_name", sub.service_name}});
  }
  element.add_renderer("subscribers", [subscriber_rows](pugi::xml_node tag) {
    slots_sequence(tag, subscriber_rows);
  });
  return text_response(200, "text/html; charset=utf-8", element.render());
}

}  // namespace merva::web
