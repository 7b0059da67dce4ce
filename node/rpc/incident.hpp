// Incident reports: when a message of level WEIRD or higher is logged, the
// node writes the log history around it into a file of its incident
// directory (logs/incidents in the node directory): the recent messages, the
// trigger, and the messages that follow it for a few seconds.
//
// A report file is JSON lines: the first line {"incident": {"trigger": event,
// "versions": {...}}}, then one event per line in message order (events as
// log_publisher.hpp's `event_to_value`). Files are named
// "incident-<UTC time>-<message number>.jsonl" and written whole (temporary
// file, then renamed), so a reader never sees a partial report.
//
// At most one report is being gathered at a time: a trigger that arrives
// while one is open becomes one of its trailing messages. Triggers in the
// quiet period after a report are only counted (the next report's head
// says how many were passed over, as "suppressed"), and only the newest
// reports are kept. So a misbehaving peer that makes the node log serious
// messages without end costs at most one report a minute and a bounded
// amount of disk.
//
// Callers: the Node adds the reporter to the message log; the log publisher
// and the log tool read reports. Loop-thread only (writing a report is a few
// hundred kilobytes at most, at most once per trailing period).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/rpc/log_publisher.hpp"
#include "node/util/eventloop.hpp"
#include "node/util/log.hpp"
#include "node/util/value.hpp"

namespace merva::rpc {

inline constexpr util::LogLevel INCIDENT_LEVEL = util::LogLevel::WEIRD;
// A report closes this many seconds after its trigger, or after this many
// trailing messages, whichever comes first.
inline constexpr double INCIDENT_TRAILING_SECONDS = 5;
inline constexpr std::size_t INCIDENT_TRAILING_MESSAGES = 100;
// Seconds after a report closes during which triggers open none.
inline constexpr double INCIDENT_QUIET_SECONDS = 60;
// Reports kept in the directory; older ones are removed.
inline constexpr std::size_t INCIDENT_MAX_REPORTS = 100;

struct Incident {
  Value trigger;
  Value versions;
  // Triggers passed over in the quiet period before this report.
  std::uint64_t suppressed = 0;
  std::vector<Value> events;
};

// The report file names in `dir`, oldest first; empty when `dir` is missing.
std::vector<std::string> list_incidents(const std::string& dir);
// Reads a report; std::runtime_error naming the file when it is not one.
Incident read_incident(const std::string& path);

class IncidentReporter final : public util::LogSink {
 public:
  IncidentReporter(util::EventLoop& loop, std::shared_ptr<LogHistory> history,
                   std::string incident_dir, Value versions);
  ~IncidentReporter() override;

  void write(const util::LogMessage& message) override;
  // Writes an open report now (the node stops).
  void flush();

  // The path of the last report written (tests), none before the first.
  const std::optional<std::string>& last_report() const { return last_report_; }

 private:
  struct Open {
    Value trigger;
    std::vector<Value> events;
    std::size_t trailing = 0;
    util::DelayedCall timer;
  };
  void close_report();
  void remove_old_reports();

  util::EventLoop& loop_;
  std::shared_ptr<LogHistory> history_;
  std::string dir_;
  Value versions_;
  std::optional<Open> open_;
  bool writing_ = false;
  std::optional<double> quiet_until_;
  std::uint64_t suppressed_ = 0;  // triggers passed over since the last report
  std::optional<std::string> last_report_;
};

}  // namespace merva::rpc
