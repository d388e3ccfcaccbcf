/*
 * Tests the capacity search and its helpers against simulated servers and fixed measures. Simulate
 * drives NextCapacityStep in the loop the program uses, feeding each probe's pass or fail back
 * into the CapacitySearch. The table test then checks, case by case, the probe sequence, the
 * verdict and the fail it names. The other tests pin PeakRate's rounding, ParseSlo's accepted and
 * refused texts, the edges of the pass rule, how MeasureProbe reads a run's rows, and the exact
 * log and verdict lines.
 */
#include "run/capacity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "run/benchmark.h"

namespace searchbench {
namespace {

// Durations are in nanoseconds. A probe is 10 s, so a confirmation is 30 s, which the table checks
// against each outcome's confirmedNs.
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kProbeNs = 10'000 * kMs;

// A simulated server: whether a probe at this rate passes (a confirmation
// is three times as long, which some servers do not hold).
using Server = std::function<bool(std::uint64_t rate, bool confirmation)>;

// A server with a clean threshold: any probe, confirmation or not, passes up to and including
// limit.
Server HoldsUpTo(std::uint64_t limit) {
  return [limit](std::uint64_t rate, bool) { return rate <= limit; };
}

// The search run to its end against a server, as the program drives it.
// Each probe's response-time percentile is its rate in microseconds, so the
// verdict shows which probe it names. Returns the steps as text: "peak"
// for the closed-loop probe, the rate of a probe, "c" and the rate of a
// confirmation.
struct Simulated {
  std::string steps;
  CapacityOutcome outcome;
};

// The seed goes into the list before the first step, so the search can be tested on lists it would
// not build itself. The loop stops after 100 steps, so a search that never reaches kDone fails the
// test instead of hanging.
Simulated Simulate(std::uint64_t startRate, std::uint64_t peak, const Server& server,
                   std::vector<CapacityProbe> seed = {}) {
  CapacitySearch search{.startRate = startRate, .probeNs = kProbeNs};
  search.probes = std::move(seed);
  Simulated sim;
  int confirmations = 0;
  for (int i = 0; i < 100; ++i) {
    const CapacityStep step = NextCapacityStep(search);
    if (step.kind == CapacityStep::kDone) {
      sim.outcome = step.outcome;
      return sim;
    }
    if (!sim.steps.empty()) sim.steps += ' ';
    // The closed-loop probe is answered by setting the peak directly; it adds nothing to the probe
    // list.
    if (step.kind == CapacityStep::kPeakProbe) {
      EXPECT_EQ(step.lengthNs, kProbeNs);
      sim.steps += "peak";
      search.peak = peak;
      continue;
    }
    // Each rated step is checked against the search's rules: a rate of at least 1, never above the
    // peak, and a confirmation three probes long.
    EXPECT_GE(step.rate, 1u);
    EXPECT_LE(step.rate, peak) << "the search asked more than the peak";
    EXPECT_EQ(step.lengthNs, step.confirmation ? 3 * kProbeNs : kProbeNs);
    if (step.confirmation) {
      sim.steps += 'c';
      // Counting confirmations over the whole run catches a search that confirms more than
      // kMaxConfirmations times.
      EXPECT_LE(++confirmations, kMaxConfirmations);
    }
    sim.steps += std::to_string(step.rate);
    // The response percentile is the rate times 1000 ns, so a failRate of 3031 must come with a
    // failResponseNs of 3031000.
    search.probes.push_back({step.rate, step.confirmation, server(step.rate, step.confirmation),
                             static_cast<std::int64_t>(step.rate) * 1'000});
  }
  ADD_FAILURE() << "the search did not end: " << sim.steps;
  return sim;
}

TEST(NextCapacityStep, Table) {
  using V = CapacityVerdict;
  // Holds up to 5000/s but for a dip of noise around 2000/s.
  const Server dip = [](std::uint64_t r, bool) { return r <= 5000 && (r < 1900 || r > 2100); };
  // First case: 1000 and 2000 pass and 4000 fails, so bisection tries 3000 (pass), then 3500,
  // 3250, 3125, 3062 and 3031 (all fail). 3031 is 31 above 3000, within 2 % of it (60), so 3000 is
  // confirmed and found, with 3031 as the lowest fail above it.
  const struct {
    const char* name;
    std::uint64_t start, peak;
    Server server;
    // The seeded case lists a pass at 4000 above a fail at 2000. The fail caps the search, and the
    // start is a tenth of 10000. Bisection from 1000 toward 2000 stops at 1968, which is 32 below
    // the fail and within 2 % of 1968 (39).
    std::vector<CapacityProbe> seed;
    // A -rate of 50000 above a peak of 10000 starts at 10000. That probe fails, so 5000 and then
    // 2500 are tried. Bisection ends between 2968 and 3007, which are 39 apart, under 2 % of 2968.
    const char* steps;
    // A failed confirmation steps down 2 %. When the confirmation at 1000 fails and 980 passes,
    // the found rate is 980, and the fail it names is the confirmation at 1000, even though the
    // short probe at 1000 passed. When three confirmations fail (1000, 980, 960), the verdict is
    // none and names 960, the last rate tried.
    V verdict;
    // With a peak of 3, a tenth is 0.3, so the start is raised to 1. Doubling gives 2, then 4,
    // which is capped to 3. A passing confirmation at the peak gives kPeak with a failRate of 0.
    std::uint64_t rate, failRate;
  } kCases[] = {
      // clang-format off
      {"monotone, from -rate", 1000, 10000, HoldsUpTo(3000), {},
       "peak 1000 2000 4000 3000 3500 3250 3125 3062 3031 c3000", V::kFound, 3000, 3031},
      {"monotone, from a tenth of the peak", 0, 20000, HoldsUpTo(3000), {},
       "peak 2000 4000 3000 3500 3250 3125 3062 3031 c3000", V::kFound, 3000, 3031},
      {"-rate above the peak starts at the peak", 50000, 10000, HoldsUpTo(3000), {},
       "peak 10000 5000 2500 3750 3125 2812 2968 3046 3007 c2968", V::kFound, 2968, 3007},
      // The dip's fail caps the search; the rates above it are never tried.
      {"noise: a fail below rates that pass", 1000, 10000, dip, {},
       "peak 1000 2000 1500 1750 1875 1937 1906 c1875", V::kFound, 1875, 1906},
      // A pass above a fail in the list: the fail wins, 4000 is ignored.
      {"noise: a pass above a fail", 0, 10000, HoldsUpTo(5000),
       {{4000, false, true, 4'000'000}, {2000, false, false, 2'000'000}},
       "peak 1000 1500 1750 1875 1937 1968 c1968", V::kFound, 1968, 2000},
      {"the first probe fails: halves down to 1/s", 0, 400, HoldsUpTo(0), {},
       "peak 40 20 10 5 2 1", V::kNone, 0, 1},
      {"the first probe fails, a lower rate holds", 0, 1000, HoldsUpTo(30), {},
       "peak 100 50 25 37 31 28 29 30 c30", V::kFound, 30, 31},
      {"the goal holds at the peak", 0, 5000, HoldsUpTo(5000), {},
       "peak 500 1000 2000 4000 5000 c5000", V::kPeak, 5000, 0},
      {"a peak below 10/s", 0, 3, HoldsUpTo(3), {},
       "peak 1 2 3 c3", V::kPeak, 3, 0},
      {"the confirmation fails once", 1000, 10000,
       [](std::uint64_t r, bool confirmation) { return r <= (confirmation ? 990u : 1000u); }, {},
       "peak 1000 2000 1500 1250 1125 1062 1031 1015 c1000 c980", V::kFound, 980, 1000},
      {"the confirmation at the peak fails", 0, 5000,
       [](std::uint64_t r, bool confirmation) { return r <= (confirmation ? 4950u : 5000u); }, {},
       "peak 500 1000 2000 4000 5000 c5000 c4900", V::kFound, 4900, 5000},
      {"three confirmations fail", 1000, 10000,
       [](std::uint64_t r, bool confirmation) { return !confirmation && r <= 1000; }, {},
       "peak 1000 2000 1500 1250 1125 1062 1031 1015 c1000 c980 c960", V::kNone, 0, 960},
      // clang-format on
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Simulated sim = Simulate(c.start, c.peak, c.server, c.seed);
    EXPECT_EQ(sim.steps, c.steps);
    EXPECT_EQ(CapacityVerdictName(sim.outcome.verdict), CapacityVerdictName(c.verdict));
    EXPECT_EQ(sim.outcome.rate, c.rate);
    EXPECT_EQ(sim.outcome.failRate, c.failRate);
    // A case that names a fail also checks that fail's response (its rate × 1000), so the verdict
    // must name the right probe. A failRate of 0 (kPeak) has no response.
    if (c.failRate != 0) {
      EXPECT_EQ(sim.outcome.failResponseNs, static_cast<std::int64_t>(c.failRate) * 1'000);
    }
    // Only found and peak carry a confirmation length, here 3 × 10 s; none leaves it at 0.
    EXPECT_EQ(sim.outcome.confirmedNs, c.verdict == V::kNone ? 0 : 3 * kProbeNs);
  }
}

TEST(PeakRate, RoundsDownToAtLeastOne) {
  EXPECT_EQ(PeakRate(95012.7), 95012u);
  EXPECT_EQ(PeakRate(1), 1u);
  EXPECT_EQ(PeakRate(0.4), 1u);
  EXPECT_EQ(PeakRate(0), 1u);
  // NaN is treated like a rate below 1. An achieved rate beyond uint64's range saturates at its
  // maximum rather than wrapping.
  EXPECT_EQ(PeakRate(std::nan("")), 1u);
  EXPECT_EQ(PeakRate(1e30), std::numeric_limits<std::uint64_t>::max());
}

// Bounds take ParseDuration's units, including compound forms: 1m30s is 90 s.
TEST(ParseSlo, Accepted) {
  const struct {
    const char* text;
    double percentile;
    std::int64_t boundNs;
  } kCases[] = {
      {"p99=20ms", 99, 20 * kMs},
      {"p99.9=1.5ms", 99.9, 1'500'000},
      {"p99.99=500\xc2\xb5s", 99.99, 500'000},
      {"p50=500us", 50, 500'000},
      {"p75=1s", 75, 1'000 * kMs},
      {"p90=1m30s", 90, 90'000 * kMs},
      {"p95=1ns", 95, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto [slo, err] = ParseSlo(c.text);
    ASSERT_TRUE(err.Ok()) << err.Text();
    EXPECT_EQ(slo.percentile, c.percentile);
    EXPECT_EQ(slo.boundNs, c.boundNs);
  }
}

// Text without the pN= shape gets the format reason, and so does a capital P. A well-shaped but
// unlisted percentile gets the list, even p99.90 or one with a trailing space, so matching is on
// the exact text. Duration errors carry ParseDuration's own reason. Quotes, backslashes and
// newlines in a named percentile come back escaped.
TEST(ParseSlo, Refused) {
  const std::string pct = "is not one of p50, p75, p90, p95, p99, p99.9, p99.99";
  const struct {
    const char* text;
    std::string why;
  } kCases[] = {
      {"", "want pN=DURATION, as p99=20ms"},
      {"p99", "want pN=DURATION, as p99=20ms"},
      {"20ms", "want pN=DURATION, as p99=20ms"},
      {"99=20ms", "want pN=DURATION, as p99=20ms"},
      {"p98=20ms", "percentile \"p98\" " + pct},
      {"P99=20ms", "want pN=DURATION, as p99=20ms"},
      {"p99.90=20ms", "percentile \"p99.90\" " + pct},
      {"p100=20ms", "percentile \"p100\" " + pct},
      {"p=20ms", "percentile \"p\" " + pct},
      {"p99 =20ms", "percentile \"p99 \" " + pct},
      {"p99=", "invalid duration \"\": empty"},
      {"p99=20", "invalid duration \"20\": missing unit after 20"},
      {"p99=20xs", "invalid duration \"20xs\": unknown unit \"xs\""},
      {"p99=20ms=", "invalid duration \"20ms=\": unknown unit \"ms=\""},
      {"p99=0s", "the bound must be above zero"},
      {"p99=-5ms", "the bound must be above zero"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto r = ParseSlo(c.text);
    ASSERT_FALSE(r.err.Ok());
    EXPECT_EQ(r.err.Text(), c.why);
  }
  // A percentile is named with what cannot be shown as it is escaped (the
  // option check quotes the whole value, as the option parser does).
  EXPECT_EQ(ParseSlo("p\"9\\\n=1ms").err.Text(), "percentile \"p\\\"9\\\\\\x0a\" " + pct);
}

// Whole percentiles print with no decimal point; the others print with exactly the digits the goal
// lists.
TEST(PercentileName, AsTheTextsWriteIt) {
  EXPECT_EQ(PercentileName(99), "p99");
  EXPECT_EQ(PercentileName(50), "p50");
  EXPECT_EQ(PercentileName(99.9), "p99.9");
  EXPECT_EQ(PercentileName(99.99), "p99.99");
}

// The pass rule at each of its edges: the bound, 99 % of the rate, 1 % late.
TEST(ProbePasses, Edges) {
  const Slo slo{99, 5 * kMs};
  // ok sits exactly on every edge: the response equals the 5 ms bound, 990 achieved is 99 % of
  // 1000, and 10 late of 1000 searches is 1 %. Each change in kFails moves one edge by the
  // smallest step past it.
  const ProbeMeasure ok{.rate = 1000,
                        .achieved = 990,
                        .operations = 1000,
                        .late = 10,
                        .responseNs = 5 * kMs,
                        .serviceNs = kMs};
  EXPECT_TRUE(ProbePasses(slo, ok));
  EXPECT_TRUE(RateHeld(ok.rate, ok.achieved, ok.operations, ok.late));
  const struct {
    const char* name;
    std::function<void(ProbeMeasure&)> change;
    // held records what RateHeld alone says. The first two changes fail on the goal while the rate
    // was held; the last two fail on the rate.
    bool held;
  } kFails[] = {
      {"response above the bound", [](ProbeMeasure& m) { m.responseNs = 5 * kMs + 1; }, true},
      {"no samples", [](ProbeMeasure& m) { m.responseNs.reset(); }, true},
      {"achieved below 99 %", [](ProbeMeasure& m) { m.achieved = 989.99; }, false},
      {"more than 1 % late", [](ProbeMeasure& m) { m.late = 11; }, false},
  };
  for (const auto& c : kFails) {
    SCOPED_TRACE(c.name);
    ProbeMeasure m = ok;
    c.change(m);
    EXPECT_FALSE(ProbePasses(slo, m));
    EXPECT_EQ(RateHeld(m.rate, m.achieved, m.operations, m.late), c.held);
  }
  // A fast service time does not save a slow response time, nor a slow one
  // sink a fast response time.
  ProbeMeasure slowService = ok;
  slowService.serviceNs = 50 * kMs;
  EXPECT_TRUE(ProbePasses(slo, slowService));
  // As a rated run's rule: nothing sent, or no target, holds.
  EXPECT_TRUE(RateHeld(1000, 0, 0, 0));
  EXPECT_TRUE(RateHeld(0, 5, 100, 100));
}

// A probe's figures come from the run's rows by the table's own rule: at a
// rate, response from the first row and service from the second; in the
// closed loop, its one row is service time and its qps the rate achieved.
TEST(MeasureProbe, ReadsTheRowsAsTheTableDoes) {
  std::atomic<std::uint64_t> calls{0};
  const Operation op = [&](std::int64_t) {
    // Every tenth call slow, so the percentiles differ.
    if (calls.fetch_add(1) % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(800));
    return OpOutcome{};
  };
  const RunResult rated = CountedRun("search", 2, 400, op, {.rate = 2000, .keepResults = true});
  // A rated run yields two rows, response first and service second, and MeasureProbe reads them in
  // that order.
  ASSERT_EQ(rated.rows.size(), 2u);
  for (const double pct : {50.0, 75.0, 90.0, 95.0, 99.0, 99.9, 99.99}) {
    SCOPED_TRACE(pct);
    const ProbeMeasure m = MeasureProbe({pct, 5 * kMs}, 2000, rated, 1.5, 0.25);
    // The quantile for each percentile, with 90 and 99.99 written as literals. The histogram's
    // value is multiplied by 1000 to compare in nanoseconds, the unit of responseNs.
    const double q = pct == 90 ? 0.90 : pct == 99.99 ? 0.9999 : pct / 100;
    EXPECT_EQ(m.responseNs,
              static_cast<std::int64_t>(HistogramPercentile(rated.rows[0].histogram, q) * 1000));
    EXPECT_EQ(m.serviceNs,
              static_cast<std::int64_t>(HistogramPercentile(rated.rows[1].histogram, q) * 1000));
    EXPECT_EQ(m.achieved, rated.achievedRate);
    EXPECT_EQ(m.operations, 400u);
    EXPECT_EQ(m.late, rated.lateCount);
    EXPECT_EQ(m.userCpuS, 1.5);
    EXPECT_EQ(m.systemCpuS, 0.25);
  }
  // For percentiles a row's metrics already carry, MeasureProbe agrees with them: P99 and P50
  // here, and P999 for the closed loop below.
  const ProbeMeasure p99 = MeasureProbe({99, 5 * kMs}, 2000, rated, 0, 0);
  EXPECT_EQ(p99.responseNs, rated.rows[0].metrics.Time.P99);
  EXPECT_EQ(p99.serviceNs, rated.rows[1].metrics.Time.P99);
  EXPECT_EQ(MeasureProbe({50, kMs}, 2000, rated, 0, 0).responseNs, rated.rows[0].metrics.Time.P50);

  const RunResult closed = CountedRun("search", 2, 300, op, {.keepResults = true});
  const ProbeMeasure c = MeasureProbe({99.9, 5 * kMs}, 0, closed, 0, 0);
  // The closed loop has no due times, so it has no response percentile; its one row is service
  // time and its qps is the achieved rate.
  EXPECT_FALSE(c.responseNs);
  EXPECT_EQ(c.serviceNs, closed.rows[0].metrics.Time.P999);
  EXPECT_EQ(c.achieved, closed.rows[0].qps);

  // No samples: no percentile, and the probe fails.
  const RunResult none = CountedRun("search", 2, 0, op, {.rate = 100, .keepResults = true});
  // A run of zero searches has no samples, so responseNs is empty and ProbePasses fails the probe.
  const ProbeMeasure n = MeasureProbe({99, 5 * kMs}, 100, none, 0, 0);
  EXPECT_FALSE(n.responseNs);
  EXPECT_FALSE(ProbePasses({99, 5 * kMs}, n));
}

TEST(CapacityTexts, ProbeLogLines) {
  const Slo slo{99, 5 * kMs};
  // Figures print with two decimals, so 1998.734 becomes 1998.73 and 1.234 becomes 1.23s. Times
  // take the largest fitting unit: 4200000 ns is 4.2ms and 850000 ns is 850µs.
  ProbeMeasure m{.rate = 2000,
                 .achieved = 1998.734,
                 .operations = 20000,
                 .late = 0,
                 .responseNs = 4'200'000,
                 .serviceNs = 850'000,
                 .userCpuS = 1.234,
                 .systemCpuS = 0.45};
  EXPECT_EQ(ProbeLogText(slo, m, false),
            "capacity probe 2000/s: achieved 1998.73/s, response p99 4.2ms, service p99 850µs, "
            "client CPU 1.23s user + 0.45s system: pass");
  EXPECT_EQ(ProbeLogText(slo, m, true),
            "capacity probe 2000/s (confirmation): achieved 1998.73/s, response p99 4.2ms, "
            "service p99 850µs, client CPU 1.23s user + 0.45s system: pass");
  // 1200 late of 20000 searches is 6.00 %, and 1900 achieved is below 99 % of 2000 (1980), so all
  // three reasons show.
  m.responseNs = 9'400'000;
  m.achieved = 1900;
  m.late = 1200;
  EXPECT_EQ(ProbeLogText(slo, m, false),
            "capacity probe 2000/s: achieved 1900.00/s, response p99 9.4ms, service p99 850µs, "
            "client CPU 1.23s user + 0.45s system: fail (p99 above 5ms, achieved below 99 % of "
            "the rate, 6.00 % of searches sent over 1ms late)");
  m.responseNs.reset();
  m.serviceNs.reset();
  m.operations = 0;
  m.late = 0;
  m.achieved = 0;
  // With no operations, the only reason given is that none were recorded, and the missing
  // percentiles print as -.
  EXPECT_EQ(ProbeLogText(Slo{99.9, kMs}, m, false),
            "capacity probe 2000/s: achieved 0.00/s, response p99.9 -, service p99.9 -, client "
            "CPU 1.23s user + 0.45s system: fail (no searches recorded)");
  const ProbeMeasure closed{.achieved = 95012.7,
                            .operations = 950127,
                            .responseNs = 1'200'000,
                            .serviceNs = 1'200'000,
                            .userCpuS = 10,
                            .systemCpuS = 3.25};
  // A rate of 0 marks the closed-loop probe. Its line shows service time only and ends with the
  // PeakRate of 95012.7, which is 95012/s.
  EXPECT_EQ(ProbeLogText(slo, closed, false),
            "capacity probe closed loop: achieved 95012.70/s, service p99 1.2ms, client CPU "
            "10.00s user + 3.25s system: peak 95012/s");
}

TEST(CapacityTexts, Verdicts) {
  const Slo slo{99, 20 * kMs};
  // A confirmedNs of 30000 ms prints as 30s. The workers argument shows only in the peak line, as
  // -c 30.
  EXPECT_EQ(CapacityVerdictText(slo,
                                {.verdict = CapacityVerdict::kFound,
                                 .rate = 1980,
                                 .confirmedNs = 30'000 * kMs,
                                 .failRate = 2000,
                                 .failResponseNs = 31'500'000},
                                8),
            "capacity: 1980 searches/s with p99 within 20ms (confirmed over 30s; the next probe, "
            "2000/s, gave p99 31.5ms)");
  EXPECT_EQ(
      CapacityVerdictText(
          slo, {.verdict = CapacityVerdict::kPeak, .rate = 95012, .confirmedNs = 30'000 * kMs}, 30),
      "the goal holds at this client's peak of 95012/s with -c 30: raise -c or add clients "
      "to load the server harder");
  EXPECT_EQ(CapacityVerdictText(
                Slo{99.9, 500'000},
                {.verdict = CapacityVerdict::kNone, .failRate = 1, .failResponseNs = 2'250'000}, 8),
            "no rate meets p99.9 within 500µs: even 1/s gave p99.9 2.25ms");
  EXPECT_EQ(CapacityVerdictName(CapacityVerdict::kFound), "found");
  EXPECT_EQ(CapacityVerdictName(CapacityVerdict::kPeak), "peak");
  EXPECT_EQ(CapacityVerdictName(CapacityVerdict::kNone), "none");
}

}  // namespace
}  // namespace searchbench
