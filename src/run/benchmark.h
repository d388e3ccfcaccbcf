// benchmark.h: the counted and timed drivers and the result table.
//
// A driver starts N worker threads (numbers 0 to N - 1), each calling the
// operation again and again with its own number and timing every call on the
// monotonic clock; it computes the run's figures from a count per whole
// microsecond (histogram.h) and prints the run's table on standard output.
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
// Recording. Each worker logs its calls in its own SecondLog (second_log.h),
// under the wall-clock second each started in; while the workers run, the
// driver's thread folds every second they have all left into the run's
// SecondFolder about every 250 ms: a count per whole microsecond for the
// run (one for each row), the timeline and the figures by tag, and frees
// the second. After the join it folds the rest and computes each row's
// Metrics with HistogramMetrics, which are Calc's on the list of the same
// latencies to the last digit. So a run's memory does not grow with its
// length: it holds the seconds still open, one count per distinct latency,
// and a few numbers a second for the timeline.
//
// Thread rules: worker k writes only its own log; the driver's thread folds
// what the workers have published and reads the rest after the join. No lock
// on the timed path; a rated run shares one atomic counter, the schedule's.
// An error returned by the operation is fatal (Fatal from log.h: one log
// line, exit status 2, no table) on whichever worker it happens, unless the
// run was interrupted (interrupt.h): workers test interrupt::Interrupted()
// before each call and stop, and a call that fails once it is set was given
// up: not recorded, not fatal. An interrupted counted run's qps counts the
// calls recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "run/pacing.h"
#include "run/progress.h"
#include "stats/histogram.h"
#include "stats/results.h"
#include "stats/second_log.h"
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

class WallRelease;

// Tags gathered into groups (a query file's categories): group g is named
// names[g], and tag t (below RunOptions::tagCount) belongs to group
// groupOf[t].
struct TagGroups {
  std::vector<std::string> names;
  std::vector<std::uint32_t> groupOf;
};

// How a driver paces and prepares its run.
struct RunOptions {
  // Target operations per second over all workers; 0 keeps the closed loop.
  std::uint64_t rate = 0;
  // Counted runs: seconds of calls before the measured run, on the same
  // workers, recorded nowhere; the run's wall time starts after them.
  std::uint64_t warmupSeconds = 0;
  // Also keep each row's histogram and timeline (for the results file): the
  // histogram the figures were computed from, and the timeline the folder
  // builds second by second as the run goes.
  bool keepResults = false;
  // When given, worker k records each recorded call in side->Worker(k)
  // (progress.h) and the release is marked with Started; it must have a
  // gauge for every worker. Left null where no status line is drawn.
  progress::Side* side = nullptr;
  // With keepResults, when not 0: each recorded call's OpOutcome::tag (below
  // tagCount) is logged beside its latency, and each row gets the figures
  // of every tag's calls (ResultRow::queries), from a count per whole
  // microsecond for each tag.
  std::uint64_t tagCount = 0;
  // When given, the workers, all ready, are released by it (WallRelease:
  // at a wall-clock time, and together with the other drivers sharing it)
  // instead of at once; the run's start is the instant it gives, and its
  // seconds (and a timed run's end) go by the release's clock offset.
  WallRelease* release = nullptr;
  // At a rate: operation 0 is due this long after the start, and operation
  // i i / rate later (a client's place among the interleaved schedules of a
  // plan of several clients). Below 1 / rate.
  std::int64_t scheduleOffsetNs = 0;
  // At a rate: also count how late each operation was sent
  // (RunResult::lateness).
  bool lateness = false;
  // With tagCount, when given: the run keeps each call's tag (with or
  // without keepResults: the tag is logged either way) and computes a row
  // per group (RunResult::groupRows); the groups outlive the run.
  const TagGroups* groups = nullptr;
};

// What a driver run computed. A closed-loop run has one row; a rated run two:
// response times ("<action>") and service times ("<action>-service"), with
// the same Samples, Time(s) and qps.
struct RunResult {
  // With RunOptions::keepResults, each row also holds its histogram and
  // timeline (and, with RunOptions::tagCount, its figures by tag, their
  // texts left empty); else only what the table shows.
  std::vector<ResultRow> rows;
  std::int64_t workerCount = 0;
  // Rated runs: operations recorded, how many of them were sent kLateNs or
  // more after they were due, and the rate at which they were sent: the
  // operations over the time from the start to the last send plus one
  // interval (exactly the target when every send was on time).
  std::uint64_t operationCount = 0;
  std::uint64_t lateCount = 0;
  double achievedRate = 0;
  // Rated runs with RunOptions::lateness: how late each operation was sent,
  // in whole microseconds (its response time minus its service time, so
  // within 1 µs).
  LatencyHistogram lateness;
  // With RunOptions::groups: one row per group in their order, for each row
  // of rows in its order (at a rate, every group's response times, then
  // every group's service times, named "<group>-service"). A group's
  // figures are HistogramMetrics of the merged histograms of its tags, so
  // exactly those of its calls; Time(s) is the run's, qps its samples over
  // it. With keepResults each also holds its histogram.
  std::vector<ResultRow> groupRows;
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
// table shows. With RunOptions::groups, the groups' table follows
// (PrintResultTables); so for timed_benchmark.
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

// The same bytes as printResultTable of rows and then of groupRows, the
// second table in the same write(2) call as the first, so that no other
// table (the other side of a read-write run) comes between them.
void PrintResultTables(const std::vector<ResultRow>& rows, const std::vector<ResultRow>& groupRows);

// ---- The pieces of a run, for tests and benchmarks. ----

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

// When the workers of one or more drivers are released: once every driver
// sharing it has all its workers ready and, when it has a time, not before
// that wall-clock time (-start-at). Drivers that share one (the two sides of
// a read-write run) are released together: each is given the same
// monotonic instant as its start, and each sleeps to it on its own thread.
//
//   WallRelease release(2, startAtNs, "2026-12-15T09:00:00Z");  // both sides
//   ... in each driver, its workers ready: start = release.Wait(); open the gate
//   release.ReleasedWallNs();                   // once both runs are done
//
// The offset of the two clocks is read once, when the release is made (just
// before the runs start); the drivers that use it take the same offset for
// their seconds and end, so that by their clocks no call comes before the
// time. The time becomes a monotonic one when the last driver is ready; the
// driver sleeps to it on the monotonic clock, in slices of 100 ms, and spins
// the last 50 µs as a paced worker does (pacing.h). When the last driver was ready only after
// the time, the log says by how much and the release is at once. Ctrl-C
// while waiting (interrupt.h) ends the process with status 130 within a
// slice, as it does before any run.
//
// Thread rules: each of the drivers calls Wait once, from its own thread;
// the other methods after every Wait has returned.
class WallRelease {
 public:
  // drivers: how many call Wait. wallNs: the time, in nanoseconds since the
  // Unix epoch; none releases as soon as every driver is ready. label: the
  // time as the user wrote it, for the log line.
  explicit WallRelease(int drivers = 1, std::optional<std::int64_t> wallNs = std::nullopt,
                       std::string label = "");
  WallRelease(const WallRelease&) = delete;
  WallRelease& operator=(const WallRelease&) = delete;

  // Blocks until the release; returns its monotonic instant, the same for
  // every driver (the start of each driver's run).
  std::int64_t Wait();
  // When the release happened by the wall clock, nanoseconds since the Unix
  // epoch: when the last driver's wait ended (at or a little after the
  // instant: how late its thread woke), by the offset of the clocks read
  // when the instant was set.
  std::int64_t ReleasedWallNs() const { return wokeMono_ + offset_; }
  // How long after the time the last driver was ready; 0 when before it,
  // or without a time.
  std::int64_t LateNs() const { return late_; }
  // The wall-clock time minus the monotonic time when it was made
  // (WallClockOffset); any thread.
  std::int64_t WallOffset() const { return offset_; }

 private:
  const int drivers_;
  const std::optional<std::int64_t> wallNs_;
  const std::string label_;
  std::mutex mu_;
  std::condition_variable set_;
  int arrived_ = 0;
  bool decided_ = false;
  const std::int64_t offset_;
  std::int64_t releaseMono_ = 0;
  std::int64_t wokeMono_ = 0;
  std::int64_t late_ = 0;
};

// The loop of counted worker thread_index: maxcnt calls, each logged in log
// (its latency in whole microseconds and its OpOutcome::tag; the log's
// folder decides what it keeps), after the worker arrives at gate (when
// given). Closes the log when the loop ends; so do the other loops.
void CountedWorker(std::int64_t thread_index, std::uint64_t maxcnt, const Operation& f,
                   SecondLog& log, StartGate* gate = nullptr, progress::Gauge* gauge = nullptr);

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
                 SecondLog& log, progress::Gauge* gauge = nullptr);

// The loop of a worker at a target rate: takes the schedule's next slot
// until its index reaches limit or its due time (or the time of sending)
// reaches deadline, or a call comes back drained (not recorded); logs each
// call's response and service time in whole microseconds (a log of two
// columns).
struct RatedTally {
  std::uint64_t late = 0;     // calls sent kLateNs or more after their due time
  std::int64_t lastSent = 0;  // when the last recorded call was sent; 0: none
};
// wake: how late sleeps end, shared by the run's workers.
RatedTally RatedWorker(std::int64_t thread_index, Schedule& schedule, WakeLatency& wake,
                       std::uint64_t limit, std::int64_t deadline, const Operation& f,
                       SecondLog& log, progress::Gauge* gauge = nullptr);

// The table printResultTable writes, without the line feeds around it.
std::string ResultTableText(const std::vector<ResultRow>& rows);

// v in fixed notation with exactly two decimals, rounded to nearest from the
// exact binary value with ties to even (0.125 gives "0.12").
std::string FixedTwo(double v);

}  // namespace searchbench
