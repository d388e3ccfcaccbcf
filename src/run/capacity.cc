/*
 * Parses a latency goal written as pN=DURATION, judges each load probe against it, and decides the
 * next step of a capacity search. NextCapacityStep keeps no state of its own: it reads only
 * search.peak and search.probes and returns a closed-loop peak probe, a rated probe, a longer
 * confirmation or a finished outcome. MeasureProbe turns a run into a ProbeMeasure, and
 * ProbePasses judges that measure through failures(). The search doubles or halves rates until it
 * brackets the lowest failing rate, bisects until the gap is within tolerance, then confirms the
 * best passing rate, stepping down after each failed confirmation.
 */
#include "run/capacity.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/duration.h"
#include "run/benchmark.h"

namespace searchbench {

namespace {

// The value between double quotes: '"' and '\' escaped, control bytes as
// \xNN, everything else (UTF-8 included) as it is.
std::string quote(std::string_view v) {
  std::string out = "\"";
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // Each control byte becomes two hex digits, high nibble first, so a newline (0x0a) is
      // written as \x0a.
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Result<Slo> ParseSlo(std::string_view text) {
  const auto fail = [](const std::string& why) { return Result<Slo>{{}, Status::Error(why)}; };
  const std::size_t eq = text.find('=');
  // Text with no '=' or not starting with 'p' is rejected before the name lookup.
  if (eq == std::string_view::npos || text.empty() || text[0] != 'p')
    return fail("want pN=DURATION, as p99=20ms");
  static constexpr struct {
    std::string_view name;
    double value;
  } kPercentiles[] = {{"p50", 50}, {"p75", 75},     {"p90", 90},      {"p95", 95},
                      {"p99", 99}, {"p99.9", 99.9}, {"p99.99", 99.99}};
  // The name is everything before the first '='; any later '=' stays in the duration and is left
  // to ParseDuration.
  const std::string_view name = text.substr(0, eq);
  Slo slo;
  bool known = false;
  // The match is exact, so "P99" or "p99.0" are unknown; the names are distinct, so at most one
  // entry matches.
  for (const auto& p : kPercentiles) {
    if (p.name == name) {
      slo.percentile = p.value;
      known = true;
    }
  }
  if (!known)
    return fail("percentile " + quote(name) +
                " is not one of p50, p75, p90, p95, p99, p99.9, p99.99");
  const auto [ns, err] = ParseDuration(text.substr(eq + 1));
  if (!err.Ok()) return fail(err.Text());
  if (ns <= 0) return fail("the bound must be above zero");
  slo.boundNs = ns;
  return {slo, Status()};
}

std::string PercentileName(double percentile) {
  char buf[32];
  buf[0] = 'p';
  // to_chars writes the shortest round-trip form, so 99.9 gives "p99.9" and 99 gives "p99", the
  // same spellings ParseSlo accepts.
  const auto res = std::to_chars(buf + 1, buf + sizeof buf, percentile);
  return std::string(buf, res.ptr);
}

namespace {

// Why a rated probe fails; empty when it passes.
std::vector<std::string> failures(const Slo& slo, const ProbeMeasure& m) {
  // With no response percentile, this is the only reason reported; the other checks are skipped.
  if (!m.responseNs) return {"no searches recorded"};
  std::vector<std::string> why;
  if (*m.responseNs > slo.boundNs)
    why.push_back(PercentileName(slo.percentile) + " above " + DurationText(slo.boundNs));
  if (AchievedTooLow(m.rate, m.achieved)) why.push_back("achieved below 99 % of the rate");
  if (TooManyLate(m.operations, m.late)) {
    // For example, 30 late out of 1000 operations gives "3.00 % of searches sent over 1ms late".
    const double pct = 100.0 * static_cast<double>(m.late) / static_cast<double>(m.operations);
    why.push_back(FixedTwo(pct) + " % of searches sent over 1ms late");
  }
  return why;
}

}  // namespace

std::optional<std::int64_t> PercentileNs(const ResultRow& row, double percentile) {
  // Without samples there is no figure, and failures() reads that as no searches recorded.
  if (row.metrics.Samples <= 0 || row.histogram.empty()) return std::nullopt;
  // The fractions as the table's figures and the results file write them,
  // so that the same samples give the same figure to the nanosecond.
  static constexpr struct {
    double percentile, q;
  } kFractions[] = {{50, 0.5},  {75, 0.75},    {90, 0.90},     {95, 0.95},
                    {99, 0.99}, {99.9, 0.999}, {99.99, 0.9999}};
  // Listed percentiles use their literal fraction, such as 0.999 for 99.9, rather than 99.9 / 100,
  // which need not equal it in the last bit.
  double q = percentile / 100;
  for (const auto& f : kFractions)
    if (f.percentile == percentile) q = f.q;
  // The result is scaled by 1000 into nanoseconds and truncated toward zero.
  return static_cast<std::int64_t>(HistogramPercentile(row.histogram, q) * 1000);
}

ProbeMeasure MeasureProbe(const Slo& slo, std::uint64_t rate, const RunResult& run, double userCpuS,
                          double systemCpuS) {
  ProbeMeasure m;
  m.rate = rate;
  m.operations = run.operationCount;
  m.userCpuS = userCpuS;
  m.systemCpuS = systemCpuS;
  // With no rows, achieved stays at its default and both percentiles stay empty.
  if (run.rows.empty()) return m;
  // Rate 0 is the closed-loop peak probe: its one row gives the service figure, and it records no
  // response time or lateness.
  if (rate == 0) {
    m.achieved = run.rows[0].qps;
    m.serviceNs = PercentileNs(run.rows[0], slo.percentile);
    return m;
  }
  // For rated probes, row 0 gives the response percentile judged against the bound; row 1, when
  // present, gives the service percentile, which is only reported.
  m.achieved = run.achievedRate;
  m.late = run.lateCount;
  m.responseNs = PercentileNs(run.rows[0], slo.percentile);
  if (run.rows.size() > 1) m.serviceNs = PercentileNs(run.rows[1], slo.percentile);
  return m;
}

bool ProbePasses(const Slo& slo, const ProbeMeasure& m) {
  // failures() judges the bound, the 99 % and RateHeld's two conditions; a
  // probe with no searches recorded has no percentile and fails.
  return failures(slo, m).empty();
}

std::uint64_t PeakRate(double achieved) {
  // Anything below 1, including NaN, becomes 1, so a peak taken from here is never 0.
  if (!(achieved >= 1)) return 1;  // NaN too
  // Values at or above the largest uint64 are clamped, because they cannot be converted.
  if (achieved >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(achieved);
}

std::string_view CapacityVerdictName(CapacityVerdict v) {
  switch (v) {
    case CapacityVerdict::kFound:
      return "found";
    case CapacityVerdict::kPeak:
      return "peak";
    case CapacityVerdict::kNone:
      break;
  }
  return "none";
}

namespace {

CapacityStep probe(std::uint64_t rate, std::int64_t lengthNs) {
  CapacityStep s;
  s.kind = CapacityStep::kProbe;
  s.rate = rate;
  s.lengthNs = lengthNs;
  return s;
}

CapacityStep confirm(std::uint64_t rate, std::int64_t probeNs) {
  // A confirmation lasts three probe lengths; confirmed() reports that same length.
  CapacityStep s = probe(rate, 3 * probeNs);
  s.confirmation = true;
  return s;
}

CapacityStep done(CapacityOutcome outcome) {
  CapacityStep s;
  s.outcome = outcome;
  return s;
}

// The ending of a search that confirmed c over lengthNs: the lowest failing
// rate above it is the one the verdict names; of several probes there, the
// last one run.
CapacityStep confirmed(const CapacitySearch& search, std::uint64_t c, std::int64_t lengthNs) {
  CapacityOutcome out;
  // Reaching the client's own peak means the server's limit was not found, so the verdict is kPeak
  // rather than kFound.
  out.verdict = c >= search.peak ? CapacityVerdict::kPeak : CapacityVerdict::kFound;
  out.rate = c;
  out.confirmedNs = lengthNs;
  for (const CapacityProbe& p : search.probes) {
    // Using <= makes a later fail at the same rate win: with fails at 800, 600 and 600 again, the
    // second 600 supplies the response.
    if (!p.passed && p.rate > c && (out.failRate == 0 || p.rate <= out.failRate)) {
      out.failRate = p.rate;
      out.failResponseNs = p.responseNs;
    }
  }
  return done(out);
}

CapacityStep noRate(const CapacityProbe& last) {
  CapacityOutcome out;
  out.verdict = CapacityVerdict::kNone;
  out.failRate = last.rate;
  out.failResponseNs = last.responseNs;
  return done(out);
}

// The next rate down by the tolerance from a failed confirmation at rate
// (at least 2): below it by at least 1, and at least 1.
std::uint64_t stepDown(std::uint64_t rate, double tolerance) {
  // Worked values: 1000 at 0.05 gives 950; 10 at 0.05 gives 9; 2 at 0.01 gives 1; a tolerance of 0
  // or less gives rate - 1.
  const double lower = std::floor(static_cast<double>(rate) * (1 - tolerance));
  if (!(lower >= 1)) return 1;
  if (lower >= static_cast<double>(rate)) return rate - 1;
  return static_cast<std::uint64_t>(lower);
}

}  // namespace

CapacityStep NextCapacityStep(const CapacitySearch& search) {
  // A peak of 0 means the closed-loop probe is still to run; PeakRate never yields 0, so a peak
  // taken from it ends this phase.
  if (search.peak == 0) {
    CapacityStep s;
    s.kind = CapacityStep::kPeakProbe;
    s.lengthNs = search.probeNs;
    return s;
  }
  const std::uint64_t peak = search.peak;

  // Confirming: the last confirmation decides.
  const CapacityProbe* lastConfirmation = nullptr;
  int confirmations = 0;
  // Once any confirmation exists, bisection is over and only the last confirmation decides.
  for (const CapacityProbe& p : search.probes) {
    if (p.confirmation) {
      lastConfirmation = &p;
      ++confirmations;
    }
  }
  if (lastConfirmation) {
    if (lastConfirmation->passed)
      return confirmed(search, lastConfirmation->rate, 3 * search.probeNs);
    // The search gives up after kMaxConfirmations failed confirmations, or at rate 1, where there
    // is no lower rate to try.
    if (confirmations >= kMaxConfirmations || lastConfirmation->rate <= 1)
      return noRate(*lastConfirmation);
    return confirm(stepDown(lastConfirmation->rate, search.tolerance), search.probeNs);
  }

  // The bracket: the lowest fail (hi), and the highest pass below it (lo).
  std::uint64_t hi = 0, lo = 0;
  const CapacityProbe* lowestFail = nullptr;
  for (const CapacityProbe& p : search.probes) {
    // Using <= makes the latest fail at the lowest rate the one noRate reports.
    if (!p.passed && (hi == 0 || p.rate <= hi)) {
      hi = p.rate;
      lowestFail = &p;
    }
  }
  for (const CapacityProbe& p : search.probes) {
    // Passes at or above the lowest fail are ignored, so lo < hi whenever both are set.
    if (p.passed && p.rate > lo && (hi == 0 || p.rate < hi)) lo = p.rate;
  }

  if (hi == 0 && lo == 0) {  // nothing probed yet
    // The default start is a tenth of the peak: peak 5000 gives 500, while peak 5 gives 0, which
    // becomes 1.
    std::uint64_t start = search.startRate != 0 ? search.startRate : peak / 10;
    if (start > peak) start = peak;
    return probe(start == 0 ? 1 : start, search.probeNs);
  }
  if (hi == 0) {  // every probe passed: double up to the peak
    if (lo >= peak) return confirm(peak, search.probeNs);
    // Doubling stops at the peak: with peak 5000, probes run at 500, 1000, 2000 and 4000, then at
    // 5000 because 4000 > 2500, and a pass there is confirmed.
    return probe(lo > peak / 2 ? peak : 2 * lo, search.probeNs);
  }
  if (lo == 0) {  // every probe below the lowest fail failed: halve down to 1/s
    // A fail at 1/s with no pass below it leaves no rate to try.
    if (hi <= 1) return noRate(*lowestFail);
    return probe(hi / 2, search.probeNs);
  }
  const std::uint64_t gap = hi - lo;
  // With lo 1000, hi 1040 and tolerance 0.05, the gap of 40 is at most 50, so 1000 is confirmed;
  // with hi 2000, the next probe is 1500.
  if (gap <= 1 || static_cast<double>(gap) <= search.tolerance * static_cast<double>(lo))
    return confirm(lo, search.probeNs);
  return probe(lo + gap / 2, search.probeNs);
}

std::string ProbeLogText(const Slo& slo, const ProbeMeasure& m, bool confirmation) {
  const std::string pn = PercentileName(slo.percentile);
  const auto time = [](const std::optional<std::int64_t>& ns) {
    return ns ? DurationText(*ns) : std::string("-");
  };
  std::string line = "capacity probe ";
  if (m.rate == 0) {
    line += "closed loop";
  } else {
    line += std::to_string(m.rate) + "/s";
    if (confirmation) line += " (confirmation)";
  }
  line += ": achieved " + FixedTwo(m.achieved) + "/s, ";
  if (m.rate != 0) line += "response " + pn + " " + time(m.responseNs) + ", ";
  line += "service " + pn + " " + time(m.serviceNs) + ", client CPU " + FixedTwo(m.userCpuS) +
          "s user + " + FixedTwo(m.systemCpuS) + "s system: ";
  // The closed-loop probe is not judged; its line reports the peak that PeakRate derives.
  if (m.rate == 0) return line + "peak " + std::to_string(PeakRate(m.achieved)) + "/s";
  if (ProbePasses(slo, m)) return line + "pass";
  const std::vector<std::string> why = failures(slo, m);
  line += "fail (";
  for (std::size_t i = 0; i < why.size(); ++i) line += (i ? ", " : "") + why[i];
  return line + ")";
}

std::string CapacityVerdictText(const Slo& slo, const CapacityOutcome& outcome,
                                std::int64_t workers) {
  const std::string pn = PercentileName(slo.percentile);
  const std::string goal = pn + " within " + DurationText(slo.boundNs);
  const auto gave = [&](const std::optional<std::int64_t>& ns) {
    return ns ? "gave " + pn + " " + DurationText(*ns) : std::string("recorded no searches");
  };
  switch (outcome.verdict) {
    case CapacityVerdict::kFound: {
      std::string text = "capacity: " + std::to_string(outcome.rate) + " searches/s with " + goal +
                         " (confirmed over " + DurationText(outcome.confirmedNs);
      // The failing rate is named only when a failing probe above the confirmed rate was recorded.
      if (outcome.failRate != 0)
        text += "; the next probe, " + std::to_string(outcome.failRate) + "/s, " +
                gave(outcome.failResponseNs);
      return text + ")";
    }
    case CapacityVerdict::kPeak:
      return "the goal holds at this client's peak of " + std::to_string(outcome.rate) +
             "/s with -c " + std::to_string(workers) +
             ": raise -c or add clients to load the server harder";
    case CapacityVerdict::kNone:
      break;
  }
  // failRate here comes from noRate: the last failed confirmation, or the lowest fail when nothing
  // passed.
  return "no rate meets " + goal + ": even " + std::to_string(outcome.failRate) + "/s " +
         gave(outcome.failResponseNs);
}

}  // namespace searchbench
