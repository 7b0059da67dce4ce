/*
 * Covers conversions between seconds since 1970 and UTC text, the parsing of durations in words,
 * and the display of elapsed time. Instants are doubles, so the tables concentrate on rounding to
 * microseconds, on times before 1970 and on both ends of the years 1 to 9999. Input that cannot be
 * converted has to raise an exception rather than yield a wrong value.
 */
#include "node/util/time_format.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace merva::util {
namespace {

TEST(IsoUtc, DateAndTimeWithOptionalMicroseconds) {
  struct Case {
    double now;
    const char* sep;
    const char* text;
  };
  // The fraction is left out when it rounds to zero, and otherwise has six digits. -1.5 is half a
  // second after second -2, hence 58.5. Doubles just below the year 10000 lie about 0.00003 apart,
  // so the last one before it reads .999969.
  for (auto [now, sep, text] : std::initializer_list<Case>{
           {0, "_", "1970-01-01_00:00:00"},
           {1.5, "T", "1970-01-01T00:00:01.500000"},
           {1234567890.123456, "_", "2009-02-13_23:31:30.123456"},
           {-1.5, "_", "1969-12-31_23:59:58.500000"},
           {951825600, " ", "2000-02-29 12:00:00"},
           {5e-7, "_", "1970-01-01_00:00:00"},  // ties round to even
           {1.5e-6, "_", "1970-01-01_00:00:00.000002"},
           {1e9 + 0.9999996, "_", "2001-09-09_01:46:41"},  // rounding carries into the second
           {-62135596800.0, "_", "0001-01-01_00:00:00"},
           {253402300799.0, "_", "9999-12-31_23:59:59"},
           {std::nextafter(253402300800.0, 0.0), "_", "9999-12-31_23:59:59.999969"},
       }) {
    EXPECT_EQ(iso_utc(now, sep), text) << now;
  }
  EXPECT_EQ(iso_utc_date(1234567890.5), "2009-02-13");
  std::string current = iso_utc();
  // 19 characters without a fraction, or 26 with the point and six digits, depending on when the
  // test runs.
  EXPECT_TRUE(current.size() == 19 || current.size() == 26) << current;
}

TEST(IsoUtc, OutsideTheCalendarRangeIsAnError) {
  // The first value is one second before the year 1, the second is the first instant of the year
  // 10000.
  for (double now : {-62135596801.0, 253402300800.0, 1e300, double(NAN), double(INFINITY)}) {
    EXPECT_THROW(iso_utc(now), std::out_of_range) << now;
  }
}

TEST(IsoUtcTimeToSeconds, ParsesAndRoundTrips) {
  EXPECT_EQ(iso_utc_time_to_seconds("1970-01-01T00:00:01.25"), 1.25);
  EXPECT_EQ(iso_utc_time_to_seconds("1970-01-01 00:00:01"), 1);
  // Text after the seconds is ignored, including the zone letter.
  EXPECT_EQ(iso_utc_time_to_seconds("1970-01-01_00:00:01Z and more"), 1);
  EXPECT_EQ(iso_utc_time_to_seconds("1970-01-01_00:00:01."), 1);
  EXPECT_EQ(iso_utc_time_to_seconds("2000-02-29T12:00:00"), 951825600);
  EXPECT_EQ(iso_utc_time_to_seconds("0001-01-01T00:00:00"), -62135596800.0);
  // Near this value doubles are about 0.24 microseconds apart, so six digits are enough to get the
  // same one back.
  EXPECT_EQ(iso_utc_time_to_seconds(iso_utc(1234567890.123456)), 1234567890.123456);
}

TEST(IsoUtcTimeToSeconds, RefusesIncompleteOrImpossibleTimes) {
  // These fail on their shape: a missing part, a wrong separator, too few digits or a sign in
  // place of a digit.
  for (const char* text : {"1970-01-01", "1970-01-01X00:00:00", "70-01-01T00:00:00",
                           "1970-1-01T00:00:00", "1970-01-01T00:00", "+970-01-01T00:00:00"}) {
    try {
      iso_utc_time_to_seconds(text);
      ADD_FAILURE() << text;
    } catch (const TimestampError& e) {
      EXPECT_EQ(e.text(), text);
      EXPECT_EQ(e.reason(), "not a complete ISO8601 timestamp");
    }
  }
  // These have the right shape but name no real moment; 1970, for one, is not a leap year.
  for (const char* text :
       {"1970-13-01T00:00:00", "1970-02-29T00:00:00", "2000-01-00T00:00:00", "0000-01-01T00:00:00",
        "1970-01-01T24:00:00", "1970-01-01T00:60:00", "1970-01-01T00:00:61"}) {
    try {
      iso_utc_time_to_seconds(text);
      ADD_FAILURE() << text;
    } catch (const TimestampError& e) {
      EXPECT_EQ(e.reason(), "date or time out of range") << text;
    }
  }
}

TEST(ParseDate, MidnightUtc) {
  EXPECT_EQ(parse_date("1970-01-02"), 86400);
  // This is 1234567890 less the 84690 seconds of 23:31:30, the time of day in the table above.
  EXPECT_EQ(parse_date("2009-02-13"), 1234483200);
  EXPECT_THROW(parse_date("2009-2-13"), TimestampError);
}

TEST(ParseDuration, UnitsAndRefusals) {
  constexpr std::int64_t DAY = 86400;
  struct Case {
    const char* text;
    std::int64_t seconds;
  };
  // A month counts as 31 days and a year as 365, so 3 months are 93 days. The space before the
  // unit is optional, and a single underscore may separate digits.
  for (auto [text, seconds] : std::initializer_list<Case>{{"2 days", 2 * DAY},
                                                          {"2day", 2 * DAY},
                                                          {"1 month", 31 * DAY},
                                                          {"3 months", 93 * DAY},
                                                          {"3mo", 93 * DAY},
                                                          {"1 year", 365 * DAY},
                                                          {"2years", 730 * DAY},
                                                          {" 7 days", 7 * DAY},
                                                          {"1_0 days", 10 * DAY}}) {
    EXPECT_EQ(parse_duration(text), seconds) << text;
  }
  try {
    parse_duration("5 hours");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "no unit (like day, month, or year) in '5 hours'");
  }
  for (const char* bad : {"5", "2 Days", "day", "x days", "1.5 days", "1__0 days"}) {
    EXPECT_THROW(parse_duration(bad), std::invalid_argument) << bad;
  }
  // Overflow is a clear error, not a wrapped number.
  EXPECT_THROW(parse_duration("999999999999999 years"), std::invalid_argument);
  // This count does not fit in 64 bits to begin with, while the one above overflows only when
  // multiplied by the seconds in a year.
  EXPECT_THROW(parse_duration("99999999999999999999 days"), std::invalid_argument);
}

TEST(FormatDelta, DropsLeadingZeroUnits) {
  struct Case {
    std::optional<double> time_1;
    double time_2;
    const char* text;
  };
  // Fractions are cut off, so 59.9 gives 59s. Once a larger unit appears, the smaller ones are
  // printed even when zero, as in 1h 0m 0s. An end before the start gives a dash.
  for (auto [time_1, time_2, text] : std::initializer_list<Case>{
           {std::nullopt, 5, "N/A"},
           {10, 5, "-"},
           {0, 0, "0s"},
           {0, 59.9, "59s"},
           {0, 61, "1m 1s"},
           {0, 3661, "1h 1m 1s"},
           {0, 3600, "1h 0m 0s"},
           {0, 86405, "1d 0h 0m 5s"},
           {100, 100 + 3 * 86400 + 7200 + 120 + 3, "3d 2h 2m 3s"},
       }) {
    EXPECT_EQ(format_delta(time_1, time_2), text);
  }
  EXPECT_THROW(format_delta(0, 1e300), std::out_of_range);
  EXPECT_THROW(format_delta(0, NAN), std::invalid_argument);
}

TEST(FormatTime, BrokenDownTime) {
  std::tm t{};
  t.tm_year = 2009 - 1900;
  // Months count from 0 in std::tm, so 1 is February, just as the year counts from 1900.
  t.tm_mon = 1;
  t.tm_mday = 3;
  t.tm_hour = 4;
  t.tm_min = 5;
  t.tm_sec = 6;
  EXPECT_EQ(format_time(t), "2009-02-03 04:05:06");
}

}  // namespace
}  // namespace merva::util
