// benchmark.h: the counted and timed drivers and the result table.
//
// A driver starts N worker threads (numbers 0 to N - 1), each calling the
// operation again and again with its own number and timing every call on the
// monotonic clock; after the join it feeds the latencies into a Tachymeter and
// prints the run's table on standard output.
//
//   counted_benchmark("search", 30, 200000,
//                     [&](std::int64_t k) { return OpOutcome{searchOnce(k)}; });
//
// Thread rules: worker k writes only its own latency list; the driver reads
// the lists only after the join. No lock and no shared counter on the timed
// path. An error returned by the operation is fatal (Fatal from log.h: one
// log line, exit status 2, no table) on whichever worker it happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "status.h"
#include "tachymeter.h"

// The outcome of one operation call. drained: the operation found nothing
// left to do and contacted no server (the write operation on a drained
// queue). err: the call failed; a driver treats that as fatal.
struct [[nodiscard]] OpOutcome {
  Status err;
  bool drained = false;
};

// A benchmark operation: called by worker thread_index (0 to N - 1) with its
// own number; must allow concurrent calls with distinct numbers.
using Operation = std::function<OpOutcome(std::int64_t thread_index)>;

// Runs maxCount calls of f shared over concurrency workers (getThreadCnt) and
// prints the table. Every call is recorded, a drained one included. Wall
// time and qps count from the start of the workers to the join; qps is
// maxCount divided by the wall time.
void counted_benchmark(const std::string& action, std::int64_t concurrency, std::uint64_t maxCount,
                       const Operation& f);

// Runs f on concurrency workers until the wall clock passes the second
// endtime (whole seconds since the Unix epoch): a worker starts a call while
// the current second is at most endtime. A worker whose call comes back
// drained does not record it and stops. qps is the number of recorded calls
// divided by the wall time, which ends when the last worker ends.
void timed_benchmark(const std::string& action, std::int64_t concurrency, std::uint64_t endtime,
                     const Operation& f);

// The number of calls counted worker thread_index makes: maxCount /
// concurrency each, the last worker also the remainder. 0 when concurrency is
// below 1.
std::uint64_t getThreadCnt(std::int64_t thread_index, std::int64_t concurrency,
                           std::uint64_t maxCount);

// Writes two line feeds, then the result table and one line feed, to standard
// output: two write(2) calls, so each arrives whole. A failed write is fatal
// ("cannot write the result table: " and the reason).
void printResultTable(const std::string& action, const Metrics& m, double totalTime, double qps);

// ---- The pieces of a run, for tests and benchmarks. ----

// The latencies of one worker, in whole microseconds, in the order recorded.
// Kept in blocks: growing never copies what is already recorded, so a timed
// worker that cannot know its count in advance appends at the same cost as a
// counted one with its share reserved. One thread at a time.
class LatencyList {
 public:
  LatencyList() = default;
  LatencyList(LatencyList&&) = default;
  LatencyList& operator=(LatencyList&&) = default;

  // Makes room for n more latencies in one block, allocated now.
  void Reserve(std::size_t n);
  void Append(std::uint64_t us) {
    if (next_ == end_) Grow(0);
    *next_++ = us;
  }
  std::size_t Size() const;
  // Calls f(us) for every latency, in the order appended.
  template <class F>
  void ForEach(F&& f) const {
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const std::uint64_t* p = blocks_[b].data.get();
      const std::uint64_t* last = b + 1 == blocks_.size() ? next_ : p + blocks_[b].used;
      for (; p != last; ++p) f(*p);
    }
  }

 private:
  struct Free {
    void operator()(std::uint64_t* p) const;
  };
  using BlockPtr = std::unique_ptr<std::uint64_t[], Free>;
  static BlockPtr allocBlock(std::size_t cap);
  struct Block {
    BlockPtr data;
    std::size_t used = 0;  // set when the block is closed
  };
  // Closes the current block and opens one of at least n slots.
  void Grow(std::size_t n);

  std::vector<Block> blocks_;
  std::size_t closed_ = 0;  // latencies in closed blocks
  std::size_t lastCap_ = 0;
  std::uint64_t* next_ = nullptr;
  std::uint64_t* end_ = nullptr;
};

// The figures of one driver run: the statistics, the wall time in seconds and
// the operations per second.
struct RunTotals {
  Metrics metrics;
  double totalTime = 0;
  double qps = 0;
};

// The counted and timed runs without the printing. Concurrency below 1 starts
// no worker.
RunTotals countedRun(std::int64_t concurrency, std::uint64_t maxCount, const Operation& f);
RunTotals timedRun(std::int64_t concurrency, std::uint64_t endtime, const Operation& f);

// The loop of counted worker thread_index: maxcnt calls, each latency appended
// to *latencies in whole microseconds. Room for maxcnt latencies is reserved
// before the first call.
void countedWorker(std::int64_t thread_index, std::uint64_t maxcnt, const Operation& f,
                   LatencyList* latencies);

// The wall-clock time minus the monotonic time, in nanoseconds, now. A run
// takes it once at its start; its workers then derive the wall-clock second
// from their monotonic readings alone.
std::int64_t wallClockOffset();

// The loop of timed worker thread_index: calls until the wall-clock second
// (monotonic reading + wallOffset) is past endtime, or until a call comes
// back drained (not recorded). One clock reading per call serves both the end
// test and the start of the latency.
void timedWorker(std::int64_t thread_index, std::uint64_t endtime, std::int64_t wallOffset,
                 const Operation& f, LatencyList* latencies);

// The table printResultTable writes, without the line feeds around it.
std::string resultTableText(const std::string& action, const Metrics& m, double totalTime,
                            double qps);

// v in fixed notation with exactly two decimals, rounded to nearest from the
// exact binary value with ties to even (0.125 gives "0.12").
std::string fixedTwo(double v);
