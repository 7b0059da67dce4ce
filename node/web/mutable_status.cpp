// Retrieve, publish and map-update status pages; see mutable_status.hpp.
#include "node/web/mutable_status.hpp"

#include <algorithm>

#include "node/util/idlib.hpp"
#include "node/util/log.hpp"
#include "node/web/status_texts.hpp"
#include "node/web/template.hpp"

namespace merva::web {

namespace {

// Builds the HTML pages that show one retrieve, publish or map-update of a mutable file. Each
// render_format declines formats other than "HTML", reads its status record, registers a renderer
// under each slot name of its template, and passes the filled element to html_page. The helpers
// above the classes' methods turn optional timings, sizes and per-server maps into display text,
// so the pages differ mainly in which slots they fill. Renderers hold their own copies of the
// text, or a shared pointer to the server map, and never a reference into the record.
void text_renderer(TemplateElement& element, const char* name, std::string value) {
  element.add_renderer(name, [value](pugi::xml_node tag) { fill(tag, value); });
}

// The renderers every mutable operation page has.
template <class Status>
void add_common_renderers(TemplateElement& element, const Status& s) {
  text_renderer(element, "started", render_time(s.get_started()));
  text_renderer(element, "si", si_text(s.get_storage_index()));
  text_renderer(element, "helper", s.using_helper() ? "Yes" : "No");
  text_renderer(element, "progress", percent_text(s.get_progress()));
  text_renderer(element, "status", s.get_status());
}

// Tests for presence, not for zero: a timing of 0.0 is still printed as a number, and only an
// absent one becomes "None".
std::string seconds_text(std::optional<double> t) { return t ? float_text(*t) : "None"; }

// An absent size stays absent through the conversion to double, so compute_rate decides alone when
// there is no rate to show.
std::string rate_text(std::optional<std::uint64_t> size, std::optional<double> t) {
  auto rate =
      compute_rate(size ? std::optional<double>(static_cast<double>(*size)) : std::nullopt, t);
  return rate ? float_text(*rate) : "None";
}

// Returns a one-element vector holding the whole list, so callers can append it after a heading.
// Empty input gives a list element with no items in it.
std::vector<html::Node> list_of(std::vector<std::string> items) {
  std::vector<html::Node> lis;
  for (auto& text : items) lis.push_back(html::element("li", {}, {html::text(text)}));
  return {html::element("ul", {}, std::move(lis))};
}

// "[name]: t1, t2" per server, ordered by the servers' names.
template <class PerServer, class EntryText>
std::vector<std::string> per_server_items(const PerServer& per_server, EntryText entry_text) {
  // The map iterates in the order of its server keys, so the rows are first collected with the
  // name in front and then sorted by it.
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [server, entries] : per_server) {
    std::string joined;
    // An empty `joined` marks the first entry: entries a and b take it from "" to "a" to "a, b". A
    // server with no entries keeps its row, ending after the colon.
    for (const auto& entry : entries) joined += (joined.empty() ? "" : ", ") + entry_text(entry);
    rows.emplace_back(server->get_name(), joined);
  }
  // Names need not be unique. The stable sort leaves servers of equal name in map order, so the
  // page does not shuffle them between requests.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> items;
  for (const auto& [name, joined] : rows) items.push_back("[" + name + "]: " + joined);
  return items;
}

void add_server_timings(TemplateElement& element, const char* heading,
                        std::vector<std::string> items) {
  // `heading` is captured as a bare pointer, so it must outlive the element; the callers pass
  // string literals. `items` is copied.
  element.add_renderer("server_timings", [heading, items](pugi::xml_node tag) {
    // Without timings the heading is dropped too, instead of standing over an empty list.
    if (items.empty()) return fill(tag, std::string());
    std::vector<html::Node> content{html::text(heading)};
    for (auto& node : list_of(items)) content.push_back(std::move(node));
    fill(tag, std::vector<html::Node>{html::element("li", {}, std::move(content))});
  });
}

// Both halves are already text, so ("3", "10") becomes "Encoding: 3 of 10" with no number
// formatting.
std::string encoding_text(const std::pair<std::string, std::string>& encoding) {
  return "Encoding: " + encoding.first + " of " + encoding.second;
}

}  // namespace

std::optional<Deferred<Response>> RetrieveStatusPage::render_format(const std::string& format,
                                                                    Request&) {
  if (format != "HTML") return std::nullopt;
  // The record must not be null: it is dereferenced without a test, here and in the other two
  // pages.
  const auto& s = *status_;
  TemplateElement element("retrieve-status.xhtml");
  add_common_renderers(element, s);
  text_renderer(element, "current_size", size_text(s.get_size()));
  text_renderer(element, "encoding", encoding_text(s.get_encoding()));
  std::vector<std::string> problems;
  for (const auto& [serverid, failure] : s.get_problems()) {  // ordered by server id
    problems.push_back("[" + util::shortnodeid_b2a(serverid) +
                       "]: " + util::describe_failure(failure).to_text());
  }
  element.add_renderer("problems", [problems](pugi::xml_node tag) {
    // With no problems the tag itself is taken out of the document, so it must not be used
    // afterwards. The trailing void() discards the result of remove_child, since the other path of
    // the lambda returns nothing.
    if (problems.empty()) return tag.parent().remove_child(tag), void();
    std::vector<html::Node> content{html::text("Server Problems:")};
    for (auto& node : list_of(problems)) content.push_back(std::move(node));
    fill(tag, content);
  });
  const auto& t = s.timings;
  text_renderer(element, "time_total", seconds_text(t.total));
  text_renderer(element, "time_fetch", seconds_text(t.fetch));
  text_renderer(element, "time_decode", seconds_text(t.decode));
  text_renderer(element, "time_decrypt", seconds_text(t.decrypt));
  // Each rate sets the full file size against the time of one phase, so the phase rates do not add
  // up to the total rate.
  text_renderer(element, "rate_total", rate_text(s.get_size(), t.total));
  text_renderer(element, "rate_fetch", rate_text(s.get_size(), t.fetch));
  text_renderer(element, "rate_decode", rate_text(s.get_size(), t.decode));
  text_renderer(element, "rate_decrypt", rate_text(s.get_size(), t.decrypt));
  add_server_timings(
      element, "Per-Server Fetch Response Times: ",
      per_server_items(t.fetch_per_server, [](double e) { return abbreviate_time(e); }));
  return succeed(html_page(element));
}

std::optional<Deferred<Response>> PublishStatusPage::render_format(const std::string& format,
                                                                   Request&) {
  if (format != "HTML") return std::nullopt;
  const auto& s = *status_;
  TemplateElement element("publish-status.xhtml");
  add_common_renderers(element, s);
  text_renderer(element, "current_size", size_text(s.get_size()));
  text_renderer(element, "encoding", encoding_text(s.get_encoding()));
  std::shared_ptr<mutable_::ServerMap> servermap = s.get_servermap();
  // Capturing the shared pointer keeps the server map alive for the renderer; the sharemap is
  // computed only when the renderer runs.
  element.add_renderer("sharemap", [servermap](pugi::xml_node tag) {
    if (!servermap) return fill(tag, std::string("None"));
    std::vector<std::string> items;
    for (const auto& [shnum, servers] : servermap->make_sharemap()) {
      std::string names;
      for (const auto& server : servers) {
        // Share 0 held by servers A and B gives "0 -> Placed on [A], [B]". The inner parentheses
        // make the right side a std::string first; without them two character pointers would be
        // added, which does not compile.
        names += (names.empty() ? "" : ", ") + ("[" + server->get_name() + "]");
      }
      items.push_back(std::to_string(shnum) + " -> Placed on " + names);
    }
    std::vector<html::Node> content{html::text("Sharemap:")};
    for (auto& node : list_of(items)) content.push_back(std::move(node));
    fill(tag, content);
  });
  // The publish page lists no problems and blanks this slot, while the retrieve page removes the
  // tag.
  element.add_renderer("problems", [](pugi::xml_node tag) { fill(tag, std::string()); });
  const auto& t = s.timings;
  text_renderer(element, "time_total", seconds_text(t.total));
  text_renderer(element, "time_setup", seconds_text(t.setup));
  text_renderer(element, "time_encrypt", seconds_text(t.encrypt));
  text_renderer(element, "time_encode", seconds_text(t.encode));
  text_renderer(element, "time_pack", seconds_text(t.pack));
  // Setup and signing are shown as times only; they have no matching rate below.
  text_renderer(element, "time_sign", seconds_text(t.sign));
  text_renderer(element, "time_push", seconds_text(t.push));
  text_renderer(element, "rate_total", rate_text(s.get_size(), t.total));
  text_renderer(element, "rate_encrypt", rate_text(s.get_size(), t.encrypt));
  text_renderer(element, "rate_encode", rate_text(s.get_size(), t.encode));
  text_renderer(element, "rate_pack", rate_text(s.get_size(), t.pack));
  text_renderer(element, "rate_push", rate_text(s.get_size(), t.push));
  add_server_timings(
      element, "Per-Server Response Times: ", per_server_items(t.send_per_server, [](double e) {
        return abbreviate_time(e);
      }));
  return succeed(html_page(element));
}

std::optional<Deferred<Response>> MapupdateStatusPage::render_format(const std::string& format,
                                                                     Request&) {
  if (format != "HTML") return std::nullopt;
  const auto& s = *status_;
  TemplateElement element("map-update-status.xhtml");
  add_common_renderers(element, s);
  text_renderer(element, "finished",
                s.get_finished() ? render_time(*s.get_finished()) : std::string("not yet"));
  element.add_renderer("problems", [](pugi::xml_node) {});
  std::string privkey_from = s.get_privkey_from() ? s.get_privkey_from()->get_name() : "";
  // The flag is kept apart from the name so that a server whose name is empty still gets its line.
  // With no such server the tag is left as the template has it.
  bool has_privkey_from = s.get_privkey_from() != nullptr;
  element.add_renderer("privkey_from", [privkey_from, has_privkey_from](pugi::xml_node tag) {
    if (!has_privkey_from) return;
    fill(tag, std::vector<html::Node>{html::element(
                  "li", {}, {html::text("Got privkey from: [" + privkey_from + "]")})});
  });
  // Unlike seconds_text, this shows an absent timing and an exact zero alike as "0", so
  // abbreviate_time is called only for nonzero values.
  auto zero_or_time = [](std::optional<double> t) {
    return !t || *t == 0 ? std::string("0") : abbreviate_time(*t);
  };
  const auto& t = s.timings;
  text_renderer(element, "time_total", zero_or_time(t.total));
  text_renderer(element, "time_initial_queries", zero_or_time(t.initial_queries));
  text_renderer(element, "time_cumulative_verify", zero_or_time(t.cumulative_verify));
  add_server_timings(
      element, "Per-Server Response Times: ",
      per_server_items(t.per_server, [](const mutable_::UpdateStatus::ServerTime& e) {
        std::string elapsed = abbreviate_time(e.elapsed);
        // Only the "late" operation is marked: an elapsed text of x becomes "late(x)". Other
        // operations show x alone, without their name.
        return e.op == "late" ? "late(" + elapsed + ")" : elapsed;
      }));
  return succeed(html_page(element));
}

}  // namespace merva::web
