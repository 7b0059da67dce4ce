// The manifest and stats commands (see manifest.hpp).
#include "node/cli/manifest.hpp"

#include <algorithm>
#include <iomanip>

#include "node/cli/common_http.hpp"
#include "node/cli/filestore_commands.hpp"
#include "node/cli/json_fields.hpp"
#include "node/cli/slow_operation.hpp"
#include "node/cli/stream_lines.hpp"
#include "node/util/abbreviate.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/jsonbytes.hpp"

namespace merva::cli {

namespace {

std::string shown(std::string_view text) { return util::quote_output(text, false); }

// The base class runs the operation; this one supplies only the URL that starts it and the report
// of its result.
class StatsGrabber final : public SlowOperationRunner {
 protected:
  std::string make_url(const std::string& base, const std::string& ophandle) override {
    return base + "?t=start-deep-stats&ophandle=" + ophandle;
  }
  void write_results(const Value& data, std::ostream& out) override { write_stats(data, out); }
};

std::size_t digits(std::int64_t n) { return std::to_string(n).size(); }

}  // namespace

ManifestOutput::ManifestOutput(ManifestOptions& options)
    : options_(options), out_(*options.out), err_(*options.err) {}

void ManifestOutput::line(const std::string& text) {
  // ErrorReport gets each line first, and a line it takes is not parsed as JSON. status() later
  // answers from what it has seen.
  if (errors_.take(text, err_)) return;
  Value object;
  try {
    object = util::jsonbytes::loads(text);
  } catch (const std::exception& e) {
    // A bad line costs only itself: errors_ is untouched, so the stream goes on and the exit
    // status stays as it was.
    err_ << "ERROR could not decode/parse " << util::quote_output(text) << "\nERROR  "
         << util::quote_output(std::string(e.what()), false) << "\n";
    return;
  }
  auto type = json::text(json::member(object, "type"));
  if (type != "file" && type != "directory") return;
  auto field = [&](std::string_view name) {
    return json::text(json::member(object, name)).value_or("");
  };
  // The first flag that is set wins, in the order written here. An object without the wanted value
  // prints nothing, so there can be fewer lines than objects.
  if (options_.flag("storage-index")) {
    if (auto si = field("storage-index"); !si.empty()) out_ << shown(si) << "\n";
  } else if (options_.flag("verify-cap")) {
    if (auto cap = field("verifycap"); !cap.empty()) out_ << shown(cap) << "\n";
  } else if (options_.flag("repair-cap")) {
    if (auto cap = field("repaircap"); !cap.empty()) out_ << shown(cap) << "\n";
  } else {
    std::vector<std::string> names;
    const Value* path = json::member(object, "path");
    if (path && path->is_sequence()) {
      for (const auto& name : path->items()) names.push_back(json::text(&name).value_or("???"));
    }
    out_ << shown(field("cap")) << " " << util::quote_path(names, false) << "\n";
  }
}

int manifest(ManifestOptions& options) {
  auto location = resolve_starting_point(options, options.where, *options.err);
  if (!location) return 1;
  auto response = do_http("POST", location->url + "?t=stream-manifest");
  if (response->status != 200 && response->status != 302) {
    *options.err << format_http_error("ERROR", *response) << "\n";
    return 1;
  }
  // Copied unparsed, so an "ERROR:" line passes through as output and does not change the exit
  // status.
  if (options.flag("raw")) {
    copy_pieces(*response, *options.out);
    return 0;
  }
  ManifestOutput output(options);
  read_lines(*response, [&](const std::string& line) { output.line(line); });
  return output.status();
}

int stats(StatsOptions& options) { return StatsGrabber().run(options, options.flag("raw")); }

void write_stats(const Value& data, std::ostream& out) {
  out << "Counts and Total Sizes:\n";
  for (std::string_view key :
       {"count-immutable-files", "count-mutable-files", "count-literal-files", "count-files",
        "count-directories", "size-immutable-files", "size-mutable-files", "size-literal-files",
        "size-directories", "largest-directory", "largest-immutable-file"}) {
    auto value = json::integer(json::member(data, key));
    if (!value) continue;
    // 22 is the length of the longest key, "largest-immutable-file", so the colons line up.
    out << std::setw(22) << std::right << key << ": " << *value;
    // Counts never get the short form. A value over 1000 is also positive, so the cast to unsigned
    // keeps it.
    if (!key.starts_with("count-") && *value > 1000) {
      out << "    " << util::abbreviate_space_both(static_cast<std::uint64_t>(*value));
    }
    out << "\n";
  }
  struct Row {
    std::int64_t min, max, count;
  };
  std::vector<Row> rows;
  const Value* histogram = json::member(data, "size-files-histogram");
  if (histogram && histogram->is_sequence()) {
    for (const auto& row : histogram->items()) {
      if (!row.is_sequence() || row.items().size() != 3) continue;
      auto min = json::integer(&row.items()[0]), max = json::integer(&row.items()[1]),
           count = json::integer(&row.items()[2]);
      // A negative max is dropped because the report casts it to unsigned.
      if (min && max && count && *max >= 0) rows.push_back({*min, *max, *count});
    }
  }
  // Leaves out the heading as well. With at least one row, w is at least 1, so w - 1 below does
  // not wrap around.
  if (rows.empty()) return;
  out << "Size Histogram:\n";
  std::size_t w = 0, c = 0;
  for (const auto& row : rows) {
    w = std::max(w, digits(row.max));
    c = std::max(c, digits(row.count));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Marks a gap between neighbours: after a row ending at 3, one starting at 4 follows on, while
    // one starting at 11 gets a "..." line first.
    if (i > 0 && row.min != rows[i - 1].max + 1) out << std::string(w - 1, ' ') << "...\n";
    // setw holds for one value only, but left and right persist on the stream, so each row sets
    // its own and ends on right.
    out << std::setw(static_cast<int>(w)) << std::right << row.min << "-"
        << std::setw(static_cast<int>(w)) << std::left << row.max << " : "
        << std::setw(static_cast<int>(c)) << std::left << row.count << "    "
        << util::abbreviate_space_both(static_cast<std::uint64_t>(row.max)) << std::right << "\n";
  }
}

}  // namespace merva::cli
