// Integer arithmetic of segment and share sizes, and the rounding of
// statistics for display.
//
// Callers pass n >= 0 and d, k, b >= 1; a zero divisor or base is a
// programming error (std::invalid_argument). Pure functions, any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace merva::util {

// The smallest integer not less than n / d.
std::uint64_t div_ceil(std::uint64_t n, std::uint64_t d);
// The smallest multiple of k not less than n (0 for n = 0).
std::uint64_t next_multiple(std::uint64_t n, std::uint64_t k);
// next_multiple(n, k) - n.
std::uint64_t pad_size(std::uint64_t n, std::uint64_t k);
// Whether n is k to some power (1 is k to the 0).
bool is_power_of_k(std::uint64_t n, std::uint64_t k);
// The smallest power of k (k to the 0 is 1) not less than n;
// std::overflow_error when it does not fit in 64 bits.
std::uint64_t next_power_of_k(std::uint64_t n, std::uint64_t k);
// The same for a real base above 1 (the deep statistics use the square root
// of 10), as a real number; the caller truncates.
double next_power_of_k(double n, double k);
// The mean of the values (0 for none).
double ave(const std::vector<double>& values);
// The smallest e with b^e >= n; the largest e with b^e <= n (n >= 1).
unsigned log_ceil(std::uint64_t n, std::uint64_t b);
unsigned log_floor(std::uint64_t n, std::uint64_t b);
// f to n significant figures, rounded to nearest (1234 with n = 2: 1200).
double round_sigfigs(double f, int n);

}  // namespace merva::util
