// tachymeter.h: the latency store of one benchmark run and its statistics.
//
// A Tachymeter keeps durations (signed 64-bit nanoseconds) in a fixed ring of
// Size slots; Calc sorts a copy and summarises it as Metrics.
//
//   auto t = Tachymeter::New(Config{.Size = n, .Safe = false, .HBins = 0});
//   for (std::uint64_t us : latencies) t->AddTime(us * 1000);
//   Metrics m = t->Calc();
//
// Thread rules: AddTime may be called from many threads at once (each caller
// gets its own slot through one atomic increment; no lock). Calc holds the
// store's lock while it copies the ring, and does not exclude AddTime; call it
// once the samples are in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Settings for a new store.
struct Config {
  std::int64_t Size = 0;   // number of ring slots
  bool Safe = false;       // accepted and ignored
  std::int64_t HBins = 0;  // histogram bins; 0 (or below) selects 10
};

// An ordered list of durations with the three ordering operations.
struct timeSlice {
  std::vector<std::int64_t> v;

  std::size_t Len() const { return v.size(); }
  // Element i is strictly smaller than element j: sorting by Less is ascending.
  bool Less(std::size_t i, std::size_t j) const { return v[i] < v[j]; }
  void Swap(std::size_t i, std::size_t j) { std::swap(v[i], v[j]); }
};

// A list of bins; each bin maps a range label ("1ms - 3ms") to its count.
// Every bin Calc builds holds exactly one label.
using Histogram = std::vector<std::map<std::string, std::uint64_t>>;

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
  // Absent when the statistics cover no sample.
  std::optional<::Histogram> Histogram;
  std::int64_t HistogramBinSize = 0;  // width of one bin, nanoseconds
  std::int64_t Samples = 0;           // samples the statistics were computed from
  std::int64_t Count = 0;             // samples ever added to the store
};

// The position, in an ascending list of n samples, of Calc's q-th percentile
// (P75 to P999): trunc(q * n + 0.5) - 1, the product and the sum each rounded
// to a double, clamped to 0..n-1; 0 when n is below 1.
std::int64_t PercentileIndex(double q, std::int64_t n);

class Tachymeter {
 public:
  // A new empty store of c.Size zeroed slots (a negative size counts as 0)
  // with c.HBins histogram bins, or 10 when c.HBins is 0 or negative. The
  // caller owns it.
  static std::unique_ptr<Tachymeter> New(const Config& c);

  // Records one duration: the n-th call writes slot (n - 1) mod Size, so past
  // Size samples the oldest slot is overwritten. On a store of Size 0 the
  // sample is counted but not kept. Allocates nothing; takes no lock.
  void AddTime(std::int64_t t);

  // The statistics of the samples held (the latest Size of them); an all-zero
  // Metrics with no histogram when none is held. Leaves the store unchanged;
  // may be called any number of times. Defined in calcs.cc.
  Metrics Calc() const;
  // Calc, and when sorted is not null it receives the ascending copy the
  // statistics were computed from (left unchanged when no sample is held),
  // so a caller that needs the samples in order does not sort them again.
  Metrics Calc(std::vector<std::int64_t>* sorted) const;

  // The store's own lock (BasicLockable, so std::lock_guard works on it).
  void lock() const { Mutex.lock(); }
  bool try_lock() const { return Mutex.try_lock(); }
  void unlock() const { Mutex.unlock(); }

  mutable std::mutex Mutex;             // held by Calc while it reads the counters and ring
  std::uint64_t Size = 0;               // number of ring slots
  timeSlice Times;                      // the ring, exactly Size durations
  std::atomic<std::uint64_t> Count{0};  // AddTime calls so far
  std::int64_t WallTime = 0;            // optional wall-clock span; 0 means not set
  std::int64_t HBins = 10;              // histogram bins used by Calc

 private:
  Tachymeter() = default;
};
