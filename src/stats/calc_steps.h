// calc_steps.h: the integer and floating-point steps that Calc (calcs.cc)
// and the histogram statistics (histogram.cc) share, so that both round
// every figure the same way.
//
//   const std::int64_t k = RoundedRank(0.95, n);   // first of the slowest 5 %
//   m.Time.HMean = TruncToInt(double(n) / total);
//
// Thread rules: pure functions.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace searchbench {

// Sums and differences of durations wrap around like the machine's own
// 64-bit integers instead of being undefined on overflow; the latencies of a
// run stay far below that limit.
inline std::int64_t WrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t WrapSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// x truncated toward zero; 0 for NaN, clamped to the int64 range.
inline std::int64_t TruncToInt(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// trunc(q * n + 0.5) with the product rounded to a double before the
// addition. The volatile keeps a compiler from fusing the two into one
// multiply-add, which would round once and move some indexes by one.
inline std::int64_t RoundedRank(double q, std::int64_t n) {
  volatile double qn = q * static_cast<double>(n);
  const double x = qn + 0.5;
  return static_cast<std::int64_t>(x);
}

}  // namespace searchbench
