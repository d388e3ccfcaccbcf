#include "run/benchmark.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/duration.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "table/table.h"

namespace searchbench {

namespace {

// Whole microseconds from t0 to t1, truncated.
std::uint64_t micros(std::int64_t t0, std::int64_t t1) {
  return static_cast<std::uint64_t>(t1 - t0) / 1000;
}

// Starts worker(k) for k = 0..n-1 on its own thread; each must arrive at gate
// once it is ready. Once every one has, calls release() (which sets up the
// run and opens the gate), then whileRunning() on this thread, and returns
// release()'s result after every worker has finished. A thread that cannot
// be started is fatal.
template <class Worker, class Release, class WhileRunning>
auto runWorkers(std::int64_t n, Worker worker, StartGate& gate, Release release,
                WhileRunning whileRunning) {
  std::vector<std::jthread> workers;
  workers.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    try {
      workers.emplace_back([&, i] { worker(i); });
    } catch (const std::system_error& e) {
      Fatal(Status::Error("cannot start worker " + std::to_string(i) + ": " + e.what()));
    }
  }
  gate.WaitAll();
  auto result = release();
  whileRunning();
  return result;
}  // every jthread joins here

// Counts down the workers whose loops have ended; the driver's thread waits
// on it in slices, folding the run's seconds between them.
class Countdown {
 public:
  explicit Countdown(std::int64_t n) : left_(n) {}
  void Done() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  // True once every worker is done; false after d without that.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t left_;
};

// How often the driver folds the seconds the workers have left.
constexpr std::chrono::milliseconds kFoldEvery{250};

// Seconds as s + r / 1e9 from whole seconds s and remaining nanoseconds r.
double seconds(std::int64_t elapsedNs) {
  const std::int64_t s = elapsedNs / 1'000'000'000;
  const std::int64_t r = elapsedNs % 1'000'000'000;
  return static_cast<double>(s) + static_cast<double>(r) / 1e9;
}

void outOfMemory(std::int64_t thread_index) {
  Fatal(Status::Error("out of memory for the latencies of worker " + std::to_string(thread_index)));
}

// The rows of a run from its folder (finished): one row of response (or
// plain) latencies, and at a rate a second of service times. Each row's
// figures come from the run's count per whole microsecond; with keepResults
// the row also keeps that histogram, the timeline and the figures by tag.
RunResult collect(const std::string& action, std::int64_t workers, std::uint64_t rate,
                  double totalTime, std::optional<std::uint64_t> qpsCount,
                  const SecondFolder& folder, bool keepResults, bool tagged) {
  RunResult out;
  out.workerCount = workers;
  const unsigned columns = rate > 0 ? 2 : 1;
  out.rows.resize(columns);
  for (unsigned c = 0; c < columns; ++c) {
    ResultRow& row = out.rows[c];
    row.action = c == 0 ? action : action + "-service";
    LatencyHistogram h = folder.Latencies(c).Histogram();
    row.metrics = HistogramMetrics(h);
    if (c == 0)
      for (const auto& e : h) out.operationCount += e.second;
    if (keepResults) {
      row.histogram = std::move(h);
      row.timeline = folder.Timeline(c);
      if (tagged) row.queries = folder.ByTag(c);
    }
  }
  const double qps = static_cast<double>(qpsCount ? *qpsCount : out.operationCount) / totalTime;
  for (ResultRow& r : out.rows) {
    r.totalTime = totalTime;
    r.qps = qps;
    r.targetRate = rate;
  }
  out.lateness = folder.Lateness().Histogram();  // empty unless asked for
  return out;
}

// The rows of each group of tags (RunResult::groupRows): for each column,
// a row per group from the merged histograms of its tags.
std::vector<ResultRow> rowsByGroup(const TagGroups& groups, std::uint64_t tagCount,
                                   unsigned columns, const SecondFolder& folder,
                                   const RunResult& run, bool keepResults) {
  std::vector<ResultRow> out;
  for (unsigned c = 0; c < columns; ++c) {
    std::vector<LatencyHistogram> merged(groups.names.size());
    for (std::uint64_t t = 0; t < tagCount && t < groups.groupOf.size(); ++t) {
      LatencyHistogram& h = merged.at(groups.groupOf[t]);
      h = MergeHistograms(h, folder.TagHistogram(t, c));
    }
    for (std::size_t g = 0; g < groups.names.size(); ++g) {
      ResultRow& row = out.emplace_back();
      row.action = c == 0 ? groups.names[g] : groups.names[g] + "-service";
      row.metrics = HistogramMetrics(merged[g]);
      row.totalTime = run.rows[c].totalTime;
      row.qps = static_cast<double>(row.metrics.Samples) / row.totalTime;
      row.targetRate = run.rows[c].targetRate;
      if (keepResults) row.histogram = std::move(merged[g]);
    }
  }
  return out;
}

}  // namespace

StartGate::StartGate(std::int64_t workers) : waiting_(workers) {}

void StartGate::ArriveAndWait() {
  if (waiting_.fetch_sub(1, std::memory_order_acq_rel) == 1) waiting_.notify_all();
  open_.wait(false, std::memory_order_acquire);
}

void StartGate::WaitAll() {
  for (std::int64_t v = waiting_.load(std::memory_order_acquire); v > 0;
       v = waiting_.load(std::memory_order_acquire))
    waiting_.wait(v, std::memory_order_acquire);
}

void StartGate::Open() {
  open_.store(true, std::memory_order_release);
  open_.notify_all();
}

std::uint64_t getThreadCnt(std::int64_t thread_index, std::int64_t concurrency,
                           std::uint64_t maxCount) {
  if (concurrency < 1) return 0;
  const auto conc = static_cast<std::uint64_t>(concurrency);
  const std::uint64_t avg_len = maxCount / conc;
  const std::uint64_t remain = maxCount % conc;
  return thread_index == concurrency - 1 ? avg_len + remain : avg_len;
}

void CountedWorker(std::int64_t thread_index, std::uint64_t maxcnt, const Operation& f,
                   SecondLog& log, StartGate* gate, progress::Gauge* gauge) {
  if (gate) gate->ArriveAndWait();
  try {
    // Each call's end is the next call's start: one clock reading a call.
    // Between the two lie only the test and the log's Note and Add, a few
    // nanoseconds, unless one of them allocated, and then the clock is read
    // again.
    std::int64_t t0 = MonoNs();
    for (std::uint64_t cnt = 0; cnt < maxcnt && !interrupt::Interrupted(); ++cnt) {
      if (log.Note(t0)) t0 = MonoNs();
      OpOutcome r = f(thread_index);
      const std::int64_t t1 = MonoNs();
      if (!r.err.Ok()) {
        // Fatal, unless the run was interrupted: then the call was given up
        // (its connection shut down), and it is not recorded.
        if (!interrupt::Interrupted()) Fatal(r.err);
        break;
      }
      const std::uint64_t us = micros(t0, t1);
      if (gauge) gauge->Record(us, t1);
      t0 = log.Add(us, r.tag) ? MonoNs() : t1;
    }
  } catch (const std::bad_alloc&) {
    outOfMemory(thread_index);
  }
  log.Close();
}

WallRelease::WallRelease(int drivers, std::optional<std::int64_t> wallNs, std::string label)
    : drivers_(drivers), wallNs_(wallNs), label_(std::move(label)), offset_(WallClockOffset()) {}

namespace {

// Sleeps until the monotonic clock reaches at, in slices that let Ctrl-C
// end the process, then spins the last stretch. Returns the reading at
// which it stopped.
std::int64_t sleepToRelease(std::int64_t at) {
  constexpr std::int64_t kSliceNs = 100'000'000;
  constexpr std::int64_t kSpinNs = WakeLatency::kMaxMarginNs;
  std::int64_t now = MonoNs();
  if (now >= at) return now;
  LowerTimerSlack();
  for (; at - now > kSliceNs + kSpinNs; now = MonoNs()) {
    WaitUntil(now + kSliceNs, 0);
    if (interrupt::Interrupted()) std::_Exit(interrupt::kStatus);
  }
  return WaitUntil(at, kSpinNs);
}

}  // namespace

std::int64_t WallRelease::Wait() {
  std::unique_lock lock(mu_);
  if (++arrived_ == drivers_) {
    // The last driver ready sets the instant.
    const std::int64_t ready = MonoNs();
    releaseMono_ = ready;
    if (wallNs_) {
      const std::int64_t target = *wallNs_ - offset_;
      if (target > ready) {
        releaseMono_ = target;
      } else {
        late_ = ready - target;
        Log("preparation ended " + DurationText(late_) + " after the start time " + label_ +
            ": starting at once");
      }
    }
    decided_ = true;
    set_.notify_all();
  } else {
    set_.wait(lock, [this] { return decided_; });
  }
  const std::int64_t at = releaseMono_;
  lock.unlock();
  const std::int64_t woke = sleepToRelease(at);
  lock.lock();
  wokeMono_ = std::max(wokeMono_, woke);
  return at;
}

std::int64_t WallClockOffset() {
  const std::int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  return wall - MonoNs();
}

// The first monotonic reading whose wall-clock second is past endtime (taken
// as signed): the start of second endtime + 1, clamped to the int64 range.
std::int64_t MonoDeadline(std::uint64_t endtime, std::int64_t wallOffset) {
  const __int128 end = static_cast<std::int64_t>(endtime);
  const __int128 d = (end + 1) * 1'000'000'000 - wallOffset;
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (d < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

void TimedWorker(std::int64_t thread_index, std::int64_t deadline, const Operation& f,
                 SecondLog& log, progress::Gauge* gauge) {
  try {
    std::int64_t t0 = MonoNs();
    while (t0 < deadline && !interrupt::Interrupted()) {
      if (log.Note(t0)) t0 = MonoNs();
      OpOutcome r = f(thread_index);
      const std::int64_t t1 = MonoNs();
      if (!r.err.Ok()) {
        // Fatal, unless the run was interrupted: then the call was given up
        // (its connection shut down), and it is not recorded.
        if (!interrupt::Interrupted()) Fatal(r.err);
        break;
      }
      if (r.drained) break;  // nothing left to do: not a measured call
      const std::uint64_t us = micros(t0, t1);
      if (gauge) gauge->Record(us, t1);
      t0 = log.Add(us, r.tag) ? MonoNs() : t1;
    }
  } catch (const std::bad_alloc&) {
    outOfMemory(thread_index);
  }
  log.Close();
}

RatedTally RatedWorker(std::int64_t thread_index, Schedule& schedule, WakeLatency& wake,
                       std::uint64_t limit, std::int64_t deadline, const Operation& f,
                       SecondLog& log, progress::Gauge* gauge) {
  RatedTally tally;
  try {
    for (;;) {
      const Schedule::Slot slot = schedule.Take();
      if (slot.index >= limit || slot.due >= deadline) break;
      std::int64_t sent = WaitUntil(slot.due, wake);
      if (sent >= deadline || interrupt::Interrupted()) break;
      if (log.Note(sent)) sent = MonoNs();  // it allocated: the call goes now
      OpOutcome r = f(thread_index);
      const std::int64_t done = MonoNs();
      if (!r.err.Ok()) {
        // Fatal, unless the run was interrupted: then the call was given up
        // (its connection shut down), and it is not recorded.
        if (!interrupt::Interrupted()) Fatal(r.err);
        break;
      }
      if (r.drained) break;  // its due time is not recorded
      const std::uint64_t us = micros(slot.due, done);
      if (gauge) gauge->Record(us, done);
      log.Add(us, micros(sent, done), r.tag);
      if (sent - slot.due >= kLateNs) ++tally.late;
      tally.lastSent = sent;
    }
  } catch (const std::bad_alloc&) {
    outOfMemory(thread_index);
  }
  log.Close();
  return tally;
}

namespace {

// What each worker of a run owns besides its log; the driver reads it after
// the join.
struct alignas(64) WorkerState {
  RatedTally tally;
  std::int64_t end = 0;  // when its loop ended
};

// Runs f on n workers: closed loop (counted shares, or until deadline) or at
// options.rate (until limit calls or deadline). deadlineOf, given the release
// time, gives the deadline.
template <class DeadlineOf>
RunResult run(const std::string& action, std::int64_t concurrency, std::uint64_t limit,
              bool counted, DeadlineOf deadlineOf, const Operation& f, const RunOptions& options) {
  const std::int64_t n = std::max<std::int64_t>(concurrency, 0);
  const bool rated = options.rate > 0;
  const bool tagged = options.tagCount > 0 && (options.keepResults || options.groups != nullptr);
  std::vector<WorkerState> states(static_cast<std::size_t>(n));
  const std::int64_t warmupNs =
      counted ? static_cast<std::int64_t>(
                    std::min<std::uint64_t>(options.warmupSeconds, 1'000'000'000) * 1'000'000'000)
              : 0;
  // Every latency is counted once for the run, per row; the timeline and
  // the figures by tag only when results are kept. Seconds go by the
  // release's clock offset when the run has one.
  SecondFolder folder(static_cast<std::size_t>(n),
                      options.release ? options.release->WallOffset() : WallClockOffset(),
                      {.columns = rated ? 2u : 1u,
                       .tagCount = tagged ? options.tagCount : 0,
                       .timeline = options.keepResults,
                       .histograms = true,
                       .lateness = rated && options.lateness});
  Countdown running(n);
  StartGate gate(n), afterWarmup(n);
  Schedule schedule(options.rate, 0);
  WakeLatency wake;
  std::int64_t deadline = 0, warmupEnd = 0;  // set before the gate opens

  auto warmUp = [&](std::int64_t i) {
    while (MonoNs() < warmupEnd && !interrupt::Interrupted()) {
      OpOutcome r = f(i);
      if (!r.err.Ok() && interrupt::Interrupted()) break;  // given up
      if (!r.err.Ok()) Fatal(r.err);
      if (r.drained) break;
    }
    afterWarmup.ArriveAndWait();
  };
  auto worker = [&](std::int64_t i) {
    WorkerState& w = states[static_cast<std::size_t>(i)];
    SecondLog& log = folder.Worker(static_cast<std::size_t>(i));
    progress::Gauge* gauge = options.side ? &options.side->Worker(i) : nullptr;
    if (!rated && counted && warmupNs == 0) {
      CountedWorker(i, getThreadCnt(i, n, limit), f, log, &gate, gauge);
    } else if (!rated && counted) {
      // The warm-up runs between the two gates.
      gate.ArriveAndWait();
      warmUp(i);
      CountedWorker(i, getThreadCnt(i, n, limit), f, log, nullptr, gauge);
    } else {
      if (rated) LowerTimerSlack();
      gate.ArriveAndWait();
      if (warmupNs > 0) warmUp(i);
      if (rated)
        w.tally = RatedWorker(i, schedule, wake, limit, deadline, f, log, gauge);
      else
        TimedWorker(i, deadline, f, log, gauge);
    }
    w.end = MonoNs();
    running.Done();
  };
  auto release = [&] {
    std::int64_t start = options.release ? options.release->Wait() : MonoNs();
    deadline = deadlineOf(start);
    if (warmupNs > 0) {
      warmupEnd = start + warmupNs;
      gate.Open();
      afterWarmup.WaitAll();
      start = MonoNs();
      schedule.SetStart(start + options.scheduleOffsetNs);
      if (options.side) options.side->Started(start);
      afterWarmup.Open();
    } else {
      schedule.SetStart(start + options.scheduleOffsetNs);
      if (options.side) options.side->Started(start);
      gate.Open();
    }
    return start;
  };
  // While the workers run, this thread folds the seconds they have left.
  const std::int64_t start = runWorkers(n, worker, gate, release, [&] {
    while (!running.WaitFor(kFoldEvery)) folder.Fold();
  });
  folder.Finish();
  // An interrupted counted run did fewer calls than it was given: its qps
  // counts the calls recorded.
  if (interrupt::Interrupted()) counted = false;
  // The run ends when the last worker's loop ends; the threads' exits and
  // the join are not part of it.
  std::int64_t end = n > 0 ? start : MonoNs();
  RatedTally all;
  for (const WorkerState& w : states) {
    end = std::max(end, w.end);
    all.late += w.tally.late;
    all.lastSent = std::max(all.lastSent, w.tally.lastSent);
  }
  const double totalTime = seconds(end - start);

  RunResult out = collect(action, n, options.rate, totalTime,
                          counted ? std::optional<std::uint64_t>(limit) : std::nullopt, folder,
                          options.keepResults, tagged);
  if (tagged && options.groups != nullptr)
    out.groupRows = rowsByGroup(*options.groups, options.tagCount, rated ? 2 : 1, folder, out,
                                options.keepResults);
  out.lateCount = all.late;
  if (rated && out.operationCount > 0) {
    const double span = static_cast<double>(all.lastSent - schedule.Start()) / 1e9 +
                        1 / static_cast<double>(options.rate);
    out.achievedRate = static_cast<double>(out.operationCount) / span;
  }
  return out;
}

}  // namespace

RunResult CountedRun(const std::string& action, std::int64_t concurrency, std::uint64_t maxCount,
                     const Operation& f, const RunOptions& options) {
  return run(
      action, concurrency, maxCount, true,
      [](std::int64_t) { return std::numeric_limits<std::int64_t>::max(); }, f, options);
}

RunResult TimedRun(const std::string& action, std::int64_t concurrency, std::uint64_t endtime,
                   const Operation& f, const RunOptions& options) {
  RunOptions o = options;
  o.warmupSeconds = 0;
  const std::int64_t wallOffset =
      options.release ? options.release->WallOffset() : WallClockOffset();
  return run(
      action, concurrency, std::numeric_limits<std::uint64_t>::max(), false,
      [&](std::int64_t) { return MonoDeadline(endtime, wallOffset); }, f, o);
}

RunResult RunFor(const std::string& action, std::int64_t concurrency, std::int64_t lengthNs,
                 const Operation& f, const RunOptions& options) {
  RunOptions o = options;
  o.warmupSeconds = 0;
  const std::int64_t length = std::max<std::int64_t>(lengthNs, 0);
  return run(
      action, concurrency, std::numeric_limits<std::uint64_t>::max(), false,
      [length](std::int64_t start) {
        return start > std::numeric_limits<std::int64_t>::max() - length
                   ? std::numeric_limits<std::int64_t>::max()
                   : start + length;
      },
      f, o);
}

std::optional<std::string> RateNotHeldText(const RunResult& r) {
  // A run that sent nothing (nothing was due before its end, or nothing was
  // left to write) had no rate to hold.
  if (r.rows.empty() || r.rows[0].targetRate == 0 || r.operationCount == 0) return std::nullopt;
  const double achieved = r.achievedRate;
  if (RateHeld(r.rows[0].targetRate, achieved, r.operationCount, r.lateCount)) return std::nullopt;
  const double latePct =
      r.operationCount == 0 ? 0
                        : 100.0 * static_cast<double>(r.lateCount) / static_cast<double>(r.operationCount);
  return "target rate " + std::to_string(r.rows[0].targetRate) + "/s not held: achieved " +
         FixedTwo(achieved) + "/s; " + FixedTwo(latePct) +
         " % of operations started over 1ms late (all " + std::to_string(r.workerCount) +
         " workers busy); raise -c or lower the rate";
}

namespace {

RunResult report(RunResult r) {
  if (r.groupRows.empty())
    printResultTable(r.rows);
  else
    PrintResultTables(r.rows, r.groupRows);
  if (auto text = RateNotHeldText(r)) Log(*text);
  return r;
}

}  // namespace

RunResult counted_benchmark(const std::string& action, std::int64_t concurrency,
                            std::uint64_t maxCount, const Operation& f, const RunOptions& options) {
  return report(CountedRun(action, concurrency, maxCount, f, options));
}

RunResult timed_benchmark(const std::string& action, std::int64_t concurrency,
                          std::uint64_t endtime, const Operation& f, const RunOptions& options) {
  return report(TimedRun(action, concurrency, endtime, f, options));
}

std::string FixedTwo(double v) {
  char buf[400];  // the largest double has 309 integer digits
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, res.ptr);
}

namespace {

std::vector<sbtable::Cell> tableRow(const std::string& action, const Metrics& m, double totalTime,
                                    double qps) {
  using sbtable::Cell;
  return {
      Cell::Text(action),
      Cell::Number(std::to_string(m.Samples)),
      Cell::Text(FixedTwo(totalTime)),
      Cell::Text(FixedTwo(qps)),
      Cell::Number(DurationText(m.Time.Avg)),
      Cell::Number(DurationText(m.Time.P50)),
      Cell::Number(DurationText(m.Time.P75)),
      Cell::Number(DurationText(m.Time.P95)),
      Cell::Number(DurationText(m.Time.P99)),
      Cell::Number(DurationText(m.Time.P999)),
      Cell::Number(DurationText(m.Time.Max)),
      Cell::Number(DurationText(m.Time.Min)),
      Cell::Number(DurationText(m.Time.Range)),
  };
}

const std::vector<std::string>& rowHeader() {
  static const std::vector<std::string> header = {"Action", "Samples", "Time(s)", "qps", "Avg",
                                                  "p50",    "p75",     "p95",     "p99", "p999",
                                                  "Max",    "Min",     "Range"};
  return header;
}

void writeTable(std::string table) {
  table.push_back('\n');
  Status written = WriteOver(STDOUT_FILENO, "\n\n");
  if (written.Ok()) written = WriteOver(STDOUT_FILENO, table);
  if (!written.Ok()) Fatal(Status::Error("cannot write the result table: " + written.Text()));
}

}  // namespace

std::string ResultTableText(const std::vector<ResultRow>& rows) {
  std::vector<std::vector<sbtable::Cell>> cells;
  for (const ResultRow& r : rows)
    cells.push_back(tableRow(r.action, r.metrics, r.totalTime, r.qps));
  return sbtable::Render(rowHeader(), cells);
}

void printResultTable(const std::vector<ResultRow>& rows) { writeTable(ResultTableText(rows)); }

void PrintResultTables(const std::vector<ResultRow>& rows,
                       const std::vector<ResultRow>& groupRows) {
  // printResultTable's bytes twice: the first table's line feed, the second
  // one's two, then the second table.
  writeTable(ResultTableText(rows) + "\n\n\n" + ResultTableText(groupRows));
}

}  // namespace searchbench
