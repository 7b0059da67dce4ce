// ISO-8601 UTC times through the proleptic Gregorian calendar, computed
// directly (no time zone state, no gmtime buffers).
#include "node/util/time_format.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace merva::util {

namespace {

// Converts between seconds since 1970 and ISO date text, and reads and writes durations.
// Formatting splits a time into whole seconds and microseconds, then into days and time of day,
// and turns the day number into a date. Parsing checks fixed character positions and ranges before
// it computes the day number from the date. Both directions use years that begin in March and
// repeat in cycles of 400, so the leap day comes last in its year. Durations have fixed unit
// lengths and do not consult the calendar.
constexpr std::int64_t DAY = 24 * 60 * 60;

// Days from 1970-01-01 to y-m-d (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts the leap day last.
  y -= m <= 2;
  // Rounds toward minus infinity, as plain division would put negative years in the wrong cycle.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A cycle of 400 years has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 -
  // 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil. Day 0 becomes 719468, which gives era 4, doe 135080, yoe 369 and
// doy 306, then mp 10, and so January 1.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Gives January and February back to the calendar year they belong to: 369 + 1600 + 1 is 1970.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; the parser tests the month before it calls this.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// First and last representable seconds: 0001-01-01 and the end of 9999-12-31.
constexpr double kFirstSecond = -62135596800.0;
// Exclusive: the first second of the year 10000.
constexpr double kEndSecond = 253402300800.0;

double current_time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct Moment {
  Civil date;
  unsigned hour, minute, second, microsecond;
};

Moment utc_moment(double now) {
  // The finite test comes first because comparisons with NaN are false and would let it through.
  if (!std::isfinite(now) || now < kFirstSecond || now >= kEndSecond) {
    throw std::out_of_range("time " + std::to_string(now) + " is outside the years 1 to 9999");
  }
  // Floor, not truncation, keeps the fraction positive before 1970: -0.25 becomes second -1 plus
  // 750000 microseconds.
  double whole = std::floor(now);
  // Round to the nearest microsecond, ties to even.
  auto micro = static_cast<std::int64_t>(std::nearbyint((now - whole) * 1e6));
  auto seconds = static_cast<std::int64_t>(whole);
  // A fraction such as 0.9999997 rounds to 1000000 microseconds, which is carried into the next
  // second.
  if (micro >= 1000000) {
    seconds += 1;
    micro -= 1000000;
  }
  // Rounding up may have crossed into the year 10000.
  if (static_cast<double>(seconds) >= kEndSecond) {
    throw std::out_of_range("time " + std::to_string(now) + " is outside the years 1 to 9999");
  }
  // Rounds down for negative seconds, so in_day is never negative: second -1 gives day -1 and
  // in_day 86399, that is 1969-12-31 23:59:59.
  std::int64_t days = seconds >= 0 ? seconds / DAY : -((-seconds + DAY - 1) / DAY);
  std::int64_t in_day = seconds - days * DAY;
  return {civil_from_days(days), static_cast<unsigned>(in_day / 3600),
          static_cast<unsigned>(in_day / 60 % 60), static_cast<unsigned>(in_day % 60),
          static_cast<unsigned>(micro)};
}

std::string date_text(const Civil& c) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month,
                c.day);
  return buffer;
}

bool only_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Requires digits only. The parser passes at most four, so n cannot overflow.
unsigned number(std::string_view digits) {
  unsigned n = 0;
  for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
  return n;
}

// Reads a whole number as a plain decimal literal: optional sign, digits with
// single underscores between them. Empty optional when it is none.
std::optional<std::int64_t> parse_whole(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  std::int64_t n = 0;
  char previous = 0;
  for (char c : s) {
    if (c == '_') {
      // Single underscores may separate digits, so "1_000" is 1000 but "1__000" is no number.
      if (previous == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      int digit = c - '0';
      // Negative numbers are built downward by subtracting digits, so the lowest 64-bit value can
      // be read although its positive counterpart does not fit.
      if (__builtin_mul_overflow(n, 10, &n) ||
          __builtin_add_overflow(n, negative ? -digit : digit, &n)) {
        throw std::invalid_argument("number too large: '" + std::string(s) + "'");
      }
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  return n;
}

}  // namespace

// Uses the fields as given, with no zone conversion. When the text does not fit, strftime returns
// 0 and the result is empty.
std::string format_time(const std::tm& t) {
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &t);
  return std::string(buffer, n);
}

std::string iso_utc_date() { return iso_utc_date(current_time()); }
std::string iso_utc_date(double now) { return date_text(utc_moment(now).date); }

std::string iso_utc() { return iso_utc(current_time()); }

std::string iso_utc(double now, std::string_view sep) {
  Moment m = utc_moment(now);
  char time[32];
  std::snprintf(time, sizeof time, "%02u:%02u:%02u", m.hour, m.minute, m.second);
  std::string out = date_text(m.date) + std::string(sep) + time;
  // Whole seconds get no fraction; otherwise six digits are written, so half a second is
  // ".500000".
  if (m.microsecond != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06u", m.microsecond);
    out += fraction;
  }
  return out;
}

double iso_utc_time_to_seconds(std::string_view isotime) {
  // YYYY-MM-DD?HH:MM:SS, 19 characters, then an optional fraction.
  auto incomplete = [&] {
    return TimestampError(std::string(isotime), "not a complete ISO8601 timestamp");
  };
  // Must come before any field or separator is read, as those use fixed positions.
  if (isotime.size() < 19) throw incomplete();
  auto field = [&](std::size_t at, std::size_t size) {
    std::string_view digits = isotime.substr(at, size);
    if (!only_digits(digits)) throw incomplete();
    return number(digits);
  };
  unsigned year = field(0, 4), month = field(5, 2), day = field(8, 2);
  unsigned hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  if (isotime[4] != '-' || isotime[7] != '-' || isotime[13] != ':' || isotime[16] != ':' ||
      (isotime[10] != 'T' && isotime[10] != '_' && isotime[10] != ' ')) {
    throw incomplete();
  }
  // The month is tested before the day, so days_in_month gets a valid one. Second 60 is accepted
  // for leap seconds and counts as the first second of the next minute.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 60) {
    throw TimestampError(std::string(isotime), "date or time out of range");
  }
  double fraction = 0;
  // A point without a digit after it leaves the fraction at 0.
  if (isotime.size() > 20 && isotime[19] == '.' && isotime[20] >= '0' && isotime[20] <= '9') {
    std::size_t end = 20;
    while (end < isotime.size() && isotime[end] >= '0' && isotime[end] <= '9') ++end;
    // Read as "0.<digits>", independent of the locale.
    std::string decimal = "0" + std::string(isotime.substr(19, end - 19));
    std::from_chars(decimal.data(), decimal.data() + decimal.size(), fraction);
  }
  std::int64_t seconds =
      days_from_civil(year, month, day) * DAY + hour * 3600 + minute * 60 + second;
  return static_cast<double>(seconds) + fraction;
}

// Strips the plural, then the unit, and reads what is left as a whole number: "3 months" becomes
// "3 month", then 3 times 31 days, 8035200 seconds.
std::int64_t parse_duration(std::string_view s) {
  const std::string orig(s);
  if (s.ends_with('s')) s.remove_suffix(1);
  std::int64_t unit;
  if (s.ends_with("day")) {
    unit = DAY;
    s.remove_suffix(3);
  } else if (s.ends_with("month")) {
    unit = 31 * DAY;
    s.remove_suffix(5);
  } else if (s.ends_with("mo")) {
    unit = 31 * DAY;
    s.remove_suffix(2);
  } else if (s.ends_with("year")) {
    unit = 365 * DAY;
    s.remove_suffix(4);
  } else {
    throw std::invalid_argument("no unit (like day, month, or year) in '" + orig + "'");
  }
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  std::size_t first = s.find_first_not_of(kBlank);
  s = first == std::string_view::npos ? std::string_view() : s.substr(first);
  // For blank text find_last_not_of gives npos, and adding 1 wraps to 0, so s stays empty and is
  // refused below.
  s = s.substr(0, s.find_last_not_of(kBlank) + 1);
  std::optional<std::int64_t> count = parse_whole(s);
  if (!count) {
    throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(s) + "'");
  }
  std::int64_t seconds;
  if (__builtin_mul_overflow(*count, unit, &seconds)) {
    throw std::invalid_argument("duration too large: '" + orig + "'");
  }
  return seconds;
}

// Reads the date as midnight UTC, so "1970-01-02" gives 86400. A malformed date throws the
// parser's TimestampError.
std::int64_t parse_date(std::string_view s) {
  return static_cast<std::int64_t>(iso_utc_time_to_seconds(std::string(s) + "T00:00:00"));
}

std::string format_delta(std::optional<double> time_1, double time_2) {
  if (!time_1) return "N/A";
  if (!std::isfinite(*time_1) || !std::isfinite(time_2)) {
    throw std::invalid_argument("format_delta: times must be finite");
  }
  // A first time later than the second has no elapsed time to show.
  if (*time_1 > time_2) return "-";
  double difference = std::trunc(time_2 - *time_1);
  // The bound is 2 to the power 63, the first double too large for the cast below, which would be
  // undefined. An infinite difference is caught too.
  if (difference >= 9223372036854775808.0) {
    throw std::out_of_range("format_delta: difference too large");
  }
  auto delta = static_cast<std::int64_t>(difference);
  std::int64_t seconds = delta % 60, minutes = delta / 60 % 60, hours = delta / 3600 % 24;
  std::int64_t days = delta / DAY;
  auto text = [](std::int64_t n) { return std::to_string(n); };
  // Output starts at the largest unit that is not zero and keeps the smaller ones even when they
  // are: 90061 gives "1d 1h 1m 1s" and 3600 gives "1h 0m 0s".
  if (days != 0) {
    return text(days) + "d " + text(hours) + "h " + text(minutes) + "m " + text(seconds) + "s";
  }
  if (hours != 0) return text(hours) + "h " + text(minutes) + "m " + text(seconds) + "s";
  if (minutes != 0) return text(minutes) + "m " + text(seconds) + "s";
  return text(seconds) + "s";
}

}  // namespace merva::util
