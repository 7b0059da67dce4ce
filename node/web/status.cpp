// The status list; see status.hpp.
#include "node/web/status.hpp"

#include <algorithm>
#include <variant>

#include "node/mutable/publish.hpp"
#include "node/mutable/retrieve.hpp"
#include "node/mutable/servermap.hpp"
#include "node/util/jsonbytes.hpp"
#include "node/web/mutable_status.hpp"
#include "node/web/status_texts.hpp"
#include "node/web/template.hpp"
#include "node/web/transfer_status.hpp"

namespace merva::web {

namespace {

// One operation of the list, whatever its kind.
struct Operation {
  // The sort key of the list; larger values come first.
  double started = 0;
  // Without a value, the JSON form carries none for the storage index.
  std::optional<Bytes> si;
  bool helper = false;
  // None, a number of bytes, or a text ("-NA-" for a map update).
  std::variant<std::monostate, std::uint64_t, std::string> size;
  std::string type;  // "upload", "download", "publish", "retrieve", "mapupdate"
  std::string mode;  // map updates
  // Hash, ciphertext and encode progress, in that order. Only upload_op sets it, and when set it
  // takes the place of `progress` on the page and in JSON.
  std::optional<std::array<double, 3>> upload_progress;
  double progress = 0;
  std::string status;
  // get_dynamic_child parses this text again, so a prefix chosen here must be one of the kinds it
  // knows.
  std::string link;  // up-<n>, down-<n>, ...
  // Decides which of the two lists, active or recent, the operation goes to.
  bool active = false;
};

// Also builds the entries of helper uploads, which therefore share the "up-" links. The
// initializer is positional here and in the other builders, so reordering the fields of Operation
// means changing all of them.
Operation upload_op(const IUploadStatus& s) {
  Operation op{s.get_started(),  s.get_storage_index(),
               s.using_helper(), {},
               "upload",         {},
               s.get_progress(), 0,
               s.get_status(),   "up-" + std::to_string(s.get_counter()),
               s.get_active()};
  // The size starts as monostate and is replaced only when the status knows it, so an unknown size
  // stays distinct from zero bytes.
  if (auto size = s.get_size()) op.size = *size;
  return op;
}

// A download has a single progress figure, so the three-part one is left empty and `progress` is
// filled.
Operation download_op(const IDownloadStatus& s) {
  Operation op{s.get_started(),  s.get_storage_index(),
               s.using_helper(), {},
               "download",       {},
               std::nullopt,     s.get_progress(),
               s.get_status(),   "down-" + std::to_string(s.get_counter()),
               s.get_active()};
  if (auto size = s.get_size()) op.size = *size;
  return op;
}

// Serves publishes and retrieves, whose status classes offer the same getters. `type` is the label
// in the list, while `kind` is the link prefix and must include its dash.
template <class MutableStatus>
Operation mutable_op(const MutableStatus& s, const char* type, const char* kind) {
  Operation op{s.get_started(),
               s.get_storage_index(),
               s.using_helper(),
               {},
               type,
               {},
               std::nullopt,
               s.get_progress(),
               s.get_status(),
               kind + std::to_string(s.get_counter()),
               s.get_active()};
  if (auto size = s.get_size()) op.size = *size;
  return op;
}

// The size goes straight into the variant, and this is the only builder that fills `mode`.
Operation mapupdate_op(const mutable_::UpdateStatus& s) {
  Operation op{s.get_started(),  s.get_storage_index(),
               s.using_helper(), s.get_size(),
               "mapupdate",      s.get_mode(),
               std::nullopt,     s.get_progress(),
               s.get_status(),   "mapupdate-" + std::to_string(s.get_counter()),
               s.get_active()};
  return op;
}

// Every operation the history lists, in its order: uploads, downloads, map
// updates, publishes, retrieves, helper uploads.
std::vector<Operation> list_operations(const client::History& history) {
  std::vector<Operation> ops;
  for (const auto& s : history.list_all_upload_statuses()) ops.push_back(upload_op(*s));
  for (const auto& s : history.list_all_download_statuses()) ops.push_back(download_op(*s));
  for (const auto& s : history.list_all_mapupdate_statuses()) {
    // The history hands out a more general type, and the cast recovers the class with the details
    // needed here. An entry of another class is left out of the list, and find_mutable passes over
    // it in the same way.
    if (auto full = std::dynamic_pointer_cast<mutable_::UpdateStatus>(s)) {
      ops.push_back(mapupdate_op(*full));
    }
  }
  for (const auto& s : history.list_all_publish_statuses()) {
    if (auto full = std::dynamic_pointer_cast<mutable_::PublishStatus>(s)) {
      ops.push_back(mutable_op(*full, "publish", "publish-"));
    }
  }
  for (const auto& s : history.list_all_retrieve_statuses()) {
    if (auto full = std::dynamic_pointer_cast<mutable_::RetrieveStatus>(s)) {
      ops.push_back(mutable_op(*full, "retrieve", "retrieve-"));
    }
  }
  for (const auto& s : history.list_all_helper_statuses()) ops.push_back(upload_op(*s));
  return ops;
}

// Newest first; equal start times in the reverse of the listed order. A
// download that has not started yet (start time 0) comes last.
std::pair<std::vector<Operation>, std::vector<Operation>> active_and_recent(
    const client::History& history) {
  std::vector<Operation> ops = list_operations(history);
  // Reversing before a stable sort produces the tie order: A(5), B(7), C(5) becomes C, B, A and
  // then B, C, A. An unstable sort would lose it.
  std::reverse(ops.begin(), ops.end());
  std::stable_sort(ops.begin(), ops.end(),
                   [](const Operation& a, const Operation& b) { return a.started > b.started; });
  std::vector<Operation> active, recent;
  // Splitting one sorted list keeps the order within both parts. The flag is read before push_back
  // moves the operation away.
  for (auto& op : ops) (op.active ? active : recent).push_back(std::move(op));
  return {std::move(active), std::move(recent)};
}

// Fills one table row. The keys are the slot names that the rows of the template are filled by, so
// a renamed key needs the same change in the template.
Slots op_slots(const Operation& op) {
  Slots slots;
  slots["started"] = render_time(op.started);
  slots["si"] = si_text(op.si);
  slots["helper"] = std::string(op.helper ? "Yes" : "No");
  // The three branches match the alternatives of the variant: nothing known, a byte count to
  // abbreviate, or a text shown as it is.
  if (std::holds_alternative<std::monostate>(op.size)) {
    slots["total_size"] = std::string("(unknown)");
  } else if (const auto* n = std::get_if<std::uint64_t>(&op.size)) {
    slots["total_size"] = abbreviate_size(static_cast<double>(*n));
  } else {
    slots["total_size"] = std::get<std::string>(op.size);
  }
  // The page folds the mode into the type column, while op_json keeps the two as separate keys.
  slots["type"] = op.type == "mapupdate" ? "mapupdate " + op.mode : op.type;
  if (op.upload_progress) {
    const auto& p = *op.upload_progress;
    slots["progress"] = "hash: " + percent_text(p[0]) + ", ciphertext: " + percent_text(p[1]) +
                        ", encode: " + percent_text(p[2]);
  } else {
    slots["progress"] = percent_text(op.progress);
  }
  // The status text is the link to the operation's own page, which get_dynamic_child finds from
  // the last path segment.
  slots["status"] = std::vector<html::Node>{
      html::element("a", {{"href", "/status/" + op.link}}, {html::text(op.status)})};
  return slots;
}

// Writes raw numbers where the page shows formatted text. An unknown size or storage index keeps
// its key with a none value, so readers can rely on both keys.
Value op_json(const Operation& op) {
  ValueMap m;
  m.insert("storage-index-string", op.si ? Value(to_text(util::b2a(*op.si))) : Value());
  if (const auto* n = std::get_if<std::uint64_t>(&op.size)) {
    m.insert("total-size", Value(*n));
  } else if (const auto* text = std::get_if<std::string>(&op.size)) {
    m.insert("total-size", Value(*text));
  } else {
    m.insert("total-size", Value());
  }
  m.insert("status", Value(op.status));
  m.insert("type", Value(op.type));
  if (op.upload_progress) {
    m.insert("progress-hash", Value((*op.upload_progress)[0]));
    m.insert("progress-ciphertext", Value((*op.upload_progress)[1]));
    m.insert("progress-encode-push", Value((*op.upload_progress)[2]));
  }
  // Publishes, retrieves and map updates get no progress key, although the page shows their
  // percentage.
  if (op.type == "download") m.insert("progress", Value(op.progress));
  if (op.type == "mapupdate") m.insert("mode", Value(op.mode));
  return Value(std::move(m));
}

// Stricter than std::stoull, which would accept "+5", leading spaces or "5x". An empty text is
// refused as well.
bool all_digits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the first match by value, so the result holds no reference into the list, or a null
// pointer when no counter matches.
template <class List>
auto find_counter(const List& statuses, std::uint64_t counter) -> typename List::value_type {
  for (const auto& s : statuses) {
    if (s->get_counter() == counter) return s;
  }
  return nullptr;
}

// The caller names Full, and List is deduced. Casting before comparing means that a counter held
// by an entry of another class does not match, and the page receives the type it needs.
template <class Full, class List>
std::shared_ptr<Full> find_mutable(const List& statuses, std::uint64_t counter) {
  for (const auto& s : statuses) {
    auto full = std::dynamic_pointer_cast<Full>(s);
    if (full && full->get_counter() == counter) return full;
  }
  return nullptr;
}

}  // namespace

std::optional<Deferred<Response>> Status::render_format(const std::string& format, Request&) {
  // Both formats are built from this one split, so they show the same operations in the same
  // order.
  auto [active, recent] = active_and_recent(*history_);
  if (format == "JSON") {
    Value::List active_json, recent_json;
    for (const auto& op : active) active_json.push_back(op_json(op));
    for (const auto& op : recent) recent_json.push_back(op_json(op));
    Value json = Value::map({{Value("active"), Value::list(std::move(active_json))},
                             {Value("recent"), Value::list(std::move(recent_json))}});
    return succeed(
        text_response(200, "application/json", util::jsonbytes::dumps(json, {}, true) + "\n"));
  }
  if (format != "HTML") return std::nullopt;
  TemplateElement element("status.xhtml");
  std::vector<Slots> active_rows, recent_rows;
  for (const auto& op : active) active_rows.push_back(op_slots(op));
  for (const auto& op : recent) recent_rows.push_back(op_slots(op));
  // The renderers keep copies of the finished rows, so they do not go back to the history while
  // the template is rendered.
  element.add_renderer("active_operations",
                       [active_rows](pugi::xml_node tag) { slots_sequence(tag, active_rows); });
  element.add_renderer("recent_operations",
                       [recent_rows](pugi::xml_node tag) { slots_sequence(tag, recent_rows); });
  return succeed(text_response(200, "text/html; charset=utf-8", element.render()));
}

// Finds the page behind a link such as "up-3" by splitting it into kind and counter and searching
// the matching list. Malformed segments throw at once, while a well-formed one without a match
// yields a null resource.
Deferred<std::shared_ptr<Resource>> Status::get_dynamic_child(const std::string& segment,
                                                              Request&) {
  // A trailing slash after the list's address leads to the list itself. shared_from_this requires
  // that this object is already owned by a shared pointer.
  if (segment.empty()) return succeed(shared_from_this());
  std::size_t dash = segment.find('-');
  // Exactly one dash is accepted, so "up" and "up-3-4" both end here with a 400.
  if (dash == std::string::npos || segment.find('-', dash + 1) != std::string::npos) {
    throw WebError("no '-' in '" + segment + "'", 400);
  }
  std::string kind = segment.substr(0, dash);
  std::string number = segment.substr(dash + 1);
  if (!all_digits(number)) throw std::invalid_argument("invalid counter: '" + number + "'");
  // Only digits are left, so the one way to fail is a number above 18446744073709551615, for which
  // stoull throws std::out_of_range. Leading zeros do no harm: "up-007" means counter 7.
  std::uint64_t counter = std::stoull(number);
  // Stays null if the kind is unknown or no status has the counter.
  std::shared_ptr<Resource> page;
  if (kind == "up") {
    auto s = find_counter(history_->list_all_upload_statuses(), counter);
    // Helper uploads carry "up-" links too, so their list is searched when the upload list has no
    // such counter.
    if (!s) s = find_counter(history_->list_all_helper_statuses(), counter);
    if (s) page = std::make_shared<UploadStatusPage>(std::move(s));
  } else if (kind == "down") {
    if (auto s = find_counter(history_->list_all_download_statuses(), counter)) {
      page = std::make_shared<DownloadStatusPage>(std::move(s));
    }
  } else if (kind == "mapupdate") {
    if (auto s = find_mutable<mutable_::UpdateStatus>(history_->list_all_mapupdate_statuses(),
                                                      counter)) {
      page = std::make_shared<MapupdateStatusPage>(std::move(s));
    }
  } else if (kind == "publish") {
    if (auto s =
            find_mutable<mutable_::PublishStatus>(history_->list_all_publish_statuses(), counter)) {
      page = std::make_shared<PublishStatusPage>(std::move(s));
    }
  } else if (kind == "retrieve") {
    if (auto s = find_mutable<mutable_::RetrieveStatus>(history_->list_all_retrieve_statuses(),
                                                        counter)) {
      page = std::make_shared<RetrieveStatusPage>(std::move(s));
    }
  }
  return succeed(std::move(page));
}

}  // namespace merva::web
