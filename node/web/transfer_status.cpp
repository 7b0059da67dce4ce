// Upload and download status pages; see transfer_status.hpp.
#include "node/web/transfer_status.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "node/util/hashutil.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/web/common.hpp"
#include "node/web/status_texts.hpp"
#include "node/web/template.hpp"
#include "node/web/upload_results.hpp"

namespace merva::web {

namespace {

using immutable::downloader::DownloadStatus;

// The closure keeps its own copy of `value`, since it runs in element.render(), after this call
// has returned. The text is worked out when the renderer is added, so the page shows the record as
// it stood then.
void text_renderer(TemplateElement& element, const char* name, std::string value) {
  element.add_renderer(name, [value](pugi::xml_node tag) { fill(tag, value); });
}

// Marks the answer to a HEAD request as headers only. The body is still rendered in full, so a
// page that fails to render fails for HEAD just as it does for GET.
Response html_page(const Request& req, std::string body) {
  Response response = text_response(200, "text/html; charset=utf-8", std::move(body));
  response.headers_only = req.method == "HEAD";
  return response;
}

// Called first in both render methods, so that a wrong method ends with a 405 before the status is
// read or a template is set up.
void require_get(const Request& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    throw WebError("Method Not Allowed: " + req.method, 405);
  }
}

// Builds the timeline anew from the live record for each request, so polling it during a download
// shows new events. The shared pointer keeps the record alive as long as this resource exists.
class EventJson final : public Resource {
 public:
  explicit EventJson(std::shared_ptr<DownloadStatus> status) : status_(std::move(status)) {}
  Deferred<Response> render(Request&) override {
    return succeed(text_response(200, "text/plain",
                                 util::jsonbytes::dumps(download_event_json(*status_), {}, true)));
  }

 private:
  std::shared_ptr<DownloadStatus> status_;
};

// --- Event tables --------------------------------------------------------

class Tables {
 public:
  // Keeps only a reference: the status must outlive the Tables object. The "events" renderer meets
  // this by holding a shared pointer while it builds the tables.
  explicit Tables(const DownloadStatus& status) : status_(status) {}

  // The column lists here and the cells pushed by the row methods must agree in number and order,
  // as nothing checks one against the other. Adding a column means changing both places.
  std::vector<html::Node> all() const {
    std::vector<html::Node> out;
    section(out, "DYHB Requests:", {"serverid", "sent", "received", "shnums", "RTT"}, dyhb_rows());
    section(out, "Read Events:",
            {"range", "start", "finish", "got", "time", "decrypttime", "pausedtime", "speed"},
            read_rows());
    section(out, "Segment Events:",
            {"segnum", "start", "active", "finish", "range", "decodetime", "segtime", "speed"},
            segment_rows());
    section(out, "Requests:", {"serverid", "shnum", "range", "txtime", "rxtime", "received", "RTT"},
            block_rows());
    return out;
  }

 private:
  using Cell = html::Node;
  using Row = html::Node;

  // A time as an offset from the download's first timestamp: with a first timestamp of 100.0, t =
  // 100.25 gives "+0.250000s". A time not yet known gives an empty cell. The "+" is literal text
  // of the format.
  std::string rel(std::optional<double> t) const {
    if (!t) return "";
    return printf_text("+%.6fs", *t - status_.first_timestamp().value_or(0.0));
  }
  static Cell td(std::string text) { return html::element("td", {}, {html::text(text)}); }
  static Cell td(html::Node node) { return html::element("td", {}, {std::move(node)}); }
  // Rows without a color get no style attribute; the dyhb and block tables pass the server's color
  // so that rows of one server can be matched across both.
  static Row tr(std::vector<Cell> cells, std::optional<std::string> color = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> attrs;
    if (color) attrs.emplace_back("style", "background: " + *color);
    return html::element("tr", std::move(attrs), std::move(cells));
  }
  // The second number is a length, not an end: start 1024 and length 512 give "[1024:+512]".
  static std::string range(std::uint64_t start, std::uint64_t length) {
    return "[" + std::to_string(start) + ":+" + std::to_string(length) + "]";
  }
  // Empty while the request is still waiting for its answer.
  static std::string rtt(double start, std::optional<double> finish) {
    return finish ? abbreviate_time(*finish - start) : std::string();
  }
  // The decrypt or decode time, titled with its rate.
  static Cell timed(double seconds, std::uint64_t bytes) {
    std::vector<std::pair<std::string, std::string>> attrs;
    // A time of zero has no rate, and the division below would not give a finite one, so the title
    // is left out and just the time is shown.
    if (seconds != 0) {
      attrs.emplace_back("title", abbreviate_rate(static_cast<double>(bytes) / seconds));
    }
    return td(html::element("span", std::move(attrs), {html::text(abbreviate_time(seconds))}));
  }

  // Appends three nodes to `out`: the heading, the table with its header row first, and a line
  // break that clears floats so that the next section starts below this table.
  static void section(std::vector<html::Node>& out, const char* heading,
                      std::vector<std::string> columns, std::vector<Row> rows) {
    out.push_back(html::element("h2", {}, {html::text(heading)}));
    std::vector<Cell> header;
    for (auto& column : columns) header.push_back(html::element("th", {}, {html::text(column)}));
    std::vector<html::Node> table{html::element("tr", {}, std::move(header))};
    for (auto& row : rows) table.push_back(std::move(row));
    out.push_back(html::element("table", {{"class", "status-download-events"}}, std::move(table)));
    out.push_back(html::element("br", {{"clear", "all"}}));
  }

  std::vector<Row> dyhb_rows() const {
    std::vector<Row> rows;
    for (const auto& e : status_.dyhb_requests()) {
      std::string shnums;
      // A request without an answer has no share list at all, while an answer may hold an empty
      // list. Both leave the text empty and are shown as "-"; shares 0 and 3 give "0,3".
      if (e.response_shnums) {
        for (auto shnum : *e.response_shnums) {
          shnums += (shnums.empty() ? "" : ",") + std::to_string(shnum);
        }
      }
      if (shnums.empty()) shnums = "-";
      rows.push_back(tr({td(e.server->get_name()), td(rel(e.start_time)), td(rel(e.finish_time)),
                         td(shnums), td(rtt(e.start_time, e.finish_time))},
                        server_color(e.server->get_serverid())));
    }
    return rows;
  }

  std::vector<Row> read_rows() const {
    std::vector<Row> rows;
    for (const auto& e : status_.read_events()) {
      std::optional<double> d;
      // The time spent paused is taken off, so the time and the speed cover active reading only:
      // start 10, finish 14 and 1 second paused give 3 seconds. Both cells stay empty until the
      // read has finished.
      if (e.finish_time) d = *e.finish_time - e.start_time - e.paused_time;
      rows.push_back(
          tr({td(range(e.start, e.length)), td(rel(e.start_time)), td(rel(e.finish_time)),
              td(std::to_string(e.bytes_returned)), td(d ? abbreviate_time(*d) : std::string()),
              e.bytes_returned ? timed(e.decrypt_time, e.bytes_returned) : td(""),
              td(abbreviate_time(e.paused_time)),
              td(d ? abbreviate_rate(compute_rate(static_cast<double>(e.bytes_returned), *d))
                   : std::string())}));
    }
    return rows;
  }

  std::vector<Row> segment_rows() const {
    std::vector<Row> rows;
    // Four leading cells are common to every segment; each branch below then adds exactly four
    // more, which keeps the row at the eight columns of its header.
    for (const auto& e : status_.segment_events()) {
      std::vector<Cell> cells{td("seg" + std::to_string(e.segment_number)), td(rel(e.start_time)),
                              td(rel(e.active_time)), td(rel(e.finish_time))};
      // Still running, or finished with no outcome recorded: no range, decode time, segment time
      // or speed to show yet.
      if (!e.finish_time || !e.success.has_value()) {
        for (int i = 0; i < 4; ++i) cells.push_back(td("-"));
      } else if (!*e.success) {
        cells.push_back(td("error"));
        for (int i = 0; i < 3; ++i) cells.push_back(td("-"));
      } else {
        std::uint64_t length = e.segment_length.value_or(0);
        // Counts from the moment the segment became active, so waiting in the queue does not lower
        // its speed. With start 1.0, active 1.5 and finish 2.0 this is 0.5; without an active time
        // it would be 1.0.
        double segtime = *e.finish_time - e.active_time.value_or(e.start_time);
        cells.push_back(td(range(e.segment_start.value_or(0), length)));
        cells.push_back(timed(e.decode_time.value_or(0.0), length));
        cells.push_back(td(abbreviate_time(segtime)));
        cells.push_back(td(abbreviate_rate(compute_rate(static_cast<double>(length), segtime))));
      }
      rows.push_back(tr(std::move(cells)));
    }
    return rows;
  }

  std::vector<Row> block_rows() const {
    std::vector<Row> rows;
    // The received cell is empty while no response length is recorded, which keeps a pending
    // request apart from an answer of zero bytes, shown as "0".
    for (const auto& e : status_.block_requests()) {
      rows.push_back(
          tr({td(e.server->get_name()), td(std::to_string(e.shnum)), td(range(e.start, e.length)),
              td(rel(e.start_time)), td(rel(e.finish_time)),
              td(e.response_length ? std::to_string(*e.response_length) : std::string()),
              td(rtt(e.start_time, e.finish_time))},
             server_color(e.server->get_serverid())));
    }
    return rows;
  }

  const DownloadStatus& status_;
};

// Works for any record type with as_value(), start_time and finish_time. The lane finder is local,
// so each kind of event has its own lanes starting at 0, and records are placed in the order of
// the list.
template <class Records>
Value::List with_lanes(const Records& records) {
  LaneFinder lanes;
  Value::List out;
  for (const auto& record : records) {
    Value v = record.as_value();
    v.as_map().insert_or_assign(Value("row"),
                                Value(lanes.place(record.start_time, record.finish_time)));
    out.push_back(std::move(v));
  }
  return out;
}

// The record's value with "server" replaced by "serverid" after the others.
Value with_serverid(const Value& record, const std::shared_ptr<IServer>& server) {
  // Works on a copy, so the caller's value is unchanged. The long name written here is also the
  // key used in `server_info`, which lets a reader of the JSON look up a server's color and short
  // name.
  Value v = record;
  v.as_map().erase(Value("server"));
  v.as_map().insert_or_assign(Value("serverid"), Value(server->get_longname()));
  return v;
}

}  // namespace

// Lanes are tried from the lowest up, and a reused lane takes over the finish time of the new
// event. Events (0, 2), (1, 3), (2, 4) and (2.5, running) get lanes 0, 1, 2 and 0: the third may
// not reuse lane 0 because 2 is not less than 2, and the fourth then closes lane 0 for good.
std::size_t LaneFinder::place(double start, std::optional<double> finish) {
  for (std::size_t lane = 0; lane < finishes_.size(); ++lane) {
    if (finishes_[lane] && *finishes_[lane] < start) {
      finishes_[lane] = finish;
      return lane;
    }
  }
  finishes_.push_back(finish);
  return finishes_.size() - 1;
}

std::string server_color(BytesView serverid) {
  Bytes digest = util::sha256(serverid);
  std::string color = "#";
  for (int i = 0; i < 3; ++i) {
    // Halving and adding 128 keeps each channel in 128..255, which gives pale backgrounds. Digest
    // bytes 0, 64 and 255 become 128, 160 and 255, so the color is "#80a0ff". The same server id
    // gives the same color on each page.
    unsigned value = std::min(static_cast<unsigned>(digest[i]) / 2 + 128, 255u);
    color += printf_text("%02x", value);
  }
  return color;
}

Value download_event_json(const DownloadStatus& status) {
  ValueMap json;
  json.insert("misc", Value::list(with_lanes(status.misc_events())));
  json.insert("read", Value::list(with_lanes(status.read_events())));
  json.insert("segment", Value::list(with_lanes(status.segment_events())));

  Value::List dyhb;
  LaneFinder dyhb_lanes;
  ValueMap server_info;
  ValueMap serverids;
  // Lanes are shared by all servers here, unlike the block requests below, which get lanes per
  // server.
  for (const auto& e : status.dyhb_requests()) {
    Value v = with_serverid(e.as_value(), e.server);
    v.as_map().insert_or_assign(Value("row"), Value(dyhb_lanes.place(e.start_time, e.finish_time)));
    dyhb.push_back(std::move(v));
    Value longname(e.server->get_longname());
    // A server is described at its first request and skipped afterwards. Its number is the size of
    // the map before the insertion, so servers count up from 0 in order of appearance; `serverids`
    // maps that number, as text, to the short name.
    if (!server_info.contains(longname)) {
      std::size_t num = server_info.size();
      ValueMap info;
      info.insert("num", Value(num));
      info.insert("color", Value(server_color(e.server->get_serverid())));
      info.insert("short", Value(e.server->get_name()));
      server_info.insert(longname, Value(std::move(info)));
      serverids.insert(Value(std::to_string(num)), Value(e.server->get_name()));
    }
  }
  json.insert("dyhb", Value::list(std::move(dyhb)));

  Value::List block;
  std::map<std::string, std::size_t> groups;
  std::vector<LaneFinder> group_lanes;
  for (const auto& e : status.block_requests()) {
    // The candidate group number is the current count of lane finders, so a new group's finder
    // must be appended at once to keep index and number in step. For overlapping requests to
    // servers A, B and A the rows are [0, 0], [1, 0] and [0, 1], and block_rownums is [2, 1].
    // Groups are numbered by first block request, separately from "num" in server_info.
    auto [it, added] = groups.try_emplace(e.server->get_longname(), group_lanes.size());
    if (added) group_lanes.emplace_back();
    std::size_t lane = group_lanes[it->second].place(e.start_time, e.finish_time);
    Value v = with_serverid(e.as_value(), e.server);
    v.as_map().insert_or_assign(Value("row"), Value::list({Value(it->second), Value(lane)}));
    block.push_back(std::move(v));
  }
  json.insert("block", Value::list(std::move(block)));
  Value::List rownums;
  for (const auto& lanes : group_lanes) rownums.push_back(Value(lanes.lanes()));
  json.insert("block_rownums", Value::list(std::move(rownums)));
  // Read before the next line moves the map away.
  std::size_t num_serverids = server_info.size();
  json.insert("server_info", Value(std::move(server_info)));
  json.insert("num_serverids", Value(num_serverids));
  json.insert("serverids", Value(std::move(serverids)));
  // A timestamp that does not exist yet becomes a null value, so both keys of "bounds" are present
  // even for a download without events.
  auto bound = [](std::optional<double> t) { return t ? Value(*t) : Value(); };
  json.insert("bounds", Value::map({{Value("min"), bound(status.first_timestamp())},
                                    {Value("max"), bound(status.last_timestamp())}}));
  return Value(std::move(json));
}

Deferred<Response> UploadStatusPage::render(Request& req) {
  require_get(req);
  TemplateElement element("upload-status.xhtml");
  // Fetched once, so the removal of the results element and the choice to add its renderers rest
  // on the same answer even if the upload finishes later.
  std::shared_ptr<IUploadResults> results = status_->get_results();
  // While there are no results the whole element leaves the page; otherwise it stays as the
  // template has it, and the renderers added next fill in the figures.
  element.add_renderer("results", [results](pugi::xml_node tag) {
    if (!results) tag.parent().remove_child(tag);
  });
  if (results) add_upload_results_renderers(element, *results);
  text_renderer(element, "started", render_time(status_->get_started()));
  text_renderer(element, "si", si_text(status_->get_storage_index()));
  text_renderer(element, "helper", status_->using_helper() ? "Yes" : "No");
  text_renderer(element, "total_size", size_text(status_->get_size()));
  auto progress = status_->get_progress();
  text_renderer(element, "progress_hash", percent_text(progress[0]));
  text_renderer(element, "progress_ciphertext", percent_text(progress[1]));
  text_renderer(element, "progress_encode_push", percent_text(progress[2]));
  text_renderer(element, "status", status_->get_status());
  // The results' renderers read `results`, which lives until here.
  return succeed(html_page(req, element.render()));
}

DownloadStatusPage::DownloadStatusPage(std::shared_ptr<IDownloadStatus> status)
    : status_(std::move(status)) {
  // The event timeline exists only for a record of the downloader's own type. For any other
  // IDownloadStatus the child is not registered, and the page does without event tables.
  if (auto full = std::dynamic_pointer_cast<DownloadStatus>(status_)) {
    put_child("event_json", std::make_shared<EventJson>(std::move(full)));
  }
}

Deferred<Response> DownloadStatusPage::render(Request& req) {
  require_get(req);
  TemplateElement element("download-status.xhtml");
  auto full = std::dynamic_pointer_cast<DownloadStatus>(status_);
  element.add_renderer("events", [full](pugi::xml_node tag) {
    // Returning without a fill leaves the element's template content as it is. The captured
    // pointer keeps the record alive while the tables refer to it.
    if (!full || !full->get_storage_index()) return;
    fill(tag, Tables(*full).all());
  });
  element.add_renderer("results", [](pugi::xml_node tag) { tag.parent().remove_child(tag); });
  // With no event yet, the page shows the current time as the start and "None" in the brackets;
  // otherwise the brackets hold the raw timestamp with six decimals.
  std::optional<double> first = full ? full->first_timestamp() : std::nullopt;
  text_renderer(element, "started",
                render_time(first.value_or(wall_clock_now())) + " (" +
                    (first ? printf_text("%.6f", *first) : std::string("None")) + ")");
  text_renderer(element, "si", si_text(status_->get_storage_index()));
  text_renderer(element, "helper", status_->using_helper() ? "Yes" : "No");
  text_renderer(element, "total_size", size_text(status_->get_size()));
  text_renderer(element, "progress", percent_text(status_->get_progress()));
  text_renderer(element, "status", status_->get_status());
  return succeed(html_page(req, element.render()));
}

}  // namespace merva::web
