#include "benchmark.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "duration.h"
#include "log.h"
#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t monoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Whole microseconds from t0 to t1, truncated.
std::uint64_t micros(std::int64_t t0, std::int64_t t1) {
  return static_cast<std::uint64_t>(t1 - t0) / 1000;
}

// The first monotonic reading whose wall-clock second is past endtime (taken
// as signed): the start of second endtime + 1, clamped to the int64 range.
std::int64_t monoDeadline(std::uint64_t endtime, std::int64_t wallOffset) {
  const __int128 end = static_cast<std::int64_t>(endtime);
  const __int128 d = (end + 1) * 1'000'000'000 - wallOffset;
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (d < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Starts worker(k, latencyPer[k]) for k = 0..n-1 on its own thread and returns
// after every one has finished. A thread that cannot be started is fatal.
template <class Worker>
void runWorkers(std::int64_t n, std::vector<LatencyList>& latencyPer, Worker worker) {
  std::vector<std::jthread> workers;
  workers.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    try {
      workers.emplace_back([&, i] { worker(i, &latencyPer[static_cast<std::size_t>(i)]); });
    } catch (const std::system_error& e) {
      Fatal(Status::Error("cannot start worker " + std::to_string(i) + ": " + e.what()));
    }
  }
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
// never all held at once: a run peaks at 16 bytes a latency, not 24.
Metrics calcAll(std::vector<LatencyList>& latencyPer) {
  std::uint64_t total = 0;
  for (const LatencyList& l : latencyPer) total += l.Size();
  auto store =
      Tachymeter::New(Config{.Size = static_cast<std::int64_t>(total), .Safe = false, .HBins = 0});
  for (LatencyList& l : latencyPer) {
    l.ForEach([&](std::uint64_t us) { store->AddTime(static_cast<std::int64_t>(us * 1000)); });
    l = LatencyList();
  }
  return store->Calc();
}

}  // namespace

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

std::size_t LatencyList::Size() const {
  if (blocks_.empty()) return 0;
  return closed_ + static_cast<std::size_t>(next_ - blocks_.back().data.get());
}

std::uint64_t getThreadCnt(std::int64_t thread_index, std::int64_t concurrency,
                           std::uint64_t maxCount) {
  if (concurrency < 1) return 0;
  const auto conc = static_cast<std::uint64_t>(concurrency);
  const std::uint64_t avg_len = maxCount / conc;
  const std::uint64_t remain = maxCount % conc;
  return thread_index == concurrency - 1 ? avg_len + remain : avg_len;
}

void countedWorker(std::int64_t thread_index, std::uint64_t maxcnt, const Operation& f,
                   LatencyList* latencies) {
  if (maxcnt > 0) {
    try {
      latencies->Reserve(static_cast<std::size_t>(maxcnt));
    } catch (const std::exception&) {
      Fatal(Status::Error("cannot hold " + std::to_string(maxcnt) + " latencies in memory"));
    }
  }
  try {
    for (std::uint64_t cnt = 0; cnt < maxcnt; ++cnt) {
      const std::int64_t t0 = monoNs();
      OpOutcome r = f(thread_index);
      const std::int64_t t1 = monoNs();
      if (!r.err.Ok()) Fatal(r.err);
      latencies->Append(micros(t0, t1));
    }
  } catch (const std::bad_alloc&) {
    Fatal(
        Status::Error("out of memory for the latencies of worker " + std::to_string(thread_index)));
  }
}

std::int64_t wallClockOffset() {
  const std::int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  return wall - monoNs();
}

void timedWorker(std::int64_t thread_index, std::uint64_t endtime, std::int64_t wallOffset,
                 const Operation& f, LatencyList* latencies) {
  const std::int64_t deadline = monoDeadline(endtime, wallOffset);
  try {
    for (;;) {
      const std::int64_t t0 = monoNs();
      if (t0 >= deadline) break;
      OpOutcome r = f(thread_index);
      const std::int64_t t1 = monoNs();
      if (!r.err.Ok()) Fatal(r.err);
      if (r.drained) break;  // nothing left to do: not a measured call
      latencies->Append(micros(t0, t1));
    }
  } catch (const std::bad_alloc&) {
    Fatal(
        Status::Error("out of memory for the latencies of worker " + std::to_string(thread_index)));
  }
}

RunTotals countedRun(std::int64_t concurrency, std::uint64_t maxCount, const Operation& f) {
  const std::int64_t n = std::max<std::int64_t>(concurrency, 0);
  std::vector<LatencyList> latencyPer(static_cast<std::size_t>(n));
  const std::int64_t start = monoNs();
  runWorkers(n, latencyPer, [&](std::int64_t i, LatencyList* l) {
    countedWorker(i, getThreadCnt(i, n, maxCount), f, l);
  });
  RunTotals out;
  out.totalTime = seconds(monoNs() - start);
  out.metrics = calcAll(latencyPer);
  out.qps = static_cast<double>(maxCount) / out.totalTime;
  return out;
}

RunTotals timedRun(std::int64_t concurrency, std::uint64_t endtime, const Operation& f) {
  const std::int64_t n = std::max<std::int64_t>(concurrency, 0);
  std::vector<LatencyList> latencyPer(static_cast<std::size_t>(n));
  const std::int64_t start = monoNs();
  const std::int64_t wallOffset = wallClockOffset();
  runWorkers(n, latencyPer,
             [&](std::int64_t i, LatencyList* l) { timedWorker(i, endtime, wallOffset, f, l); });
  RunTotals out;
  out.totalTime = seconds(monoNs() - start);
  std::uint64_t totalSize = 0;
  for (const LatencyList& l : latencyPer) totalSize += l.Size();
  out.metrics = calcAll(latencyPer);
  out.qps = static_cast<double>(totalSize) / out.totalTime;
  return out;
}

void counted_benchmark(const std::string& action, std::int64_t concurrency, std::uint64_t maxCount,
                       const Operation& f) {
  const RunTotals r = countedRun(concurrency, maxCount, f);
  printResultTable(action, r.metrics, r.totalTime, r.qps);
}

void timed_benchmark(const std::string& action, std::int64_t concurrency, std::uint64_t endtime,
                     const Operation& f) {
  const RunTotals r = timedRun(concurrency, endtime, f);
  printResultTable(action, r.metrics, r.totalTime, r.qps);
}

std::string fixedTwo(double v) {
  char buf[400];  // the largest double has 309 integer digits
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, res.ptr);
}

std::string resultTableText(const std::string& action, const Metrics& m, double totalTime,
                            double qps) {
  static const std::vector<std::string> rowHeader = {"Action", "Samples", "Time(s)", "qps", "Avg",
                                                     "p50",    "p75",     "p95",     "p99", "p999",
                                                     "Max",    "Min",     "Range"};
  using sbtable::Cell;
  const std::vector<Cell> row = {
      Cell::Text(action),
      Cell::Number(std::to_string(m.Samples)),
      Cell::Text(fixedTwo(totalTime)),
      Cell::Text(fixedTwo(qps)),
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
  return sbtable::Render(rowHeader, {row});
}

void printResultTable(const std::string& action, const Metrics& m, double totalTime, double qps) {
  std::string table = resultTableText(action, m, totalTime, qps);
  table.push_back('\n');
  Status written = WriteOut(STDOUT_FILENO, "\n\n");
  if (written.Ok()) written = WriteOut(STDOUT_FILENO, table);
  if (!written.Ok()) Fatal(Status::Error("cannot write the result table: " + written.Text()));
}

void LatencyList::Free::operator()(std::uint64_t* p) const { std::free(p); }
