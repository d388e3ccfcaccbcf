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

#include "stats/calc_steps.h"
#include "stats/tachymeter.h"

namespace searchbench {

namespace {

using Durations = std::vector<std::int64_t>;

std::int64_t sumOf(Durations::const_iterator first, Durations::const_iterator last) {
  std::int64_t s = 0;
  for (; first != last; ++first) s = WrapAdd(s, *first);
  return s;
}

std::int64_t cumulative(const Durations& times) { return sumOf(times.begin(), times.end()); }

std::int64_t avg(const Durations& times, std::int64_t cum) {
  return cum / static_cast<std::int64_t>(times.size());
}

std::int64_t hMean(const Durations& times) {
  double total = 0;
  for (std::int64_t t : times) total += 1.0 / static_cast<double>(t);
  return TruncToInt(static_cast<double>(times.size()) / total);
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
  const std::int64_t k = std::min(RoundedRank(0.95, n), n);
  if (n - k < 2) return times.back();
  return sumOf(times.begin() + k, times.end()) / (n - k);
}

// Mean of the fastest five per cent; the minimum when that set is smaller
// than two.
std::int64_t short5p(const Durations& times) {
  const auto n = static_cast<std::int64_t>(times.size());
  const std::int64_t k = std::min(RoundedRank(0.05, n), n);
  if (k < 2) return times.front();
  return sumOf(times.begin(), times.begin() + k) / k;
}

std::int64_t min(const Durations& times) { return times.front(); }
std::int64_t max(const Durations& times) { return times.back(); }
std::int64_t srange(const Durations& times) { return WrapSub(max(times), min(times)); }

// Standard deviation around the truncated integer mean.
std::int64_t stdDev(const Durations& times) {
  const auto n = static_cast<std::int64_t>(times.size());
  const std::int64_t m = cumulative(times) / n;
  double s = 0;
  for (std::int64_t t : times) {
    const double d = static_cast<double>(WrapSub(m, t));
    s += d * d;
  }
  return TruncToInt(std::sqrt(s / static_cast<double>(n)));
}

}  // namespace

std::int64_t PercentileIndex(double q, std::int64_t n) {
  if (n < 1) return 0;
  return std::clamp<std::int64_t>(RoundedRank(q, n) - 1, 0, n - 1);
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
