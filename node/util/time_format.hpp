// ISO-8601 times in UTC, durations, dates and elapsed times, as the node
// shows them to people and reads them from its configuration.
//
// Times are seconds since the epoch (whole or fractional). The value errors
// of this module are std::invalid_argument; pure functions, any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace merva::util {

// "%Y-%m-%d %H:%M:%S" of a broken-down time.
std::string format_time(const std::tm& t);

// The UTC date YYYY-MM-DD, of `now` or of the current time.
std::string iso_utc_date();
std::string iso_utc_date(double now);

// The UTC date, `sep`, and the UTC time HH:MM:SS, with "." and six digits of
// microseconds when the fraction is not zero; no zone letter. Throws
// std::out_of_range outside the years 1 to 9999.
std::string iso_utc();
std::string iso_utc(double now, std::string_view sep = "_");

// A text that is no ISO-8601 timestamp: the text and the reason, as arguments.
class TimestampError : public std::invalid_argument {
 public:
  TimestampError(std::string text, std::string reason)
      : std::invalid_argument("'" + text + "': " + reason),
        text_(std::move(text)),
        reason_(std::move(reason)) {}
  const std::string& text() const { return text_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string text_;
  std::string reason_;
};

// Seconds since the epoch of YYYY-MM-DD, one of "T", "_" or " ", HH:MM:SS and
// an optional fraction; text after that is ignored. Throws TimestampError
// ("not a complete ISO8601 timestamp") when the text does not begin so, and
// ("date or time out of range") for fields outside their ranges.
double iso_utc_time_to_seconds(std::string_view isotime);

// Whole seconds of "2 days", "3mo", "1 year": a whole number and a unit
// (day, month of 31 days, mo, year of 365 days), one trailing "s" allowed.
// Throws std::invalid_argument without a unit, for a bad number or on overflow.
std::int64_t parse_duration(std::string_view s);

// Whole seconds of midnight UTC of the day YYYY-MM-DD.
std::int64_t parse_date(std::string_view s);

// "N/A" without `time_1`, "-" when `time_1` is later, else the elapsed whole
// seconds as "5s", "2m 5s", "1h 0m 5s" or "1d 0h 0m 5s". Throws
// std::invalid_argument for non-finite times, std::out_of_range for a
// difference beyond 2^63 seconds.
std::string format_delta(std::optional<double> time_1, double time_2);

}  // namespace merva::util
