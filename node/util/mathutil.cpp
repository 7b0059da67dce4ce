// Integer arithmetic of sizes. See mathutil.hpp.
#include "node/util/mathutil.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace merva::util {

namespace {

void require_positive(std::uint64_t v, const char* what) {
  if (v == 0) throw std::invalid_argument(std::string(what) + " must be at least 1");
}

}  // namespace

std::uint64_t div_ceil(std::uint64_t n, std::uint64_t d) {
  require_positive(d, "div_ceil: divisor");
  // Adding the remainder test after the division, instead of computing (n + d - 1) / d, keeps the
  // sum from wrapping for n near the 64-bit limit; 7 by 3 gives 2 + 1 = 3.
  return n / d + (n % d != 0);
}

std::uint64_t next_multiple(std::uint64_t n, std::uint64_t k) {
  require_positive(k, "next_multiple: k");
  const std::uint64_t rest = n % k;
  if (rest == 0) return n;
  // Compared by subtraction because n + (k - rest) could itself wrap; k - rest is between 1 and k
  // - 1 here. For n = 10 and k = 4, rest is 2 and the result 12.
  if (n > std::numeric_limits<std::uint64_t>::max() - (k - rest)) {
    throw std::overflow_error("next_multiple: result does not fit in 64 bits");
  }
  return n + (k - rest);
}

std::uint64_t pad_size(std::uint64_t n, std::uint64_t k) { return next_multiple(n, k) - n; }

bool is_power_of_k(std::uint64_t n, std::uint64_t k) {
  require_positive(k, "is_power_of_k: k");
  // Zero has to leave before the loop: 0 % k stays 0 and 0 / k stays 0, so the loop would not end.
  // Base 1 would hang it the same way.
  if (n == 0) return false;
  if (k == 1) return n == 1;
  while (n % k == 0) n /= k;
  return n == 1;
}

std::uint64_t next_power_of_k(std::uint64_t n, std::uint64_t k) {
  require_positive(k, "next_power_of_k: k");
  std::uint64_t p = 1;
  if (k == 1) return p;
  while (p < n) {
    // The division rounds down, so any p that passes this test gives a p * k that still fits.
    if (p > std::numeric_limits<std::uint64_t>::max() / k) {
      throw std::overflow_error("next_power_of_k: result does not fit in 64 bits");
    }
    p *= k;
  }
  return p;
}

double next_power_of_k(double n, double k) {
  // Written as a negation so that a NaN base, for which every comparison is false, is refused too.
  if (!(k > 1.0)) throw std::invalid_argument("next_power_of_k: a real base must be above 1");
  if (n <= 1.0) return 1.0;
  // Start from the logarithm, then correct the rounding of pow either way.
  double e = std::ceil(std::log(n) / std::log(k));
  while (e > 0 && std::pow(k, e - 1) >= n) e -= 1;
  while (std::pow(k, e) < n) e += 1;
  return std::pow(k, e);
}

double ave(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

unsigned log_ceil(std::uint64_t n, std::uint64_t b) {
  if (b < 2) throw std::invalid_argument("log_ceil: base must be at least 2");
  // ceil(ceil(n / b) / b) = ceil(n / b^2): dividing instead of raising b
  // never overflows.
  unsigned e = 0;
  // With n = 10 and b = 3, rest goes 10, 4, 2, 1, so e is 3 (27 >= 10). For n of 0 or 1 the loop
  // does not run and e is 0.
  for (std::uint64_t rest = n; rest > 1; rest = rest / b + (rest % b != 0)) ++e;
  return e;
}

unsigned log_floor(std::uint64_t n, std::uint64_t b) {
  if (b < 2) throw std::invalid_argument("log_floor: base must be at least 2");
  require_positive(n, "log_floor: n");
  unsigned e = 0;
  while (n >= b) {
    n /= b;
    ++e;
  }
  return e;
}

double round_sigfigs(double f, int n) {
  if (n < 1) throw std::invalid_argument("round_sigfigs: n must be at least 1");
  char text[64];
  // The e format prints one digit before the point, so n - 1 decimals make n significant figures:
  // 1234 with n = 2 becomes 1.2e+03, read back as 1200.
  std::snprintf(text, sizeof text, "%.*e", n - 1, f);
  return std::strtod(text, nullptr);
}

}  // namespace merva::util
