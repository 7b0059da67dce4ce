// The check commands (see check.hpp).
#include "node/cli/check.hpp"

#include "node/cli/common_http.hpp"
#include "node/cli/filestore_commands.hpp"
#include "node/cli/json_fields.hpp"
#include "node/cli/stream_lines.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/jsonbytes.hpp"

namespace merva::cli {

namespace {

// Storage indexes, summaries and corrupt-share fields go through here before printing, so their
// escaping is decided in one place.
std::string shown(std::string_view text) { return util::quote_output(text, false, true); }

// A value as the report shows it: whole numbers in decimal, text escaped,
// anything else as its JSON.
std::string repr(const Value* v) {
  // A null pointer stands for a member the answer did not contain. A value that cannot be written
  // as JSON gets the same placeholder, so one odd field does not end the report.
  if (!v) return "???";
  if (auto i = json::integer(v)) return std::to_string(*i);
  if (auto t = json::text(v)) return shown(*t);
  try {
    return shown(util::jsonbytes::dumps(*v));
  } catch (const std::exception&) {
    return "???";
  }
}

// "server %s, SI %s, shnum %r" of a corrupt-share entry.
std::string corrupt_share(const Value& entry) {
  if (!entry.is_sequence() || entry.items().size() != 3) return "???";
  const auto& items = entry.items();
  return "server " + shown(json::text(&items[0]).value_or("???")) + ", SI " +
         shown(json::text(&items[1]).value_or("???")) + ", shnum " + repr(&items[2]);
}

// Gives null for a missing, malformed or empty list, so callers print a heading only when at least
// one entry follows it.
const Value* corrupt_list(const Value* results) {
  const Value* list = json::member(results, "list-corrupt-shares");
  return list && list->is_sequence() && !list->items().empty() ? list : nullptr;
}

// Only an explicit true counts; a missing or non-boolean member reads as not healthy.
bool healthy(const Value* results) {
  return json::boolean(json::member(results, "healthy")).value_or(false);
}

// The location's URL with the check flags, in the order verify, repair,
// add-lease.
std::string with_flags(std::string url, const CheckOptions& options) {
  if (options.flag("verify")) url += "&verify=true";
  if (options.flag("repair")) url += "&repair=true";
  if (options.flag("add-lease")) url += "&add-lease=true";
  return url;
}

// The status says whether the check could be made, not what it found: an unhealthy object still
// gives 0, and 1 means that the location did not resolve or the answer was not 200.
int check_location(CheckOptions& options, const std::string& where) {
  auto location = resolve_starting_point(options, where, *options.err);
  if (!location) return 1;
  auto response = do_http("POST", with_flags(location->url + "?t=check&output=JSON", options));
  if (response->status != 200) {
    *options.err << format_http_error("ERROR", *response) << "\n";
    return 1;
  }
  std::string body = response->read();
  // Raw output leaves before any parsing, so the body is shown even if it is not valid JSON.
  if (options.flag("raw")) {
    *options.out << body << "\n";
    return 0;
  }
  write_check_report(util::jsonbytes::loads(body), options.flag("repair"), *options.out);
  return 0;
}

// The stream status of one location, or none when its request failed.
std::optional<int> deepcheck_location(DeepCheckOptions& options, const std::string& where) {
  auto location = resolve_starting_point(options, where, *options.err);
  if (!location) return std::nullopt;
  auto response = do_http("POST", with_flags(location->url + "?t=stream-deep-check", options));
  if (response->status != 200 && response->status != 302) {
    *options.err << format_http_error("ERROR", *response) << "\n";
    return std::nullopt;
  }
  // In raw mode the stream is passed on without looking at its lines, so the result is 0 whatever
  // they report.
  if (options.flag("raw")) {
    copy_pieces(*response, *options.out);
    return 0;
  }
  // A new object for each location starts the counters at zero. totals() and status() come after
  // the last line, since both depend on what the lines contained.
  DeepCheckOutput output(options);
  read_lines(*response, [&](const std::string& line) { output.line(line); });
  output.totals();
  return output.status();
}

}  // namespace

// Keeps references to the options and to the streams they point at, so out and err must be set
// beforehand and all three must outlive this object.
DeepCheckOutput::DeepCheckOutput(DeepCheckOptions& options)
    : options_(options), out_(*options.out), err_(*options.err) {}

void DeepCheckOutput::line(const std::string& text) {
  // A line claimed by the error handling goes no further: it is neither parsed as JSON nor counted
  // as an object.
  if (errors_.take(text, err_)) return;
  Value object = util::jsonbytes::loads(text);
  auto type = json::text(json::member(object, "type"));
  // Entries of another type, or with none, are left out of the counts; an empty optional equals
  // neither name.
  if (type != "file" && type != "directory") return;
  // Progress appears at 100, 200 and so on. With 250 objects there are two such lines, and the
  // exact figure comes from totals().
  if (++objects_ % 100 == 0) out_ << objects_ << " objects checked..\n";
  if (options_.flag("repair")) {
    repaired(object);
  } else {
    checked(object);
  }
}

void DeepCheckOutput::totals() {
  // After an error the counts cover only part of the tree, so no "done" line is printed.
  if (errors_.seen()) return;
  if (options_.flag("repair")) {
    // The failed figure is derived: 5 attempted and 3 successful gives 2 failed. It cannot go
    // negative, because repaired() counts a success only within an attempt.
    out_ << "done: " << objects_ << " objects checked\n"
         << " pre-repair: " << pre_healthy_ << " healthy, " << pre_unhealthy_ << " unhealthy\n"
         << " " << repairs_attempted_ << " repairs attempted, " << repairs_successful_
         << " successful, " << repairs_attempted_ - repairs_successful_ << " failed\n"
         << " post-repair: " << post_healthy_ << " healthy, " << post_unhealthy_ << " unhealthy\n";
  } else {
    out_ << "done: " << objects_ << " objects checked, " << healthy_ << " healthy, " << unhealthy_
         << " unhealthy\n";
  }
}

std::string DeepCheckOutput::path_of(const Value& object) {
  const Value* path = json::member(object, "path");
  std::vector<std::string> names;
  if (path && path->is_sequence()) {
    for (const auto& name : path->items()) names.push_back(json::text(&name).value_or("???"));
  }
  // An absent or empty path is the starting directory itself, which has no name to show.
  if (names.empty()) return "<root>";
  return util::quote_path(names, true);
}

void DeepCheckOutput::corrupt_lines(const Value* results) {
  if (const Value* list = corrupt_list(results)) {
    for (const auto& entry : list->items()) out_ << " corrupt: " << corrupt_share(entry) << "\n";
  }
}

void DeepCheckOutput::checked(const Value& object) {
  const Value* cr = json::member(object, "check-results");
  const Value* results = json::member(cr, "results");
  // The conditional yields the counter itself rather than its value, so exactly one of the two
  // goes up for each object.
  ++(healthy(results) ? healthy_ : unhealthy_);
  if (options_.flag("verbose")) {
    std::string summary = json::text(json::member(cr, "summary")).value_or("Healthy (LIT)");
    out_ << path_of(object) << ": " << shown(summary) << "\n";
  }
  corrupt_lines(results);
}

void DeepCheckOutput::repaired(const Value& object) {
  const Value* crr = json::member(object, "check-and-repair-results");
  bool has_si = !json::text(json::member(object, "storage-index")).value_or("").empty();
  const Value* pre = json::member(json::member(crr, "pre-repair-results"), "results");
  const Value* post = json::member(json::member(crr, "post-repair-results"), "results");
  // An object without a storage index is counted as healthy both before and after, without
  // consulting any results. With an index, missing results count as unhealthy.
  bool pre_ok = !has_si || healthy(pre);
  bool post_ok = !has_si || healthy(post);
  ++(pre_ok ? pre_healthy_ : pre_unhealthy_);
  ++(post_ok ? post_healthy_ : post_unhealthy_);
  bool attempted = json::boolean(json::member(crr, "repair-attempted")).value_or(false);
  bool successful = json::boolean(json::member(crr, "repair-successful")).value_or(false);
  if (attempted) {
    ++repairs_attempted_;
    if (successful) ++repairs_successful_;
  }
  // The verbose line shows the state before the repair, as do the corrupt shares below it. The
  // outcome of an attempt is printed with or without verbose.
  if (options_.flag("verbose")) {
    out_ << path_of(object) << ": " << (pre_ok ? "healthy" : "not healthy") << "\n";
  }
  corrupt_lines(pre);
  if (attempted) out_ << (successful ? " repair successful\n" : " repair failed\n");
}

// The two modes read different shapes: with repair the counts sit under "pre-repair-results",
// otherwise directly under "results". The flag must match the request that produced the answer.
void write_check_report(const Value& result, bool repair, std::ostream& out) {
  std::string si = shown(json::text(json::member(result, "storage-index")).value_or(""));
  if (repair) {
    const Value* pre = json::member(result, "pre-repair-results");
    const Value* results = json::member(pre, "results");
    // An answer with no pre-repair part counts as healthy; one that has the part but no true
    // "healthy" in it does not.
    bool ok = !pre || healthy(results);
    out << "Summary: " << (ok ? "healthy" : "not healthy") << "\n";
    out << " storage index: " << si << "\n";
    const Value* good = json::member(results, "count-shares-good");
    const Value* needed = json::member(results, "count-shares-needed");
    const Value* expected = json::member(results, "count-shares-expected");
    const Value* wrong = json::member(results, "count-wrong-shares");
    // The three counts form one sentence and are shown together or not at all. With good 10,
    // needed 3 and expected 10 the line reads "good-shares: 10 (encoding is 3-of-10)". Wrong
    // shares are reported independently here.
    if (good && needed && expected) {
      out << " good-shares: " << repr(good) << " (encoding is " << repr(needed) << "-of-"
          << repr(expected) << ")\n";
    }
    if (wrong) out << " wrong-shares: " << repr(wrong) << "\n";
    if (const Value* list = corrupt_list(results)) {
      out << " corrupt shares:\n";
      for (const auto& entry : list->items()) out << "  " << corrupt_share(entry) << "\n";
    }
    if (json::boolean(json::member(result, "repair-attempted")).value_or(false)) {
      bool successful = json::boolean(json::member(result, "repair-successful")).value_or(false);
      out << (successful ? " repair successful\n" : " repair failed\n");
    }
    return;
  }
  // An answer without a summary text is presented as a healthy LIT file.
  std::string summary = json::text(json::member(result, "summary")).value_or("Healthy (LIT)");
  out << "Summary: " << shown(summary) << "\n";
  out << " storage index: " << si << "\n";
  const Value* results = json::member(result, "results");
  const Value* good = json::member(results, "count-shares-good");
  const Value* needed = json::member(results, "count-shares-needed");
  const Value* expected = json::member(results, "count-shares-expected");
  const Value* wrong = json::member(results, "count-wrong-shares");
  // Unlike the repair report, this needs all four counts; if one is missing, neither line is
  // printed.
  if (good && needed && expected && wrong) {
    out << " good-shares: " << repr(good) << " (encoding is " << repr(needed) << "-of-"
        << repr(expected) << ")\n";
    out << " wrong-shares: " << repr(wrong) << "\n";
  }
  if (const Value* list = corrupt_list(results)) {
    out << " corrupt shares:\n";
    for (const auto& entry : list->items()) out << "  " << corrupt_share(entry) << "\n";
  }
}

int check(CheckOptions& options) {
  std::vector<std::string> locations = options.locations;
  // With no location given, a single empty one is checked, so the loop runs at least once. The
  // list is a copy, which leaves the options unchanged.
  if (locations.empty()) locations.push_back("");
  for (const auto& where : locations) {
    // Stops at the first location that fails; those after it are not checked.
    if (int status = check_location(options, where); status != 0) return status;
  }
  return 0;
}

int deepcheck(DeepCheckOptions& options) {
  std::vector<std::string> locations = options.locations;
  if (locations.empty()) locations.push_back("");
  int status = 0;
  for (const auto& where : locations) {
    auto stream_status = deepcheck_location(options, where);
    // No status means that the location or its request failed, which ends the run with 1 and skips
    // the remaining locations.
    if (!stream_status) return 1;
    status = *stream_status;
  }
  return status;
}

}  // namespace merva::cli
