/*
 * Checks the conversions between numbers and short readable text in both directions: durations and
 * byte counts to text, and typed sizes back to bytes. Tables of cases sit close to the unit
 * boundaries, where a wrong comparison or rounding would show. The formatters turn a missing value
 * into "unknown", while the parser answers nullopt for missing or empty text and throws
 * invalid_argument for text it cannot represent. The tests share no state and can run in any
 * order.
 */
#include "node/util/abbreviate.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace merva::util {
namespace {

TEST(AbbreviateTime, UnitsByThreshold) {
  struct Case {
    std::optional<double> s;
    const char* text;
  };
  // A unit takes over only once its count is clearly plural: 119 seconds stay seconds and 120
  // become 2 minutes, while 10799 seconds are still 179 minutes and 10800 become 3 hours. Counts
  // are cut, not rounded: 10799 / 60 is 179.98. Cutting -0.5 gives 0 and must not leave a minus
  // sign. The huge value must print in full, without passing through an integer type that it would
  // overflow.
  for (auto [s, text] : std::initializer_list<Case>{
           {std::nullopt, "unknown"},
           {0, "0 seconds"},
           {1, "1 second"},
           {1.9, "1 second"},
           {59, "59 seconds"},
           {119, "119 seconds"},
           {120, "2 minutes"},
           {3 * 3600 - 1, "179 minutes"},
           {3 * 3600, "3 hours"},
           {2 * 86400, "2 days"},
           {60 * 86400, "2 months"},  // months of 30 days
           {4 * 365 * 86400.0, "4 years"},
           {-5, "-5 seconds"},
           {-0.5, "0 seconds"},
           {1e300,
            "31709791983764586038795067697832385504945165628179088491841397123716371122376976"
            "65407370871922493520488227833008677810357831883345380304831501927782893644284466"
            "69329153752749999900247103772608660908143087797622024668599703033355070091726191"
            "26007063381119752577019928774731194901531562310893568 years"},
       }) {
    EXPECT_EQ(abbreviate_time(s), text);
  }
  EXPECT_THROW(abbreviate_time(NAN), std::invalid_argument);
}

TEST(AbbreviateTime, DifferencesSayAgoOrInTheFuture) {
  using namespace std::chrono_literals;
  // Zero counts as past. Otherwise the sign picks the wording and the number is shown without it:
  // minus 150 days are 5 months of 30 days.
  EXPECT_EQ(abbreviate_time(0s), "0 seconds ago");
  EXPECT_EQ(abbreviate_time(std::chrono::hours(24 * 3)), "3 days ago");
  EXPECT_EQ(abbreviate_time(-std::chrono::hours(24 * 30 * 5)), "5 months in the future");
  EXPECT_EQ(abbreviate_time(1500ms), "1 second ago");
}

TEST(AbbreviateSpace, BothModes) {
  struct Case {
    std::optional<std::uint64_t> s;
    bool SI;
    const char* text;
  };
  // Below 1024 plain bytes are shown even in SI mode, hence "1000 B", while 1024 is divided by
  // 1000 and gives 1.02 kB. The unit is chosen before rounding, so 999999 stays in kB and prints
  // as 1000.00.
  for (auto [s, SI, text] : std::initializer_list<Case>{
           {std::nullopt, true, "unknown"},
           {0, true, "0 B"},
           {1000, true, "1000 B"},
           {1023, true, "1023 B"},
           {1024, true, "1.02 kB"},
           {1024, false, "1.00 kiB"},
           {999999, true, "1000.00 kB"},
           {1000000, true, "1.00 MB"},
           {1048576, false, "1.00 MiB"},
           {1023 * 1024, false, "1023.00 kiB"},
           {999999999999999999ULL, true, "1000.00 PB"},  // compared exactly, not as a double
           {1000000000000000000ULL, true, "1.00 EB"},
           {UINT64_MAX, true, "18.45 EB"},
           {UINT64_MAX, false, "16.00 EiB"},
       }) {
    EXPECT_EQ(abbreviate_space(s, SI), text) << (s ? *s : 0);
  }
  EXPECT_EQ(abbreviate_space_both(1024), "(1.02 kB, 1.00 kiB)");
}

TEST(ParseAbbreviatedSize, AcceptedForms) {
  struct Case {
    const char* text;
    std::uint64_t size;
  };
  // Letter case is ignored and the B is optional. An "i" switches from powers of 1000 to powers of
  // 1024; with no unit letter before it the factor stays 1.
  for (auto [text, size] : std::initializer_list<Case>{{"10", 10},
                                                       {"10B", 10},
                                                       {"1k", 1000},
                                                       {"1KB", 1000},
                                                       {"1kiB", 1024},
                                                       {"1KiB", 1024},
                                                       {"1gib", 1073741824},
                                                       {"1I", 1},
                                                       {"1ib", 1},
                                                       {"5M", 5000000},
                                                       {"2T", 2000000000000},
                                                       {"1PiB", 1125899906842624},
                                                       {"1E", 1000000000000000000},
                                                       {"15EiB", 15 * 1152921504606846976ULL},
                                                       {"18446744073709551615", UINT64_MAX}}) {
    EXPECT_EQ(parse_abbreviated_size(text), size) << text;
  }
  EXPECT_EQ(parse_abbreviated_size(""), std::nullopt);
  EXPECT_EQ(parse_abbreviated_size(std::nullopt), std::nullopt);
}

TEST(ParseAbbreviatedSize, RefusalsAndOverflow) {
  try {
    parse_abbreviated_size("1.5G");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unparseable value 1.5G");
  }
  for (const char* bad : {"1 KB", "1kbi", "KB", "1BB", "1X", "-1", "1KK", "1IIB", " 1"}) {
    EXPECT_THROW(parse_abbreviated_size(bad), std::invalid_argument) << bad;
  }
  // The first and third are exactly 2^64, one more than fits. 19E passes the limit of about 18.4E,
  // and the last overflows in its digits, before the factor is applied.
  for (const char* huge : {"18446744073709551616", "19E", "16EiB", "99999999999999999999999k"}) {
    EXPECT_THROW(parse_abbreviated_size(huge), std::invalid_argument) << huge;
  }
}

}  // namespace
}  // namespace merva::util
