// The welcome page; see welcome.hpp.
#include "node/web/welcome.hpp"

#include <algorithm>

#include "node/client/server_object.hpp"
#include "node/node/client.hpp"
#include "node/util/version.hpp"
#include "node/web/common.hpp"
#include "node/web/static_files.hpp"

namespace merva::web {

namespace {

// Any state other than "yes" and "no", such as the helper's "not-configured", gets the last text.
const char* connected_alt(std::string_view state) {
  if (state == "yes") return "Connected";
  if (state == "no") return "Disconnected";
  return "Not Configured";
}

// Booleans count as 1 or 0. A missing entry or one of another type gives nullopt, which keeps
// "unknown" apart from a real 0.
std::optional<std::int64_t> stat_int(const ValueMap& stats, const char* name) {
  const Value* value = stats.find(Value(name));
  if (!value) return std::nullopt;
  if (value->is_bool()) return value->as_bool() ? 1 : 0;
  if (value->is_integer()) return value->as_int64();
  return std::nullopt;
}

}  // namespace

// The slot types depend on the state: connected gives plain strings, not connected gives nodes
// with the failed hints as a list, in the summary as well as in the details. `now` serves only the
// relative times.
Slots describe_connection_status(const util::ConnectionStatus& status, double now) {
  Slots slots;
  std::string summary = status.summary.value_or("");
  if (status.connected) {
    std::string details;
    if (status.non_connected_statuses.empty()) {
      details = "(no other hints)";
    } else {
      details = "Other hints:\n";
      bool first = true;
      for (const auto& [hint, text] : status.non_connected_statuses) {
        // Each entry ends in a newline and a further one goes between entries, so hints a and b
        // give "* a: refused", a blank line, then "* b: timeout".
        if (!first) details += "\n";
        first = false;
        details += "* " + hint + ": " + text + "\n";
      }
    }
    slots["summary"] = summary;
    slots["details"] = details;
  } else {
    std::vector<html::Node> items;
    for (const auto& [hint, text] : status.non_connected_statuses) {
      items.push_back(html::element("li", {}, {html::text(hint + ": " + text)}));
    }
    html::Node list = html::element("ul", {}, items);
    slots["summary"] = std::vector<html::Node>{html::text(summary), list};
    slots["details"] = std::vector<html::Node>{list};
  }
  std::string state = status.connected ? "yes" : "no";
  slots["service_connection_status"] = state;
  slots["service_connection_status_alt"] = std::string(connected_alt(state));
  // Fills an absolute and a relative slot from one time. A time that was never set gives "N/A" in
  // both, so the template finds every slot filled.
  auto time_slots = [&](const char* abs, const char* rel, std::optional<double> when) {
    slots[abs] = when ? render_time_attr(*when) : std::string("N/A");
    slots[rel] = when ? render_time_delta(*when, now) : std::string("N/A");
  };
  time_slots("service_connection_status_abs_time", "service_connection_status_rel_time",
             status.last_connection_time);
  time_slots("last_received_data_abs_time", "last_received_data_rel_time",
             status.last_received_time);
  return slots;
}

std::string helper_furl_prefix(const std::optional<std::string>& furl) {
  if (!furl || furl->empty()) return "None";
  std::size_t slash = furl->rfind('/');
  if (slash == std::string::npos) return "[censored]";
  return furl->substr(0, slash) + "/[censored]";
}

// Gathers the values first and registers them as named renderers, which element.render() runs at
// the end. The clock is read once, so all relative times and "rendered_at" on a page refer to the
// same moment.
Response render_welcome_page(Request&, node::_Client& client,
                             const std::function<double()>& now_fn) {
  double now = now_fn();
  TemplateElement element("welcome.xhtml");
  auto text = [&element](const char* name, std::string value) {
    // The value is captured by copy because the renderer runs after this helper's parameter is
    // gone.
    element.add_renderer(name, [value](pugi::xml_node tag) { fill(tag, value); });
  };
  auto replaced = [&element](const char* name, std::string value) {
    element.add_renderer(name, [value](pugi::xml_node tag) { replace_with(tag, value); });
  };
  std::string nodeid = client.get_long_nodeid();
  std::string tubid = client.get_long_tubid();
  element.add_renderer("my_nodeid", [nodeid, tubid](pugi::xml_node tag) {
    replace_with(tag, std::vector<html::Node>{html::element(
                          "td", {{"class", "nodeid mine data-chars"}, {"title", "TubID: " + tubid}},
                          {html::text(nodeid)})});
  });
  text("my_nickname", client.nickname());

  auto statuses = client.introducer_connection_statuses();
  std::size_t connected_introducers = static_cast<std::size_t>(
      std::count_if(statuses.begin(), statuses.end(), [](const auto& s) { return s.connected; }));
  text("connected_introducers", std::to_string(connected_introducers));
  std::string intro_state = connected_introducers > 0 ? "yes" : "no";
  replaced("connected_to_at_least_one_introducer", intro_state);
  replaced("connected_to_at_least_one_introducer_alt", connected_alt(intro_state));
  text("introducer_description",
       connected_introducers == 0 ? std::string("No introducers connected")
       : connected_introducers == 1
           ? std::string("1 introducer connected")
           : std::to_string(connected_introducers) + " introducers connected");
  text("total_introducers", std::to_string(statuses.size()));
  bool no_introducers = statuses.empty();
  // With introducers present the tag is left as the template has it, and "introducers_table"
  // supplies the rows.
  element.add_renderer("introducers", [no_introducers](pugi::xml_node tag) {
    if (no_introducers) fill(tag, std::string("No introducers"));
  });
  std::vector<Slots> introducer_rows;
  for (const auto& status : statuses)
    introducer_rows.push_back(describe_connection_status(status, now));
  element.add_renderer("introducers_table", [introducer_rows](pugi::xml_node tag) {
    slots_sequence(tag, introducer_rows);
  });

  std::optional<std::string> helper_furl;
  // Stays "no" when the client has no uploader; "not-configured" needs an uploader that reports no
  // FURL.
  std::string helper_state = "no";
  if (auto uploader = client.uploader()) {
    auto [furl, connected] = uploader->get_helper_info();
    helper_furl = furl;
    // A missing FURL is tested first, so `connected` matters only when a helper is configured: a
    // FURL without a connection gives "no".
    helper_state = !furl ? "not-configured" : connected ? "yes" : "no";
  }
  // helper_furl still holds the secret, so only its censored form may go to the page.
  text("helper_furl_prefix", helper_furl_prefix(helper_furl));
  replaced("connected_to_helper", helper_state);
  replaced("connected_to_helper_alt", connected_alt(helper_state));
  text("helper_description", helper_state == "no" ? "Helper not connected" : "Helper");

  const auto& broker = client.storage_broker();
  text("known_storage_servers", std::to_string(broker->get_all_serverids().size()));
  text("connected_storage_servers", std::to_string(broker->get_connected_servers().size()));
  // The server id travels beside the slots purely as the sort key.
  std::vector<std::pair<Bytes, Slots>> servers;
  for (const auto& server : broker->get_known_servers()) {
    // Servers of another class give a null pointer. They are still listed, with an unstarted
    // status, an empty version and "N/A" for space.
    auto* object = dynamic_cast<client::StorageServerObject*>(server.get());
    util::ConnectionStatus status =
        object ? object->get_connection_status() : util::ConnectionStatus::unstarted();
    Slots slots = describe_connection_status(status, now);
    slots["peerid"] = server->get_longname();
    slots["nickname"] = server->get_nickname();
    std::string version;
    if (object && object->get_announcement().is_map()) {
      // The announcement's content is not assumed: it must be a map and "my-version" must be text,
      // otherwise the version slot is empty.
      if (const Value* v = object->get_announcement().find(Value("my-version"));
          v && v->is_text()) {
        version = v->as_text();
      }
    }
    slots["version"] = version;
    std::optional<std::uint64_t> space = object ? object->get_available_space() : std::nullopt;
    slots["available_space"] =
        space ? abbreviate_size(static_cast<double>(*space)) : std::string("N/A");
    servers.emplace_back(server->get_serverid(), std::move(slots));
  }
  // Sorting by id keeps the rows in the same places from one request to the next, whatever order
  // the broker returns.
  std::sort(servers.begin(), servers.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Slots> server_rows;
  // Moves the slots out, so `servers` must not be read after this.
  for (auto& [_, slots] : servers) server_rows.push_back(std::move(slots));
  element.add_renderer("services_table",
                       [server_rows](pugi::xml_node tag) { slots_sequence(tag, server_rows); });

  std::vector<html::Node> service_items;
  std::shared_ptr<storage::StorageServer> storage;
  // A missing service shows up as out_of_range, and a service of another type as a null cast. Both
  // leave `storage` null, and the page then says that no storage server runs.
  try {
    storage =
        std::dynamic_pointer_cast<storage::StorageServer>(client.get_service_named("storage"));
  } catch (const std::out_of_range&) {
  }
  std::optional<std::int64_t> accepting;
  std::optional<std::int64_t> avail;
  if (storage) {
    ValueMap stats = storage->get_stats();
    accepting = stat_int(stats, "storage_server.accepting_immutable_shares");
    avail = stat_int(stats, "storage_server.disk_avail");
  }
  // Tests whether the statistic is there, not its value: 0 is a running, read-only server, while
  // nullopt, also when the statistics lack the entry, gives the "Not running" line.
  if (accepting) {
    std::string state =
        *accepting ? "accepting new shares" : "not accepting new shares (read-only)";
    // The space is appended only when known, so a server without that figure still gets its
    // accepting state.
    if (avail) state += ", " + abbreviate_size(static_cast<double>(*avail)) + " available";
    service_items.push_back(
        html::element("li", {},
                      {html::element("a", {{"href", "storage"}}, {html::text("Storage Server")}),
                       html::text(": " + state)}));
  } else {
    service_items.push_back(html::element("li", {}, {html::text("Not running storage server")}));
  }
  if (auto helper = client.helper()) {
    service_items.push_back(
        html::element("li", {},
                      {html::text("Helper: " + std::to_string(helper->active_upload_count()) +
                                  " active uploads")}));
  } else {
    service_items.push_back(html::element("li", {}, {html::text("Not running helper")}));
  }
  element.add_renderer("services", [service_items](pugi::xml_node tag) {
    fill(tag, std::vector<html::Node>{html::element("ul", {}, service_items)});
  });
  // The relative action resolves against the page's own address. The no-break spaces keep the gaps
  // around the text field, where a browser would collapse ordinary spaces.
  element.add_renderer("incident_button", [](pugi::xml_node tag) {
    replace_with(
        tag,
        std::vector<html::Node>{html::element(
            "form",
            {{"action", "report_incident"}, {"method", "post"}, {"enctype", "multipart/form-data"}},
            {html::element(
                "fieldset", {},
                {html::element("input",
                               {{"type", "hidden"}, {"name", "t"}, {"value", "report-incident"}}),
                 html::text("What went wrong?\u00a0\u00a0"),
                 html::element("input", {{"type", "text"}, {"name", "details"}}),
                 html::text("\u00a0\u00a0"),
                 html::element("input", {{"type", "submit"}, {"value", "Save \u00bb"}})})})});
  });
  text("rendered_at", render_time(now));
  text("version", std::string(full_app_version));
  text("import_path", import_path());
  // The renderers run inside render(). They hold copies of the rows and texts, so nothing is asked
  // of the client at this point.
  return text_response(200, "text/html; charset=utf-8", element.render());
}

}  // namespace merva::web
