// Statistics and helper status pages; see statistics.hpp.
#include "node/web/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "node/immutable/helper.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/util/log.hpp"
#include "node/web/template.hpp"

namespace merva::web {

namespace {

// Turns a snapshot of statistics into a web page, JSON or OpenMetrics text, and does the same for
// the upload helper's counters except for OpenMetrics. Each request fetches its own snapshot. The
// OpenMetrics path sorts the entries, mangles names and values and drops names that collide. The
// HTML paths register renderers on a template and then render it: the statistics page prepares its
// texts beforehand, while the helper page fills a shared map during rendering, so its outer
// renderer has to run first. An unknown format yields an empty optional.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == ':';
}

// Replaces byte by byte, so the length stays the same and a character of two UTF-8 bytes becomes
// "__". Different names can end up equal, which openmetrics_text has to catch.
std::string sanitized(std::string name) {
  for (char& c : name) {
    if (!is_name_char(c)) c = '_';
  }
  return name;
}

// The text keys of a mapping with their values, in code-point order.
std::vector<std::pair<std::string, const Value*>> sorted_entries(const Value* mapping) {
  // The pointers lead into the mapping itself, so the result must not be used after the mapping is
  // changed or destroyed.
  std::vector<std::pair<std::string, const Value*>> entries;
  // A missing section counts as an empty one, and the caller then writes no samples for it.
  if (!mapping || !mapping->is_map()) return entries;
  for (const auto& [key, value] : mapping->as_map()) {
    if (key.is_text()) entries.emplace_back(key.as_text(), &value);
  }
  // std::string compares bytes as unsigned values, which for UTF-8 is the same as code-point
  // order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

// Falls back to 0 when the section or counter is missing or is not an integer, so the page still
// shows a complete line for it.
std::int64_t counter_of(const Value& stats, const char* name) {
  const Value* counters = stats.find(Value("counters"));
  if (!counters || !counters->is_map()) return 0;
  const Value* value = counters->find(Value(name));
  if (!value || !value->is_integer()) return 0;
  return value->as_int64();
}

Response plain_json(const Value& value) {
  return text_response(200, "text/plain",
                       util::jsonbytes::dumps(value, {.indent = 1}, true) + "\n");
}

// None and missing entries read "0" on the helper page, whereas mangle_value would give "NaN" for
// none.
std::string stat_text(const ValueMap& stats, const char* name) {
  const Value* value = stats.find(Value(name));
  if (!value || value->is_none()) return "0";
  if (value->is_integer()) return std::to_string(value->as_int64());
  return mangle_value(*value);
}

}  // namespace

std::string mangle_name(const std::string& name) {
  std::string dotted = name;
  // Dots go first because the underscore that opens the percentile pattern is often a dot in the
  // original name, as in "get.99_9_percentile".
  std::replace(dotted.begin(), dotted.end(), '.', '_');
  static const std::string suffix = "_percentile";
  // "_", two digits, "_", one digit, "_percentile".
  for (std::size_t at = 0; at + 5 + suffix.size() <= dotted.size(); ++at) {
    // The loop bound covers the whole pattern of 16 characters, so these indexes stay inside the
    // string, and a shorter name never gets here. Adding on the left side also avoids an unsigned
    // subtraction that could wrap.
    if (dotted[at] == '_' && is_digit(dotted[at + 1]) && is_digit(dotted[at + 2]) &&
        dotted[at + 3] == '_' && is_digit(dotted[at + 4]) &&
        dotted.compare(at + 5, suffix.size(), suffix) == 0) {
      // The two digits and the one after the underscore are joined as decimals: "_99_9_percentile"
      // gives 0.999 and "_50_0_percentile" gives 0.500.
      std::string quantile = std::string("0.") + dotted[at + 1] + dotted[at + 2] + dotted[at + 4];
      // Text on both sides of the pattern is kept, so "latency.get.99_9_percentile" leaves
      // "latency_get".
      std::string rest = dotted.substr(0, at) + dotted.substr(at + 5 + suffix.size());
      // The label set is added after sanitizing, since its braces, quotes and dot would be
      // replaced too.
      return sanitized(rest) + "{quantile=\"" + quantile + "\"}";
    }
  }
  return sanitized(dotted);
}

std::string mangle_value(const Value& value) {
  if (value.is_bool()) return value.as_bool() ? "1" : "0";
  if (value.is_integer()) return std::to_string(value.as_int64());
  if (value.is_float()) {
    double d = value.as_double();
    if (std::isnan(d)) return "NaN";
    // OpenMetrics has its own spelling for infinities, so they must not reach float_text.
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return float_text(d);
  }
  return "NaN";
}

std::string openmetrics_text(const Value& stats) {
  std::string out;
  // Holds full sample names, label set included, so two percentiles of one statistic do not clash.
  // The differing prefixes keep counters and stats apart.
  std::set<std::string> written;
  auto section = [&](const char* key, const std::string& prefix) {
    for (const auto& [name, value] : sorted_entries(stats.find(Value(key)))) {
      std::string sample = prefix + mangle_name(name);
      // The first name in sort order wins: "a-b" and "a.b" both become "a_b", "-" sorts before
      // ".", so "a-b" is exported and "a.b" is logged.
      if (!written.insert(sample).second) {
        util::msg("statistic %(name)s is not exported: its name clashes with another's",
                  {{"name", name}}, {.level = util::LogLevel::WEIRD, .facility = "merva.webish"});
        continue;
      }
      out += sample + " " + mangle_value(*value) + "\n";
    }
  };
  section("counters", "merva_counters_");
  section("stats", "merva_stats_");
  out += "# EOF\n";
  return out;
}

std::optional<Deferred<Response>> Statistics::render_format(const std::string& format, Request&) {
  if (format == "JSON") return succeed(plain_json(provider_->get_stats()));
  if (format == "OPENMETRICS") {
    return succeed(text_response(200, "application/openmetrics-text; version=1.0.0; charset=utf-8",
                                 openmetrics_text(provider_->get_stats())));
  }
  if (format != "HTML") return std::nullopt;
  // One snapshot feeds the four summary lines and the raw dump, so their numbers agree with each
  // other.
  Value stats = provider_->get_stats();
  TemplateElement element("statistics.xhtml");
  // This helper captures by reference and is only called within this function. The renderer it
  // registers holds a finished text by value instead.
  auto files_and_bytes = [&](const char* renderer, const char* files, const char* bytes) {
    std::int64_t n = counter_of(stats, files);
    std::int64_t size = counter_of(stats, bytes);
    std::string text = std::to_string(n) + " files / " + std::to_string(size) + " bytes (" +
                       abbreviate_size(static_cast<double>(size)) + ")";
    element.add_renderer(renderer, [text](pugi::xml_node tag) { fill(tag, text); });
  };
  files_and_bytes("uploads", "uploader.files_uploaded", "uploader.bytes_uploaded");
  files_and_bytes("downloads", "downloader.files_downloaded", "downloader.bytes_downloaded");
  files_and_bytes("publishes", "mutable.files_published", "mutable.bytes_published");
  files_and_bytes("retrieves", "mutable.files_retrieved", "mutable.bytes_retrieved");
  std::string raw = util::jsonbytes::dumps(stats, {.indent = 4, .sort_keys = true}, true);
  element.add_renderer("raw", [raw](pugi::xml_node tag) { fill(tag, raw); });
  return succeed(text_response(200, "text/html; charset=utf-8", element.render()));
}

std::optional<Deferred<Response>> HelperStatus::render_format(const std::string& format, Request&) {
  if (format == "JSON") {
    if (!helper_) return succeed(text_response(200, "text/plain", "{}\n"));
    return succeed(plain_json(Value(helper_->get_stats())));
  }
  if (format != "HTML") return std::nullopt;
  TemplateElement element("helper.xhtml");
  // The renderers get their own shared pointer, so they need neither this object nor its member.
  auto helper = helper_;
  // Read once by `helper_running`, which holds every other renderer.
  auto stats = std::make_shared<ValueMap>();
  // Until this renderer assigns the map, stat_text finds no entries and would show "0" everywhere.
  element.add_renderer("helper_running", [helper, stats](pugi::xml_node tag) {
    if (!helper) {
      // Replacing the tag puts the heading where the counters would have stood, so no row of zeros
      // appears.
      return replace_with(tag, std::vector<html::Node>{
                                   html::element("h1", {}, {html::text("No helper is running")})});
    }
    *stats = helper->get_stats();
  });
  // The lookup happens when the renderer runs, after the map is filled. Only the pointer to the
  // name is captured, so callers must pass a string that outlives rendering, such as a literal.
  auto single = [&](const char* renderer, const char* name) {
    element.add_renderer(renderer,
                         [stats, name](pugi::xml_node tag) { fill(tag, stat_text(*stats, name)); });
  };
  // Joins two counters into one text, for example "1000 bytes in 2 files". The captured names need
  // the same lifetime as in `single`.
  auto pair = [&](const char* renderer, const char* size, const char* count) {
    element.add_renderer(renderer, [stats, size, count](pugi::xml_node tag) {
      fill(tag, stat_text(*stats, size) + " bytes in " + stat_text(*stats, count) + " files");
    });
  };
  single("active_uploads", "chk_upload_helper.active_uploads");
  pair("incoming", "chk_upload_helper.incoming_size", "chk_upload_helper.incoming_count");
  pair("encoding", "chk_upload_helper.encoding_size", "chk_upload_helper.encoding_count");
  single("upload_requests", "chk_upload_helper.upload_requests");
  single("upload_already_present", "chk_upload_helper.upload_already_present");
  single("upload_need_upload", "chk_upload_helper.upload_need_upload");
  single("upload_bytes_fetched", "chk_upload_helper.fetched_bytes");
  single("upload_bytes_encoded", "chk_upload_helper.encoded_bytes");
  return succeed(text_response(200, "text/html; charset=utf-8", element.render()));
}

}  // namespace merva::web
