// Precision and cost of the pacing at a target rate.
//
// Runs the counted driver at a target rate over N workers against an
// operation that returns at once (or, with an address, a PING to that
// server on each worker's own connection), and prints:
//   - lateness of the sends (send minus due time): p50, p99, p999, max;
//     each operation's lateness is its response time minus its service time,
//     both whole microseconds, so within 1 µs (the run's histogram of them,
//     RunResult::lateness);
//   - achieved rate against the target;
//   - CPU time of the whole process over the run's wall time, in per cent of
//     one core: with the operation that does nothing this is what the pacing
//     and the worker loop cost.
// Targets: p99 lateness at most 50 µs, achieved rate within 0.5 %, CPU at
// most 10 % of one core (10,000 a second over 30 workers for 10 s).
//
// First, as the baseline of the same run: one thread that only sleeps to each
// due time of the same schedule in turn (an absolute-time sleep, no spin,
// nothing else) for the same time. Its lateness and CPU are what this
// machine's timers and scheduler give any pacer that sleeps once an
// operation; the driver's figures are printed beside them.
//
//   ./build/bench/pacing_bench [rate] [workers] [seconds] [host:port]
//   ./build/bench/pacing_bench 10000 30 10
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "run/benchmark.h"
#include "run/pacing.h"
#include "stats/histogram.h"
#include "resp/resp.h"

using namespace searchbench;  // the program's library

namespace {

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  std::vector<std::int64_t> late;  // sorted, nanoseconds (the baseline)
  LatencyHistogram lateUs;         // or whole microseconds (the driver)
  double cpu = 0, wall = 0;

  // The lateness at position q * n of the n operations in ascending order.
  double QuantileUs(double q) const {
    if (!late.empty())
      return static_cast<double>(
                 late[std::min(late.size() - 1, static_cast<std::size_t>(q * late.size()))]) /
             1000;
    std::uint64_t n = 0;
    for (const auto& e : lateUs) n += e.second;
    if (n == 0) return 0;
    const auto at = std::min(n - 1, static_cast<std::uint64_t>(q * static_cast<double>(n)));
    std::uint64_t seen = 0;
    for (const auto& [us, count] : lateUs) {
      seen += count;
      if (at < seen) return static_cast<double>(us);
    }
    return 0;
  }
  double MaxUs() const {
    if (!late.empty()) return static_cast<double>(late.back()) / 1000;
    return lateUs.empty() ? 0.0 : static_cast<double>(lateUs.back().first);
  }
};

void print(const char* what, const Figures& f, std::uint64_t n) {
  std::printf(
      "%-9s lateness µs p50 %.0f  p99 %.0f  p999 %.0f  max %.0f;  CPU %.2f %% of one core, "
      "%.2f µs an operation\n",
      what, f.QuantileUs(0.5), f.QuantileUs(0.99), f.QuantileUs(0.999), f.MaxUs(),
      100 * f.cpu / f.wall, 1e6 * f.cpu / static_cast<double>(n));
}

// One thread waiting for every due time of the schedule in turn.
Figures floorRun(std::uint64_t rate, std::uint64_t n) {
  Figures f;
  f.late.reserve(n);
  LowerTimerSlack();
  const double cpu0 = cpuSeconds();
  Schedule schedule(rate, MonoNs() + 1'000'000);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::int64_t due = schedule.DueOf(i);
    f.late.push_back(WaitUntil(due, 0) - due);
  }
  f.cpu = cpuSeconds() - cpu0;
  f.wall = static_cast<double>(MonoNs() - schedule.Start()) / 1e9;
  std::sort(f.late.begin(), f.late.end());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t rate = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const std::int64_t workers = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 30;
  const std::uint64_t secs = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10;
  const std::string addr = argc > 4 ? argv[4] : "";
  const std::uint64_t n = rate * secs;

  std::vector<std::unique_ptr<resp::Conn>> conns;
  Operation op = [](std::int64_t) { return OpOutcome{}; };
  if (!addr.empty()) {
    for (std::int64_t i = 0; i < workers; ++i) {
      auto [c, err] = resp::Connect(addr);
      if (!err.Ok()) {
        std::fprintf(stderr, "%s\n", err.Text().c_str());
        return 1;
      }
      conns.push_back(std::move(c));
    }
    op = [&conns](std::int64_t k) {
      resp::Status e = conns[static_cast<std::size_t>(k)]->Do("PING", {}).err;
      return e.Ok() ? OpOutcome{} : OpOutcome{Status::Error(e.Text())};
    };
  }

  const Figures base = floorRun(rate, n);

  const double cpu0 = cpuSeconds();
  const RunResult r = CountedRun("pace", workers, n, op, {.rate = rate, .lateness = true});
  Figures drv;
  drv.cpu = cpuSeconds() - cpu0;
  drv.wall = r.rows[0].totalTime;

  drv.lateUs = r.lateness;

  std::printf("target %llu/s over %lld workers for %llu s against %s\n",
              static_cast<unsigned long long>(rate), static_cast<long long>(workers),
              static_cast<unsigned long long>(secs),
              addr.empty() ? "an operation that does nothing" : addr.c_str());
  print("baseline", base, n);
  print("driver", drv, n);
  std::printf("driver/baseline   p99 lateness %.2f, CPU %.2f\n",
              drv.QuantileUs(0.99) / std::max(base.QuantileUs(0.99), 1.0),
              (drv.cpu / drv.wall) / (base.cpu / base.wall));
  std::printf("achieved          %.2f/s (%.3f %% of the target); table qps %.2f\n", r.achievedRate,
              100 * r.achievedRate / static_cast<double>(rate), r.rows[0].qps);
  std::printf("late over 1 ms    %llu of %llu\n", static_cast<unsigned long long>(r.lateCount),
              static_cast<unsigned long long>(r.operationCount));
  return 0;
}
