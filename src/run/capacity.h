// capacity.h: the capacity search: the highest search rate at which a
// response-time percentile stays within a bound (-slo pN=DURATION), for this
// client's workers and query mix.
//
// The search is a pure function from the probes done so far to the next
// step; it holds no clock, no socket and no state of its own, so the caller
// runs the probes and keeps the list:
//
//   auto [slo, err] = ParseSlo(text);            // "p99=20ms"
//   CapacitySearch search{.startRate = rate, .probeNs = 10'000'000'000};
//   for (;;) {
//     const CapacityStep step = NextCapacityStep(search);
//     if (step.kind == CapacityStep::kDone) {
//       Log(CapacityVerdictText(slo, step.outcome, workers));
//       break;
//     }
//     ProbeMeasure m = ...;  // a run of step.lengthNs: closed loop for
//                            // kPeakProbe, at step.rate for kProbe
//     Log(ProbeLogText(slo, m, step.confirmation));
//     if (step.kind == CapacityStep::kPeakProbe) {
//       search.peak = PeakRate(m.achieved);
//     } else {
//       search.probes.push_back({step.rate, step.confirmation, ProbePasses(slo, m),
//                                m.responseNs});
//     }
//   }
//
// The steps (NextCapacityStep):
//  1. The closed-loop probe, once: its achieved rate is the peak this client
//     reaches with its workers; no probe ever asks more.
//  2. Bracket: from the start rate (-rate) if given, else a tenth of the
//     peak (at least 1/s), both at most the peak; double while probes pass,
//     up to the peak. When the first probe fails already, halve instead,
//     down to 1/s; a fail at 1/s ends the search with the verdict none.
//  3. Bisect between the highest pass and the lowest fail until they are
//     within the tolerance (2 %) of the pass, or one apart.
//  4. Confirm the highest pass with a probe three times as long. A passing
//     confirmation ends the search: found, or peak when it ran at the peak.
//     A failing one steps down by the tolerance and confirms again, three
//     confirmations at most; when the third fails too (or one at 1/s), no
//     rate was confirmed and the verdict is none, naming the last one.
//
// Noise (a pass above a fail): each new probe of the search lies above every
// pass or below every fail, so its own probes make no such pair; one comes
// only from a confirmation failing at a rate a shorter probe passed (step 4
// handles that) or from a list built otherwise. The rule for any list: a
// fail caps the search. The bracket is the lowest failing rate and the
// highest pass below it; passes above the lowest fail are ignored. A
// capacity is a rate at which the goal holds and a fail showed a rate at
// which it did not, so the search errs low rather than high, and spends no
// probes measuring a rate again.
//
// Rates are whole searches per second, never 0. The confirmation probes stay
// out of the bracket: once one is in the list, the search is confirming.
//
// Thread rules: everything here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "run/pacing.h"

namespace searchbench {

// The latency goal: the response-time percentile (50, 75, 90, 95, 99, 99.9
// or 99.99) within boundNs nanoseconds (above 0).
struct Slo {
  double percentile = 99;
  std::int64_t boundNs = 0;
};

// The goal of an -slo value "pN=DURATION", N one of 50, 75, 90, 95, 99,
// 99.9, 99.99 as written there, DURATION as ParseDuration reads it and above
// zero. The error is the reason alone (`percentile "p98" is not one of
// ...`): the option check names the value around it as the option parser
// names an invalid value (`invalid value "p98=20ms" for flag -slo: ...`).
Result<Slo> ParseSlo(std::string_view text);

// "p99", "p99.9": the percentile as the texts name it.
std::string PercentileName(double percentile);

// RateHeld, the rule of a rated run that a probe must keep, is pacing.h's:
// the one the driver's "target rate not held" line reports.

// What the caller measured in one probe. rate 0: the closed-loop probe.
struct ProbeMeasure {
  std::uint64_t rate = 0;                    // the rate asked
  double achieved = 0;                       // searches per second achieved
  std::uint64_t operations = 0;              // searches recorded
  std::uint64_t late = 0;                    // of those, sent late (see RateHeld)
  std::optional<std::int64_t> responseNs{};  // the goal's percentile of response
  std::optional<std::int64_t> serviceNs{};   // and of service time; none: no samples
  double userCpuS = 0, systemCpuS = 0;       // the client's CPU time over the probe
};

struct ResultRow;  // stats/results.h
struct RunResult;  // run/benchmark.h

// The percentile (50, 75, 90, 95, 99, 99.9 or 99.99) of a row's samples in
// nanoseconds, by the rule of the table's and the results file's figures,
// from the row's histogram (a run with RunOptions::keepResults); none for a
// row without samples.
std::optional<std::int64_t> PercentileNs(const ResultRow& row, double percentile);

// What a probe's run measured, for the goal's percentile: at a rate, from
// its response and service rows, its achieved rate and late sends; in the
// closed loop (rate 0), its one row as service time and its qps as the
// rate achieved. The run must have kept its results (RunOptions::
// keepResults). cpu: the client's CPU seconds over the run, user and system.
ProbeMeasure MeasureProbe(const Slo& slo, std::uint64_t rate, const RunResult& run, double userCpuS,
                          double systemCpuS);

// Whether a rated probe passes: its response-time percentile is within the
// bound, it achieved at least 99 % of its rate, and RateHeld. A probe
// without samples fails. Service time is not judged.
bool ProbePasses(const Slo& slo, const ProbeMeasure& m);

inline constexpr double kCapacityTolerance = 0.02;
inline constexpr int kMaxConfirmations = 3;

// One rated probe done, as the search reads it.
struct CapacityProbe {
  std::uint64_t rate = 0;  // the rate asked, at least 1
  bool confirmation = false;
  bool passed = false;
  std::optional<std::int64_t> responseNs{};  // its response-time percentile, for the verdict
};

// The search so far.
struct CapacitySearch {
  std::uint64_t startRate = 0;  // -rate; 0: start from a tenth of the peak
  std::uint64_t peak = 0;       // PeakRate of the closed-loop probe; 0: not measured yet
  double tolerance = kCapacityTolerance;
  std::int64_t probeNs = 0;             // the length of a probe (-probe)
  std::vector<CapacityProbe> probes{};  // the rated probes, in the order run
};

// The peak rate of a closed-loop probe that achieved this many searches per
// second: rounded down, at least 1.
std::uint64_t PeakRate(double achieved);

enum class CapacityVerdict { kFound, kPeak, kNone };
// "found", "peak", "none": the verdict as the results file names it.
std::string_view CapacityVerdictName(CapacityVerdict v);

// How the search ended.
struct CapacityOutcome {
  CapacityVerdict verdict = CapacityVerdict::kNone;
  // found: the capacity C; peak: the peak; none: 0.
  std::uint64_t rate = 0;
  // found and peak: the length of the confirmation that passed.
  std::int64_t confirmedNs = 0;
  // The failing probe the verdict names (0: none): for found the lowest
  // failing rate above C (D), for none the last rate tried (R), with its
  // response-time percentile.
  std::uint64_t failRate = 0;
  std::optional<std::int64_t> failResponseNs{};
};

struct CapacityStep {
  enum Kind { kPeakProbe, kProbe, kDone };
  Kind kind = kDone;
  // kProbe: the rate to run at, and whether it is a confirmation.
  std::uint64_t rate = 0;
  bool confirmation = false;
  // kPeakProbe, kProbe: how long to measure (probeNs, or three times that
  // for a confirmation).
  std::int64_t lengthNs = 0;
  // kDone: the verdict.
  CapacityOutcome outcome;
};

// The next step of the search (see the top of this file).
CapacityStep NextCapacityStep(const CapacitySearch& search);

// The log line of a probe, for example
//   "capacity probe 2000/s: achieved 1998.73/s, response p99 4.2ms, service
//    p99 850µs, client CPU 1.23s user + 0.45s system: pass"
// with " (confirmation)" after the rate of a confirmation, and a failing
// probe's reasons in parentheses after "fail". The closed-loop probe's line
// (rate 0) shows its service time only (it has no due times) and ends with
// the peak it found: "...: peak 95012/s". A missing percentile shows as "-".
std::string ProbeLogText(const Slo& slo, const ProbeMeasure& m, bool confirmation);

// The final line, one of
//   "capacity: C searches/s with p99 within 20ms (confirmed over 30s; the
//    next probe, D/s, gave p99 X)"
//   "the goal holds at this client's peak of P/s with -c W: raise -c or add
//    clients to load the server harder"
//   "no rate meets p99 within 20ms: even R/s gave p99 X"
// workers: -c.
std::string CapacityVerdictText(const Slo& slo, const CapacityOutcome& outcome,
                                std::int64_t workers);

}  // namespace searchbench
