// Costs of the histogram statistics against the list they replace, each pair
// measured in the same run, the two alternating so that neither always runs
// on a warm cache.
//
// The baselines are the list the drivers appended every latency to before
// they logged them by second (kept below as it was: blocks that double,
// huge pages from 2 MiB, and the second marks beside it).
//
// RecordVsAppend: one worker's cost per latency: LatencyRecorder::Record
// against LatencyList::Append, over the same 1 Mi latencies, each into a
// fresh recorder and a fresh list, the "may have been slow" flag used as a
// worker uses it. Arg 0: latencies around 300 µs with a tail (the fast
// pieces); Arg 1: around 150 ms (past the fast pieces: the slow path, far
// pieces and the table); Arg 2: as Arg 0 into one recorder kept across
// iterations (a worker past its first million calls). Target
// record_per_append at most 1 for Args 0 and 2.
//
// LogVsMarks: the same with -results: SecondLog::Note and Add against
// SecondMarker::Note and LatencyList::Append, calls 1 µs apart; Arg 1 with
// tags (one Add against two appends). The folder folds after each batch
// (timeline, run histogram, tags), timed apart as fold_ns per call: that
// runs on the driver's thread, not the worker's.
//
// FiguresVsCalc: the table's figures of 10 million latencies: Calc on the
// list against the merged recorders' Histogram() and HistogramMetrics.
//
//   ./build/bench/stats_bench
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "stats/histogram.h"
#include "stats/recorder.h"
#include "stats/second_log.h"
#include "stats/tachymeter.h"

using namespace searchbench;  // the program's library

namespace {

using Clock = std::chrono::steady_clock;

// One worker's latencies as the drivers used to keep them, in order.
class LatencyList {
 public:
  // Appends us; true when the append may have been slow (a new block, or
  // the first slot of a page).
  bool Append(std::uint64_t us) {
    bool grew = false;
    if (next_ == end_) {
      grow();
      grew = true;
    }
    std::uint64_t* p = next_++;
    *p = us;
    return grew || (reinterpret_cast<std::uintptr_t>(p) & 4095) == 0;
  }
  std::size_t Size() const {
    if (blocks_.empty()) return 0;
    return closed_ + static_cast<std::size_t>(next_ - blocks_.back().data.get());
  }

 private:
  struct Free {
    void operator()(std::uint64_t* p) const { std::free(p); }
  };
  using BlockPtr = std::unique_ptr<std::uint64_t[], Free>;
  struct Block {
    BlockPtr data;
    std::size_t used = 0;
  };
  static BlockPtr allocBlock(std::size_t cap) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    std::size_t bytes = cap * sizeof(std::uint64_t);
    void* p;
    if (bytes >= kHuge) {
      bytes = (bytes + kHuge - 1) / kHuge * kHuge;
      p = std::aligned_alloc(kHuge, bytes);
      if (p) ::madvise(p, bytes, MADV_HUGEPAGE);
    } else {
      p = std::malloc(bytes);
    }
    if (!p) throw std::bad_alloc();
    return BlockPtr(static_cast<std::uint64_t*>(p));
  }
  void grow() {
    if (!blocks_.empty()) {
      Block& last = blocks_.back();
      last.used = static_cast<std::size_t>(next_ - last.data.get());
      closed_ += last.used;
    }
    const std::size_t cap = std::max(lastCap_ * 2, std::size_t{8192});
    blocks_.push_back(Block{allocBlock(cap), 0});
    lastCap_ = cap;
    next_ = blocks_.back().data.get();
    end_ = next_ + cap;
  }

  std::vector<Block> blocks_;
  std::size_t closed_ = 0;
  std::size_t lastCap_ = 0;
  std::uint64_t* next_ = nullptr;
  std::uint64_t* end_ = nullptr;
};

// Where each wall-clock second starts in a list, as the drivers noted it.
class SecondMarker {
 public:
  explicit SecondMarker(std::int64_t wallOffsetNs) : offset_(wallOffsetNs) {}
  void Note(std::int64_t monoNs, std::size_t index) {
    if (monoNs >= next_) enter(monoNs, index);
  }

 private:
  [[gnu::noinline]] void enter(std::int64_t monoNs, std::size_t index) {
    constexpr std::int64_t kSecond = 1'000'000'000;
    const std::int64_t wall = monoNs + offset_;
    std::int64_t second = wall / kSecond;
    if (wall % kSecond < 0) --second;
    marks_.push_back({second, index});
    next_ = (second + 1) * kSecond - offset_;
  }
  std::int64_t offset_;
  std::int64_t next_ = std::numeric_limits<std::int64_t>::min();
  std::vector<std::pair<std::int64_t, std::size_t>> marks_;
};

std::vector<std::uint64_t> latenciesUs(std::size_t n, double medianUs, unsigned seed = 42) {
  std::mt19937_64 rng(seed);
  std::lognormal_distribution<double> us(std::log(medianUs), 0.6);
  std::vector<std::uint64_t> v(n);
  for (auto& x : v) x = static_cast<std::uint64_t>(us(rng));
  return v;
}

double secondsOf(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Times a() and b() once each, in alternating order across iterations;
// afterA() runs after each a(), untimed.
template <class A, class B, class AfterA>
void alternate(benchmark::State& state, const char* aName, const char* bName, const char* ratio,
               double per, A a, B b, AfterA afterA) {
  double aS = 0, bS = 0;
  bool aFirst = false;
  for (auto _ : state) {
    double ta = 0, tb = 0;
    auto runA = [&] {
      const auto t0 = Clock::now();
      a();
      ta = secondsOf(t0);
      afterA();
    };
    auto runB = [&] {
      const auto t0 = Clock::now();
      b();
      tb = secondsOf(t0);
    };
    if (aFirst) {
      runA();
      runB();
    } else {
      runB();
      runA();
    }
    aFirst = !aFirst;
    aS += ta;
    bS += tb;
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters[aName] = aS / iters * per;
  state.counters[bName] = bS / iters * per;
  state.counters[ratio] = aS / bS;
}
template <class A, class B>
void alternate(benchmark::State& state, const char* aName, const char* bName, const char* ratio,
               double per, A a, B b) {
  alternate(state, aName, bName, ratio, per, a, b, [] {});
}

constexpr std::size_t kBatch = std::size_t{1} << 20;

void RecordVsAppend(benchmark::State& state) {
  const std::vector<std::uint64_t> us = latenciesUs(kBatch, state.range(0) == 1 ? 150'000 : 300);
  const bool steady = state.range(0) == 2;
  LatencyRecorder kept;
  std::uint64_t slow = 0;
  alternate(
      state, "record_ns", "append_ns", "record_per_append", 1e9 / kBatch,
      [&] {
        LatencyRecorder fresh;
        LatencyRecorder& r = steady ? kept : fresh;
        for (std::uint64_t x : us) slow += r.Record(x);
        benchmark::DoNotOptimize(r);
      },
      [&] {
        LatencyList l;
        for (std::uint64_t x : us) slow += l.Append(x);
        benchmark::DoNotOptimize(l);
      });
  benchmark::DoNotOptimize(slow);
}
BENCHMARK(RecordVsAppend)->Arg(0)->Arg(1)->Arg(2)->Iterations(200)->Unit(benchmark::kMillisecond);

void LogVsMarks(benchmark::State& state) {
  const bool tagged = state.range(0) != 0;
  const std::vector<std::uint64_t> us = latenciesUs(kBatch, 300);
  std::uint64_t slow = 0;
  std::int64_t clockA = 0, clockB = 0;  // made-up monotonic times, 1 µs a call
  SecondFolder folder(1, 0, {.tagCount = tagged ? 16u : 0u, .histograms = true});
  SecondLog& log = folder.Worker(0);
  double foldS = 0;
  alternate(
      state, "log_ns", "marks_ns", "log_per_marks", 1e9 / kBatch,
      [&] {
        for (std::size_t i = 0; i < us.size(); ++i) {
          slow += log.Note(clockA);
          slow += log.Add(us[i], i & 15);
          clockA += 1000;
        }
      },
      [&] {
        LatencyList l, tags;
        SecondMarker marker(0);
        for (std::size_t i = 0; i < us.size(); ++i) {
          marker.Note(clockB, l.Size());
          if (tagged) slow += tags.Append(i & 15);
          slow += l.Append(us[i]);
          clockB += 1000;
        }
        benchmark::DoNotOptimize(l);
        benchmark::DoNotOptimize(tags);
        benchmark::DoNotOptimize(marker);
      },
      [&] {
        // What the folder's thread does with them, off the worker's path:
        // timed apart.
        const auto t0 = Clock::now();
        folder.Fold();
        foldS += secondsOf(t0);
      });
  benchmark::DoNotOptimize(slow);
  state.counters["fold_ns"] = foldS / static_cast<double>(state.iterations()) * 1e9 / kBatch;
}
BENCHMARK(LogVsMarks)->Arg(0)->Arg(1)->Iterations(100)->Unit(benchmark::kMillisecond);

void FiguresVsCalc(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint64_t> us = latenciesUs(n, 300);
  auto store = Tachymeter::New(Config{.Size = static_cast<std::int64_t>(n)});
  std::vector<LatencyRecorder> workers(30);
  for (std::size_t i = 0; i < n; ++i) {
    store->AddTime(static_cast<std::int64_t>(us[i] * 1000));
    workers[i % workers.size()].Record(us[i]);
  }
  LatencyRecorder merged;
  for (const LatencyRecorder& w : workers) merged.Absorb(w);
  alternate(
      state, "histogram_ms", "calc_ms", "histogram_per_calc", 1e3,
      [&] {
        Metrics m = HistogramMetrics(merged.Histogram());
        benchmark::DoNotOptimize(m);
      },
      [&] {
        Metrics m = store->Calc();
        benchmark::DoNotOptimize(m);
      });
  if (HistogramMetrics(merged.Histogram()).Time.StdDev != store->Calc().Time.StdDev)
    state.SkipWithError("the figures differ");
  // Merging the 30 workers' recorders, once (not in the ratio).
  const auto t0 = Clock::now();
  LatencyRecorder again;
  for (const LatencyRecorder& w : workers) again.Absorb(w);
  state.counters["merge30_ms"] = secondsOf(t0) * 1e3;
  state.counters["distinct"] = static_cast<double>(merged.Histogram().size());
}
BENCHMARK(FiguresVsCalc)->Arg(10'000'000)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
