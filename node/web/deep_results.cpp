// Result pages of the slow walks; see deep_results.hpp.
#include "node/web/deep_results.hpp"

#include <any>

#include "node/dirnode/deep.hpp"
#include "node/util/base32.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/web/directory_listing.hpp"
#include "node/web/template.hpp"

namespace merva::web {

namespace {

using html::element;

// Yields null both when `map` is not a mapping and when it lacks the key, so callers test one
// pointer for either case. The pointer refers into `map`, which must outlive its use.
const Value* member(const Value& map, const char* key) {
  return map.is_map() ? map.find(Value(key)) : nullptr;
}

// Before any statistics exist this gives an empty mapping, so the JSON page has a `stats` object
// from the first fetch.
Value stats_of_manifest(const Value& results) {
  const Value* stats = member(results, "stats");
  return stats ? *stats : Value(ValueMap{});
}

// The storage index of the walk's root lives on the concrete `Monitor`, not on the interface.
// Another implementation of `IMonitor` therefore gives no index, and the JSON page then shows an
// empty `origin`.
std::optional<Bytes> origin_si(const IMonitor& monitor) {
  const auto* m = dynamic_cast<const Monitor*>(&monitor);
  return m ? m->origin_si : std::nullopt;
}

// The names ["docs", "a.txt"] become "docs/a.txt". An empty path, as for the root itself, becomes
// an empty string.
std::string joined_path(const Value& path) {
  std::string text;
  for (const Value& name : path.items()) {
    if (!text.empty()) text += "/";
    text += name.as_text();
  }
  return text;
}

// Caps may be held as bytes or as text. A value of another kind, such as null, turns into an empty
// string instead of failing.
std::string text_of(const Value& value) {
  return value.is_bytes() ? to_text(value.as_bytes()) : value.is_text() ? value.as_text() : "";
}

// The manifest's entries so far: (path, cap) pairs.
const Value::List& manifest_entries(const Value& results) {
  // The function returns a reference, so the empty case needs a list that outlives the call. In
  // the other case the reference points into `results`, which the caller must keep alive while it
  // loops.
  static const Value::List none;
  const Value* manifest = member(results, "manifest");
  return manifest && manifest->is_sequence() ? manifest->items() : none;
}

// The TEXT and JSON pages share this, so JSON is also served as text/plain.
Response plain(std::string text) { return text_response(200, "text/plain", std::move(text)); }

// An entry without a cap gives no nodes and leaves its table cell blank.
std::vector<html::Node> manifest_cap_link(const std::string& root, const Value& path,
                                          const std::string& cap) {
  if (cap.empty()) return {};
  std::string href;
  // File caps link to /file/ with the entry's last name at the end: for the path ["docs", "a.txt"]
  // the link ends in "/a.txt". Other caps, such as those of directories, link to /uri/ without a
  // name.
  bool file_link =
      cap.starts_with("URI:CHK:") || cap.starts_with("URI:SSK:") || cap.starts_with("URI:SSK-RO:");
  if (file_link) {
    std::string last = path.items().empty() ? "" : path.items().back().as_text();
    href = root + "/file/" + url_quote(cap, "/") + "/" + url_quote(last, "");
  } else {
    href = root + "/uri/" + url_quote(cap, "");
  }
  return {element("a", {{"href", href}}, {html::text(cap)})};
}

}  // namespace

// The status is either a finished `Value` or a pointer to the live results, which are asked for a
// snapshot. `any_cast` matches exact types only, so a status stored under another pointer type
// counts as no results, as does a null pointer. `status` is kept in a local because the casts
// point into it.
Value walk_results(const IMonitor& monitor) {
  std::any status = monitor.get_status();
  if (const auto* value = std::any_cast<Value>(&status)) return *value;
  if (const auto* live = std::any_cast<std::shared_ptr<const dirnode::IDeepResults>>(&status)) {
    if (*live) return (*live)->get_results();
  }
  return Value(ValueMap{});
}

// `finished` is read once and copied into both callbacks, so the refresh tag and the reload link
// agree within one page. The path is copied too, so the callbacks don't depend on `req` or
// `monitor` when the page renders later.
void add_reload_renderers(TemplateElement& page, const IMonitor& monitor, const Request& req) {
  bool finished = monitor.is_finished();
  page.add_renderer("refresh", [finished](pugi::xml_node tag) {
    if (finished) return replace_with(tag, std::string());
    tag.append_attribute("http-equiv").set_value("refresh");
    tag.append_attribute("content").set_value("60");
  });
  std::string path = req.path;
  page.add_renderer("reload", [finished, path](pugi::xml_node tag) {
    if (finished) return replace_with(tag, std::string());
    fill(tag, std::vector<html::Node>{
                  html::text("Operation still running: "),
                  element("a", {{"href", path + "?output=html"}}, {html::text("Reload")}),
                  element("form",
                          {{"action", path + "?t=cancel"},
                           {"method", "post"},
                           {"enctype", "multipart/form-data"}},
                          {element("input", {{"type", "submit"}, {"value", "Cancel"}})})});
  });
}

// --- Manifest ------------------------------------------------------------------------

std::optional<Deferred<Response>> ManifestResults::render_format(const std::string& format,
                                                                 Request& req) {
  // The names are compared in upper case. An unknown format gives nullopt, leaving the answer to
  // the base class.
  if (format == "HTML") return succeed(render_HTML(req));
  if (format == "TEXT") return succeed(render_TEXT());
  if (format == "JSON") return succeed(render_JSON());
  return std::nullopt;
}

// The callbacks capture locals by reference, so `page.render()` has to run before this method
// returns.
Response ManifestResults::render_HTML(Request& req) const {
  Value results = walk_results(*monitor_);
  std::string heading = "Manifest of SI=" + abbreviated_si(origin_si(*monitor_), 6);
  std::string root = get_root(req);
  TemplateElement page("manifest.xhtml");
  page.add_renderer("title", [&](pugi::xml_node tag) { fill(tag, heading); });
  page.add_renderer("header", [&](pugi::xml_node tag) { fill(tag, heading); });
  page.add_renderer("items", [&](pugi::xml_node tag) {
    std::vector<Slots> rows;
    for (const Value& entry : manifest_entries(results)) {
      const Value& path = entry.items().at(0);
      rows.push_back({{"path", joined_path(path)},
                      {"cap", manifest_cap_link(root, path, text_of(entry.items().at(1)))}});
    }
    slots_sequence(tag, rows);
  });
  add_reload_renderers(page, *monitor_, req);
  return text_response(200, "text/html; charset=utf-8", page.render());
}

// One line per entry follows the "finished:" line, such as "docs/a.txt URI:CHK:x".
Response ManifestResults::render_TEXT() const {
  Value results = walk_results(*monitor_);
  std::string text = std::string("finished: ") + (monitor_->is_finished() ? "yes" : "no") + "\n";
  for (const Value& entry : manifest_entries(results)) {
    text += joined_path(entry.items().at(0)) + " " + text_of(entry.items().at(1)) + "\n";
  }
  return plain(std::move(text));
}

Response ManifestResults::render_JSON() const {
  Value results = walk_results(*monitor_);
  ValueMap json;
  json.insert("stats", stats_of_manifest(results));
  json.insert("finished", Value(monitor_->is_finished()));
  auto si = origin_si(*monitor_);
  json.insert("origin", Value(si ? to_text(util::b2a(*si)) : std::string()));
  // The entries and both sets appear only once the walk is over; until then a client gets the
  // statistics, `finished` and `origin`.
  if (monitor_->is_finished()) {
    Value::List manifest;
    for (const Value& entry : manifest_entries(results)) {
      // Each entry is rebuilt as a list holding the path's own list and the cap, for example
      // [["docs", "a.txt"], cap].
      manifest.push_back(
          Value::list({Value::list(entry.items().at(0).items()), entry.items().at(1)}));
    }
    json.insert("manifest", Value::list(std::move(manifest)));
    // A missing set becomes an empty list, so a finished walk's JSON has both keys.
    for (const char* key : {"verifycaps", "storage-index"}) {
      const Value* set = member(results, key);
      json.insert(key, set && set->is_sequence() ? Value::list(set->items()) : Value::list());
    }
  }
  return plain(util::jsonbytes::dumps(Value(std::move(json)), {.indent = 1}));
}

// --- Deep size and statistics ------------------------------------------------------------

std::optional<Deferred<Response>> DeepSizeResults::render_format(const std::string& format,
                                                                 Request&) {
  // HTML and TEXT give the same plain text, with a total only after the walk finishes. Sizes of
  // 1000, 200 and 50 give "size: 1250", and a missing counter adds nothing. In JSON, `size` is the
  // whole statistics mapping instead of the sum, and is present while the walk runs.
  Value stats = walk_results(*monitor_);
  bool finished = monitor_->is_finished();
  if (format == "HTML" || format == "TEXT") {
    std::string text = std::string("finished: ") + (finished ? "yes" : "no") + "\n";
    if (finished) {
      std::int64_t total = 0;
      for (const char* key : {"size-immutable-files", "size-mutable-files", "size-directories"}) {
        if (const Value* size = member(stats, key)) total += size->as_int64();
      }
      text += "size: " + std::to_string(total) + "\n";
    }
    return succeed(plain(std::move(text)));
  }
  if (format == "JSON") {
    ValueMap json;
    json.insert("finished", Value(finished));
    json.insert("size", stats);
    return succeed(plain(util::jsonbytes::dumps(Value(std::move(json)))));
  }
  return std::nullopt;
}

// Works on a copy of the statistics and adds `finished` beside the counters. It overrides `render`
// directly, so `output` is not consulted.
Deferred<Response> DeepStatsResults::render(Request&) {
  Value stats = walk_results(*monitor_);
  ValueMap json = stats.is_map() ? stats.as_map() : ValueMap{};
  json.insert("finished", Value(monitor_->is_finished()));
  return succeed(plain(util::jsonbytes::dumps(Value(std::move(json)), {.indent = 1})));
}

}  // namespace merva::web
