// Abbreviated times and sizes.
#include "node/util/abbreviate.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace merva::util {

namespace {

// Turns durations and byte counts into short texts, and size texts back into bytes. Both duration
// entry points, the one here and the header's template, end in abbreviate_seconds, which picks a
// unit and leaves wording to plural. The size functions work in 64-bit integers; only the final
// two-decimal quotient is a double.
constexpr double MINUTE = 60, HOUR = 3600, DAY = 86400, MONTH = 30 * DAY, YEAR = 365 * DAY;

std::string plural(double count, std::string_view unit, std::string_view suffix) {
  // Truncate toward zero; + 0.0 turns -0 into 0.
  double whole = std::trunc(count) + 0.0;
  // The largest finite double has 309 digits before the point, so "%.0f" fits with its sign and
  // terminator.
  char number[400];
  std::snprintf(number, sizeof number, "%.0f", whole);
  std::string out = std::string(number) + " " + std::string(unit);
  if (whole != 1) out += "s";
  out += suffix;
  return out;
}

}  // namespace

namespace detail {

std::string abbreviate_seconds(double s, std::string_view suffix) {
  if (!std::isfinite(s)) throw std::invalid_argument("abbreviate_time: not a finite time");
  // Each limit is at least two of the next unit, so only seconds can be singular: 119 gives "119
  // seconds", 120 "2 minutes". Negative input also lands here and keeps its sign.
  if (s < 120) return plural(s, "second", suffix);
  if (s < 3 * HOUR) return plural(s / MINUTE, "minute", suffix);
  if (s < 2 * DAY) return plural(s / HOUR, "hour", suffix);
  if (s < 2 * MONTH) return plural(s / DAY, "day", suffix);
  if (s < 4 * YEAR) return plural(s / MONTH, "month", suffix);
  return plural(s / YEAR, "year", suffix);
}

}  // namespace detail

std::string abbreviate_time(std::optional<double> s) {
  if (!s) return "unknown";
  return detail::abbreviate_seconds(*s, "");
}

std::string abbreviate_space(std::optional<std::uint64_t> s, bool SI) {
  if (!s) return "unknown";
  // The limit is 1024 for SI too, so 1000 reads "1000 B".
  if (*s < 1024) return std::to_string(*s) + " B";
  const std::uint64_t unit = SI ? 1000 : 1024;
  const char* suffix = SI ? "B" : "iB";
  static constexpr char kLetters[] = "kMGTPE";
  // The first power U^k (k >= 1) with s below U^(k+1); compared exactly in
  // integers, as U^6 (at most 2^60) fits. Everything from U^6 up is "E".
  std::uint64_t power = unit;
  int k = 0;
  // Stopping at k = 5 keeps power * unit from overflowing. For 1500000 in SI, one step makes power
  // 1000000 and k 1, giving "1.50 MB".
  while (k < 5 && *s >= power * unit) {
    power *= unit;
    ++k;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %c%s",
                static_cast<double>(*s) / static_cast<double>(power), kLetters[k], suffix);
  return text;
}

std::string abbreviate_space_both(std::uint64_t s) {
  return "(" + abbreviate_space(s, true) + ", " + abbreviate_space(s, false) + ")";
}

std::optional<std::uint64_t> parse_abbreviated_size(std::optional<std::string_view> s) {
  if (!s || s->empty()) return std::nullopt;
  auto unparseable = [&] { return std::invalid_argument("unparseable value " + std::string(*s)); };
  std::string upper(*s);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::size_t digits = 0;
  while (digits < upper.size() && upper[digits] >= '0' && upper[digits] <= '9') ++digits;
  if (digits == 0) throw unparseable();
  std::string_view suffix = std::string_view(upper).substr(digits);
  // Suffixes are peeled from the end, B before I: "KIB" becomes "KI", then "K". What remains must
  // be empty or one letter, so a space before the unit is refused.
  if (suffix.ends_with('B')) suffix.remove_suffix(1);
  bool binary = suffix.ends_with('I');
  if (binary) suffix.remove_suffix(1);
  int exponent = 0;
  if (!suffix.empty()) {
    static constexpr std::string_view kLetters = "KMGTPE";
    std::size_t at = kLetters.find(suffix[0]);
    if (suffix.size() != 1 || at == std::string_view::npos) throw unparseable();
    exponent = static_cast<int>(at) + 1;
  }
  // At most 1024^6 = 2^60, so this product needs no overflow check.
  std::uint64_t multiplier = 1;
  // "I" alone means 1, as does no suffix.
  for (int i = 0; i < exponent; ++i) multiplier *= binary ? 1024 : 1000;
  std::uint64_t number = 0;
  auto too_large = [&] {
    return std::invalid_argument("unparseable value " + std::string(*s) +
                                 ": larger than 18446744073709551615 bytes");
  };
  for (std::size_t i = 0; i < digits; ++i) {
    if (__builtin_mul_overflow(number, 10, &number) ||
        __builtin_add_overflow(number, static_cast<std::uint64_t>(upper[i] - '0'), &number)) {
      throw too_large();
    }
  }
  std::uint64_t size;
  // "15EiB" fits, but "16EiB" is 16 * 2^60 = 2^64, one past the largest size, and throws.
  if (__builtin_mul_overflow(number, multiplier, &size)) throw too_large();
  return size;
}

}  // namespace merva::util
