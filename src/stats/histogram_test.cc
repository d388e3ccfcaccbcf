#include "stats/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "stats/recorder.h"
#include "stats/results.h"

namespace searchbench {

namespace {

using Samples = std::vector<std::uint64_t>;  // microseconds, in recorded order

Samples lognormal(std::size_t n, unsigned seed, double medianUs = 300, double sigma = 0.6) {
  std::mt19937_64 rng(seed);
  std::lognormal_distribution<double> d(std::log(medianUs), sigma);
  Samples v(n);
  for (auto& x : v) x = static_cast<std::uint64_t>(d(rng));
  return v;
}

// Pareto-tailed latencies from tens of microseconds up to hours, with zeros:
// most values far apart, many beyond the recorder's dense range.
Samples heavyTailed(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Samples v(n);
  for (auto& x : v) x = static_cast<std::uint64_t>(50.0 / std::pow(1.0 - u(rng), 1.0 / 0.7));
  for (std::size_t i = 0; i < n; i += 97) v[i] = 0;
  for (auto& x : v) x = std::min<std::uint64_t>(x, 40ull * 3600 * 1000 * 1000);  // 40 h
  return v;
}

Samples concat(std::vector<Samples> parts) {
  Samples out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void expectSameMetrics(const Metrics& want, const Metrics& got) {
  EXPECT_EQ(got.Samples, want.Samples);
  EXPECT_EQ(got.Count, want.Count);
  EXPECT_EQ(got.Time.Cumulative, want.Time.Cumulative);
  EXPECT_EQ(got.Time.HMean, want.Time.HMean);
  EXPECT_EQ(got.Time.Avg, want.Time.Avg);
  EXPECT_EQ(got.Time.P50, want.Time.P50);
  EXPECT_EQ(got.Time.P75, want.Time.P75);
  EXPECT_EQ(got.Time.P95, want.Time.P95);
  EXPECT_EQ(got.Time.P99, want.Time.P99);
  EXPECT_EQ(got.Time.P999, want.Time.P999);
  EXPECT_EQ(got.Time.Long5p, want.Time.Long5p);
  EXPECT_EQ(got.Time.Short5p, want.Time.Short5p);
  EXPECT_EQ(got.Time.Max, want.Time.Max);
  EXPECT_EQ(got.Time.Min, want.Time.Min);
  EXPECT_EQ(got.Time.StdDev, want.Time.StdDev);
  EXPECT_EQ(got.Time.Range, want.Time.Range);
  // The same double, bit for bit (an infinite rate included).
  EXPECT_EQ(got.Rate.Second, want.Rate.Second);
}

}  // namespace

// The same samples through the list (Tachymeter::Calc, which defines every
// figure) and through per-worker recorders merged after the join: every
// figure of the table and of the results file is the same.
TEST(HistogramMetrics, EqualsCalcOnTheSameSamples) {
  const struct Case {
    std::string name;
    Samples us;
    std::size_t workers;
  } kCases[] = {
      {"one sample", {7}, 1},
      {"one sample beyond the dense range", {93'000'000}, 1},
      {"one zero", {0}, 1},
      {"two samples", {400, 150}, 2},
      {"two equal samples", {150, 150}, 1},
      {"four", {3, 1, 4, 2}, 3},
      {"all equal", Samples(1000, 300), 4},
      {"all zero", Samples(50, 0), 2},
      {"zeros among others", concat({lognormal(500, 1), Samples(5, 0)}), 3},
      {"random", lognormal(20'000, 2), 8},
      {"wide random", lognormal(50'000, 3, 2'000, 1.5), 5},
      {"heavy-tailed", heavyTailed(100'000, 4), 7},
      {"only beyond the dense range", lognormal(10'000, 5, 2'000'000, 0.3), 3},
      {"huge values", {1'000'000'000'000ull, 5, 1'000'000'000'000ull, 70'000, 123'456'789'012ull}, 2},
      {"millions", concat({lognormal(3'000'000, 6), heavyTailed(20'000, 7)}), 30},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The list, as the drivers fill it today.
    auto store = Tachymeter::New(Config{.Size = static_cast<std::int64_t>(c.us.size())});
    for (std::uint64_t us : c.us) store->AddTime(static_cast<std::int64_t>(us * 1000));
    const Metrics want = store->Calc();
    std::map<std::uint64_t, std::uint64_t> counts;
    for (std::uint64_t us : c.us) ++counts[us];
    const LatencyHistogram wantHist(counts.begin(), counts.end());

    // The recorders: sample i went to worker i % workers.
    std::vector<LatencyRecorder> workers(c.workers);
    for (std::size_t i = 0; i < c.us.size(); ++i) workers[i % c.workers].Record(c.us[i]);
    LatencyRecorder all;
    for (const LatencyRecorder& w : workers) all.Absorb(w);
    const LatencyHistogram h = all.Histogram();
    EXPECT_EQ(all.Count(), c.us.size());
    ASSERT_EQ(h, wantHist);
    expectSameMetrics(want, HistogramMetrics(h));

    // Two halves' histograms added up, as a merge of two files does.
    LatencyRecorder even, odd;
    for (std::size_t i = 0; i < c.us.size(); ++i) (i % 2 ? odd : even).Record(c.us[i]);
    EXPECT_EQ(MergeHistograms(even.Histogram(), odd.Histogram()), wantHist);

    // The results file's figures from the histogram, and a tag's figures.
    for (double q : {0.5, 0.9, 0.9999})
      EXPECT_EQ(HistogramPercentile(h, q), HistogramPercentile(wantHist, q));
    Samples copy = c.us;
    const QueryResult wantQuery = SummarizeQuery("q", copy);
    const QueryResult gotQuery = SummarizeQuery("q", h);
    EXPECT_EQ(gotQuery.samples, wantQuery.samples);
    EXPECT_EQ(gotQuery.p50, wantQuery.p50);
    EXPECT_EQ(gotQuery.p99, wantQuery.p99);
    EXPECT_EQ(gotQuery.max, wantQuery.max);
  }
}

TEST(HistogramMetrics, EmptyGivesZeros) {
  for (const LatencyHistogram& h : {LatencyHistogram{}, LatencyHistogram{{5, 0}}}) {
    const Metrics m = HistogramMetrics(h);
    EXPECT_EQ(m.Samples, 0);
    EXPECT_EQ(m.Time.Max, 0);
    EXPECT_EQ(m.Rate.Second, 0.0);
  }
  EXPECT_EQ(SummarizeQuery("q", LatencyHistogram{}).samples, 0u);
  EXPECT_FALSE(SummarizeQuery("q", LatencyHistogram{}).p50);
}

// AddRepeated jumps over most additions; every jump must land on the double
// the plain loop reaches. Cases: random sums and terms of every relative
// size, terms that sit exactly half-way between two steps of the sum (where
// rounding to even alternates), terms far below a step (the sum stops
// moving), and the terms Calc adds (1 / ns, squared deviations).
TEST(AddRepeated, EqualsThePlainLoop) {
  auto loop = [](double s, double t, std::uint64_t k) {
    for (; k > 0; --k) s += t;
    return s;
  };
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> exp(-60, 60);
  std::uniform_int_distribution<std::uint64_t> count(0, 200'000);
  int checked = 0;
  auto check = [&](double s, double t, std::uint64_t k) {
    const double want = loop(s, t, k);
    const double got = AddRepeated(s, t, k);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      ASSERT_EQ(got, want) << "s=" << s << " t=" << t << " k=" << k;
    }
    ++checked;
  };
  for (int i = 0; i < 1500; ++i) {
    const double t = std::ldexp(1.0 + unit(rng), exp(rng));
    const double s = unit(rng) < 0.3 ? 0.0 : std::ldexp(1.0 + unit(rng), exp(rng));
    check(s, t, count(rng));
  }
  // Half-way terms: t = (b + 1/2) ulps of the sum's binade, the sum's last
  // bit odd or even.
  for (std::uint64_t b : {0ull, 1ull, 2ull, 3ull, 1000ull, 1001ull}) {
    for (double s : {1.0, 1.0 + std::ldexp(1.0, -52), 3.0 + std::ldexp(1.0, -51)}) {
      int e;
      std::frexp(s, &e);
      const double t = std::ldexp(static_cast<double>(2 * b + 1), e - 54);
      check(s, t, 1'000'000);
    }
  }
  check(1e20, 1.0, 5'000'000);   // each step is lost
  check(0.0, 1.0, 10'000'000);   // exact all the way
  check(0.0, 0.1, 10'000'000);   // rounds at every binade
  check(5.0, std::numeric_limits<double>::infinity(), 3);
  check(0.0, 0.0, 7);
  std::vector<double> terms;
  for (std::int64_t ns : {1'000ll, 7'000ll, 93'000ll, 300'000ll, 65'536'000ll})
    terms.push_back(1.0 / static_cast<double>(ns));
  for (std::int64_t d : {1ll, 999ll, 123'456ll, 7'777'777'777ll}) terms.push_back(double(d) * double(d));
  for (double t : terms)
    for (std::uint64_t k : {1ull, 9ull, 1'000ull, 3'000'000ull}) check(unit(rng) * t * 100, t, k);
  EXPECT_GT(checked, 1500);
}

}  // namespace searchbench
