/*
 * Tests Calc on small sample sets whose figures can be worked out by hand. The cases are empty
 * stores, shuffled runs of 1..n µs checked at each percentile position, the sums and means of 100
 * samples, single samples and zeros. The last test checks that Calc neither reorders nor alters
 * the stored samples.
 */
#include "stats/tachymeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace searchbench {

namespace {

// A store of exactly the given samples, added in the given order.
std::unique_ptr<Tachymeter> storeOf(const std::vector<std::int64_t>& samples) {
  auto t = Tachymeter::New(Config{.Size = static_cast<std::int64_t>(samples.size())});
  for (std::int64_t s : samples) t->AddTime(s);
  return t;
}

}  // namespace

TEST(Tachymeter, EmptyStoreGivesZeros) {
  // Size 10 reserves room but adds nothing, so Calc must still report zero samples.
  for (std::int64_t size : {0, 10}) {
    const Metrics m = Tachymeter::New(Config{.Size = size})->Calc();
    EXPECT_EQ(m.Samples, 0);
    EXPECT_EQ(m.Count, 0);
    EXPECT_EQ(m.Time.Avg, 0);
    EXPECT_EQ(m.Time.Max, 0);
    EXPECT_EQ(m.Time.StdDev, 0);
    EXPECT_EQ(m.Rate.Second, 0.0);
  }
}

// Samples (i + 1) µs for i = 0..n-1, added shuffled: the value at a position
// of the ascending copy names the position.
TEST(Calc, WorkedPositions) {
  // Positions are 0-based indexes into the ascending copy; Long5p and Short5p are expected means
  // in nanoseconds.
  const struct {
    std::int64_t n, p50, p75, p95, p99, p999, long5p, short5p;
  } kCases[] = {
      {1, 0, 0, 0, 0, 0, 1'000, 1'000},
      {10, 5, 7, 9, 9, 9, 10'000, 1'000},        // both sets too small
      {20, 10, 14, 18, 19, 19, 20'000, 1'000},   // slowest set is one element
      {100, 50, 74, 94, 98, 99, 98'000, 3'000},  // mean of 96..100, of 1..5
      {1000, 500, 749, 949, 989, 998, 975'500, 25'500},
  };
  // A fixed seed keeps the shuffled order the same on every run.
  std::mt19937_64 rng(7);
  // For n = 100, P75's index is trunc(0.75 × 100 + 0.5) − 1 = 74, so P75 is 75 µs; P999's is
  // trunc(99.9 + 0.5) − 1 = 99.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.n);
    std::vector<std::int64_t> samples(static_cast<std::size_t>(c.n));
    for (std::int64_t i = 0; i < c.n; ++i) samples[static_cast<std::size_t>(i)] = (i + 1) * 1'000;
    std::shuffle(samples.begin(), samples.end(), rng);
    const Metrics m = storeOf(samples)->Calc();
    // Maps a position to the sample held there: position 74 holds 75'000 ns.
    auto at = [](std::int64_t pos) { return (pos + 1) * 1'000; };
    EXPECT_EQ(m.Samples, c.n);
    EXPECT_EQ(m.Count, c.n);
    EXPECT_EQ(m.Time.P50, at(c.p50));
    EXPECT_EQ(m.Time.P75, at(c.p75));
    EXPECT_EQ(m.Time.P95, at(c.p95));
    EXPECT_EQ(m.Time.P99, at(c.p99));
    EXPECT_EQ(m.Time.P999, at(c.p999));
    EXPECT_EQ(m.Time.Long5p, c.long5p);
    EXPECT_EQ(m.Time.Short5p, c.short5p);
    EXPECT_EQ(m.Time.Min, 1'000);
    EXPECT_EQ(m.Time.Max, c.n * 1'000);
    EXPECT_EQ(m.Time.Range, (c.n - 1) * 1'000);
  }
}

TEST(Calc, HundredSamplesMeansAndRate) {
  std::vector<std::int64_t> samples;
  // Adding in descending order checks that Calc sorts its own copy and does not depend on
  // insertion order.
  for (std::int64_t i = 100; i >= 1; --i) samples.push_back(i * 1'000);
  const Metrics m = storeOf(samples)->Calc();
  EXPECT_EQ(m.Time.Cumulative, 5'050'000);
  EXPECT_EQ(m.Time.Avg, 50'500);
  EXPECT_EQ(m.Time.HMean, 19'277);   // 100 / (H(100) / 1000 ns)
  EXPECT_EQ(m.Time.StdDev, 28'866);  // sqrt(1e6 * 83325 / 100)
  // Rate is samples per second of summed time: 100 samples over 5.05 ms, about 19802 per second.
  EXPECT_DOUBLE_EQ(m.Rate.Second, 1e9 * (100.0 / 5'050'000.0));
}

TEST(Calc, OneSample) {
  for (std::int64_t x : {7'000, 93}) {
    SCOPED_TRACE(x);
    const Metrics m = storeOf({x})->Calc();
    EXPECT_EQ(m.Time.HMean, x - 1);  // 1 / (1 / x) lands just below x
    for (std::int64_t v :
         {m.Time.Avg, m.Time.P50, m.Time.P75, m.Time.P95, m.Time.P99, m.Time.P999, m.Time.Min,
          m.Time.Max, m.Time.Long5p, m.Time.Short5p, m.Time.Cumulative})
      EXPECT_EQ(v, x);
    EXPECT_EQ(m.Time.Range, 0);
    EXPECT_EQ(m.Time.StdDev, 0);
  }
}

TEST(Calc, OneToFourNanoseconds) {
  const Metrics m = storeOf({3, 1, 4, 2})->Calc();
  EXPECT_EQ(m.Time.Cumulative, 10);
  EXPECT_EQ(m.Time.Avg, 2);
  EXPECT_EQ(m.Time.StdDev, 1);  // mean 2: sqrt(6 / 4) = 1.22
  EXPECT_EQ(m.Time.HMean, 1);   // 4 / 2.083
  EXPECT_EQ(m.Time.P50, 3);
  // Four samples summing to 10 ns give 4 / 10e-9 = 4e8 per second.
  EXPECT_DOUBLE_EQ(m.Rate.Second, 4e8);
}

TEST(Calc, ZeroSamples) {
  const Metrics zeros = storeOf({0, 0, 0})->Calc();
  EXPECT_EQ(zeros.Samples, 3);
  for (std::int64_t v :
       {zeros.Time.Avg, zeros.Time.HMean, zeros.Time.StdDev, zeros.Time.P50, zeros.Time.P75,
        zeros.Time.P95, zeros.Time.P99, zeros.Time.P999, zeros.Time.Max})
    EXPECT_EQ(v, 0);
  // Zero summed time makes the rate positive infinity, not zero or NaN.
  EXPECT_TRUE(std::isinf(zeros.Rate.Second));
  EXPECT_GT(zeros.Rate.Second, 0);

  // One zero among others makes the harmonic mean 0.
  EXPECT_EQ(storeOf({5'000, 0, 9'000})->Calc().Time.HMean, 0);
}

TEST(Calc, LeavesStoreUnchanged) {
  auto t = storeOf({30, 10, 20});
  const Metrics a = t->Calc();
  // Calc sorts a copy; the store keeps the insertion order 30, 10, 20.
  EXPECT_EQ(t->Times, (std::vector<std::int64_t>{30, 10, 20}));
  const Metrics b = t->Calc();
  EXPECT_EQ(a.Time.P50, b.Time.P50);
  EXPECT_EQ(a.Time.Avg, b.Time.Avg);
}

}  // namespace searchbench
