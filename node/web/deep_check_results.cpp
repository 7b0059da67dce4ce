// Deep-check pages; see deep_check_results.hpp.
#include "node/web/deep_check_results.hpp"

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <initializer_list>

#include "node/util/base32.hpp"
#include "node/web/check_results.hpp"
#include "node/web/common.hpp"
#include "node/web/deep_results.hpp"
#include "node/web/template.hpp"

namespace merva::web {

namespace {

using html::Node;

// Takes the results out of the monitor's type-erased status and shares ownership of them, so they
// stay alive after the local copy of the status is gone. It never returns null: a status of
// another type and a null pointer both end in the logic_error.
template <class Results>
std::shared_ptr<const Results> status_of(const IMonitor& monitor) {
  std::any status = monitor.get_status();
  // The cast matches the exact stored type. A monitor that stored a shared_ptr to non-const
  // Results would not match, even though that pointer converts to this one elsewhere. Given a
  // pointer, any_cast answers null on a mismatch instead of throwing.
  if (const auto* results = std::any_cast<std::shared_ptr<const Results>>(&status)) {
    if (*results) return *results;
  }
  throw std::logic_error("the deep check's monitor holds no results");
}

// Looks a counter up by a linear search. A missing name is an error and not zero, so each name
// this file asks for must be among the counters of the results, or the whole answer fails.
std::uint64_t counter(const Counters& counters, std::string_view name) {
  for (const auto& [key, value] : counters) {
    if (key == name) return value;
  }
  throw std::logic_error("no counter " + std::string(name));
}

// A path becomes a list of its segments, not a joined string, so a JSON reader need not split it
// again.
Value path_value(const ChildPath& path) {
  return Value::list(Value::List(path.begin(), path.end()));
}

std::string si_text(const Bytes& storage_index) { return to_text(util::b2a(storage_index)); }

std::string true_false(bool value) { return value ? "True" : "False"; }

// The storage index a child segment names; anything but base32 fails the step.
Bytes storage_index_of(const std::string& segment) {
  // The test runs before decoding, so a malformed segment is answered with 400 and a2b sees just
  // text that passed it.
  if (!util::could_be_base32_encoded(to_bytes(segment))) {
    throw WebError("not a storage index: " + segment, 400);
  }
  return util::a2b(to_bytes(segment));
}

// Being noreturn, it lets the callers go on after their catch block knowing that the lookup
// succeeded.
[[noreturn]] void no_detailed_results(const std::string& segment) {
  throw WebError("No detailed results for SI " + segment, 404);
}

void add_counter(TemplateElement& page, std::string renderer, const Counters& counters,
                 std::string name) {
  // The number is read now and the closure keeps a copy of the text. A missing counter therefore
  // fails while the page is being set up, and the renderer does not depend on the lifetime of
  // `counters`.
  std::string text = std::to_string(counter(counters, name));
  page.add_renderer(std::move(renderer), [text](pugi::xml_node tag) { fill(tag, text); });
}

// Hides a section by replacing its tag with empty text; when `shown` is true the tag is left as
// the template has it.
void add_conditional(TemplateElement& page, std::string renderer, bool shown) {
  page.add_renderer(std::move(renderer), [shown](pugi::xml_node tag) {
    if (!shown) replace_with(tag, std::string());
  });
}

void add_sequence(TemplateElement& page, std::string renderer, std::vector<Slots> rows) {
  // The rows move into the closure, since the renderer may run after the caller's vector is gone.
  page.add_renderer(std::move(renderer),
                    [rows = std::move(rows)](pugi::xml_node tag) { slots_sequence(tag, rows); });
}

// One row per corrupt share, by the server's long name: its name and nickname.
std::vector<Slots> servers_with_corrupt_shares(std::vector<ShareLocator> shares) {
  // The vector is a by-value copy, so sorting leaves the caller's order alone. The stable sort
  // keeps shares of one server in their given order; a server with three corrupt shares gets three
  // rows, next to each other.
  std::stable_sort(shares.begin(), shares.end(), [](const ShareLocator& a, const ShareLocator& b) {
    return a.server->get_longname() < b.server->get_longname();
  });
  std::vector<Slots> rows;
  for (const ShareLocator& share : shares) {
    std::string text = share.server->get_name();
    // A server named "abcd" with the nickname "east" reads "abcd (east)"; without a nickname there
    // are no empty parentheses.
    if (!share.server->get_nickname().empty()) text += " (" + share.server->get_nickname() + ")";
    rows.push_back({{"problem", text}});
  }
  return rows;
}

// The renderers both deep-check pages share.
void add_common_renderers(TemplateElement& page, const IMonitor& monitor, const Request& req,
                          const std::string& root_si, const Counters& counters,
                          const std::vector<ShareLocator>& corrupt_shares) {
  page.add_renderer("root_storage_index", [root_si](pugi::xml_node tag) { fill(tag, root_si); });
  add_counter(page, "objects_checked", counters, "count-objects-checked");
  add_sequence(page, "servers_with_corrupt_shares", servers_with_corrupt_shares(corrupt_shares));
  add_return_to_renderer(page, req, "Return to file/directory.");
  // The timestamp is copied out so that the closure holds no reference to the request.
  double started = req.processing_started_timestamp;
  page.add_renderer("runtime", [started](pugi::xml_node tag) {
    std::string seconds = "unknown";
    // A start time of zero or less counts as not known and gives "runtime: unknown seconds".
    if (started > 0) {
      // The clock is read when the renderer runs, so the time spent preparing the page counts too.
      // A start at 100.0 rendered at 102.5 gives "runtime: 2.500000 seconds".
      double now = wall_clock_now();
      char text[64];
      std::snprintf(text, sizeof text, "%.6f", now - started);
      seconds = text;
    }
    fill(tag, "runtime: " + seconds + " seconds");
  });
  add_reload_renderers(page, monitor, req);
}

// Rows for the unhealthy objects, in the order given. With the path text "docs", the summary
// "Unhealthy" and the index "abc", a row reads "docs: Unhealthy [SI: abc]"; an empty summary drops
// its colon as well.
std::vector<Slots> problems(
    const std::vector<std::pair<ChildPath, const ICheckResults*>>& results) {
  std::vector<Slots> rows;
  for (const auto& [path, r] : results) {
    if (r->is_healthy()) continue;
    std::string text = join_pathstring(path);
    if (!r->get_summary().empty()) text += ": " + r->get_summary();
    text += " [SI: " + r->get_storage_index_string() + "]";
    rows.push_back({{"problem", text}});
  }
  return rows;
}

// The repair page's shorter form of problems(): no storage index, and the colon stays even when
// the summary is empty. It serves both the list before repair and the list after it.
std::vector<Slots> summaries_of_unhealthy(
    const std::vector<std::pair<ChildPath, const ICheckResults*>>& results) {
  std::vector<Slots> rows;
  for (const auto& [path, r] : results) {
    if (!r->is_healthy())
      rows.push_back({{"problem", join_pathstring(path) + ": " + r->get_summary()}});
  }
  return rows;
}

// The head of a deep-check JSON: state, root and the named counters.
ValueMap deep_json_head(const IMonitor& monitor, const std::string& root_si,
                        const Counters& counters, std::initializer_list<const char*> names) {
  ValueMap json;
  json.insert("finished", Value(monitor.is_finished()));
  json.insert("root-storage-index", Value(root_si));
  // The counter's name is also its JSON key, so renaming a counter changes what clients of the
  // JSON see.
  for (const char* name : names) json.insert(name, Value(counter(counters, name)));
  return json;
}

// The tail: the unhealthy objects in checking order, with the result that
// `result_of` picks from each record, and the statistics.
template <class Results, class Pick>
Response deep_json_answer(ValueMap json, const Results& results, Pick result_of) {
  // This local copy keeps the records alive while the loop uses raw pointers into them.
  auto all = results.get_all_results();
  Value::List unhealthy;
  // The order comes from the results and not from the container of records, whose own order may
  // differ.
  for (const ChildPath& path : results.get_paths_in_checking_order()) {
    // Each path in the checking order must have a record: at() throws std::out_of_range for one
    // that has none.
    const ICheckResults* r = result_of(*all.at(path));
    if (!r->is_healthy()) {
      // Each entry is a pair in list form: the path's segments, then the check results.
      unhealthy.push_back(Value::list({path_value(path), json_check_results(r)}));
    }
  }
  json.insert("list-unhealthy-files", Value::list(std::move(unhealthy)));
  json.insert("stats", Value(results.get_stats()));
  return json_answer(Value(std::move(json)));
}

// --- Deep check ---------------------------------------------------------------------

Response deep_check_json(const IMonitor& monitor, const IDeepCheckResults& results) {
  ValueMap json =
      deep_json_head(monitor, results.get_root_storage_index_string(), results.get_counters(),
                     {"count-objects-checked", "count-objects-healthy", "count-objects-unhealthy",
                      "count-corrupt-shares"});
  json.insert("list-corrupt-shares", json_corrupt_shares(results.get_corrupt_shares()));
  // Here the record is itself the check result, so the pick is just its address, valid as long as
  // the record is.
  return deep_json_answer(std::move(json), results, [](const ICheckResults& r) { return &r; });
}

Response deep_check_html(const IMonitor& monitor, const IDeepCheckResults& results,
                         const Request& req) {
  Counters counters = results.get_counters();
  TemplateElement page("deep-check-results.xhtml");
  add_common_renderers(page, monitor, req, results.get_root_storage_index_string(), counters,
                       results.get_corrupt_shares());
  add_counter(page, "objects_healthy", counters, "count-objects-healthy");
  add_counter(page, "objects_unhealthy", counters, "count-objects-unhealthy");
  add_counter(page, "objects_unrecoverable", counters, "count-objects-unrecoverable");
  add_counter(page, "count_corrupt_shares", counters, "count-corrupt-shares");
  // The counter decides whether the section shows, while its rows come from is_healthy() of each
  // object. The two must agree, or the section could show without rows or hide some.
  add_conditional(page, "problems_p", counter(counters, "count-objects-unhealthy") != 0);
  // This section and the next hang on the same counter: one lists the servers holding corrupt
  // shares, the other the shares themselves.
  add_conditional(page, "servers_with_corrupt_shares_p",
                  counter(counters, "count-corrupt-shares") != 0);
  add_conditional(page, "corrupt_shares_p", counter(counters, "count-corrupt-shares") != 0);

  auto all = results.get_all_results();
  // The pointers are borrowed from `all`, which must outlive the last use of `by_path` below. The
  // rows handed to the page hold their own text, so the renderers need neither.
  std::vector<std::pair<ChildPath, const ICheckResults*>> by_path;
  for (const auto& [path, r] : all) by_path.emplace_back(path, r.get());
  add_sequence(page, "problems", problems(by_path));

  std::vector<Slots> corrupt;
  for (const ShareLocator& share : results.get_corrupt_shares()) {
    corrupt.push_back({{"serverid", share.server->get_name()},
                       {"nickname", share.server->get_nickname()},
                       {"si", std::vector<Node>{render_si_link(req, si_text(share.storage_index))}},
                       {"shnum", std::to_string(share.shnum)}});
  }
  add_sequence(page, "corrupt_shares", std::move(corrupt));

  // Unlike the problems above, this table has a row for each object, healthy or not.
  std::vector<Slots> objects;
  for (const auto& [path, r] : by_path) {
    objects.push_back(
        {{"path", join_pathstring(path)},
         {"healthy", true_false(r->is_healthy())},
         {"recoverable", true_false(r->is_recoverable())},
         {"storage_index", std::vector<Node>{render_si_link(req, r->get_storage_index_string())}},
         {"summary", r->get_summary()}});
  }
  add_sequence(page, "all_objects", std::move(objects));
  return html_page(page);
}

// --- Deep check and repair -------------------------------------------------------------

Response deep_repair_json(const IMonitor& monitor, const IDeepCheckAndRepairResults& results) {
  // Counts before and after repair are separate keys, so a client can compare them: 5 unhealthy
  // before and 2 after means 3 fewer unhealthy objects.
  ValueMap json =
      deep_json_head(monitor, results.get_root_storage_index_string(), results.get_counters(),
                     {"count-objects-checked", "count-objects-healthy-pre-repair",
                      "count-objects-unhealthy-pre-repair", "count-objects-healthy-post-repair",
                      "count-objects-unhealthy-post-repair", "count-repairs-attempted",
                      "count-repairs-successful", "count-repairs-unsuccessful",
                      "count-corrupt-shares-pre-repair", "count-corrupt-shares-post-repair"});
  json.insert("list-corrupt-shares", json_corrupt_shares(results.get_corrupt_shares()));
  json.insert("list-remaining-corrupt-shares",
              json_corrupt_shares(results.get_remaining_corrupt_shares()));
  // Listed by their state before repair.
  return deep_json_answer(std::move(json), results, [](const ICheckAndRepairResults& r) {
    // An object that was repaired still appears in "list-unhealthy-files", with its earlier
    // result. The pointer is used after the returned handle may be gone, so the record must itself
    // keep that result alive.
    return r.get_pre_repair_results().get();
  });
}

Response deep_repair_html(const IMonitor& monitor, const IDeepCheckAndRepairResults& results,
                          const Request& req) {
  Counters counters = results.get_counters();
  TemplateElement page("deep-check-and-repair-results.xhtml");
  add_common_renderers(page, monitor, req, results.get_root_storage_index_string(), counters,
                       results.get_corrupt_shares());
  // Pairs each renderer name of the template with the counter that fills it. Names without "_post"
  // are the state before repair or the repair counts. A counter listed here but absent from the
  // results fails the whole page.
  const std::vector<std::pair<std::string, std::string>> counter_renderers = {
      {"objects_healthy", "count-objects-healthy-pre-repair"},
      {"objects_unhealthy", "count-objects-unhealthy-pre-repair"},
      {"corrupt_shares", "count-corrupt-shares-pre-repair"},
      {"repairs_attempted", "count-repairs-attempted"},
      {"repairs_successful", "count-repairs-successful"},
      {"repairs_unsuccessful", "count-repairs-unsuccessful"},
      {"objects_healthy_post", "count-objects-healthy-post-repair"},
      {"objects_unhealthy_post", "count-objects-unhealthy-post-repair"},
      {"corrupt_shares_post", "count-corrupt-shares-post-repair"},
  };
  for (const auto& [renderer, name] : counter_renderers)
    add_counter(page, renderer, counters, name);
  add_conditional(page, "pre_repair_problems_p",
                  counter(counters, "count-objects-unhealthy-pre-repair") != 0);
  // Either condition is enough: with 0 unhealthy objects but 2 corrupt shares left after repair,
  // the section still shows, though its list of unhealthy objects may then be empty.
  add_conditional(page, "post_repair_problems_p",
                  counter(counters, "count-objects-unhealthy-post-repair") != 0 ||
                      counter(counters, "count-corrupt-shares-post-repair") != 0);
  // The server list was filled from get_corrupt_shares(), the shares found before repair, so its
  // section follows the counter from before repair.
  add_conditional(page, "servers_with_corrupt_shares_p",
                  counter(counters, "count-corrupt-shares-pre-repair") != 0);
  add_conditional(page, "remaining_corrupt_shares_p",
                  counter(counters, "count-corrupt-shares-post-repair") != 0);
  add_sequence(page, "post_repair_corrupt_shares", {{{"share", std::string("unimplemented")}}});

  auto all = results.get_all_results();
  std::vector<std::pair<ChildPath, const ICheckResults*>> pre, post;
  std::vector<Slots> objects;
  for (const auto& [path, r] : all) {
    // Both results must be present in each record, even where no repair was attempted, because the
    // row below dereferences them unchecked.
    auto before = r->get_pre_repair_results();
    auto after = r->get_post_repair_results();
    // The local handles end with this iteration, but `pre` and `post` are read after the loop. The
    // records in `all` must therefore keep both results alive.
    pre.emplace_back(path, before.get());
    post.emplace_back(path, after.get());
    objects.push_back(
        {{"path", join_pathstring(path)},
         {"healthy_pre_repair", true_false(before->is_healthy())},
         {"recoverable_pre_repair", true_false(before->is_recoverable())},
         {"healthy_post_repair", true_false(after->is_healthy())},
         {"storage_index", std::vector<Node>{render_si_link(req, r->get_storage_index_string())}},
         {"summary", before->get_summary()}});
  }
  add_sequence(page, "pre_repair_problems", summaries_of_unhealthy(pre));
  add_sequence(page, "post_repair_problems", summaries_of_unhealthy(post));
  add_sequence(page, "all_objects", std::move(objects));
  return html_page(page);
}

}  // namespace

// --- Resources ---------------------------------------------------------------------------

Deferred<std::shared_ptr<Resource>> DeepCheckResultsRenderer::get_dynamic_child(
    const std::string& segment, Request&) {
  // An empty segment stays on this resource, so a trailing slash shows the same page.
  if (segment.empty()) return succeed(shared_from_this());
  Bytes storage_index = storage_index_of(segment);
  std::shared_ptr<const ICheckResults> results;
  try {
    // Just a failed lookup becomes the 404. The logic_error of status_of passes through, since
    // std::out_of_range derives from std::logic_error and not the other way round, so a monitor
    // without results is not reported as an unknown storage index.
    results = status_of<IDeepCheckResults>(*monitor_)->get_results_for_storage_index(storage_index);
  } catch (const std::out_of_range&) {
    no_detailed_results(segment);
  }
  // The child shares ownership of the one object's results, so it does not depend on the monitor
  // keeping them.
  return succeed(std::shared_ptr<Resource>(
      std::make_shared<CheckResultsRenderer>(client_, std::move(results))));
}

std::optional<Deferred<Response>> DeepCheckResultsRenderer::render_format(const std::string& format,
                                                                          Request& req) {
  // The results are fetched before the format is looked at, so a monitor without results throws
  // even for an unknown format. The local handle keeps them alive until the answer is built, which
  // happens before the return.
  auto results = status_of<IDeepCheckResults>(*monitor_);
  if (format == "JSON") return succeed(deep_check_json(*monitor_, *results));
  if (format == "HTML") return succeed(deep_check_html(*monitor_, *results, req));
  return std::nullopt;
}

Deferred<std::shared_ptr<Resource>> DeepCheckAndRepairResultsRenderer::get_dynamic_child(
    const std::string& segment, Request&) {
  if (segment.empty()) return succeed(shared_from_this());
  Bytes storage_index = storage_index_of(segment);
  std::shared_ptr<const ICheckAndRepairResults> results;
  try {
    // As in the plain deep check, std::out_of_range alone turns into the 404. The record found
    // holds the states before and after repair, so it needs the renderer for check-and-repair
    // results.
    results = status_of<IDeepCheckAndRepairResults>(*monitor_)->get_results_for_storage_index(
        storage_index);
  } catch (const std::out_of_range&) {
    no_detailed_results(segment);
  }
  return succeed(std::shared_ptr<Resource>(
      std::make_shared<CheckAndRepairResultsRenderer>(client_, std::move(results))));
}

std::optional<Deferred<Response>> DeepCheckAndRepairResultsRenderer::render_format(
    const std::string& format, Request& req) {
  // The status must hold the check-and-repair type: the monitor of a plain deep check would fail
  // here with the logic_error.
  auto results = status_of<IDeepCheckAndRepairResults>(*monitor_);
  if (format == "JSON") return succeed(deep_repair_json(*monitor_, *results));
  if (format == "HTML") return succeed(deep_repair_html(*monitor_, *results, req));
  // None tells the caller that the format is not one of ours; it is not an empty page.
  return std::nullopt;
}

}  // namespace merva::web
