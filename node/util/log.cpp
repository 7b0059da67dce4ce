// The message log, its keyword values, the objects that log, log-file times,
// and the framework and library logs. See log.hpp.
#include "node/util/log.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <stdexcept>
#include <typeinfo>

#include "node/util/jsonbytes.hpp"

namespace merva::util {
namespace {

// Bytes as text: UTF-8, each byte that is not replaced by U+FFFD.
std::string replace_undecodable(BytesView bytes) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t n = utf8_sequence_length(raw, pos);
    // Zero means no valid sequence starts here. Stepping over just one byte keeps a good character
    // that follows: the bytes FF 61 give U+FFFD and "a".
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++pos;
    } else {
      out.append(raw, pos, n);
      pos += n;
    }
  }
  return out;
}

// __cxa_demangle allocates its result with malloc, hence std::free as the deleter. A name it
// cannot decode comes back as it was given.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The first match wins. The pointer leads into the vector, so it is good only until fields grows,
// moves or goes away.
const LogValue* find_field(const LogFields& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (field.name == name) return &field.value;
  }
  return nullptr;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "%(name)<letter>" with a known name becomes the value's text; see LogMessage::text.
std::string render(std::string_view format, const LogFields& fields) {
  if (fields.empty()) return std::string(format);
  std::string out;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t open = format.find("%(", i);
    if (open == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, open - i));
    const std::size_t close = format.find(')', open + 2);
    const LogValue* value = nullptr;
    // A placeholder counts only with a letter right after the closing parenthesis, so "%(size)" at
    // the end of the format stays as it is.
    if (close != std::string_view::npos && close + 1 < format.size() &&
        is_letter(format[close + 1])) {
      value = find_field(fields, format.substr(open + 2, close - open - 2));
    }
    // Copies only the opening and goes on right behind it, so a placeholder nested in an unknown
    // one is still found: "%(a %(n)d" with n = 5 gives "%(a 5".
    if (value == nullptr) {
      out.append("%(");
      i = open + 2;
      continue;
    }
    // The letter does no number formatting: "%(n)x" with 255 gives "255". The value's text goes
    // straight to the output and is not scanned again, so a "%(" inside a value stays literal.
    out += format[close + 1] == 'r' ? value->value().repr() : value->to_text();
    i = close + 2;
  }
  return out;
}

double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string level_name(LogLevel level) {
  switch (level) {
    case LogLevel::NOISY:
      return "NOISY";
    case LogLevel::OPERATIONAL:
      return "OPERATIONAL";
    case LogLevel::UNUSUAL:
      return "UNUSUAL";
    case LogLevel::INFREQUENT:
      return "INFREQUENT";
    case LogLevel::CURIOUS:
      return "CURIOUS";
    case LogLevel::WEIRD:
      return "WEIRD";
    case LogLevel::SCARY:
      return "SCARY";
    case LogLevel::BAD:
      return "BAD";
  }
  return "LEVEL " + std::to_string(static_cast<int>(level));
}

// --- LogValue ---------------------------------------------------------------

LogValue::LogValue(const LogValue& other) = default;
LogValue::LogValue(LogValue&& other) noexcept = default;
LogValue& LogValue::operator=(const LogValue& other) = default;
LogValue& LogValue::operator=(LogValue&& other) noexcept = default;
LogValue::~LogValue() = default;

// Just one branch of the conditional runs, after the check, so the text is still whole when the
// second branch reads it.
LogValue::LogValue(std::string&& text)
    : value_(is_valid_utf8(text) ? Value(std::move(text))
                                 : jsonbytes::bytes_to_unicode(true, Value(as_bytes_view(text)))) {}

LogValue::LogValue(BytesView bytes) : value_(jsonbytes::bytes_to_unicode(true, Value(bytes))) {}

// The items were converted when they were made, so their values can be moved in without checking
// for bytes again.
LogValue LogValue::list(std::vector<LogValue> items) {
  Value::List out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(std::move(item.value_));
  LogValue result;
  result.value_ = Value::list(std::move(out));
  return result;
}

LogValue LogValue::map(LogFields entries) {
  ValueMap out;
  // A name that occurs twice ends with its last value.
  for (auto& field : entries)
    out.insert_or_assign(Value(field.name), std::move(field.value.value_));
  LogValue result;
  result.value_ = Value(std::move(out));
  return result;
}

std::string LogValue::to_text() const {
  const std::string* t = text();
  return t != nullptr ? *t : value_.repr();
}

std::string LogValue::to_json() const { return jsonbytes::dumps(value_, {}, true); }

// Replaces the first match, the same entry find_field returns; later duplicates of the name stay
// as they are.
void set_field(LogFields& fields, std::string_view name, LogValue value) {
  for (auto& field : fields) {
    if (field.name == name) {
      field.value = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::string(name), std::move(value));
}

// --- Messages -----------------------------------------------------------------

FailureText describe_failure(std::exception_ptr failure) {
  // Rethrowing a null exception_ptr is undefined, and err without a failure passes null when
  // called outside a handler.
  if (!failure) return {"no exception", "no exception was being handled"};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // Catching by reference keeps the thrown object unsliced, so typeid gives its dynamic type.
    return {demangle(typeid(e).name()), e.what()};
  } catch (...) {
    return {"unknown exception", "an exception not derived from std::exception"};
  }
}

std::string LogMessage::text() const {
  std::string out = render(format, fields);
  if (failure) {
    if (!out.empty()) out += ": ";
    out += failure->to_text();
  }
  return out;
}

// Starts with an empty list rather than a null pointer, since write, add_sink and remove_sink
// dereference sinks_ unchecked.
MessageLog::MessageLog()
    : sinks_(std::make_shared<const std::vector<std::shared_ptr<LogSink>>>()), clock_(system_now) {}

// The number is taken before any sink runs, so a sink may write messages of its own. With sinks A
// and B, if A logs while handling message 5, message 6 reaches A and B before B sees 5. An
// exception from a sink leaves the sinks behind it without the message, and the number stays used.
MessageId MessageLog::write(LogMessage message) {
  message.num = next_++;
  message.time = clock_();
  // Hold the list that was current: a sink may add or remove sinks.
  const auto sinks = sinks_;
  for (const auto& sink : *sinks) sink->write(message);
  return message.num;
}

// A sink added while a message is being written first sees the next message.
void MessageLog::add_sink(std::shared_ptr<LogSink> sink) {
  auto next = std::make_shared<std::vector<std::shared_ptr<LogSink>>>(*sinks_);
  next->push_back(std::move(sink));
  sinks_ = std::move(next);
}

// Compares pointers and drops every entry for this sink; an unknown one changes nothing. A write
// under way still holds the old list, so the removed sink stays alive and may yet receive that
// message.
void MessageLog::remove_sink(const std::shared_ptr<LogSink>& sink) {
  auto next = std::make_shared<std::vector<std::shared_ptr<LogSink>>>(*sinks_);
  std::erase(*next, sink);
  sinks_ = std::move(next);
}

// An empty function brings back the system clock; storing it would make the next now() or write
// throw std::bad_function_call.
void MessageLog::set_clock(std::function<double()> clock) {
  clock_ = clock ? std::move(clock) : std::function<double()>(system_now);
}

MessageLog& message_log() {
  static MessageLog log;
  return log;
}

namespace {
// The text, facility and umid arrive as views or inside the options, so they are copied into
// strings the message owns and sinks may keep.
LogMessage make_message(std::string_view text, LogFields fields, const MsgOptions& options,
                        LogLevel default_level) {
  LogMessage m;
  m.level = options.level.value_or(default_level);
  m.facility = std::string(options.facility);
  m.parent = options.parent;
  m.umid = std::string(options.umid.view());
  m.format = std::string(text);
  m.fields = std::move(fields);
  return m;
}
}  // namespace

MessageId msg(std::string_view text, LogFields fields, MsgOptions options) {
  return message_log().write(make_message(text, std::move(fields), options, LogLevel::OPERATIONAL));
}

MessageId err(std::exception_ptr failure, std::string_view why, LogFields fields,
              MsgOptions options) {
  // This call copies the fields, so it must come before make_message, which moves them away.
  framework_log().err(failure, why, fields);
  LogMessage m = make_message(why, std::move(fields), options, LogLevel::UNUSUAL);
  m.failure = describe_failure(failure);
  return message_log().write(std::move(m));
}

MessageId err(std::string_view why, LogFields fields, MsgOptions options) {
  return err(std::current_exception(), why, std::move(fields), options);
}

// --- Objects that log ---------------------------------------------------------

MessageId LogMixin::log(std::string_view text, LogFields fields, MsgOptions options) {
  // The option becomes a view into this object's own string, which is enough because msg copies it
  // before returning.
  if (options.facility.empty() && facility_) options.facility = *facility_;
  if (!options.parent) options.parent = parentmsgid_ ? parentmsgid_ : grandparentmsgid_;
  const MessageId id = msg(text, std::move(fields), options);
  // Only the first message sets this. With grandparent 7, a first message numbered 12 has parent 7
  // and later ones have parent 12. A first message given an explicit parent still becomes the
  // parent of those that follow.
  if (!parentmsgid_) parentmsgid_ = id;
  return id;
}

NumberedObject::NumberedObject(std::string class_name) : class_name_(std::move(class_name)) {
  // Counters per class name, for the life of the process (loop thread only).
  static std::map<std::string, std::uint64_t, std::less<>> counters;
  // A new name starts at zero in the map, so its first object gets 1. Nothing counts down, so a
  // serial is not reused after its object is gone.
  serial_ = ++counters[class_name_];
}

std::string NumberedObject::repr() const {
  return "<" + class_name_ + " #" + std::to_string(serial_) + ">";
}

PrefixingLogMixin::PrefixingLogMixin(std::string class_name, std::optional<std::string> facility,
                                     std::optional<MessageId> grandparentmsgid,
                                     std::string_view prefix)
    : NumberedObject(std::move(class_name)), LogMixin(std::move(facility), grandparentmsgid) {
  // The bases are built before this body runs, so repr() already has the serial. The prefix is
  // fixed here and does not change later.
  prefix_ = prefix.empty() ? repr() + ": " : repr() + "(" + std::string(prefix) + "): ";
}

// The converted prefix is a temporary that lives until the delegated constructor has copied it
// into prefix_.
PrefixingLogMixin::PrefixingLogMixin(std::string class_name, std::optional<std::string> facility,
                                     std::optional<MessageId> grandparentmsgid, BytesView prefix)
    : PrefixingLogMixin(std::move(class_name), std::move(facility), grandparentmsgid,
                        replace_undecodable(prefix)) {}

// The prefix becomes part of the format, so a "%(name)s" in it is expanded as well. This log hides
// the base's and is not virtual: a call through a LogMixin reference writes no prefix.
MessageId PrefixingLogMixin::log(std::string_view text, LogFields fields, MsgOptions options) {
  return LogMixin::log(prefix_ + std::string(text), std::move(fields), options);
}

// --- Log file times -------------------------------------------------------------

std::string formatTimeMervaStyle(double when) {
  // Years 1 to 9999, so the year has four digits and nothing overflows.
  constexpr double FIRST = -62135596800.0, END = 253402300800.0;
  // NaN fails both range comparisons, so it needs the isfinite test to be refused.
  if (!std::isfinite(when) || when < FIRST || when >= END) {
    throw std::invalid_argument("log time out of range: " + std::to_string(when));
  }
  // Round to whole microseconds (to nearest, ties to even), then truncate to
  // milliseconds, carrying into the seconds where rounding reaches 1.
  double whole = 0;
  // modf gives both parts the sign of the input: -0.25 splits into -0 and -0.25.
  const double frac = std::modf(when, &whole);
  auto seconds = static_cast<std::int64_t>(whole);
  auto micros = static_cast<std::int64_t>(std::nearbyint(frac * 1e6));
  // For 1.9999999 the fraction rounds to 1000000 microseconds, which becomes second 2 and 0. For
  // -0.25 the -250000 borrows a second and becomes second -1 and 750000, shown as 23:59:59.750 on
  // the last day of 1969.
  if (micros >= 1000000) {
    seconds += 1, micros -= 1000000;
  } else if (micros < 0) {
    seconds -= 1, micros += 1000000;
  }
  std::int64_t days = seconds / 86400, rest = seconds % 86400;
  // Integer division truncates toward zero, so times before the epoch need a borrow: second -1
  // gives day 0 and rest -1, corrected to day -1 and 86399.
  if (rest < 0) days -= 1, rest += 86400;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u %02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60),
                static_cast<int>(micros / 1000));
  return out;
}

// --- Framework log --------------------------------------------------------------

FrameworkLog::ObserverId FrameworkLog::add_observer(Observer observer) {
  observers_.emplace_back(next_id_, std::move(observer));
  return next_id_++;
}

void FrameworkLog::remove_observer(ObserverId id) {
  std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void FrameworkLog::msg(std::string_view text, LogFields fields) {
  // The log's own entries go in first, and a caller's field with one of those names is dropped, so
  // it cannot replace the level or time. Among repeated caller names the first wins. The time
  // comes from the message log's clock, so a clock set there governs both logs.
  LogFields event{{"log_time", message_log().now()}, {"log_level", "info"}, {"log_format", text}};
  for (auto& field : fields) {
    if (find_field(event, field.name) == nullptr) event.push_back(std::move(field));
  }
  publish(std::move(event));
}

void FrameworkLog::err(std::exception_ptr failure, std::string_view why, LogFields fields) {
  // Same merging as in msg, with "log_failure" reserved too. A null failure is still an error
  // event, with the text describe_failure gives for it.
  LogFields event{{"log_time", message_log().now()},
                  {"log_level", "error"},
                  {"log_format", why},
                  {"log_failure", describe_failure(failure).to_text()}};
  for (auto& field : fields) {
    if (find_field(event, field.name) == nullptr) event.push_back(std::move(field));
  }
  publish(std::move(event));
}

FrameworkLog::ObserverId FrameworkLog::add_text_observer(std::ostream& out) {
  // Calls format_time for each event, so a formatter set later also applies to observers already
  // added.
  return add_observer([this, &out](const LogFields& event) {
    if (!out) return;
    auto text_of = [&event](std::string_view name) {
      const LogValue* value = find_field(event, name);
      return value ? value->to_text() : std::string();
    };
    const LogValue* time = find_field(event, "log_time");
    double when = 0;
    if (time && time->value().is_float()) when = time->value().as_double();
    if (time && time->value().is_integer()) when = static_cast<double>(time->value().as_int64());
    // The text is written unexpanded: a "%(name)s" in it appears literally.
    out << format_time(when) << " [" << text_of("log_system") << "] " << text_of("log_format")
        << "\n";
    if (find_field(event, "log_failure")) out << "\t" << text_of("log_failure") << "\n";
    out.flush();
  });
}

std::string FrameworkLog::format_time(double when) const {
  if (time_formatter_) return time_formatter_(when);
  // floor rather than a plain cast, which would round -0.5 up to 0 instead of down to -1.
  std::time_t seconds = static_cast<std::time_t>(std::floor(when));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  return text;
}

void FrameworkLog::publish(LogFields event) {
  // Since "log_system" is not among the entries msg and err reserve, a caller's field of that name
  // takes precedence over source_.
  if (find_field(event, "log_system") == nullptr) event.emplace_back("log_system", source_);
  // Copy: an observer may remove itself.
  const auto observers = observers_;
  // An observer removed by an earlier one during this loop still gets this event, and one added
  // during it waits for the next.
  for (const auto& [id, observer] : observers) observer(event);
}

FrameworkLog& framework_log() {
  static FrameworkLog log;
  return log;
}

// --- Library log ----------------------------------------------------------------

std::string library_level_name(LibraryLevel level) {
  switch (level) {
    case LibraryLevel::DEBUG:
      return "DEBUG";
    case LibraryLevel::INFO:
      return "INFO";
    case LibraryLevel::WARNING:
      return "WARNING";
    case LibraryLevel::ERROR:
      return "ERROR";
    case LibraryLevel::CRITICAL:
      return "CRITICAL";
  }
  return "Level " + std::to_string(static_cast<int>(level));
}

LibraryLog::HandlerId LibraryLog::add_handler(LibraryLevel level, Handler handler) {
  std::lock_guard lock(mutex_);
  // The shared pointer lets log keep a handler alive after the lock is released, even if another
  // thread removes it meanwhile.
  handlers_.push_back({next_id_, level, std::make_shared<Handler>(std::move(handler))});
  return next_id_++;
}

// A log call on another thread may have picked the handler already, so it can still run after this
// returns; what it refers to must outlive such a call.
void LibraryLog::remove_handler(HandlerId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(handlers_, [id](const Entry& entry) { return entry.id == id; });
}

void LibraryLog::log(const LibraryRecord& record) {
  // Filled under the lock and called after it: std::mutex is not recursive, so a handler that logs
  // would otherwise lock it twice on one thread.
  std::vector<std::shared_ptr<Handler>> chosen;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : handlers_) {
      // The threshold is inclusive: a handler at WARNING (30) gets records of 30 and 40 but not
      // 20.
      if (static_cast<int>(record.level) >= static_cast<int>(entry.level)) {
        chosen.push_back(entry.handler);
      }
    }
  }
  // Outside the lock: a handler may log or remove itself.
  for (const auto& handler : chosen) (*handler)(record);
}

LibraryLog& library_log() {
  // Initialization of a local static is thread-safe, which matters because the first call may come
  // from any thread.
  static LibraryLog log;
  return log;
}

}  // namespace merva::util
