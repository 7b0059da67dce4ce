// Short English texts of durations and byte counts, and the parser of
// abbreviated sizes ("10", "1k", "1KiB", "5G") that configuration uses for
// reserved space.
//
// Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace merva::util {

namespace detail {
std::string abbreviate_seconds(double s, std::string_view suffix);
}

// "unknown" without a value, else the count and unit: "1 second", "59 seconds",
// "2 minutes", "3 hours", "2 days", "5 months", "4 years" (months of 30 days,
// years of 365). Throws std::invalid_argument for NaN or infinity.
std::string abbreviate_time(std::optional<double> s);

// A time difference: "... ago" when zero or positive, "... in the future" when negative.
template <class Rep, class Period>
std::string abbreviate_time(std::chrono::duration<Rep, Period> difference) {
  double s = std::chrono::duration<double>(difference).count();
  if (s >= 0) return detail::abbreviate_seconds(s, " ago");
  return detail::abbreviate_seconds(-s, " in the future");
}

// "unknown" without a value; "N B" below 1024; else two decimals with k, M,
// G, T, P or E and "B" (`SI`, powers of 1000) or "iB" (powers of 1024):
// "1.02 kB", "1.00 kiB".
std::string abbreviate_space(std::optional<std::uint64_t> s, bool SI = true);

// "(<SI form>, <1024 form>)".
std::string abbreviate_space_both(std::uint64_t s);

// None for no text or the empty text; else digits, then optionally one of
// K M G T P E, then optionally I, then optionally B, in any case: "1k" is
// 1000, "1KiB" 1024, "1gib" 1073741824. Throws std::invalid_argument
// ("unparseable value <s>") for anything else, and for sizes above 2^64-1.
std::optional<std::uint64_t> parse_abbreviated_size(std::optional<std::string_view> s);

}  // namespace merva::util
