/*
 * Drives the rounding, power and logarithm helpers from tables of inputs and expected results. The
 * largest 64-bit value is among them, so a helper that adds before it divides would be caught
 * wrapping around. Where the divisor is zero or the result does not fit, an exception is expected
 * instead of a number.
 */
#include "node/util/mathutil.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace merva::util {
namespace {

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

TEST(MathUtil, IntegerRounding) {
  // A multiple of 0 beside a nonzero n marks a row whose next multiple does not fit in 64 bits,
  // and the loop then checks div_ceil alone. For 14 and 3 the results are 5, 15 and 1.
  const struct {
    std::uint64_t n, d, ceil, multiple, pad;
  } cases[] = {
      {0, 3, 0, 0, 0},    {1, 3, 1, 3, 2},   {3, 3, 1, 3, 0},       {4, 3, 2, 6, 2},
      {10, 1, 10, 10, 0}, {14, 3, 5, 15, 1}, {MAX, 1, MAX, MAX, 0}, {MAX, 2, MAX / 2 + 1, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(div_ceil(c.n, c.d), c.ceil) << c.n << "/" << c.d;
    if (c.multiple != 0 || c.n == 0) {
      EXPECT_EQ(next_multiple(c.n, c.d), c.multiple) << c.n << "/" << c.d;
      EXPECT_EQ(pad_size(c.n, c.d), c.pad) << c.n << "/" << c.d;
    }
  }
  // The next multiple of 2 above 2^64 - 1 does not exist.
  EXPECT_THROW(next_multiple(MAX, 2), std::overflow_error);
}

TEST(MathUtil, ZeroDivisorIsRefused) {
  EXPECT_THROW(div_ceil(5, 0), std::invalid_argument);
  EXPECT_THROW(next_multiple(5, 0), std::invalid_argument);
  EXPECT_THROW(next_power_of_k(5, std::uint64_t{0}), std::invalid_argument);
}

TEST(MathUtil, PowersAndLogarithms) {
  // For 10 in base 3 the powers on either side are 9 and 27, so the next power is 27, the upper
  // logarithm 3 and the lower one 2.
  const struct {
    std::uint64_t n, k, next_power;
    unsigned ceil, floor;
  } cases[] = {
      {1, 2, 1, 0, 0},     {2, 2, 2, 1, 1},     {3, 2, 4, 2, 1},   {5, 2, 8, 3, 2},
      {256, 2, 256, 8, 8}, {257, 2, 512, 9, 8}, {10, 3, 27, 3, 2}, {1000, 10, 1000, 3, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_power_of_k(c.n, c.k), c.next_power) << c.n << " " << c.k;
    EXPECT_EQ(log_ceil(c.n, c.k), c.ceil) << c.n << " " << c.k;
    EXPECT_EQ(log_floor(c.n, c.k), c.floor) << c.n << " " << c.k;
  }
  EXPECT_EQ(next_power_of_k(0, std::uint64_t{2}), 1u);
  // The first power of 2 at or above MAX is 2^64, which does not fit in the type, yet its exponent
  // 64 is still the right answer.
  EXPECT_EQ(log_ceil(MAX, 2), 64u);
  EXPECT_EQ(log_floor(MAX, 2), 63u);
  EXPECT_THROW(next_power_of_k(MAX, std::uint64_t{2}), std::overflow_error);
  EXPECT_TRUE(is_power_of_k(1, 7));
  EXPECT_TRUE(is_power_of_k(81, 3));
  EXPECT_FALSE(is_power_of_k(12, 2));
  EXPECT_FALSE(is_power_of_k(0, 2));
}

TEST(MathUtil, RealBasePowers) {
  const double root10 = std::sqrt(10.0);
  EXPECT_EQ(next_power_of_k(1.0, root10), 1.0);
  // Powers of an inexact root are inexact too, so the results are truncated before comparing: for
  // 11 the answer is root10 cubed, about 31.62, which gives 31.
  EXPECT_EQ(static_cast<std::uint64_t>(next_power_of_k(3.0, root10)), 3u);
  EXPECT_EQ(static_cast<std::uint64_t>(next_power_of_k(4.0, root10)), 10u);
  EXPECT_EQ(static_cast<std::uint64_t>(next_power_of_k(11.0, root10)), 31u);
  EXPECT_NEAR(next_power_of_k(100.0, 10.0), 100.0, 1e-9);
}

TEST(MathUtil, SignificantFiguresAndMean) {
  EXPECT_EQ(round_sigfigs(1234, 2), 1200);
  EXPECT_EQ(round_sigfigs(1250, 2), 1200);  // exponent notation rounds half to even here
  EXPECT_EQ(round_sigfigs(0.012345, 3), 0.0123);
  EXPECT_EQ(round_sigfigs(-987.6, 1), -1000);
  EXPECT_EQ(ave({}), 0.0);
  EXPECT_EQ(ave({1, 2, 6}), 3.0);
}

}  // namespace
}  // namespace merva::util
