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
// Every worker thread is created and ready before any call; all are released
// at once, and the run's wall time counts from that release to the end of
// the last worker's loop (the threads' exit and join are not part of it).
//
// Closed loop (no target rate): a worker sends its next call when the last
// one has returned; the latency of a call runs from the end of the one before
// (or the release) to its own return, so one clock reading serves each call.
//
// At a target rate (RunOptions::rate, pacing.h): operation i of the run is
// due at release + i / rate. A free worker takes the next due time, waits for
// it and calls; each call records its response time (due time to return) and
// its service time (call to return), and the table shows a row for each:
// "<action>" and "<action>-service".
//
// Thread rules: worker k writes only its own latency lists; the driver reads
// the lists only after the join. No lock on the timed path; a rated run shares
// one atomic counter, the schedule's. An error returned by the operation is
// fatal (Fatal from log.h: one log line, exit status 2, no table) on whichever
// worker it happens, unless the run was interrupted (interrupt.h): workers
// test interrupt::Interrupted() before each call and stop, and a call that
// fails once it is set was given up: not recorded, not fatal. An interrupted
// counted run's qps counts the calls recorded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "run/pacing.h"
#include "run/progress.h"
#include "stats/results.h"
#include "base/status.h"
#include "stats/tachymeter.h"

namespace searchbench {

// The outcome of one operation call. drained: the operation found nothing
// left to do and contacted no server (the write operation on a drained
// queue). err: the call failed; a driver treats that as fatal.
// tag: what the call was about (a search's query), recorded beside its
// latency when the run keeps tags (RunOptions::tagCount).
struct [[nodiscard]] OpOutcome {
  Status err;
  bool drained = false;
  std::uint64_t tag = 0;
};

// A benchmark operation: called by worker thread_index (0 to N - 1) with its
// own number; must allow concurrent calls with distinct numbers.
using Operation = std::function<OpOutcome(std::int64_t thread_index)>;

// How a driver paces and prepares its run.
struct RunOptions {
  // Target operations per second over all workers; 0 keeps the closed loop.
  std::uint64_t rate = 0;
  // Counted runs: seconds of calls before the measured run, on the same
  // workers, recorded nowhere; the run's wall time starts after them.
  std::uint64_t warmupSeconds = 0;
  // Also build each row's histogram and timeline (for the results file):
  // the histogram from the sorted copy Calc makes anyway, the timeline from
  // the workers' lists and second marks before they are freed.
  bool keepResults = false;
  // When given, worker k records each recorded call in side->Worker(k)
  // (progress.h) and the release is marked with Started; it must have a
  // gauge for every worker. Left null where no status line is drawn.
  progress::Side* side = nullptr;
  // With keepResults, when not 0: each recorded call's OpOutcome::tag (below
  // tagCount) is kept beside its latency, and each row gets the figures of
  // every tag's calls (ResultRow::queries), at 8 more bytes a call.
  std::uint64_t tagCount = 0;
};

// What a driver run computed. A closed-loop run has one row; a rated run two:
// response times ("<action>") and service times ("<action>-service"), with
// the same Samples, Time(s) and qps.
struct RunResult {
  // With RunOptions::keepResults, each row also holds its histogram and
  // timeline (and, with RunOptions::tagCount, its figures by tag, their
  // texts left empty); else only what the table shows.
  std::vector<ResultRow> rows;
  // Every latency of rows[r], as latencies[r] holds it after Calc (in
  // nanoseconds, worker 0's first, each worker's in the order recorded;
  // perWorker gives how many each worker recorded). Held as long as the
  // result, so that whatever else is made of a run sees what the table saw.
  std::vector<std::unique_ptr<Tachymeter>> latencies;
  std::vector<std::uint64_t> perWorker;
  std::int64_t workerCount = 0;
  // Rated runs: operations recorded, how many of them were sent kLateNs or
  // more after they were due, and the rate at which they were sent: the
  // operations over the time from the start to the last send plus one
  // interval (exactly the target when every send was on time).
  std::uint64_t operationCount = 0;
  std::uint64_t lateCount = 0;
  double achievedRate = 0;
};

// The log line for a rated run that fell short of its target (RateHeld,
// pacing.h): achieved rate below 99 % of the target, or more than 1 % of
// its operations sent over 1 ms late. nullopt for a run that held its
// rate, for a run that sent nothing, and for a closed-loop run.
std::optional<std::string> RateNotHeldText(const RunResult& r);

// Runs maxCount calls of f over concurrency workers and prints the table.
// Closed loop: the calls are shared by getThreadCnt and every one is
// recorded, a drained one included. At a rate: workers take the next call of
// the schedule until maxCount are taken; a drained call is not recorded and
// ends its worker. Wall time and qps count from the release of the workers
// to the end of the last one; qps is maxCount divided by the wall time. Returns what the
// table shows.
RunResult counted_benchmark(const std::string& action, std::int64_t concurrency,
                            std::uint64_t maxCount, const Operation& f,
                            const RunOptions& options = {});

// Runs f on concurrency workers until the wall clock passes the second
// endtime (whole seconds since the Unix epoch): a worker starts a call while
// the current second is at most endtime (at a rate, while both the due time
// and the current time are). A worker whose call comes back drained does not
// record it and stops. qps is the number of recorded calls divided by the
// wall time, which ends when the last worker ends.
RunResult timed_benchmark(const std::string& action, std::int64_t concurrency,
                          std::uint64_t endtime, const Operation& f,
                          const RunOptions& options = {});

// The number of calls counted worker thread_index makes: maxCount /
// concurrency each, the last worker also the remainder. 0 when concurrency is
// below 1.
std::uint64_t getThreadCnt(std::int64_t thread_index, std::int64_t concurrency,
                           std::uint64_t maxCount);

// Writes two line feeds, then the result table of the rows and one line
// feed, to standard output: two write(2) calls, so each arrives whole. A
// failed write is fatal ("cannot write the result table: " and the reason).
void printResultTable(const std::vector<ResultRow>& rows);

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
  // Appends us. True when the append may have been slow: it opened a block
  // or wrote the first slot of a memory page (a page fault when the page is
  // new), so a caller timing across it reads the clock again.
  bool Append(std::uint64_t us) {
    bool grew = false;
    if (next_ == end_) {
      Grow(0);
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
  // The latencies as contiguous pieces, in the order appended.
  std::vector<std::span<const std::uint64_t>> Pieces() const;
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

// The counted and timed runs without the printing. Concurrency below 1 starts
// no worker.
RunResult CountedRun(const std::string& action, std::int64_t concurrency, std::uint64_t maxCount,
                     const Operation& f, const RunOptions& options = {});
RunResult TimedRun(const std::string& action, std::int64_t concurrency, std::uint64_t endtime,
                   const Operation& f, const RunOptions& options = {});
// A timed run that lasts lengthNs from the release of its workers (a
// worker starts a call, or at a rate takes a due time, while before that
// end), in place of an end second; the same loops as TimedRun. No warm-up
// (RunOptions::warmupSeconds is not read): a caller that wants one runs
// another RunFor first. The capacity search's probes are runs of this kind.
RunResult RunFor(const std::string& action, std::int64_t concurrency, std::int64_t lengthNs,
                 const Operation& f, const RunOptions& options = {});

// Holds workers until every one is ready, then lets them all go at once.
// Each worker calls ArriveAndWait once; the driver calls WaitAll, sets up
// what the workers read after the release, then Open. What the driver wrote
// before Open is visible to every worker after ArriveAndWait.
class StartGate {
 public:
  explicit StartGate(std::int64_t workers);
  void ArriveAndWait();
  void WaitAll();
  void Open();

 private:
  std::atomic<std::int64_t> waiting_;
  std::atomic<bool> open_{false};
};

// The loop of counted worker thread_index: maxcnt calls, each latency appended
// to *latencies in whole microseconds. Room for maxcnt latencies is reserved
// before the first call, and before the worker arrives at gate (when given).
// marker (when given) notes where each wall-clock second starts. tags (when
// given) gets each recorded call's OpOutcome::tag, in step with latencies;
// so in the other loops.
void CountedWorker(std::int64_t thread_index, std::uint64_t maxcnt, const Operation& f,
                   LatencyList* latencies, StartGate* gate = nullptr,
                   SecondMarker* marker = nullptr, progress::Gauge* gauge = nullptr,
                   LatencyList* tags = nullptr);

// The wall-clock time minus the monotonic time, in nanoseconds, now. A run
// takes it once at its start; its workers then derive the wall-clock second
// from their monotonic readings alone.
std::int64_t WallClockOffset();

// The first monotonic reading whose wall-clock second is past endtime.
std::int64_t MonoDeadline(std::uint64_t endtime, std::int64_t wallOffset);

// The loop of timed worker thread_index: calls until the monotonic clock
// reaches deadline (MonoDeadline), or until a call comes back drained (not
// recorded). One clock reading per call serves as the end of that call, the
// end test and the start of the next.
void TimedWorker(std::int64_t thread_index, std::int64_t deadline, const Operation& f,
                 LatencyList* latencies, SecondMarker* marker = nullptr,
                 progress::Gauge* gauge = nullptr, LatencyList* tags = nullptr);

// The loop of a worker at a target rate: takes the schedule's next slot
// until its index reaches limit or its due time (or the time of sending)
// reaches deadline, or a call comes back drained (not recorded); records
// each call's response and service time in whole microseconds.
struct RatedTally {
  std::uint64_t late = 0;     // calls sent kLateNs or more after their due time
  std::int64_t lastSent = 0;  // when the last recorded call was sent; 0: none
};
// wake: how late sleeps end, shared by the run's workers.
RatedTally RatedWorker(std::int64_t thread_index, Schedule& schedule, WakeLatency& wake,
                       std::uint64_t limit, std::int64_t deadline, const Operation& f,
                       LatencyList* response, LatencyList* service, SecondMarker* marker = nullptr,
                       progress::Gauge* gauge = nullptr, LatencyList* tags = nullptr);

// The table printResultTable writes, without the line feeds around it.
std::string ResultTableText(const std::vector<ResultRow>& rows);

// v in fixed notation with exactly two decimals, rounded to nearest from the
// exact binary value with ties to even (0.125 gives "0.12").
std::string FixedTwo(double v);

}  // namespace searchbench
