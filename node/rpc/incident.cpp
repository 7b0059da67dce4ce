// Incident reports; see incident.hpp.
#include "node/rpc/incident.hpp"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <sstream>
#include <system_error>

#include "node/util/fileutil.hpp"
#include "node/util/jsonbytes.hpp"

namespace merva::rpc {

namespace {

// Gathers the log messages around a serious one in memory, writes them as one file when the report
// closes, and reads such files back. IncidentReporter::write opens a report or adds to the open
// one; a timer, the count of trailing messages or flush ends it through close_report, which starts
// the quiet period and thins the directory. Listing and thinning go by the names report_name
// builds, so these must keep sorting by time.
constexpr std::string_view INCIDENT_PREFIX = "incident-";
constexpr std::string_view INCIDENT_SUFFIX = ".jsonl";

// The time is the trigger's, not that of writing, rounded down to a whole second; the message
// number keeps two triggers of the same second apart.
std::string report_name(const util::LogMessage& trigger) {
  std::time_t seconds = static_cast<std::time_t>(std::floor(trigger.time));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d--%H-%M-%SZ", &utc);
  return std::string(INCIDENT_PREFIX) + when + "-" + std::to_string(trigger.num) +
         std::string(INCIDENT_SUFFIX);
}

}  // namespace

std::vector<std::string> list_incidents(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (struct dirent* entry = ::readdir(listing)) {
    // The view looks into readdir's entry, which the next readdir call may overwrite, so a
    // matching name is copied into the list.
    std::string_view name = entry->d_name;
    if (name.starts_with(INCIDENT_PREFIX) && name.ends_with(INCIDENT_SUFFIX))
      names.emplace_back(name);
  }
  ::closedir(listing);
  // The names begin with the UTC time, so their order is the order of writing.
  std::sort(names.begin(), names.end());
  return names;
}

Incident read_incident(const std::string& path) {
  std::string text = to_text(util::read(path));
  std::istringstream lines(text);
  std::string line;
  Incident incident;
  bool header = true;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    Value value;
    try {
      value = util::jsonbytes::loads(std::string_view(line));
    } catch (const std::exception& e) {
      throw std::runtime_error("incident report " + path + ": not JSON lines: " + e.what());
    }
    if (header) {
      // The first line that is not empty must be the header. These pointers look into value, so
      // what they name is copied before value goes at the end of this round.
      const Value* head = value.is_map() ? value.find("incident") : nullptr;
      const Value* trigger = head && head->is_map() ? head->find("trigger") : nullptr;
      if (trigger == nullptr) {
        throw std::runtime_error("incident report " + path + ": no incident header");
      }
      incident.trigger = *trigger;
      if (const Value* versions = head->find("versions")) incident.versions = *versions;
      const Value* suppressed = head->find("suppressed");
      if (suppressed && suppressed->is_integer()) incident.suppressed = suppressed->as_uint64();
      header = false;
      continue;
    }
    incident.events.push_back(std::move(value));
  }
  if (header) throw std::runtime_error("incident report " + path + ": empty");
  return incident;
}

IncidentReporter::IncidentReporter(util::EventLoop& loop, std::shared_ptr<LogHistory> history,
                                   std::string incident_dir, Value versions)
    : loop_(loop),
      history_(std::move(history)),
      dir_(std::move(incident_dir)),
      versions_(std::move(versions)) {}

IncidentReporter::~IncidentReporter() {
  // The timer's callback holds this, so it must not outlive the reporter. A report still open is
  // dropped unwritten unless flush ran before.
  if (open_ && open_->timer.active()) open_->timer.cancel();
}

void IncidentReporter::write(const util::LogMessage& message) {
  if (writing_) return;  // what writing a report logs belongs to no report
  if (open_) {
    open_->events.push_back(event_to_value(message));
    // Messages of every level count, further triggers too, but not the trigger itself: the 100th
    // message after it closes the report.
    if (++open_->trailing >= INCIDENT_TRAILING_MESSAGES) close_report();
    return;
  }
  if (message.level < INCIDENT_LEVEL) return;
  if (quiet_until_ && loop_.seconds() < *quiet_until_) {
    ++suppressed_;
    return;
  }
  Open report;
  report.trigger = event_to_value(message);
  if (history_) {
    for (const util::LogMessage& earlier : history_->snapshot()) {
      // The history may already hold the trigger, depending on which sink got the message first,
      // so only lower numbers are taken and the trigger is added once after them.
      if (earlier.num < message.num) report.events.push_back(event_to_value(earlier));
    }
  }
  report.events.push_back(report.trigger);
  report.timer = loop_.call_later(INCIDENT_TRAILING_SECONDS, [this] { close_report(); });
  open_ = std::move(report);
}

void IncidentReporter::flush() {
  if (open_) close_report();
}

void IncidentReporter::close_report() {
  if (!open_) return;
  Open report = std::move(*open_);
  open_.reset();
  // When the count or flush closed the report, its timer is still pending. Left running it would
  // call into the reporter later, and the destructor, finding no open report, would not cancel it.
  if (report.timer.active()) report.timer.cancel();

  std::string text;
  ValueMap head;
  head.insert(Value("trigger"), report.trigger);
  head.insert(Value("versions"), versions_);
  if (suppressed_ > 0) head.insert(Value("suppressed"), Value(suppressed_));
  suppressed_ = 0;
  // Runs from the closing and is set even if the write below fails: after a report closed at 105,
  // triggers before 165 only add to suppressed_.
  quiet_until_ = loop_.seconds() + INCIDENT_QUIET_SECONDS;
  ValueMap header;
  header.insert(Value("incident"), Value(std::move(head)));
  text += util::jsonbytes::dumps(Value(std::move(header)), {}, true) + "\n";
  for (const Value& event : report.events) text += util::jsonbytes::dumps(event, {}, true) + "\n";

  const Value* num = report.trigger.find("num");
  const Value* time = report.trigger.find("time");
  util::LogMessage named;
  named.num = num ? num->as_uint64() : 0;
  named.time = time ? time->as_double() : 0;
  std::string path = dir_ + "/" + report_name(named);
  // Stays set through the catch, so the error logged there cannot start or join a report.
  writing_ = true;
  try {
    util::make_dirs(dir_);
    util::write_atomically(path, text, "t");
    last_report_ = path;
    remove_old_reports();
  } catch (const std::exception&) {
    util::err(std::current_exception(), "unable to write an incident report", {{"path", path}},
              {.facility = "merva.rpc.logging", .umid = "In3cWr"});
  }
  writing_ = false;
}

// Adding the limit to the index avoids subtracting it from an unsigned size, which would wrap when
// there are few reports. With 102 reports, indexes 0 and 1 go.
void IncidentReporter::remove_old_reports() {
  std::vector<std::string> reports = list_incidents(dir_);
  // Oldest first: the names begin with the UTC time of their trigger.
  for (std::size_t i = 0; i + INCIDENT_MAX_REPORTS < reports.size(); ++i) {
    util::remove(dir_ + "/" + reports[i]);
  }
}

}  // namespace merva::rpc
