// Calc and its steps: the statistics of a Tachymeter.
//
// Every step works on the ascending copy `times` of the n samples held. The
// floating-point steps follow a fixed order of operations so that the same
// samples always give the same figures, on any machine.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "stats/tachymeter.h"

namespace searchbench {

namespace {

using Durations = std::vector<std::int64_t>;

// Sums and differences of durations wrap around like the machine's own
// 64-bit integers instead of being undefined on overflow; the latencies of a
// run stay far below that limit.
std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// x truncated toward zero; 0 for NaN, clamped to the int64 range.
std::int64_t truncToInt(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// trunc(q * n + 0.5) with the product rounded to a double before the
// addition. The volatile keeps a compiler from fusing the two into one
// multiply-add, which would round once and move some indexes by one.
std::int64_t roundedRank(double q, std::int64_t n) {
  volatile double qn = q * static_cast<double>(n);
  const double x = qn + 0.5;
  return static_cast<std::int64_t>(x);
}

std::int64_t sumOf(Durations::const_iterator first, Durations::const_iterator last) {
  std::int64_t s = 0;
  for (; first != last; ++first) s = wrapAdd(s, *first);
  return s;
}

std::int64_t cumulative(const Durations& times) { return sumOf(times.begin(), times.end()); }

std::int64_t avg(const Durations& times, std::int64_t cum) {
  return cum / static_cast<std::int64_t>(times.size());
}

std::int64_t hMean(const Durations& times) {
  double total = 0;
  for (std::int64_t t : times) total += 1.0 / static_cast<double>(t);
  return truncToInt(static_cast<double>(times.size()) / total);
}

// The q-th percentile: the element at trunc(q * n + 0.5) - 1.
std::int64_t p(const Durations& times, double q) {
  const auto i = PercentileIndex(q, static_cast<std::int64_t>(times.size()));
  return times[static_cast<std::size_t>(i)];
}

// Mean of the slowest five per cent; the maximum when that set is smaller
// than two.
std::int64_t long5p(const Durations& times) {
  const auto n = static_cast<std::int64_t>(times.size());
  const std::int64_t k = std::min(roundedRank(0.95, n), n);
  if (n - k < 2) return times.back();
  return sumOf(times.begin() + k, times.end()) / (n - k);
}

// Mean of the fastest five per cent; the minimum when that set is smaller
// than two.
std::int64_t short5p(const Durations& times) {
  const auto n = static_cast<std::int64_t>(times.size());
  const std::int64_t k = std::min(roundedRank(0.05, n), n);
  if (k < 2) return times.front();
  return sumOf(times.begin(), times.begin() + k) / k;
}

std::int64_t min(const Durations& times) { return times.front(); }
std::int64_t max(const Durations& times) { return times.back(); }
std::int64_t srange(const Durations& times) { return wrapSub(max(times), min(times)); }

// Standard deviation around the truncated integer mean.
std::int64_t stdDev(const Durations& times) {
  const auto n = static_cast<std::int64_t>(times.size());
  const std::int64_t m = cumulative(times) / n;
  double s = 0;
  for (std::int64_t t : times) {
    const double d = static_cast<double>(wrapSub(m, t));
    s += d * d;
  }
  return truncToInt(std::sqrt(s / static_cast<double>(n)));
}

}  // namespace

std::int64_t PercentileIndex(double q, std::int64_t n) {
  if (n < 1) return 0;
  return std::clamp<std::int64_t>(roundedRank(q, n) - 1, 0, n - 1);
}

Metrics Tachymeter::Calc() const { return Calc(nullptr); }

Metrics Tachymeter::Calc(std::vector<std::int64_t>* sorted) const {
  Metrics m;
  if (Times.empty()) return m;
  Durations times = Times;
  std::sort(times.begin(), times.end());
  m.Samples = m.Count = static_cast<std::int64_t>(times.size());
  m.Time.Cumulative = cumulative(times);
  m.Rate.Second =
      1e9 * (static_cast<double>(m.Samples) / static_cast<double>(m.Time.Cumulative));
  m.Time.Avg = avg(times, m.Time.Cumulative);
  m.Time.HMean = hMean(times);
  m.Time.P50 = times[times.size() / 2];
  m.Time.P75 = p(times, 0.75);
  m.Time.P95 = p(times, 0.95);
  m.Time.P99 = p(times, 0.99);
  m.Time.P999 = p(times, 0.999);
  m.Time.Long5p = long5p(times);
  m.Time.Short5p = short5p(times);
  m.Time.Min = min(times);
  m.Time.Max = max(times);
  m.Time.Range = srange(times);
  m.Time.StdDev = stdDev(times);
  if (sorted) *sorted = std::move(times);
  return m;
}

}  // namespace searchbench
