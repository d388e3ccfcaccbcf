#include "run/benchmark.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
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
// run and opens the gate) and returns its result after every worker has
// finished. A thread that cannot be started is fatal.
template <class Worker, class Release>
auto runWorkers(std::int64_t n, Worker worker, StartGate& gate, Release release) {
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
  return release();
}  // every jthread joins here

// Seconds as s + r / 1e9 from whole seconds s and remaining nanoseconds r.
double seconds(std::int64_t elapsedNs) {
  const std::int64_t s = elapsedNs / 1'000'000'000;
  const std::int64_t r = elapsedNs % 1'000'000'000;
  return static_cast<double>(s) + static_cast<double>(r) / 1e9;
}

// Fills a store sized to the recorded latencies, worker by worker in the
// order recorded, and computes its statistics. Each list is freed once it is
// in the store, so the lists, the store and the sorted copy Calc makes are
// never all held at once: a run peaks at 16 bytes a latency, not 24. With
// row asked for, the histogram is taken from Calc's own
// sorted copy, which is then freed; the timeline is built from the lists and
// marks before the lists go.
Metrics calcAll(std::vector<LatencyList>& latencyPer, std::unique_ptr<Tachymeter>* keep,
                std::vector<std::uint64_t>* perWorker, ResultRow* row,
                std::vector<std::vector<SecondMark>>* marks) {
  std::uint64_t total = 0;
  for (const LatencyList& l : latencyPer) total += l.Size();
  if (row && marks) {
    std::vector<WorkerTimeline> workers(latencyPer.size());
    for (std::size_t i = 0; i < latencyPer.size(); ++i) {
      workers[i].pieces = latencyPer[i].Pieces();
      if (i < marks->size()) workers[i].marks = (*marks)[i];
    }
    row->timeline = BuildTimeline(workers);
  }
  auto store = Tachymeter::New(Config{.Size = static_cast<std::int64_t>(total)});
  if (perWorker) perWorker->clear();
  for (LatencyList& l : latencyPer) {
    if (perWorker) perWorker->push_back(l.Size());
    l.ForEach([&](std::uint64_t us) { store->AddTime(static_cast<std::int64_t>(us * 1000)); });
    l = LatencyList();
  }
  Metrics m;
  if (row) {
    std::vector<std::int64_t> sorted;
    m = store->Calc(&sorted);
    row->histogram = HistogramOfSorted(sorted);
  } else {
    m = store->Calc();
  }
  *keep = std::move(store);
  return m;
}

void outOfMemory(std::int64_t thread_index) {
  Fatal(Status::Error("out of memory for the latencies of worker " + std::to_string(thread_index)));
}

// The figures of each tag's calls: tags[w] holds the tag of each latency of
// latencyPer[w], in step. One pass counts, one places the latencies by tag.
std::vector<QueryResult> figuresByTag(const std::vector<LatencyList>& latencyPer,
                                      const std::vector<LatencyList>& tags,
                                      std::uint64_t tagCount) {
  std::vector<std::uint64_t> start(static_cast<std::size_t>(tagCount) + 1, 0);
  for (const LatencyList& t : tags)
    t.ForEach([&](std::uint64_t tag) {
      if (tag < tagCount) ++start[static_cast<std::size_t>(tag) + 1];
    });
  for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
  std::vector<std::uint64_t> placed(static_cast<std::size_t>(start.back()));
  std::vector<std::uint64_t> next(start.begin(), start.end() - 1);
  for (std::size_t w = 0; w < latencyPer.size() && w < tags.size(); ++w) {
    const std::vector<std::span<const std::uint64_t>> tagPieces = tags[w].Pieces();
    std::size_t piece = 0, at = 0;
    latencyPer[w].ForEach([&](std::uint64_t us) {
      while (piece < tagPieces.size() && at == tagPieces[piece].size()) ++piece, at = 0;
      if (piece == tagPieces.size()) return;
      const std::uint64_t tag = tagPieces[piece][at++];
      if (tag < tagCount) placed[next[static_cast<std::size_t>(tag)]++] = us;
    });
  }
  std::vector<QueryResult> out;
  out.reserve(static_cast<std::size_t>(tagCount));
  for (std::size_t k = 0; k + 1 < start.size(); ++k)
    out.push_back(SummarizeQuery(
        "", std::span<std::uint64_t>(placed.data() + start[k], start[k + 1] - start[k])));
  return out;
}

// The rows of a run: one row of response (or plain) latencies, and at a
// rate a second of service times. marks: the workers' second marks, when
// the rows' histograms and timelines are asked for.
RunResult collect(const std::string& action, std::int64_t workers, std::uint64_t rate,
                  double totalTime, std::optional<std::uint64_t> qpsCount,
                  std::vector<LatencyList>& response, std::vector<LatencyList>* service,
                  std::uint64_t late, std::vector<std::vector<SecondMark>>* marks,
                  const std::vector<LatencyList>* tags, std::uint64_t tagCount) {
  RunResult out;
  out.workerCount = workers;
  out.lateCount = late;
  for (const LatencyList& l : response) out.operationCount += l.Size();
  const double qps = static_cast<double>(qpsCount ? *qpsCount : out.operationCount) / totalTime;
  out.latencies.resize(service ? 2 : 1);
  out.rows.resize(service ? 2 : 1);
  ResultRow& row = out.rows[0];
  row.action = action;
  if (marks && tags) row.queries = figuresByTag(response, *tags, tagCount);
  row.metrics = calcAll(response, &out.latencies[0], &out.perWorker, marks ? &row : nullptr, marks);
  if (service) {
    ResultRow& srow = out.rows[1];
    srow.action = action + "-service";
    if (marks && tags) srow.queries = figuresByTag(*service, *tags, tagCount);
    srow.metrics = calcAll(*service, &out.latencies[1], nullptr, marks ? &srow : nullptr, marks);
  }
  for (ResultRow& r : out.rows) {
    r.totalTime = totalTime;
    r.qps = qps;
    r.targetRate = rate;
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

// Blocks of 2 MiB and more ask for transparent huge pages: a worker then
// takes one page fault per 256 Ki latencies instead of one per 512, which
// on a virtual machine is a good part of what an append costs.
LatencyList::BlockPtr LatencyList::allocBlock(std::size_t cap) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (cap > (std::numeric_limits<std::size_t>::max() - kHuge) / sizeof(std::uint64_t))
    throw std::bad_alloc();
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

void LatencyList::Reserve(std::size_t n) {
  if (static_cast<std::size_t>(end_ - next_) < n) Grow(n);
}

void LatencyList::Grow(std::size_t n) {
  if (!blocks_.empty()) {
    Block& last = blocks_.back();
    last.used = static_cast<std::size_t>(next_ - last.data.get());
    closed_ += last.used;
  }
  // Blocks double, so there are few of them; the first is 64 KiB.
  const std::size_t cap = std::max({n, lastCap_ * 2, std::size_t{8192}});
  blocks_.push_back(Block{allocBlock(cap), 0});
  lastCap_ = cap;
  next_ = blocks_.back().data.get();
  end_ = next_ + cap;
}

std::vector<std::span<const std::uint64_t>> LatencyList::Pieces() const {
  std::vector<std::span<const std::uint64_t>> out;
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const std::uint64_t* p = blocks_[b].data.get();
    const std::uint64_t* last = b + 1 == blocks_.size() ? next_ : p + blocks_[b].used;
    if (last != p) out.emplace_back(p, static_cast<std::size_t>(last - p));
  }
  return out;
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
                   LatencyList* latencies, StartGate* gate, SecondMarker* marker,
                   progress::Gauge* gauge, LatencyList* tags) {
  SecondMarker unused(0);
  SecondMarker& marks = marker ? *marker : unused;
  if (maxcnt > 0) {
    try {
      latencies->Reserve(static_cast<std::size_t>(maxcnt));
      if (tags) tags->Reserve(static_cast<std::size_t>(maxcnt));
    } catch (const std::exception&) {
      Fatal(Status::Error("cannot hold " + std::to_string(maxcnt) + " latencies in memory"));
    }
  }
  if (gate) gate->ArriveAndWait();
  try {
    // Each call's end is the next call's start: one clock reading a call.
    // Between the two lies only the test and the append, a few nanoseconds,
    // unless the append was slow, and then the clock is read again.
    std::int64_t t0 = MonoNs();
    for (std::uint64_t cnt = 0; cnt < maxcnt && !interrupt::Interrupted(); ++cnt) {
      marks.Note(t0, latencies->Size());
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
      const bool slowTag = tags && tags->Append(r.tag);
      t0 = latencies->Append(us) || slowTag ? MonoNs() : t1;
    }
  } catch (const std::bad_alloc&) {
    outOfMemory(thread_index);
  }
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
                 LatencyList* latencies, SecondMarker* marker, progress::Gauge* gauge,
                 LatencyList* tags) {
  SecondMarker unused(0);
  SecondMarker& marks = marker ? *marker : unused;
  try {
    std::int64_t t0 = MonoNs();
    while (t0 < deadline && !interrupt::Interrupted()) {
      marks.Note(t0, latencies->Size());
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
      const bool slowTag = tags && tags->Append(r.tag);
      t0 = latencies->Append(us) || slowTag ? MonoNs() : t1;
    }
  } catch (const std::bad_alloc&) {
    outOfMemory(thread_index);
  }
}

RatedTally RatedWorker(std::int64_t thread_index, Schedule& schedule, WakeLatency& wake,
                       std::uint64_t limit, std::int64_t deadline, const Operation& f,
                       LatencyList* response, LatencyList* service, SecondMarker* marker,
                       progress::Gauge* gauge, LatencyList* tags) {
  SecondMarker unused(0);
  SecondMarker& marks = marker ? *marker : unused;
  RatedTally tally;
  try {
    for (;;) {
      const Schedule::Slot slot = schedule.Take();
      if (slot.index >= limit || slot.due >= deadline) break;
      const std::int64_t sent = WaitUntil(slot.due, wake);
      if (sent >= deadline || interrupt::Interrupted()) break;
      marks.Note(sent, response->Size());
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
      response->Append(us);
      service->Append(micros(sent, done));
      if (tags) tags->Append(r.tag);
      if (sent - slot.due >= kLateNs) ++tally.late;
      tally.lastSent = sent;
    }
  } catch (const std::bad_alloc&) {
    outOfMemory(thread_index);
  }
  return tally;
}

namespace {

// What each worker of a run owns; the driver reads it after the join.
struct alignas(64) WorkerLists {
  LatencyList response;  // or the plain latencies of a closed loop
  LatencyList service;
  LatencyList tags;  // with RunOptions::tags
  RatedTally tally;
  std::int64_t end = 0;  // when its loop ended
  std::optional<SecondMarker> marker;
};

// Runs f on n workers: closed loop (counted shares, or until deadline) or at
// options.rate (until limit calls or deadline). deadlineOf, given the release
// time, gives the deadline.
template <class DeadlineOf>
RunResult run(const std::string& action, std::int64_t concurrency, std::uint64_t limit,
              bool counted, DeadlineOf deadlineOf, const Operation& f, const RunOptions& options) {
  const std::int64_t n = std::max<std::int64_t>(concurrency, 0);
  const bool rated = options.rate > 0;
  const bool tagged = options.keepResults && options.tagCount > 0;
  std::vector<WorkerLists> lists(static_cast<std::size_t>(n));
  const std::int64_t warmupNs =
      counted ? static_cast<std::int64_t>(
                    std::min<std::uint64_t>(options.warmupSeconds, 1'000'000'000) * 1'000'000'000)
              : 0;
  const std::int64_t wallOffset = WallClockOffset();
  for (WorkerLists& w : lists) w.marker.emplace(wallOffset);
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
    WorkerLists& w = lists[static_cast<std::size_t>(i)];
    progress::Gauge* gauge = options.side ? &options.side->Worker(i) : nullptr;
    LatencyList* tags = tagged ? &w.tags : nullptr;
    if (!rated && counted && warmupNs == 0) {
      CountedWorker(i, getThreadCnt(i, n, limit), f, &w.response, &gate, &*w.marker, gauge, tags);
    } else if (!rated && counted) {
      // Room first (CountedWorker then finds it); the warm-up runs between
      // the two gates.
      try {
        w.response.Reserve(static_cast<std::size_t>(getThreadCnt(i, n, limit)));
        if (tags) tags->Reserve(static_cast<std::size_t>(getThreadCnt(i, n, limit)));
      } catch (const std::exception&) {
        outOfMemory(i);
      }
      gate.ArriveAndWait();
      warmUp(i);
      CountedWorker(i, getThreadCnt(i, n, limit), f, &w.response, nullptr, &*w.marker, gauge, tags);
    } else {
      if (rated) LowerTimerSlack();
      gate.ArriveAndWait();
      if (warmupNs > 0) warmUp(i);
      if (rated)
        w.tally = RatedWorker(i, schedule, wake, limit, deadline, f, &w.response, &w.service,
                              &*w.marker, gauge, tags);
      else
        TimedWorker(i, deadline, f, &w.response, &*w.marker, gauge, tags);
    }
    w.end = MonoNs();
  };
  auto release = [&] {
    std::int64_t start = MonoNs();
    deadline = deadlineOf(start);
    if (warmupNs > 0) {
      warmupEnd = start + warmupNs;
      gate.Open();
      afterWarmup.WaitAll();
      start = MonoNs();
      schedule.SetStart(start);
      if (options.side) options.side->Started(start);
      afterWarmup.Open();
    } else {
      schedule.SetStart(start);
      if (options.side) options.side->Started(start);
      gate.Open();
    }
    return start;
  };
  const std::int64_t start = runWorkers(n, worker, gate, release);
  // An interrupted counted run did fewer calls than it was given: its qps
  // counts the calls recorded.
  if (interrupt::Interrupted()) counted = false;
  // The run ends when the last worker's loop ends; the threads' exits and
  // the join are not part of it.
  std::int64_t end = n > 0 ? start : MonoNs();
  for (const WorkerLists& w : lists) end = std::max(end, w.end);
  const double totalTime = seconds(end - start);

  std::vector<LatencyList> response, service, tags;
  RatedTally all;
  std::vector<std::vector<SecondMark>> marks;
  response.reserve(lists.size());
  for (WorkerLists& w : lists) {
    if (options.keepResults) marks.push_back(w.marker->Take());
    response.push_back(std::move(w.response));
    if (rated) service.push_back(std::move(w.service));
    if (tagged) tags.push_back(std::move(w.tags));
    all.late += w.tally.late;
    all.lastSent = std::max(all.lastSent, w.tally.lastSent);
  }
  lists.clear();
  RunResult out =
      collect(action, n, options.rate, totalTime,
              counted ? std::optional<std::uint64_t>(limit) : std::nullopt, response,
              rated ? &service : nullptr, all.late, options.keepResults ? &marks : nullptr,
              tagged ? &tags : nullptr, options.tagCount);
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
  const std::int64_t wallOffset = WallClockOffset();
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
  printResultTable(r.rows);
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

void LatencyList::Free::operator()(std::uint64_t* p) const { std::free(p); }

}  // namespace searchbench
