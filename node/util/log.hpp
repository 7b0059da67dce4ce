// The node's message log: numbered messages with a level, a facility, a parent
// message, a short fixed id (umid) and keyword values.
//
// Every package logs through `msg`, `err` and the `LogMixin` /
// `PrefixingLogMixin` bases. The log itself only numbers messages and hands
// them to its sinks: the node's log files, incident reports and the RPC
// layer's log publisher attach as `LogSink`s, and so do tests that capture.
//
// Beside it live the two plainer logs that the structured event log bridges
// (eventlogutil.hpp): the process's framework log (`framework_log`, the daemon's
// own lines, which `err` also writes to) and the library log (`library_log`),
// into which adapters for third-party libraries' logging callbacks feed.
//
// Loop assumptions: the message log and the framework log belong to the event
// loop thread and take no locks. The library log may be fed from any thread
// (libraries log from their own), so it guards its handler list.
//
// Secrets: keyword values are built from a closed set of types (`LogValue`).
// An RPC call's argument values are deliberately not among them: log the
// interface and operation names, never the arguments, which carry secrets.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "node/util/bytes.hpp"
#include "node/util/value.hpp"

namespace merva::util {

// ---------------------------------------------------------------------------
// Levels
// ---------------------------------------------------------------------------

// Severity of a message, rising from NOISY to BAD. The numbers sit on the
// common 10/20/30/40 scale of general-purpose logging (INFO = 20, WARNING = 30,
// ERROR = 40), so thresholds compare across the logs the node bridges.
enum class LogLevel : int {
  NOISY = 10,
  OPERATIONAL = 20,
  UNUSUAL = 23,
  INFREQUENT = 25,
  CURIOUS = 28,
  WEIRD = 30,
  SCARY = 35,
  BAD = 40,
};

// "NOISY" ... "BAD"; a number between the named ones gives "LEVEL <n>".
std::string level_name(LogLevel level);

// ---------------------------------------------------------------------------
// Keyword values
// ---------------------------------------------------------------------------

struct LogField;
using LogFields = std::vector<LogField>;

// One keyword value, held as a `Value` that has no byte strings: none,
// boolean, integer, float, text, list or mapping with text keys (in insertion
// order). Byte strings become text when the value is made, as JSON with
// bytes turns them (UTF-8, "\xNN" for each byte that is not UTF-8); so does
// text that is not valid UTF-8, so that every log record can be written.
// Nothing else converts, on purpose (see the file comment).
class LogValue {
 public:
  LogValue() = default;
  // Out of line: inlined copies of the variant's moves set off false
  // "may be used uninitialized" warnings in callers at -O2.
  LogValue(const LogValue& other);
  LogValue(LogValue&& other) noexcept;
  LogValue& operator=(const LogValue& other);
  LogValue& operator=(LogValue&& other) noexcept;
  ~LogValue();
  LogValue(std::nullptr_t) {}
  LogValue(bool b) : value_(b) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) LogValue(T n)
      : value_(integer_of(n)) {}
  template <class T>
  requires std::is_floating_point_v<T> LogValue(T x) : value_(static_cast<double>(x)) {}
  LogValue(const char* text) : LogValue(text == nullptr ? std::string() : std::string(text)) {}
  LogValue(std::string_view text) : LogValue(std::string(text)) {}
  LogValue(const std::string& text) : LogValue(std::string(text)) {}
  LogValue(std::string&& text);
  LogValue(BytesView bytes);
  LogValue(const Bytes& bytes) : LogValue(BytesView(bytes)) {}
  // Lists and sets (in iteration order) of convertible items.
  template <class T>
  requires(!std::is_same_v<T, std::uint8_t>) LogValue(const std::vector<T>& items)
      : LogValue(list(std::vector<LogValue>(items.begin(), items.end()))) {}
  template <class T>
  LogValue(const std::set<T>& items)
      : LogValue(list(std::vector<LogValue>(items.begin(), items.end()))) {}
  // Mappings with text keys.
  template <class V>
  LogValue(const std::map<std::string, V>& entries) : LogValue(map(fields_of(entries))) {}
  // Pointers would silently become booleans.
  LogValue(const void*) = delete;
  // RPC arguments and results are Values, and they carry secrets: log an
  // operation's interface and name, never its arguments.
  LogValue(const Value&) = delete;

  static LogValue list(std::vector<LogValue> items);
  static LogValue map(LogFields entries);

  const Value& value() const { return value_; }
  // The text, or nullptr when the value is not text.
  const std::string* text() const { return value_.is_text() ? &value_.as_text() : nullptr; }

  // Text for people: text as it is, anything else in its readable form
  // (Value::repr: 5, 1.5, True, None, ['a', 1], {'k': 'v'}).
  std::string to_text() const;
  // JSON as the node writes it (jsonbytes: ", " and ": ", ASCII only).
  std::string to_json() const;

  friend bool operator==(const LogValue& a, const LogValue& b) { return a.value_ == b.value_; }

 private:
  template <class T>
  static Value integer_of(T n) {
    if constexpr (std::is_same_v<T, char>) {
      return Value(static_cast<int>(n));
    } else {
      return Value(n);
    }
  }
  template <class V>
  static LogFields fields_of(const std::map<std::string, V>& entries);
  Value value_;
};

// A keyword name with its value; `{"size", 5}` in a braced list.
struct LogField {
  LogField(std::string name_in, LogValue value_in)
      : name(std::move(name_in)), value(std::move(value_in)) {}
  std::string name;
  LogValue value;
  friend bool operator==(const LogField& a, const LogField& b) {
    return a.name == b.name && a.value == b.value;
  }
};

template <class V>
LogFields LogValue::fields_of(const std::map<std::string, V>& entries) {
  LogFields out;
  out.reserve(entries.size());
  for (const auto& [key, value] : entries) out.emplace_back(key, LogValue(value));
  return out;
}

// Sets `name` in `fields`: replaces an existing entry in place, else appends.
void set_field(LogFields& fields, std::string_view name, LogValue value);

// ---------------------------------------------------------------------------
// Messages and the log
// ---------------------------------------------------------------------------

using MessageId = std::uint64_t;

// A short fixed identifier of six letters and digits, unique to the place in
// the program that logs. Checked when the program is compiled.
class Umid {
 public:
  constexpr Umid() = default;
  consteval Umid(const char (&id)[7]) {
    for (int i = 0; i < 6; ++i) {
      char c = id[i];
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum) throw "a umid is six letters and digits";
      id_[i] = c;
    }
    size_ = 6;
  }
  constexpr std::string_view view() const { return std::string_view(id_, size_); }
  constexpr bool empty() const { return size_ == 0; }

 private:
  char id_[6] = {};
  std::size_t size_ = 0;
};

// The optional parts of a message; designated initializers read well:
//   msg("lease renewed", {{"si", si}}, {.level = LogLevel::NOISY, .umid = "Xq3a9B"});
struct MsgOptions {
  std::optional<LogLevel> level = std::nullopt;    // default OPERATIONAL (UNUSUAL for err)
  std::string_view facility = {};                  // empty: none
  std::optional<MessageId> parent = std::nullopt;  // the message this one belongs to
  Umid umid = {};                                  // empty: none
};

// Type name and text of a failure.
struct FailureText {
  std::string type;     // demangled dynamic type, "unknown exception" for non-std ones
  std::string message;  // what()
  std::string to_text() const { return type + ": " + message; }
};
FailureText describe_failure(std::exception_ptr failure);

struct LogMessage {
  MessageId num = 0;
  double time = 0;  // seconds since the epoch, UTC
  LogLevel level = LogLevel::OPERATIONAL;
  std::string facility;  // empty: none
  std::optional<MessageId> parent;
  std::string umid;    // empty: none
  std::string format;  // the message text (err: the explanation); "%(name)s" names a keyword
  LogFields fields;    // keyword values, already text where they were bytes
  std::optional<FailureText> failure;  // set by err

  // The text for people: `format` with every "%(name)<letter>" whose name is a
  // keyword replaced by that value's text ("r" quotes text in single quotes);
  // other text, including unknown names and lone "%", is left as it is. For
  // err: the explanation, ": " and the failure (just the failure without one).
  std::string text() const;
};

// Receives every message. The node's log file writer, incident reports and the
// RPC layer's log publisher are sinks.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogMessage& message) = 0;
};

// The process's message log. Numbers messages from 1 and hands each to the
// sinks in the order they were added.
class MessageLog {
 public:
  MessageLog();
  MessageId write(LogMessage message);

  void add_sink(std::shared_ptr<LogSink> sink);
  void remove_sink(const std::shared_ptr<LogSink>& sink);

  // Seconds since the epoch for message times; tests install a fixed clock.
  void set_clock(std::function<double()> clock);
  double now() const { return clock_(); }

 private:
  MessageId next_ = 1;
  // Replaced, never changed in place, so a write can hold the list it began with.
  std::shared_ptr<const std::vector<std::shared_ptr<LogSink>>> sinks_;
  std::function<double()> clock_;
};
MessageLog& message_log();

// Writes one message; returns its id.
MessageId msg(std::string_view text, LogFields fields = {}, MsgOptions options = {});

// Logs a failure (default: the exception being handled) with an explanation,
// to the framework log and to the message log, at UNUSUAL unless a level is
// given; never raises. Returns the message log's id.
MessageId err(std::exception_ptr failure, std::string_view why = {}, LogFields fields = {},
              MsgOptions options = {});
MessageId err(std::string_view why = {}, LogFields fields = {}, MsgOptions options = {});

// ---------------------------------------------------------------------------
// Objects that log
// ---------------------------------------------------------------------------

// Gives an object a `log` whose messages hang below the object's first
// message, which in turn hangs below the grandparent given here.
class LogMixin {
 public:
  explicit LogMixin(std::optional<std::string> facility = std::nullopt,
                    std::optional<MessageId> grandparentmsgid = std::nullopt)
      : facility_(std::move(facility)), grandparentmsgid_(grandparentmsgid) {}

  // Facility: the given one, else the object's. Parent: the given one, else
  // the object's first message, else the grandparent.
  MessageId log(std::string_view text, LogFields fields = {}, MsgOptions options = {});

 protected:
  std::optional<std::string> facility_;
  std::optional<MessageId> grandparentmsgid_;
  std::optional<MessageId> parentmsgid_;  // the object's first message
};

// Gives every instance a serial number within its class (from 1) and a text
// form "<ClassName #n>". Loop thread only.
class NumberedObject {
 public:
  explicit NumberedObject(std::string class_name);
  std::uint64_t get_serial() const { return serial_; }
  std::string repr() const;

 private:
  std::string class_name_;
  std::uint64_t serial_;
};

// A LogMixin that writes "<ClassName #n>(prefix): " (or "<ClassName #n>: "
// with an empty prefix) before every message.
class PrefixingLogMixin : public NumberedObject, public LogMixin {
 public:
  explicit PrefixingLogMixin(std::string class_name,
                             std::optional<std::string> facility = std::nullopt,
                             std::optional<MessageId> grandparentmsgid = std::nullopt,
                             std::string_view prefix = {});
  // A prefix given as bytes: UTF-8, invalid bytes replaced by U+FFFD.
  PrefixingLogMixin(std::string class_name, std::optional<std::string> facility,
                    std::optional<MessageId> grandparentmsgid, BytesView prefix);

  MessageId log(std::string_view text = {}, LogFields fields = {}, MsgOptions options = {});
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

// ---------------------------------------------------------------------------
// Log file times
// ---------------------------------------------------------------------------

// "2024-01-02 03:04:05.678Z" for `when` seconds since the epoch (UTC): the
// milliseconds are those of the time rounded to whole microseconds, truncated.
// Throws std::invalid_argument for a time that is not finite.
std::string formatTimeMervaStyle(double when);

// ---------------------------------------------------------------------------
// The framework log
// ---------------------------------------------------------------------------

// The process's own line log (the daemon log file): startup notes, pids and
// failures passed to `err`. Each event is a mapping with "log_time" (seconds),
// "log_level" ("info" or "error"), "log_format" (the text or err's
// explanation), "log_system" (the source name), for failures "log_failure",
// then the caller's fields. `merva run` writes it to standard output.
class FrameworkLog {
 public:
  using Observer = std::function<void(const LogFields& event)>;
  using ObserverId = std::uint64_t;

  using TimeFormatter = std::function<std::string(double when)>;

  ObserverId add_observer(Observer observer);
  void remove_observer(ObserverId id);
  // An observer that writes each event to `out` as a line: the time (by the
  // time formatter), " [", the event's source, "] " and the text; a failure
  // follows on a line of its own. `out` must outlive the observer. A stream
  // that fails (its reader has gone) is left alone from then on.
  ObserverId add_text_observer(std::ostream& out);

  // The source name that events carry as "log_system" ("-" until a node
  // names itself: "Node", then "Client" for a client node).
  void set_source(std::string name) { source_ = std::move(name); }
  const std::string& source() const { return source_; }
  // How text observers write times: by default the local time as
  // "%Y-%m-%dT%H:%M:%S%z"; the node switches to formatTimeMervaStyle.
  void set_time_formatter(TimeFormatter formatter) { time_formatter_ = std::move(formatter); }
  std::string format_time(double when) const;

  void msg(std::string_view text, LogFields fields = {});
  void err(std::exception_ptr failure, std::string_view why = {}, LogFields fields = {});

 private:
  void publish(LogFields event);
  ObserverId next_id_ = 1;
  std::vector<std::pair<ObserverId, Observer>> observers_;
  std::string source_ = "-";
  TimeFormatter time_formatter_;
};
FrameworkLog& framework_log();

// ---------------------------------------------------------------------------
// The library log
// ---------------------------------------------------------------------------

// Levels of third-party libraries' logging, on the usual scale.
enum class LibraryLevel : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };
// "DEBUG" ... "CRITICAL"; others "Level <n>".
std::string library_level_name(LibraryLevel level);

struct LibraryRecord {
  LibraryLevel level = LibraryLevel::INFO;
  std::string logger;   // the library's logger name
  std::string message;  // formatted text
  std::optional<FailureText> exception;
};

// Root of the general-purpose logging of libraries. Adapters of libraries'
// logging callbacks call `log`; handlers see the records at or above their
// level. Thread-safe; handlers run on the logging thread.
class LibraryLog {
 public:
  using Handler = std::function<void(const LibraryRecord& record)>;
  using HandlerId = std::uint64_t;

  HandlerId add_handler(LibraryLevel level, Handler handler);
  void remove_handler(HandlerId id);
  void log(const LibraryRecord& record);

 private:
  struct Entry {
    HandlerId id;
    LibraryLevel level;
    std::shared_ptr<Handler> handler;
  };
  std::mutex mutex_;
  HandlerId next_id_ = 1;
  std::vector<Entry> handlers_;
};
LibraryLog& library_log();

}  // namespace merva::util
