// The storage status page; see storage_status.hpp.
#include "node/web/storage_status.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "node/storage/crawler.hpp"
#include "node/storage/expirer.hpp"
#include "node/storage/server.hpp"
#include "node/util/abbreviate.hpp"
#include "node/util/idlib.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/web/common.hpp"
#include "node/web/template.hpp"

namespace merva::web {

namespace {

// Missing keys arrive here as null and give nothing, as do text, maps and other kinds. A boolean
// counts as 1 or 0, which lets a flag be tested like a number. Integers go through double, so they
// are exact only up to 2^53.
std::optional<double> number_of(const Value* value) {
  if (!value) return std::nullopt;
  if (value->is_integer()) return static_cast<double>(value->as_int64());
  if (value->is_float()) return value->as_double();
  if (value->is_bool()) return value->as_bool() ? 1.0 : 0.0;
  return std::nullopt;
}

// A mapping that is not a map gives nothing instead of failing, so a figure can be looked up in
// whatever `entry` returned.
std::optional<double> number_at(const Value& mapping, const std::string& key) {
  if (!mapping.is_map()) return std::nullopt;
  return number_of(mapping.find(Value(key)));
}

// Returns a reference into `mapping`, so the caller must keep that value alive while using the
// result. A missing key or a non-map yields the shared null value, which lets calls be nested: if
// the outer key is absent, the inner lookup also ends at null and the figures print as "?" or
// "unknown".
const Value& entry(const Value& mapping, const char* key) {
  static const Value none;
  if (!mapping.is_map()) return none;
  const Value* value = mapping.find(Value(key));
  return value ? *value : none;
}

// "%d" of the value truncated toward zero, "?" for none.
std::string count_text(std::optional<double> value) {
  if (!value) return "?";
  return std::to_string(static_cast<std::int64_t>(std::trunc(*value)));
}

// Negative figures are raised to 0 before the cast, because converting a negative double to an
// unsigned integer is undefined.
std::string space_text(std::optional<double> value) {
  if (!value) return "unknown";
  return util::abbreviate_space(static_cast<std::uint64_t>(std::max(0.0, *value)));
}

// Null, text and floating-point values all count as false, so an absent flag reads as switched
// off.
bool truthy(const Value& value) {
  if (value.is_bool()) return value.as_bool();
  if (value.is_integer()) return value.as_int64() != 0;
  return false;
}

html::Node item(std::vector<html::Node> children) {
  return html::element("li", {}, std::move(children));
}
html::Node item(const std::string& text) { return item({html::text(text)}); }

// Expects a sequence, which callers establish with `has_items`. Each share is a pair of storage
// index and share number: ("abc", 3) becomes "SI abc shnum 3". Entries without exactly two parts
// are skipped, and an index that is neither bytes nor text prints as "?".
std::vector<html::Node> corrupt_share_list(const Value& corrupt) {
  std::vector<html::Node> items;
  for (const Value& share : corrupt.items()) {
    const auto& pair = share.items();
    if (pair.size() != 2) continue;
    std::string si = pair[0].is_bytes()  ? to_text(pair[0].as_bytes())
                     : pair[0].is_text() ? pair[0].as_text()
                                         : std::string("?");
    items.push_back(item("SI " + si + " shnum " + count_text(number_of(&pair[1]))));
  }
  return {html::text("Corrupt shares:"), html::element("ul", {}, std::move(items))};
}

bool has_items(const Value& value) { return value.is_sequence() && !value.items().empty(); }

// Writes the date twice, in UTC: 2678400 seconds, which is 31 days, gives "1970-02-01
// (01-Feb-1970)". `tm_mon` counts from 0, so it indexes MONTHS directly but needs 1 added for the
// numeric form, and `tm_year` counts from 1900.
std::string cutoff_text(std::int64_t cutoff) {
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(cutoff);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char iso[32];
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  char human[32];
  std::snprintf(human, sizeof human, "%02d-%s-%04d", tm.tm_mday, MONTHS[tm.tm_mon],
                tm.tm_year + 1900);
  return std::string(iso) + " (" + human + ")";
}

// Only the mode "age" takes the first branch; any other mode is described by its cutoff date.
// Within "age", an override duration takes precedence over the natural lease lifetime.
std::string mode_sentence(const storage::LeaseCheckingCrawler& lc) {
  std::string text;
  if (lc.mode() == "age") {
    if (auto duration = lc.override_lease_duration()) {
      text = "Leases created or last renewed more than " +
             abbreviate_time(static_cast<double>(*duration)) + " ago will be considered expired.";
    } else {
      text = "Leases will expire naturally, probably 31 days after creation or renewal.";
    }
  } else {
    text = "Leases created or last renewed before " + cutoff_text(lc.cutoff_date().value_or(0)) +
           " UTC will be considered expired.";
  }
  std::vector<std::string> types = lc.sharetypes_to_expire();
  // Sorting keeps the sentence the same whatever order the crawler lists the types in: "mutable",
  // "immutable" is written as "immutable mutable".
  std::sort(types.begin(), types.end());
  std::string joined;
  for (const auto& type : types) joined += (joined.empty() ? "" : " ") + type;
  return text + " The following sharetypes will be expired: " + joined + ".";
}

// Combines three mappings of the same shape: what the cycle has done so far, the estimate for its
// remainder and the estimate for the whole. The references point into `state`, which must outlive
// the call. Missing estimates do not drop a line; their figures print as "?" or "unknown".
std::vector<html::Node> current_cycle_items(const Value& state) {
  const Value& so_far = entry(state, "cycle-to-date");
  const Value& sr = entry(so_far, "space-recovered");
  const Value& esr = entry(entry(state, "estimated-remaining-cycle"), "space-recovered");
  const Value& ecr = entry(entry(state, "estimated-current-cycle"), "space-recovered");
  std::vector<html::Node> items;
  items.push_back(item("So far, this cycle has examined " +
                       count_text(number_at(sr, "examined-shares")) + " shares in " +
                       count_text(number_at(sr, "examined-buckets")) + " buckets (" +
                       count_text(number_at(sr, "examined-buckets-mutable")) + " mutable / " +
                       count_text(number_at(sr, "examined-buckets-immutable")) + " immutable) (" +
                       space_text(number_at(sr, "examined-diskbytes-mutable")) + " / " +
                       space_text(number_at(sr, "examined-diskbytes-immutable")) + ")"));
  items.push_back(item("and has recovered: " + format_recovered(sr, "actual")));
  // With expiration on, the estimates use the "actual" figures. With it off, the same estimates
  // are read from the "configured" figures and worded as what would have been recovered.
  if (truthy(entry(so_far, "expiration-enabled"))) {
    items.push_back(item("The remainder of this cycle is expected to recover: " +
                         format_recovered(esr, "actual")));
    items.push_back(item("The whole cycle is expected to examine " +
                         count_text(number_at(ecr, "examined-shares")) + " shares in " +
                         count_text(number_at(ecr, "examined-buckets")) + " buckets"));
    items.push_back(item("and to recover: " + format_recovered(ecr, "actual")));
  } else {
    items.push_back(item("If expiration were enabled, we would have recovered: " +
                         format_recovered(sr, "configured") + " by now"));
    items.push_back(item("and the remainder of this cycle would probably recover: " +
                         format_recovered(esr, "configured")));
    items.push_back(
        item("and the whole cycle would probably recover: " + format_recovered(ecr, "configured")));
  }
  // Added whether or not expiration is enabled, since the "original" figures compare the
  // configured behavior with the default lease lifetime.
  items.push_back(
      item("if we were strictly using each lease's default 31-day lease lifetime (instead of our "
           "configured behavior), this cycle would be expected to recover: " +
           format_recovered(ecr, "original")));
  const Value& corrupt = entry(so_far, "corrupt-shares");
  if (has_items(corrupt)) items.push_back(item(corrupt_share_list(corrupt)));
  return items;
}

// The summary of the most recent cycle in the history, or nothing.
std::optional<std::vector<html::Node>> last_cycle_summary(const Value& state, double now) {
  const Value& history = entry(state, "history");
  if (!history.is_map()) return std::nullopt;
  const Value* last = nullptr;
  std::int64_t last_cycle = 0;
  // Keys are cycle numbers held as text, so they are compared as integers: as text "9" would sort
  // after "10". Keys that are not text, do not begin with a number or overflow are skipped.
  for (const auto& [key, record] : history.as_map()) {
    if (!key.is_text()) continue;
    std::int64_t cycle = 0;
    try {
      cycle = std::stoll(key.as_text());
    } catch (const std::exception&) {
      continue;
    }
    // The test for no record yet is needed because `last_cycle` starts at 0: a history holding
    // only cycle 0 would otherwise never be picked, as 0 > 0 is false.
    if (!last || cycle > last_cycle) {
      last = &record;
      last_cycle = cycle;
    }
  }
  if (!last) return std::nullopt;
  const Value& times = entry(*last, "cycle-start-finish-times");
  // Either time may be missing, and then the text that depends on it stays empty. With start 100,
  // finish 160 and now 220, the cycle took 60 seconds and finished 60 seconds ago.
  std::optional<double> start, finish;
  if (times.is_sequence() && times.items().size() == 2) {
    start = number_of(&times.items()[0]);
    finish = number_of(&times.items()[1]);
  }
  const Value& sr = entry(*last, "space-recovered");
  std::string took = start && finish ? abbreviate_time(*finish - *start) : std::string();
  std::string ago = finish ? abbreviate_time(now - *finish) : std::string();
  std::vector<html::Node> items;
  items.push_back(item("and saw a total of " + format_recovered(sr, "examined")));
  if (!truthy(entry(*last, "expiration-enabled"))) {
    items.push_back(
        item("but expiration was not enabled. If it had been, it would have recovered: " +
             format_recovered(sr, "configured")));
  }
  const Value& corrupt = entry(*last, "corrupt-shares");
  if (has_items(corrupt)) items.push_back(item(corrupt_share_list(corrupt)));
  return std::vector<html::Node>{
      html::text("Last complete cycle (which took " + took + " and finished " + ago +
                 " ago) recovered: " + format_recovered(sr, "actual")),
      html::element("ul", {}, std::move(items))};
}

}  // namespace

// The percentage is used as given, not multiplied by 100: 42.5 with 90.7 seconds left begins
// "Current crawl 42.5% complete (ETA 90s)". The ETA and the estimated cycle time are left out when
// absent, while an absent percentage shows as 0.0%.
std::string format_crawler_progress(const Value& progress) {
  std::string text;
  if (truthy(entry(progress, "cycle-in-progress"))) {
    char pct[64];
    std::snprintf(pct, sizeof pct, "Current crawl %.1f%% complete",
                  number_at(progress, "cycle-complete-percentage").value_or(0.0));
    text = pct;
    if (auto eta = number_at(progress, "estimated-cycle-complete-time-left")) {
      text += " (ETA " + std::to_string(static_cast<std::int64_t>(*eta)) + "s)";
    }
    text += " (next work in " + abbreviate_time(number_at(progress, "remaining-sleep-time")) + ")";
  } else {
    text = "Next crawl in " + abbreviate_time(number_at(progress, "remaining-wait-time"));
  }
  if (auto per_cycle = number_at(progress, "estimated-time-per-cycle")) {
    text += " (estimated cycle time " + abbreviate_time(*per_cycle) + ")";
  }
  return text;
}

// Keys are built as kind, hyphen, measure, so "actual" reads "actual-shares" through
// "actual-diskbytes-immutable". An empty mapping still gives a full line: "? shares, ? buckets (?
// mutable / ? immutable), unknown (unknown / unknown)".
std::string format_recovered(const Value& sr, const std::string& kind) {
  auto value = [&](const std::string& measure) { return number_at(sr, kind + "-" + measure); };
  return count_text(value("shares")) + " shares, " + count_text(value("buckets")) + " buckets (" +
         count_text(value("buckets-mutable")) + " mutable / " +
         count_text(value("buckets-immutable")) + " immutable), " + space_text(value("diskbytes")) +
         " (" + space_text(value("diskbytes-mutable")) + " / " +
         space_text(value("diskbytes-immutable")) + ")";
}

// Both forms are complete when this returns, so the deferred has already succeeded. An empty
// optional means the format is not one this page offers.
std::optional<Deferred<Response>> StorageStatus::render_format(const std::string& format,
                                                               Request&) {
  if (format == "HTML") return succeed(render_HTML());
  if (format == "JSON") return succeed(render_JSON());
  return std::nullopt;
}

// Answers 404 without a server, unlike the HTML form, which returns a 200 page saying so.
Response StorageStatus::render_JSON() const {
  // The JSON form describes a running server; without one there is nothing
  // to describe.
  if (!storage_)
    return text_response(404, "text/plain; charset=utf-8", "No Storage Server Running");
  ValueMap json;
  json.insert("stats", Value(storage_->get_stats()));
  json.insert("bucket-counter", storage_->bucket_counter().get_state());
  json.insert("lease-checker", storage_->lease_checker().get_state());
  json.insert("lease-checker-progress", storage_->lease_checker().get_progress());
  return text_response(200, "text/plain",
                       util::jsonbytes::dumps(Value(std::move(json)), {}, true) + "\n");
}

Response StorageStatus::render_HTML() const {
  TemplateElement element("storage_status.xhtml");
  auto storage = storage_;
  // The later renderers, apart from the nickname, dereference `storage`. With a null server they
  // must therefore lie inside this tag in the template: replacing it discards them before the walk
  // reaches them.
  element.add_renderer("storage_running", [storage](pugi::xml_node tag) {
    if (!storage) {
      replace_with(tag, std::vector<html::Node>{
                            html::element("h1", {}, {html::text("No Storage Server Running")})});
    }
  });
  // The function is called when the tag is met during `element.render()`, not at registration, so
  // a value inside a discarded tag is not computed.
  auto text = [&element](const char* name, std::function<std::string()> value) {
    element.add_renderer(name, [value](pugi::xml_node tag) { fill(tag, value()); });
  };
  std::string nickname = nickname_;
  text("nickname", [nickname] { return nickname; });
  text("nodeid", [storage] { return util::nodeid_b2a(storage->my_nodeid()); });
  element.add_renderer("storage_stats", [storage](pugi::xml_node tag) {
    ValueMap stats = storage->get_stats();
    Slots slots;
    // Each name fills two slots, such as "disk_used" with the plain number and "disk_used_abbrev"
    // with the short form. Absent statistics fill both with "?", since a slot left unfilled makes
    // rendering throw. A negative number stays negative in the plain slot but is abbreviated as 0.
    for (const char* name : {"disk_total", "disk_used", "disk_free_for_root",
                             "disk_free_for_nonroot", "reserved_space", "disk_avail"}) {
      const Value* value = stats.find(Value(std::string("storage_server.") + name));
      std::optional<double> n = number_of(value);
      slots[name] = n ? std::to_string(static_cast<std::int64_t>(*n)) : std::string("?");
      slots[std::string(name) + "_abbrev"] =
          n ? util::abbreviate_space(static_cast<std::uint64_t>(std::max(0.0, *n)))
            : std::string("?");
    }
    fill_slots(tag, slots);
  });
  text("accepting_immutable_shares", [storage] {
    ValueMap stats = storage->get_stats();
    const Value* accepting = stats.find(Value("storage_server.accepting_immutable_shares"));
    // An absent statistic reads as "No"; the value may be a boolean or a number.
    return accepting && number_of(accepting).value_or(0) != 0 ? "Yes" : "No";
  });
  text("last_complete_bucket_count", [storage] {
    auto count = storage->bucket_counter().last_complete_bucket_count();
    // A count of 0 is a real result and prints as "0"; only a missing count gives the text.
    return count ? std::to_string(*count) : std::string("Not computed yet");
  });
  text("count_crawler_status",
       [storage] { return format_crawler_progress(storage->bucket_counter().get_progress()); });
  text("lease_expiration_enabled", [storage] {
    return storage->lease_checker().expiration_enabled()
               ? "Enabled: expired leases will be removed"
               : "Disabled: scan-only mode, no leases will be removed";
  });
  text("lease_expiration_mode", [storage] { return mode_sentence(storage->lease_checker()); });
  text("lease_current_cycle_progress",
       [storage] { return format_crawler_progress(storage->lease_checker().get_progress()); });
  element.add_renderer("lease_current_cycle_results", [storage](pugi::xml_node tag) {
    Value state = storage->lease_checker().get_state();
    if (!truthy(entry(storage->lease_checker().get_progress(), "cycle-in-progress"))) {
      // Between cycles the whole tag goes, heading included. `TemplateElement::process` allows
      // this because it notes the neighbouring nodes around the renderer call.
      return tag.parent().remove_child(tag), void();
    }
    fill(tag, std::vector<html::Node>{html::text("Current cycle:"),
                                      html::element("ul", {}, current_cycle_items(state))});
  });
  element.add_renderer("lease_last_cycle_results", [storage](pugi::xml_node tag) {
    // The temporary state lives until the call returns, which is enough because the summary holds
    // finished nodes, not references into it.
    auto summary = last_cycle_summary(storage->lease_checker().get_state(), wall_clock_now());
    if (!summary) return tag.parent().remove_child(tag), void();
    fill(tag, *summary);
  });
  return text_response(200, "text/html; charset=utf-8", element.render());
}

}  // namespace merva::web
