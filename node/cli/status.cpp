// The status command (see status.hpp).
#include "node/cli/status.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "node/cli/common_http.hpp"
#include "node/cli/json_fields.hpp"
#include "node/util/abbreviate.hpp"
#include "node/util/encodingutil.hpp"
#include "node/util/fileutil.hpp"
#include "node/util/jsonbytes.hpp"

namespace merva::cli {

namespace {

// One cell is three bytes in UTF-8, so bars are built with repeat() and not with a character
// count.
constexpr std::string_view FULL_BLOCK = "\u2588";

// Covers code points below 0x10000, which is enough for the block characters used here. For
// example 0x258F becomes the bytes e2 96 8f.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Pads by text_width and not by byte count, because bar cells take several bytes each. Text
// already n wide or wider is returned uncut, and the test also keeps the unsigned n - w from
// wrapping.
std::string left(std::string s, std::size_t n) {
  std::size_t w = text_width(s);
  if (w < n) s += std::string(n - w, ' ');
  return s;
}

std::string shown(std::string_view text) { return util::quote_output(text, false, true); }

// Every label is exactly five characters, the width of the type column, so callers don't pad it.
// An absent type matches none of the cases and ends at the question marks.
std::string type_label(const std::optional<std::string>& type) {
  if (type == "upload") return " put ";
  if (type == "download") return " get ";
  if (type == "retrieve") return "retr ";
  if (type == "publish") return " pub ";
  if (type == "mapupdate") return "mapup";
  return " ??? ";
}

// A text field; null shows empty; another kind "???".
std::string text_cell(const Value& op, std::string_view name) {
  if (!op.is_map()) return "???";
  const Value* v = json::member(op, name);
  if (!v || v->is_none()) return "";
  if (auto t = json::text(v)) return shown(*t);
  return "???";
}

std::optional<double> fraction(const Value& op, std::string_view name) {
  return json::number(json::member(op, name));
}

// The progress cell is a bar of 15, then " (", three digits and "%)", together the 22 columns used
// by the header and rules in render_status.
std::string active_row(const Value& op) {
  auto type = json::text(json::member(op, "type"));
  std::optional<double> percent;
  if (type == "upload") {
    auto a = fraction(op, "progress-hash"), b = fraction(op, "progress-ciphertext"),
         c = fraction(op, "progress-encode-push");
    if (a && b && c) percent = (*a + *b + *c) / 3.0 * 100.0;
  } else if (type == "download") {
    if (auto p = fraction(op, "progress")) percent = *p * 100.0;
  }
  std::string bar, total = "???";
  if (percent) {
    double clamped = std::clamp(*percent, 0.0, 100.0);
    bar = pretty_progress(clamped, 15);
    char text[8];
    std::snprintf(text, sizeof text, "%3.0f", clamped);
    total = text;
  }
  return "\u2551 " + type_label(type) + " \u2551 " +
         left(text_cell(op, "storage-index-string"), 26) + " \u2551 " + left(bar, 15) + " (" +
         total + "%) \u2551 " + text_cell(op, "status") + "\n";
}

// The third column depends on the type: a mapupdate shows its mode there, the others their total
// size.
std::string recent_row(const Value& op) {
  auto type = json::text(json::member(op, "type"));
  std::string size;
  if (type == "mapupdate") {
    size = text_cell(op, "mode");
  } else {
    const Value* v = json::member(op, "total-size");
    if (!v || v->is_none()) {
      size = util::abbreviate_space(std::nullopt);
    } else if (auto n = json::integer(v); n && *n >= 0) {
      size = util::abbreviate_space(static_cast<std::uint64_t>(*n));
    } else {
      size = "???";
    }
  }
  return "\u2551 " + type_label(type) + " \u2551 " +
         left(text_cell(op, "storage-index-string"), 26) + " \u2551 " + left(size, 10) +
         " \u2551 " + text_cell(op, "status") + "\n";
}

// The pointers refer into `status`, which must outlive the result. A missing list, or a value that
// is not a sequence, gives no records.
std::vector<const Value*> records(const Value& status, std::string_view name) {
  std::vector<const Value*> out;
  const Value* list = json::member(status, name);
  if (list && list->is_sequence()) {
    for (const auto& item : list->items()) out.push_back(&item);
  }
  return out;
}

// Each column gets one extra dash for the space before its text, and each column but the last
// another for the space after it. Runs of 5 and 26 thus give 1 + 5 + 1 dashes, the crossing `m`,
// then 1 + 26.
std::string rule(std::string_view l, std::string_view m, std::initializer_list<std::size_t> runs) {
  std::string line(l);
  bool first = true;
  for (auto n : runs) {
    if (!first) line += "\u2500" + std::string(m);
    line += "\u2500" + repeat("\u2500", n);
    first = false;
  }
  return line + "\n";
}

// A missing, non-integer or negative counter is reported as 0, so the cast never sees a negative
// number.
std::uint64_t counter(const Value& statistics, std::string_view name) {
  auto n = json::integer(json::member(json::member(statistics, "counters"), name));
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// The parsed JSON of one page; a failure's text is thrown.
Value fetch(const std::string& node_url, std::string_view page) {
  std::string url = node_url + "/" + std::string(page) + "?t=json";
  // A form body of its own: the page is public, so no token goes with it.
  auto response = do_http("POST", url, "t=json");
  // The failure text travels as an exception, which do_status catches and prints.
  if (auto* bad = dynamic_cast<BadResponse*>(response.get())) {
    throw std::runtime_error("Failed to get json from '" + node_url + "': " + bad->error);
  }
  Value parsed = util::jsonbytes::loads(response->read());
  if (parsed.is_none()) throw std::runtime_error("No data from '" + node_url + "'");
  return parsed;
}

}  // namespace

// For 50% of 15 cells, 7.5 cells are due: 7 full ones, a remainder of 0.5 giving k = 4 and the
// character 0x258B, then 7 blanks, 15 cells in all.
std::string pretty_progress(double percent, int size) {
  percent = std::clamp(percent, 0.0, 100.0);
  int full = static_cast<int>(std::floor(percent / 100.0 * size));
  double fraction = percent / (100.0 / size) - full;
  std::string bar = repeat(FULL_BLOCK, static_cast<std::size_t>(full));
  // At 100% the full cells already fill the bar, and a partial one would make it a cell too long.
  if (percent < 100.0) {
    // The remainder is computed by another route than `full`, so rounding may push it slightly
    // outside 0 to 1; the clamp keeps the character within the block range.
    int k = std::clamp(static_cast<int>(std::floor(fraction * 8)), 0, 7);
    // The code points run downwards as the block widens: k = 0 is the one-eighth block 0x258F, k =
    // 7 the full block 0x2588. Even 0% therefore shows a sliver.
    bar += utf8(static_cast<char32_t>(0x258F - k));
  }
  int blanks = size - full - 1;
  if (blanks > 0) bar += std::string(static_cast<std::size_t>(blanks), ' ');
  return bar;
}

// Builds the whole report as a string and does no input or output, so it can be called with any
// two parsed answers.
std::string render_status(const Value& status, const Value& statistics, bool verbose) {
  std::string out;
  auto uptime = json::number(json::member(json::member(statistics, "stats"), "node.uptime"));
  out += "Statistics (for last " + util::abbreviate_time(uptime) + "):\n";
  out += "    uploaded " + util::abbreviate_space(counter(statistics, "uploader.bytes_uploaded")) +
         " in " + std::to_string(counter(statistics, "uploader.files_uploaded")) + " files\n";
  out += "  downloaded " +
         util::abbreviate_space(counter(statistics, "downloader.bytes_downloaded")) + " in " +
         std::to_string(counter(statistics, "downloader.files_downloaded")) + " files\n";
  out += "\n";

  auto active = records(status, "active");
  if (active.empty()) {
    out += "No active operations.\n";
  } else {
    out += "Active operations:\n";
    out += "\u2553 " + left("type", 5) + " \u2565 " + left("storage index", 26) + " \u2565 " +
           left("progress", 22) + " \u2565 status message\n";
    // These widths must agree with the header above and with the padding in active_row. The last
    // column is not padded, so its 20 is only the length of the line drawn.
    out += rule("\u255f", "\u256b", {5, 26, 22, 20});
    for (const Value* op : active) out += active_row(*op);
    out += rule("\u2559", "\u2568", {5, 26, 22, 20});
  }

  auto recent = records(status, "recent");
  if (recent.empty()) {
    out += "No recent operations.\n";
    return out;
  }
  out += "\nRecent operations:\n";
  std::vector<const Value*> shown_rows;
  for (const Value* op : recent) {
    auto type = json::text(json::member(*op, "type"));
    // Without verbose, records of other types, or with no readable type, are left out here and
    // only counted in the note below.
    if (verbose || type == "upload" || type == "download") shown_rows.push_back(op);
  }
  // If the filter removed everything, the table is dropped and just the skipped note follows the
  // heading.
  if (!shown_rows.empty() || verbose) {
    out += "\u2553 " + left("type", 5) + " \u2565 " + left("storage index", 26) + " \u2565 " +
           left("size", 10) + " \u2565 status message\n";
    for (const Value* op : shown_rows) out += recent_row(*op);
    out += rule("\u2559", "\u2568", {5, 26, 10, 20});
  }
  if (!verbose && shown_rows.size() < recent.size()) {
    out += "   Skipped " + std::to_string(recent.size() - shown_rows.size()) +
           " non-upload/download operations; use --verbose to see\n";
  }
  return out;
}

int do_status(MervaStatusCommand& options) {
  std::string node_url = read_node_url(options.node_directory);
  while (node_url.ends_with('/')) node_url.pop_back();
  Value status, statistics;
  // Both pages are fetched before anything is printed, so a failure of either leaves the normal
  // output empty and returns 2.
  try {
    status = fetch(node_url, "status");
    statistics = fetch(node_url, "statistics");
  } catch (const std::exception& e) {
    *options.err << "failed to retrieve data: " << e.what() << "\n";
    return 2;
  }
  *options.out << render_status(status, statistics, options.flag("verbose"));
  return 0;
}

}  // namespace merva::cli
