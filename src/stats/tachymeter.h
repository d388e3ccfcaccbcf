// tachymeter.h: a list of latencies and its statistics: what defines every
// figure of a run's table and results file.
//
// A Tachymeter keeps durations (signed 64-bit nanoseconds) in the order
// added; Calc sorts a copy and summarises it as Metrics. The drivers do not
// keep such a list: they count latencies per whole microsecond and compute
// the same Metrics from the counts (HistogramMetrics, histogram.h), in
// memory that does not grow with the run. Calc stays as the definition the
// tests hold those figures to.
//
//   auto t = Tachymeter::New(Config{.Size = n});
//   for (std::uint64_t us : latencies) t->AddTime(us * 1000);
//   Metrics m = t->Calc();
//
// Thread rules: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace searchbench {

// Settings for a new store.
struct Config {
  std::int64_t Size = 0;  // samples to make room for (a negative size counts as 0)
};

// The statistics of one store. Durations are nanoseconds.
struct Metrics {
  struct {
    std::int64_t Cumulative = 0;  // sum of the samples
    std::int64_t HMean = 0;       // harmonic mean
    std::int64_t Avg = 0;
    std::int64_t P50 = 0;
    std::int64_t P75 = 0;
    std::int64_t P95 = 0;
    std::int64_t P99 = 0;
    std::int64_t P999 = 0;
    std::int64_t Long5p = 0;   // mean of the slowest five per cent
    std::int64_t Short5p = 0;  // mean of the fastest five per cent
    std::int64_t Max = 0;
    std::int64_t Min = 0;
    std::int64_t StdDev = 0;
    std::int64_t Range = 0;  // Max - Min
  } Time;
  struct {
    double Second = 0;  // operations per second
  } Rate;
  std::int64_t Samples = 0;  // samples the statistics were computed from
  std::int64_t Count = 0;    // samples added to the store (the same number)
};

// The position, in an ascending list of n samples, of Calc's q-th percentile
// (P75 to P999): trunc(q * n + 0.5) - 1, the product and the sum each rounded
// to a double, clamped to 0..n-1; 0 when n is below 1.
std::int64_t PercentileIndex(double q, std::int64_t n);

class Tachymeter {
 public:
  // A new empty store with room for c.Size samples. The caller owns it.
  static std::unique_ptr<Tachymeter> New(const Config& c);

  // Records one duration; past the room made at New the store grows.
  void AddTime(std::int64_t t) { Times.push_back(t); }

  // The statistics of the samples held; an all-zero Metrics when none is.
  // Leaves the store unchanged; may be called any number of times. Defined
  // in calcs.cc.
  Metrics Calc() const;
  // Calc, and when sorted is not null it receives the ascending copy the
  // statistics were computed from (left unchanged when no sample is held),
  // so a caller that needs the samples in order does not sort them again.
  Metrics Calc(std::vector<std::int64_t>* sorted) const;

  std::vector<std::int64_t> Times;  // the samples, in the order added

 private:
  Tachymeter() = default;
};

}  // namespace searchbench
