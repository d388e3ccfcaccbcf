// histogram.h: the statistics of a run from a count per whole microsecond.
//
// A latency histogram lists every distinct latency of a run once, with the
// number of calls that took it. Since latencies are whole microseconds, it
// holds exactly what the list of latencies holds but their order, and every
// figure Calc (tachymeter.h) gives on the list, HistogramMetrics gives on the
// histogram, to the last digit, in time linear in the distinct values:
//
//   - positions (P50 at n / 2, P75 to P999 at PercentileIndex, the bounds
//     of the slowest and fastest 5 %) are found by adding up counts;
//   - integer sums add count * value in 64-bit arithmetic that wraps, which
//     is the same as adding the value count times;
//   - the two floating-point sums (the harmonic mean's 1 / x, the standard
//     deviation's (m - x)^2) add each distinct value's term count times in
//     a row, in ascending order, exactly as Calc's loop over the sorted list
//     does; AddRepeated gives the result of such a row of additions without
//     making them one by one, and it is the same double (see histogram.cc).
//
//   LatencyHistogram h = recorder.Histogram();    // or MergeHistograms(a, b)
//   Metrics m = HistogramMetrics(h);              // what Calc gives on the list
//
// The figures equal Calc's for latencies below 2^63 ns (292 years), the
// range in which a latency in microseconds times 1000 is a positive int64,
// as the drivers store it.
//
// Thread rules: pure functions over values the caller owns.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "stats/tachymeter.h"

namespace searchbench {

// [microseconds, count] for every distinct latency, ascending by latency;
// every count at least 1.
using LatencyHistogram = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The Metrics that Tachymeter::Calc gives on a store holding each latency
// of h, count times, as us * 1000 ns. Entries with a count of 0 are skipped.
Metrics HistogramMetrics(const LatencyHistogram& h);

// The samples of both, as one histogram.
LatencyHistogram MergeHistograms(const LatencyHistogram& a, const LatencyHistogram& b);

// The sum `for (i = 0; i < times; ++i) sum += term;` in IEEE double
// arithmetic rounding to nearest, without the loop: the same double, in a
// number of steps that grows with log2(times). Meant for sum >= 0 and
// term >= 0 (or infinite, or NaN); any other input takes the loop.
double AddRepeated(double sum, double term, std::uint64_t times);

}  // namespace searchbench
