// Check result answers; see check_results.hpp.
#include "node/web/check_results.hpp"

#include <algorithm>
#include <map>

#include "node/client/storage_client.hpp"
#include "node/core/monitor.hpp"
#include "node/node/client.hpp"
#include "node/util/base32.hpp"
#include "node/web/node_json.hpp"

namespace merva::web {

namespace {

using html::element;
using html::Node;

std::string si_text(const Bytes& storage_index) { return to_text(util::b2a(storage_index)); }

// A numeric identifier is tried first and printed in decimal, so share 7 becomes "7". Whatever is
// not a ShareNumber must be a string, because std::get throws std::bad_variant_access for another
// alternative.
std::string share_id_text(const ShareIdentifier& id) {
  if (const auto* shnum = std::get_if<ShareNumber>(&id)) return std::to_string(*shnum);
  return std::get<std::string>(id);
}

// The vector comes in by value, so sorting reorders a copy and leaves the share map of the result
// as it was. Sorting makes the JSON lists and table rows independent of the order in which servers
// were recorded.
std::vector<ServerPtr> sorted_by_longname(std::vector<ServerPtr> servers) {
  std::sort(servers.begin(), servers.end(), [](const ServerPtr& a, const ServerPtr& b) {
    return a->get_longname() < b->get_longname();
  });
  return servers;
}

// The cell shows the server's get_name(), while sorting, lookups and the JSON use get_longname().
// Keep the two apart when changing either.
Node nickname_and_name(const IDisplayableServer& server) {
  return element("td", {},
                 {element("div", {{"class", "nickname"}}, {html::text(server.get_nickname())}),
                  element("div", {{"class", "nodeid"}}, {html::text(server.get_name())})});
}

// The two columns match rows made of a share cell followed by nickname_and_name. The balancing
// table has them the other way round and so builds its own header.
Node share_table_header() {
  return element("tr", {},
                 {element("th", {}, {html::text("Share ID")}),
                  element("th", {{"class", "nickname-and-peerid"}},
                          {element("div", {}, {html::text("Nickname")}),
                           element("div", {{"class", "nodeid"}}, {html::text("Node ID")})})});
}

Node item(std::string name, std::vector<Node> value) {
  std::vector<Node> children{html::text(name + ": ")};
  for (Node& node : value) children.push_back(std::move(node));
  return element("li", {}, std::move(children));
}

// The std::vector<Node> is spelled out so that the call picks the overload above instead of coming
// back to this one.
Node item(std::string name, std::string value) {
  return item(std::move(name), std::vector<Node>{html::text(value)});
}

}  // namespace

// --- JSON ----------------------------------------------------------------------------

Value json_corrupt_shares(const std::vector<ShareLocator>& shares) {
  Value::List list;
  for (const ShareLocator& share : shares) {
    list.push_back(Value::list({Value(share.server->get_longname()),
                                Value(si_text(share.storage_index)), Value(share.shnum)}));
  }
  return Value::list(std::move(list));
}

// The map made here is also the base of "results" in json_check_results, which adds its two
// verdicts to it, so a key added here shows up there too.
Value json_check_counts(const ICheckResults& r) {
  ValueMap counts;
  counts.insert("count-happiness", Value(r.get_happiness()));
  counts.insert("count-shares-good", Value(r.get_share_counter_good()));
  counts.insert("count-shares-needed", Value(r.get_encoding_needed()));
  counts.insert("count-shares-expected", Value(r.get_encoding_expected()));
  counts.insert("count-good-share-hosts", Value(r.get_host_counter_good_shares()));
  counts.insert("count-corrupt-shares",
                Value(static_cast<std::uint64_t>(r.get_corrupt_shares().size())));
  counts.insert("list-corrupt-shares", json_corrupt_shares(r.get_corrupt_shares()));
  Value::List responding;
  // These names keep the order the result gives them, unlike the server names in the share map
  // below, which are sorted.
  for (const ServerPtr& server : r.get_servers_responding()) {
    responding.push_back(Value(server->get_longname()));
  }
  counts.insert("servers-responding", Value::list(std::move(responding)));
  ValueMap sharemap;
  // JSON object keys are strings, so numeric identifiers are turned into text. Share 0 held by
  // servers "b" and "a" comes out as "0": ["a", "b"].
  for (const auto& [id, servers] : r.get_sharemap()) {
    Value::List names;
    for (const ServerPtr& server : sorted_by_longname(servers)) {
      names.push_back(Value(server->get_longname()));
    }
    sharemap.insert(share_id_text(id), Value::list(std::move(names)));
  }
  counts.insert("sharemap", Value(std::move(sharemap)));
  counts.insert("count-wrong-shares", Value(r.get_share_counter_wrong()));
  counts.insert("count-recoverable-versions", Value(r.get_version_counter_recoverable()));
  counts.insert("count-unrecoverable-versions", Value(r.get_version_counter_unrecoverable()));
  return Value(std::move(counts));
}

// The null case serves more than literal files: json_check_and_repair_results passes its two inner
// results as raw pointers, and a null one there is described by the same short healthy object.
Value json_check_results(const ICheckResults* r) {
  ValueMap json;
  if (!r) {
    json.insert("storage-index", Value(""));
    ValueMap results;
    results.insert("healthy", Value(true));
    json.insert("results", Value(std::move(results)));
    return Value(std::move(json));
  }
  json.insert("storage-index", Value(r->get_storage_index_string()));
  json.insert("summary", Value(r->get_summary()));
  // The counts are taken back out as a map so that "healthy" and "recoverable" sit beside them in
  // one object rather than in a nested one.
  ValueMap results = json_check_counts(*r).as_map();
  results.insert("healthy", Value(r->is_healthy()));
  results.insert("recoverable", Value(r->is_recoverable()));
  json.insert("results", Value(std::move(results)));
  return Value(std::move(json));
}

// For a null result "repair-successful" and both inner results are left out, not set to null, so a
// reader has to look at "repair-attempted" before reaching for them.
Value json_check_and_repair_results(const ICheckAndRepairResults* r) {
  ValueMap json;
  if (!r) {
    json.insert("storage-index", Value(""));
    json.insert("repair-attempted", Value(false));
    return Value(std::move(json));
  }
  json.insert("storage-index", Value(r->get_storage_index_string()));
  json.insert("repair-attempted", Value(r->get_repair_attempted()));
  // Written whether or not a repair was attempted, so this value means something only together
  // with "repair-attempted".
  json.insert("repair-successful", Value(r->get_repair_successful()));
  // The raw pointer is used only during this call. Whatever the getter returned lives until the
  // end of the statement, so the pointer stays valid that long.
  json.insert("pre-repair-results", json_check_results(r->get_pre_repair_results().get()));
  json.insert("post-repair-results", json_check_results(r->get_post_repair_results().get()));
  return Value(std::move(json));
}

Response json_answer(const Value& value) { return text_plain(json_document(value)); }

// --- HTML pieces -------------------------------------------------------------------------

std::string join_pathstring(const ChildPath& path) {
  if (path.empty()) return "<root>";
  std::string joined;
  for (const std::string& name : path) {
    if (!joined.empty()) joined += "/";
    joined += name;
  }
  return joined;
}

// The last element of prepath is taken as the operation's handle. The link climbs to the root and
// comes down again: with prepath {"operations", "h1"}, an empty postpath and index "abc" it is
// "../../operations/h1/abc".
Node render_si_link(const Request& req, const std::string& storage_index) {
  std::string handle = req.prepath.empty() ? std::string() : req.prepath.back();
  std::string target = get_root(req) + "/operations/" + url_quote(handle, "") + "/" + storage_index;
  // The present `output` choice is carried into the link, so the linked result comes in the same
  // format. The "" default means get_arg returns a value in each case, so value() cannot throw
  // here.
  std::string output = get_arg(req, "output", "").value();
  if (!output.empty()) target += "?output=" + url_quote_plus(output);
  return element("a", {{"href", target}}, {html::text(storage_index)});
}

// Health is tested first and recoverability only for what is not healthy, so "Not Healthy!" means
// damaged but still recoverable.
std::string summary_text(const ICheckResults& results) {
  std::string state = results.is_healthy()       ? "Healthy"
                      : results.is_recoverable() ? "Not Healthy!"
                                                 : "Not Recoverable!";
  return state + " : " + results.get_summary();
}

// The list is built from top to bottom, and the good-share table also fills `shares_on` and
// `recorded`, which the balancing table at the end reads. The good-share loop therefore has to run
// before the balancing loop.
Node render_results(node::_Client& client, const ICheckResults& r) {
  std::vector<Node> items;
  std::string report;
  for (const std::string& line : r.get_report()) {
    if (!report.empty()) report += "\n";
    report += line;
  }
  // The report lines were joined by newlines, and "pre" is what keeps those line breaks visible on
  // the page.
  items.push_back(item("Report", {element("pre", {}, {html::text(report)})}));
  // With 3 shares needed, 10 expected and 8 good ones found, this reads "need 3-of-10, have 8".
  items.push_back(item("Share Counts", "need " + std::to_string(r.get_encoding_needed()) + "-of-" +
                                           std::to_string(r.get_encoding_expected()) + ", have " +
                                           std::to_string(r.get_share_counter_good())));
  items.push_back(item("Happiness Level", std::to_string(r.get_happiness())));
  items.push_back(item("Hosts with good shares", std::to_string(r.get_host_counter_good_shares())));

  if (r.get_corrupt_shares().empty()) {
    items.push_back(item("Corrupt shares", "none"));
  } else {
    std::vector<Node> rows{share_table_header()};
    for (const ShareLocator& share : r.get_corrupt_shares()) {
      rows.push_back(element("tr", {},
                             {element("td", {}, {html::text("sh#" + std::to_string(share.shnum))}),
                              nickname_and_name(*share.server)}));
    }
    items.push_back(item("Corrupt shares", {element("table", {}, std::move(rows))}));
  }
  items.push_back(item("Wrong Shares", std::to_string(r.get_share_counter_wrong())));

  // Which share identifiers each server holds, for the balancing table.
  std::map<std::string, std::vector<ShareIdentifier>> shares_on;
  // Counts pairs of share and server, not distinct shares: share 0 on two servers adds 2. The
  // balancing loop counts it down again to know when each placement has been shown.
  std::size_t recorded = 0;
  std::vector<Node> good_rows{share_table_header()};
  for (const auto& [id, servers] : r.get_sharemap()) {
    bool first = true;
    for (const ServerPtr& server : sorted_by_longname(servers)) {
      // The identifier appears only in the first row of its group. Share 2 on servers A and B
      // gives a row "2", A and then a row with an empty first cell and B.
      good_rows.push_back(
          element("tr", {},
                  {element("td", {}, {html::text(first ? share_id_text(id) : std::string())}),
                   nickname_and_name(*server)}));
      first = false;
      // Keyed by long name because the servers walked below come from the storage broker and are
      // matched to the share map by that name, not by object identity.
      shares_on[server->get_longname()].push_back(id);
      ++recorded;
    }
  }
  items.push_back(
      item("Good Shares (sorted in share order)", {element("table", {}, std::move(good_rows))}));
  items.push_back(
      item("Recoverable Versions", std::to_string(r.get_version_counter_recoverable())));
  items.push_back(
      item("Unrecoverable Versions", std::to_string(r.get_version_counter_unrecoverable())));

  std::vector<Node> balance_rows{
      element("tr", {},
              {element("th", {{"class", "nickname-and-peerid"}},
                       {element("div", {}, {html::text("Nickname")}),
                        element("div", {{"class", "nodeid"}}, {html::text("Node ID")})}),
               element("th", {}, {html::text("Share IDs")})})};
  // The servers come in the order the broker gives for this storage index. One that holds no share
  // still gets a row, with an empty share cell, which makes gaps in the placement visible.
  for (const std::shared_ptr<IServer>& server :
       client.storage_broker()->get_servers_for_psi(r.get_storage_index())) {
    std::vector<Node> ids;
    auto held = shares_on.find(server->get_longname());
    if (held != shares_on.end()) {
      // Share numbers in numeric order ("2" before "10").
      std::vector<ShareIdentifier> sorted = held->second;
      // A variant compares by which alternative it holds before it compares values, so numbers and
      // strings form separate groups and are not mixed.
      std::sort(sorted.begin(), sorted.end());
      for (const ShareIdentifier& id : sorted) {
        ids.push_back(element("tt", {}, {html::text(share_id_text(id))}));
        ids.push_back(html::text(" "));
      }
    }
    balance_rows.push_back(
        element("tr", {}, {nickname_and_name(*server), element("td", {}, std::move(ids))}));
    // `recorded` is unsigned, and std::min keeps the subtraction from wrapping round should the
    // broker list a server name more than once.
    if (held != shares_on.end()) recorded -= std::min(recorded, held->second.size());
    // The table ends at the last server that holds a share: with shares on the first and third of
    // ten servers it has three rows. With no shares recorded it stops after one row. If a holder
    // is absent from the broker's list the count stays above zero and the whole list is shown.
    if (recorded == 0) break;
  }
  items.push_back(item("Share Balancing (servers in permuted order)",
                       {element("table", {}, std::move(balance_rows))}));
  return element("ul", {}, std::move(items));
}

// The argument is read and checked now, while the callback runs later. It therefore captures
// copies of the target and the text instead of references to these locals.
void add_return_to_renderer(TemplateElement& page, const Request& req, std::string link_text) {
  std::string target = get_arg(req, "return_to", "").value();
  // Only a link on this gateway: a page must not lead its reader (and the
  // caps in the address) to another site or into a script.
  try {
    // Called only for its exception; the returned copy is dropped. A refused link is cleared and
    // the page is still shown without it, whereas handle_when_done lets the same refusal fail the
    // request.
    if (!target.empty()) checked_local_link(target);
  } catch (const WebError&) {
    target.clear();
  }
  page.add_renderer("return_to", [target, link_text](pugi::xml_node tag) {
    if (target.empty()) return replace_with(tag, std::string());
    replace_with(tag, std::vector<Node>{element(
                          "div", {}, {element("a", {{"href", target}}, {html::text(link_text)})})});
  });
}

// A coroutine: `req` and `client` are held by reference and must outlive the returned Deferred,
// while `node` is a copy kept in the coroutine's frame across the waits.
Deferred<Response> check_node(Request& req, node::_Client& client, NodePtr node) {
  // The three arguments are parsed before any check starts, so a value that is not a boolean ends
  // the request with 400 and no server has been asked for anything.
  bool verify = boolean_of_arg(get_arg(req, "verify", "false").value());
  bool repair = boolean_of_arg(get_arg(req, "repair", "false").value());
  bool add_lease = boolean_of_arg(get_arg(req, "add-lease", "false").value());
  // The cast gives null for a node that is not checkable. Then `results` stays null, no renderer
  // is set, and the literal page answers. A check that completes with a null result ends the same
  // way.
  auto checkable = std::dynamic_pointer_cast<ICheckable>(node);
  std::shared_ptr<Resource> renderer;
  if (repair) {
    std::shared_ptr<const ICheckAndRepairResults> results;
    if (checkable) {
      Deferred<std::shared_ptr<const ICheckAndRepairResults>> checked =
          checkable->check_and_repair(std::make_shared<Monitor>(), verify, add_lease);
      results = co_await std::move(checked);
    }
    // Built only for a non-null result, which is what allows the renderers' HTML methods to
    // dereference it.
    if (results) renderer = std::make_shared<CheckAndRepairResultsRenderer>(client, results);
  } else {
    std::shared_ptr<const ICheckResults> results;
    if (checkable) {
      Deferred<std::shared_ptr<const ICheckResults>> checked =
          checkable->check(std::make_shared<Monitor>(), verify, add_lease);
      results = co_await std::move(checked);
    }
    if (results) renderer = std::make_shared<CheckResultsRenderer>(client, results);
  }
  if (!renderer) renderer = std::make_shared<LiteralCheckResultsRenderer>(client);
  Deferred<Response> rendered = renderer->render(req);
  // Awaiting here keeps `renderer`, and through it the results, alive in the coroutine's frame
  // until the answer is ready.
  co_return co_await std::move(rendered);
}

// --- Resources ---------------------------------------------------------------------------

std::optional<Deferred<Response>> LiteralCheckResultsRenderer::render_format(
    const std::string& format, Request& req) {
  // `format` arrives in upper case from MultiFormatResource::render, so "json" and "JSON" both
  // match. Returning nullopt makes that method answer 400 "Bad Format".
  if (format == "JSON") return succeed(json_answer(json_check_results(nullptr)));
  if (format != "HTML") return std::nullopt;
  TemplateElement page("literal-check-results.xhtml");
  add_return_to_renderer(page, req, "Return to file.");
  return succeed(html_page(page));
}

std::optional<Deferred<Response>> CheckResultsRenderer::render_format(const std::string& format,
                                                                      Request& req) {
  if (format == "JSON") return succeed(json_answer(json_check_results(results_.get())));
  if (format == "HTML") return succeed(render_HTML(req));
  return std::nullopt;
}

Response CheckResultsRenderer::render_HTML(Request& req) const {
  TemplateElement page("check-results.xhtml");
  page.add_renderer("storage_index", [this](pugi::xml_node tag) {
    fill(tag, results_->get_storage_index_string());
  });
  add_return_to_renderer(page, req, "Return to file/directory.");
  page.add_renderer("summary", [this](pugi::xml_node tag) { fill(tag, summary_text(*results_)); });
  // No repair is reported on this page, so the template's `repair` slot is replaced by empty text.
  page.add_renderer("repair", [](pugi::xml_node tag) { replace_with(tag, std::string()); });
  page.add_renderer("results", [this](pugi::xml_node tag) {
    fill(tag, std::vector<Node>{render_results(client_, *results_)});
  });
  return html_page(page);
}

std::optional<Deferred<Response>> CheckAndRepairResultsRenderer::render_format(
    const std::string& format, Request& req) {
  // The JSON answer accepts null results and gives the short object for them, while the HTML page
  // below refuses them with an exception.
  if (format == "JSON") return succeed(json_answer(json_check_and_repair_results(results_.get())));
  if (format == "HTML") return succeed(render_HTML(req));
  return std::nullopt;
}

Response CheckAndRepairResultsRenderer::render_HTML(Request& req) const {
  // Tested before anything else because each step below dereferences `results_`.
  if (!results_) {
    throw std::logic_error("a node with nothing to check has no check-and-repair page");
  }
  TemplateElement page("check-and-repair-results.xhtml");
  auto post = results_->get_post_repair_results();
  auto pre = results_->get_pre_repair_results();
  page.add_renderer("storage_index", [this](pugi::xml_node tag) {
    fill(tag, results_->get_storage_index_string());
  });
  add_return_to_renderer(page, req, "Return to file/directory.");
  // The summary describes the object as it is after the repair step, not as it was found.
  page.add_renderer("summary", [post](pugi::xml_node tag) { fill(tag, summary_text(*post)); });
  page.add_renderer("repair_results", [this](pugi::xml_node tag) {
    fill(tag,
         results_->get_repair_attempted()
             ? (results_->get_repair_successful() ? "Repair successful" : "Repair unsuccessful")
             : "No repair necessary");
  });
  page.add_renderer("post_repair_results", [this, post](pugi::xml_node tag) {
    fill(tag, std::vector<Node>{element("div", {}, {html::text("Post-Repair Checker Results:")}),
                                render_results(client_, *post)});
  });
  page.add_renderer("maybe_pre_repair_results", [this, pre](pugi::xml_node tag) {
    // Without a repair attempt the slot is emptied, and the page shows only the post-repair list.
    if (!results_->get_repair_attempted()) return replace_with(tag, std::string());
    fill(tag, std::vector<Node>{element("div", {}, {html::text("Pre-Repair Checker Results:")}),
                                render_results(client_, *pre)});
  });
  return html_page(page);
}

}  // namespace merva::web
