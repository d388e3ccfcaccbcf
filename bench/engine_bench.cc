// Costs of the benchmark engine itself.
//
// TimedWorkerLoop / CountedWorkerLoop: what one timed or counted call costs
// the real worker loop around an operation that does nothing (one clock
// reading, the end test, the log's Note and Add); target 40 ns per call at
// most. With Arg 1, the status-line gauge on top: at most 5 ns more. Each
// batch logs into a fresh SecondFolder; what the driver's thread does with
// the entries (folding them into the run's histogram) is timed apart, as
// fold_ns per call. Compare two builds with bench/worker_loop_ab.sh.
// CountedWorkerLoopTags: the same with each call's tag kept (Arg 1000
// queries) against none (Arg 0).
// CalcVsSort: Calc on 10 million latencies against std::sort of the same
// samples in the same run; target calc_per_sort at most 2.
//
//   ./build/bench/engine_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "run/benchmark.h"
#include "stats/second_log.h"
#include "stats/tachymeter.h"

using namespace searchbench;  // the program's library

namespace {

constexpr std::int64_t kBatch = 1 << 20;  // calls per worker run

std::uint64_t farEndSecond() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()) +
         3600;
}

// An operation that does nothing kBatch times, then reports itself drained,
// which ends a timed worker without recording that call.
Operation nothingThenDrained(std::int64_t* left) {
  return [left](std::int64_t) {
    if (--*left < 0) return OpOutcome{.err = Status(), .drained = true};
    return OpOutcome{};
  };
}

// What a worker-loop benchmark counts outside its timed part.
struct LoopTally {
  std::int64_t calls = 0;
  double foldS = 0;

  // The driver's part after a batch, with the timing paused: folds the
  // batch's entries (timed apart, as fold time) and counts its calls.
  void Fold(benchmark::State& state, std::unique_ptr<SecondFolder> folder) {
    state.PauseTiming();
    const auto t0 = std::chrono::steady_clock::now();
    folder->Finish();
    foldS += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    calls += static_cast<std::int64_t>(folder->Latencies().Count());
    folder.reset();
    state.ResumeTiming();
  }

  // ns_per_call, and fold_ns per call when withFold.
  void Report(benchmark::State& state, bool withFold) const {
    state.counters["ns_per_call"] = benchmark::Counter(
        static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (withFold)
      state.counters["fold_ns"] =
          foldS * 1e9 / static_cast<double>(std::max<std::int64_t>(calls, 1));
    state.SetItemsProcessed(calls);
  }
};

// Arg 1: the worker also publishes each call in a status-line gauge, as a
// run on a terminal does; Arg 0 is the same loop without, in the same run
// (target: at most 5 ns more).
void TimedWorkerLoop(benchmark::State& state) {
  const std::int64_t deadline = MonoDeadline(farEndSecond(), WallClockOffset());
  const bool shown = state.range(0) != 0;
  progress::Side side("search", 1, {});
  LoopTally tally;
  for (auto _ : state) {
    std::int64_t left = kBatch;
    auto folder = std::make_unique<SecondFolder>(1, WallClockOffset(),
                                                 SecondFolder::Shape{.histograms = true});
    TimedWorker(0, deadline, nothingThenDrained(&left), folder->Worker(0),
                shown ? &side.Worker(0) : nullptr);
    tally.Fold(state, std::move(folder));
  }
  tally.Report(state, true);
}
BENCHMARK(TimedWorkerLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void CountedWorkerLoop(benchmark::State& state) {
  const Operation nothing = [](std::int64_t) { return OpOutcome{}; };
  LoopTally tally;
  for (auto _ : state) {
    auto folder = std::make_unique<SecondFolder>(1, WallClockOffset(),
                                                 SecondFolder::Shape{.histograms = true});
    CountedWorker(0, kBatch, nothing, folder->Worker(0));
    tally.Fold(state, std::move(folder));
  }
  tally.Report(state, false);
}
BENCHMARK(CountedWorkerLoop)->Unit(benchmark::kMillisecond);

// The counted loop keeping each call's tag (its query), as a run with
// -queries and -results or a categorized query file does, over Arg
// queries (the call's tag cycling through them), against Arg 0 (no tag
// kept) in the same run: ns_per_call is the worker's cost, fold_ns the
// driver's, which also counts each latency under its tag.
void CountedWorkerLoopTags(benchmark::State& state) {
  const auto tags = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t next = 0;
  const Operation tagged = [&](std::int64_t) {
    OpOutcome r;
    r.tag = tags == 0 ? 0 : next++ % tags;
    return r;
  };
  LoopTally tally;
  for (auto _ : state) {
    auto folder = std::make_unique<SecondFolder>(
        1, WallClockOffset(), SecondFolder::Shape{.tagCount = tags, .histograms = true});
    CountedWorker(0, kBatch, tagged, folder->Worker(0));
    tally.Fold(state, std::move(folder));
  }
  tally.Report(state, true);
}
BENCHMARK(CountedWorkerLoopTags)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

// Latencies as a run records them: whole microseconds around 300 µs with a
// long tail, stored as nanoseconds.
std::vector<std::int64_t> latencySamples(std::size_t n) {
  std::mt19937_64 rng(42);
  std::lognormal_distribution<double> us(std::log(300.0), 0.6);
  std::vector<std::int64_t> v(n);
  for (auto& x : v) x = static_cast<std::int64_t>(us(rng)) * 1000;
  return v;
}

void CalcVsSort(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::int64_t> samples = latencySamples(n);
  auto store = Tachymeter::New(Config{.Size = static_cast<std::int64_t>(n)});
  for (std::int64_t s : samples) store->AddTime(s);

  using Clock = std::chrono::steady_clock;
  double sortSeconds = 0, calcSeconds = 0;
  bool calcFirst = false;
  for (auto _ : state) {
    std::vector<std::int64_t> copy = samples;  // not timed: Calc's own copy is
    double sortS, calcS;
    auto timeSort = [&] {
      const auto t0 = Clock::now();
      std::sort(copy.begin(), copy.end());
      benchmark::DoNotOptimize(copy.data());
      sortS = std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto timeCalc = [&] {
      const auto t0 = Clock::now();
      Metrics m = store->Calc();
      benchmark::DoNotOptimize(m);
      calcS = std::chrono::duration<double>(Clock::now() - t0).count();
    };
    if (calcFirst) {
      timeCalc();
      timeSort();
    } else {
      timeSort();
      timeCalc();
    }
    calcFirst = !calcFirst;  // alternate, so neither always runs on a warm cache
    sortSeconds += sortS;
    calcSeconds += calcS;
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["sort_ms"] = sortSeconds / iters * 1e3;
  state.counters["calc_ms"] = calcSeconds / iters * 1e3;
  state.counters["calc_per_sort"] = calcSeconds / sortSeconds;
}
BENCHMARK(CalcVsSort)->Arg(10'000'000)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
