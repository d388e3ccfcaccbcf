// The statistics of a latency histogram, step for step those of Calc
// (calcs.cc) on the sorted list the histogram stands for.

#include "stats/histogram.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "stats/calc_steps.h"

namespace searchbench {

// Why AddRepeated is the loop. Take the sum s after a step, in the binade
// [2^(e-1), 2^e) whose doubles are a * u for integers a in [2^52, 2^53),
// u = 2^(e-53), and let f = term / u. The next step's exact sum (a + f) * u,
// as long as it is below 2^e, rounds to a multiple of u (2^e itself being
// one, with an even a = 2^53): the new a is round-half-even(a + f).
//   - When f's fraction is not one half, that adds round(f) whatever a is.
//   - When it is one half (f = b + 1/2), the result is whichever of a + b and
//     a + b + 1 is even: so after any such step a is even, and from an even
//     a every step adds the same (b when b is even, b + 1 when b is odd).
// So once one step has been taken inside the binade (from a sum already in
// it), every later step adds the same d = (next - this) / u while the exact
// sum stays below 2^e. Since d >= f - 1/2, a step from a <= 2^53 - d - 2
// stays below 2^e; the steps up to that bound are jumped over at once, a
// plain integer product, and the steps near the binade's top are taken one
// by one. A binade of a sum that grows by a fixed term holds about twice the
// steps of the one below, so a row of n additions crosses about log2(n)
// binades: a few plain steps each.
double AddRepeated(double sum, double term, std::uint64_t times) {
  if (times == 0) return sum;
  if (!std::isfinite(term) || !std::isfinite(sum)) return sum + term;  // stays inf or NaN
  if (term == 0) return sum + term;  // adds nothing (a -0 sum becomes +0 once)
  const bool plain = times <= 8 || term < 0 || sum < 0 || !std::isnormal(term);
  if (plain) {
    for (; times > 0; --times) sum += term;
    return sum;
  }
  constexpr std::uint64_t kTop = std::uint64_t{1} << 53;
  double s = sum;
  std::uint64_t left = times;
  auto step = [&] {
    s += term;
    --left;
    return left > 0 && std::isfinite(s);
  };
  while (left > 0) {
    // Three plain steps: the first may still come from a lower binade, the
    // second is taken inside the binade of its start (s1), the third shows
    // the increment of every later step there.
    if (!step()) return s;
    const double s1 = s;
    if (!step()) return s;
    const double s2 = s;
    if (!step()) return s;
    const double s3 = s;
    int e;
    std::frexp(s1, &e);  // s1 in [2^(e-1), 2^e); term normal, so s1 is too
    if (s3 >= std::ldexp(1.0, e)) continue;  // left the binade: go on plainly
    const auto d = static_cast<std::uint64_t>(std::ldexp(s3 - s2, 53 - e));
    if (d == 0) return s;  // every further step adds nothing
    const auto a = static_cast<std::uint64_t>(std::ldexp(s3, 53 - e));
    if (d + 2 > kTop || a > kTop - d - 2) continue;
    const std::uint64_t room = (kTop - d - 2 - a) / d + 1;
    const std::uint64_t jump = std::min(room, left);
    s = std::ldexp(static_cast<double>(a + jump * d), e - 53);
    left -= jump;
  }
  return s;
}

namespace {

// A latency as the drivers store it: us * 1000 ns, wrapping like theirs.
std::int64_t nsOf(std::uint64_t us) { return static_cast<std::int64_t>(us * 1000); }

}  // namespace

Metrics HistogramMetrics(const LatencyHistogram& h) {
  Metrics m;
  std::uint64_t n = 0;
  std::uint64_t cum = 0;  // wraps like Calc's sum
  const std::pair<std::uint64_t, std::uint64_t>* first = nullptr;
  const std::pair<std::uint64_t, std::uint64_t>* last = nullptr;
  for (const auto& e : h) {
    if (e.second == 0) continue;
    n += e.second;
    cum += e.second * static_cast<std::uint64_t>(nsOf(e.first));
    if (!first) first = &e;
    last = &e;
  }
  if (n == 0) return m;
  const auto ni = static_cast<std::int64_t>(n);
  m.Samples = m.Count = ni;
  m.Time.Cumulative = static_cast<std::int64_t>(cum);
  m.Rate.Second = 1e9 * (static_cast<double>(m.Samples) / static_cast<double>(m.Time.Cumulative));
  m.Time.Avg = m.Time.Cumulative / ni;
  m.Time.Min = nsOf(first->first);
  m.Time.Max = nsOf(last->first);
  m.Time.Range = WrapSub(m.Time.Max, m.Time.Min);

  // The positions Calc reads, and the two prefix lengths whose sums the
  // five-per-cent means need; all found in one ascending walk.
  const std::int64_t kLong = std::min(RoundedRank(0.95, ni), ni);
  const std::int64_t kShort = std::min(RoundedRank(0.05, ni), ni);
  enum { kP50, kP75, kP95, kP99, kP999, kPositions };
  const std::array<std::uint64_t, kPositions> pos = {
      n / 2,
      static_cast<std::uint64_t>(PercentileIndex(0.75, ni)),
      static_cast<std::uint64_t>(PercentileIndex(0.95, ni)),
      static_cast<std::uint64_t>(PercentileIndex(0.99, ni)),
      static_cast<std::uint64_t>(PercentileIndex(0.999, ni)),
  };
  std::array<std::int64_t, kPositions> at{};
  const auto longStart = static_cast<std::uint64_t>(std::max<std::int64_t>(kLong, 0));
  const auto shortEnd = static_cast<std::uint64_t>(std::max<std::int64_t>(kShort, 0));
  std::uint64_t sumBeforeLong = 0, sumShort = 0;  // wrapping, as Calc's
  std::uint64_t before = 0;                       // samples below this entry
  double hTotal = 0;
  for (const auto& [us, count] : h) {
    if (count == 0) continue;
    const std::int64_t ns = nsOf(us);
    const std::uint64_t after = before + count;
    for (std::size_t i = 0; i < kPositions; ++i)
      if (pos[i] >= before && pos[i] < after) at[i] = ns;
    auto inPrefix = [&](std::uint64_t k) { return k > before ? std::min(k, after) - before : 0; };
    sumBeforeLong += inPrefix(longStart) * static_cast<std::uint64_t>(ns);
    sumShort += inPrefix(shortEnd) * static_cast<std::uint64_t>(ns);
    hTotal = AddRepeated(hTotal, 1.0 / static_cast<double>(ns), count);
    before = after;
  }
  m.Time.HMean = TruncToInt(static_cast<double>(n) / hTotal);
  m.Time.P50 = at[kP50];
  m.Time.P75 = at[kP75];
  m.Time.P95 = at[kP95];
  m.Time.P99 = at[kP99];
  m.Time.P999 = at[kP999];
  m.Time.Long5p = ni - kLong < 2 ? m.Time.Max
                                 : static_cast<std::int64_t>(cum - sumBeforeLong) / (ni - kLong);
  m.Time.Short5p = kShort < 2 ? m.Time.Min : static_cast<std::int64_t>(sumShort) / kShort;

  // Deviations from the truncated integer mean, squared and added in
  // ascending order of the samples.
  const std::int64_t mean = m.Time.Cumulative / ni;
  double s = 0;
  for (const auto& [us, count] : h) {
    if (count == 0) continue;
    const double d = static_cast<double>(WrapSub(mean, nsOf(us)));
    s = AddRepeated(s, d * d, count);
  }
  m.Time.StdDev = TruncToInt(std::sqrt(s / static_cast<double>(ni)));
  return m;
}

LatencyHistogram MergeHistograms(const LatencyHistogram& a, const LatencyHistogram& b) {
  LatencyHistogram out;
  out.reserve(a.size() + b.size());
  auto i = a.begin(), j = b.begin();
  auto put = [&](std::uint64_t us, std::uint64_t count) {
    if (count == 0) return;
    if (!out.empty() && out.back().first == us)
      out.back().second += count;
    else
      out.emplace_back(us, count);
  };
  while (i != a.end() || j != b.end()) {
    if (j == b.end() || (i != a.end() && i->first <= j->first)) {
      put(i->first, i->second);
      ++i;
    } else {
      put(j->first, j->second);
      ++j;
    }
  }
  return out;
}

}  // namespace searchbench
