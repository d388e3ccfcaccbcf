#include "run/benchmark.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/interrupt.h"
#include "base/walltime.h"

namespace searchbench {

namespace {

std::uint64_t wallSecondNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Counts the calls of each worker number.
struct CallCounter {
  std::array<std::atomic<std::uint64_t>, 8> calls{};
  Operation op() {
    return [this](std::int64_t k) {
      calls[static_cast<std::size_t>(k)].fetch_add(1);
      return OpOutcome{};
    };
  }
};

// The cells of the data row (the fourth line) of a printed table.
std::vector<std::string> dataCells(const std::string& table) {
  std::istringstream in(table);
  std::string line;
  for (int i = 0; i < 4; ++i) std::getline(in, line);
  std::vector<std::string> cells;
  std::istringstream row(line);
  std::string cell;
  std::getline(row, cell, '|');  // before the first bar
  while (std::getline(row, cell, '|')) {
    const auto first = cell.find_first_not_of(' ');
    const auto last = cell.find_last_not_of(' ');
    cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
  }
  return cells;
}

// The first row of a run, the one every run has.
ResultRow counted(std::int64_t conc, std::uint64_t max, const Operation& f) {
  return CountedRun("test", conc, max, f).rows.at(0);
}
ResultRow timed(std::int64_t conc, std::uint64_t endtime, const Operation& f) {
  return TimedRun("test", conc, endtime, f).rows.at(0);
}

}  // namespace

TEST(GetThreadCnt, LastWorkerTakesRemainder) {
  const struct {
    std::int64_t idx, conc;
    std::uint64_t max, want;
  } kCases[] = {
      {0, 3, 10, 3}, {1, 3, 10, 3}, {2, 3, 10, 4}, {0, 4, 2, 0}, {2, 4, 2, 0},
      {3, 4, 2, 2},  {0, 1, 7, 7},  {0, 4, 0, 0},  {0, 0, 5, 0}, {0, -2, 5, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.idx << "/" << c.conc << " of " << c.max);
    EXPECT_EQ(getThreadCnt(c.idx, c.conc, c.max), c.want);
  }
}

TEST(CountedRun, SharesSamplesAndQps) {
  const struct {
    std::int64_t conc;
    std::uint64_t max;
    std::array<std::uint64_t, 4> want;
  } kCases[] = {{3, 10, {3, 3, 4, 0}}, {4, 2, {0, 0, 0, 2}}, {1, 5, {5, 0, 0, 0}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.max << " over " << c.conc);
    CallCounter counter;
    const ResultRow r = counted(c.conc, c.max, counter.op());
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(counter.calls[k].load(), c.want[k]) << k;
    EXPECT_EQ(r.metrics.Samples, static_cast<std::int64_t>(c.max));
    EXPECT_EQ(r.metrics.Count, static_cast<std::int64_t>(c.max));
    EXPECT_GT(r.totalTime, 0);
    EXPECT_EQ(r.qps, static_cast<double>(c.max) / r.totalTime);
  }
}

TEST(CountedRun, LatenciesAreWholeMicroseconds) {
  const ResultRow r = counted(2, 6, [](std::int64_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(1'500));
    return OpOutcome{};
  });
  EXPECT_GE(r.metrics.Time.Min, 1'500'000);
  for (std::int64_t v : {r.metrics.Time.Min, r.metrics.Time.Max, r.metrics.Time.P50})
    EXPECT_EQ(v % 1'000, 0) << v;
  EXPECT_GE(r.totalTime, 0.0045);  // three sleeps per worker
}

TEST(CountedRun, RecordsDrainedCalls) {
  const ResultRow r =
      counted(2, 9, [](std::int64_t) { return OpOutcome{.err = Status(), .drained = true}; });
  EXPECT_EQ(r.metrics.Samples, 9);
}

TEST(CountedRun, NoWorkOrNoWorkers) {
  CallCounter counter;
  for (std::int64_t conc : {0, -3}) {
    const ResultRow r = counted(conc, 10, counter.op());
    EXPECT_EQ(r.metrics.Samples, 0);
    EXPECT_EQ(r.metrics.Time.Max, 0);
  }
  const ResultRow none = counted(3, 0, counter.op());
  EXPECT_EQ(none.metrics.Samples, 0);
  EXPECT_EQ(none.qps, 0.0);
  for (auto& c : counter.calls) EXPECT_EQ(c.load(), 0u);
}

// The peak resident set in KiB since the last ResetPeakMemory, or -1.
long PeakMemoryKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}
long CurrentMemoryKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}
// Lowers the peak to the present resident set; false where Linux offers no way.
bool ResetPeakMemory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// A run holds a latency only while its second is open (8 bytes in its
// worker's log) and then counts it once per distinct value; nothing after
// the join costs memory per latency. Calls that do nothing come so fast that
// all of them fall in a second or two, the most the logs can hold at once.
TEST(RunMemory, LatenciesHeldWhileTheirSecondIsOpen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory";
#endif
  constexpr std::uint64_t kCalls = 8'000'000;
  if (!ResetPeakMemory()) GTEST_SKIP() << "cannot reset the peak resident set";
  const long before = CurrentMemoryKb();
  const ResultRow r = counted(2, kCalls, [](std::int64_t) { return OpOutcome{}; });
  ASSERT_EQ(r.metrics.Samples, static_cast<std::int64_t>(kCalls));
  const double perLatency = static_cast<double>(PeakMemoryKb() - before) * 1024 / kCalls;
  EXPECT_LT(perLatency, 20.0) << "bytes a latency";  // 8 while the second is open
}

// At a rate, the service times cost 8 bytes an operation more while its
// second is open: 16 in all.
TEST(RunMemory, RatedRunHoldsEightBytesMore) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory";
#endif
  constexpr std::uint64_t kCalls = 4'000'000;
  if (!ResetPeakMemory()) GTEST_SKIP() << "cannot reset the peak resident set";
  const long before = CurrentMemoryKb();
  const RunResult r =
      CountedRun("t", 2, kCalls, [](std::int64_t) { return OpOutcome{}; }, {.rate = 10'000'000});
  ASSERT_EQ(r.rows.at(1).metrics.Samples, static_cast<std::int64_t>(kCalls));
  const double perLatency = static_cast<double>(PeakMemoryKb() - before) * 1024 / kCalls;
  EXPECT_LT(perLatency, 30.0) << "bytes an operation";
}

TEST(TimedRun, EndsOnceItsEndSecondIsOver) {
  // Wait for the start of a second so the run lasts a little over one.
  const std::uint64_t s = wallSecondNow();
  while (wallSecondNow() == s) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::uint64_t endtime = s + 1;

  std::atomic<std::uint64_t> calls{0};
  const ResultRow r = timed(3, endtime, [&](std::int64_t) {
    calls.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return OpOutcome{};
  });
  const auto after = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_GT(wallSecondNow(), endtime);
  EXPECT_LT(after, std::chrono::seconds(endtime + 1) + std::chrono::milliseconds(500));
  EXPECT_EQ(r.metrics.Samples, static_cast<std::int64_t>(calls.load()));
  EXPECT_GT(r.metrics.Samples, 3 * 100);  // about 200 calls per worker
  EXPECT_GT(r.totalTime, 0.5);  // the rest of the second after the threads start
  EXPECT_EQ(r.qps, static_cast<double>(r.metrics.Samples) / r.totalTime);
}

TEST(TimedRun, PastEndSecondRunsNothing) {
  CallCounter counter;
  for (std::uint64_t endtime : {wallSecondNow() - 1, std::uint64_t{0}, ~std::uint64_t{0}}) {
    const ResultRow r = timed(4, endtime, counter.op());
    EXPECT_EQ(r.metrics.Samples, 0);
    EXPECT_EQ(r.qps, 0.0);
  }
  for (auto& c : counter.calls) EXPECT_EQ(c.load(), 0u);
  EXPECT_EQ(timed(0, wallSecondNow() + 60, counter.op()).metrics.Samples, 0);
}

TEST(TimedRun, DrainedCallEndsWorkerUnrecorded) {
  // 50 real writes shared by three workers, then every call finds nothing:
  // the run ends long before its end second and counts only the 50.
  std::atomic<int> left{50};
  std::array<std::atomic<int>, 3> drainedCalls{};
  const auto start = std::chrono::steady_clock::now();
  const ResultRow r = timed(3, wallSecondNow() + 60, [&](std::int64_t k) {
    if (left.fetch_sub(1) <= 0) {
      drainedCalls[static_cast<std::size_t>(k)].fetch_add(1);
      return OpOutcome{.err = Status(), .drained = true};
    }
    return OpOutcome{};
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.metrics.Samples, 50);
  for (auto& d : drainedCalls) EXPECT_EQ(d.load(), 1);  // each worker stops at its first
}

// A row of the table alone.
ResultRow rowOf(std::string action, const Metrics& m, double totalTime, double qps,
                std::uint64_t targetRate = 0) {
  ResultRow r;
  r.action = std::move(action);
  r.metrics = m;
  r.totalTime = totalTime;
  r.qps = qps;
  r.targetRate = targetRate;
  return r;
}

TEST(PrintResultTable, ExampleTableByteForByte) {
  Metrics m;
  m.Samples = 100'000;
  m.Time.Avg = 3'699'123;
  m.Time.P50 = 3'200'000;
  m.Time.P75 = 4'100'000;
  m.Time.P95 = 6'500'000;
  m.Time.P99 = 9'876'000;
  m.Time.P999 = 15'200'000;
  m.Time.Max = 45'678'000;
  m.Time.Min = 512'000;
  m.Time.Range = 45'166'000;
  const std::string want =
      // clang-format off
      "+--------+---------+---------+---------+------------+-------+-------+-------+---------+--------+----------+-------+----------+\n"
      "| ACTION | SAMPLES | TIME(S) | QPS     |        AVG |   P50 |   P75 |   P95 |     P99 |   P999 |      MAX |   MIN |    RANGE |\n"
      "+--------+---------+---------+---------+------------+-------+-------+-------+---------+--------+----------+-------+----------+\n"
      "| search |  100000 | 12.35   | 8097.17 | 3.699123ms | 3.2ms | 4.1ms | 6.5ms | 9.876ms | 15.2ms | 45.678ms | 512µs | 45.166ms |\n"
      "+--------+---------+---------+---------+------------+-------+-------+-------+---------+--------+----------+-------+----------+";
  // clang-format on
  EXPECT_EQ(ResultTableText({rowOf("search", m, 12.3456, 8097.1666)}), want);

  testing::internal::CaptureStdout();
  printResultTable({rowOf("search", m, 12.3456, 8097.1666)});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\n" + want + "\n");
}

TEST(PrintResultTable, NoSamplesAndWideCells) {
  const std::string empty = ResultTableText({rowOf("write", Metrics{}, 0.004, 0)});
  EXPECT_EQ(dataCells(empty), (std::vector<std::string>{"write", "0", "0.00", "0.00", "0s", "0s",
                                                        "0s", "0s", "0s", "0s", "0s", "0s", "0s"}));
  // clang-format off
  const std::string border =
      "+--------+---------+---------+------+-----+-----+-----+-----+-----+------+-----+-----+-------+";
  // clang-format on
  EXPECT_EQ(empty.substr(0, empty.find('\n')), border);

  Metrics m;
  m.Samples = 3;
  m.Time.Avg = 500;
  m.Time.Max = 62'500'000'000;
  m.Time.Range = 62'499'999'500;
  const std::string wide = ResultTableText({rowOf("search", m, 62.5, 0.048)});
  EXPECT_NE(wide.find("|   AVG |"), std::string::npos) << wide;
  EXPECT_NE(wide.find("| 500ns |"), std::string::npos) << wide;
  EXPECT_NE(wide.find("| 1m2.5s |"), std::string::npos) << wide;
  EXPECT_NE(wide.find("| 1m2.4999995s |"), std::string::npos) << wide;
}

TEST(FixedTwo, RoundsExactValueTiesToEven) {
  const struct {
    double v;
    const char* want;
  } kCases[] = {
      {0.125, "0.12"},     {0.375, "0.38"}, {12.3456, "12.35"},
      {8097.0, "8097.00"}, {0, "0.00"},     {2.675, "2.67"},
      {-1.5, "-1.50"},     {0.005, "0.01"}, {1e20, "100000000000000000000.00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(FixedTwo(c.v), c.want);
  }
}

TEST(CountedBenchmark, PrintsOneTable) {
  CallCounter counter;
  testing::internal::CaptureStdout();
  counted_benchmark("search", 3, 10, counter.op());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(out.substr(0, 3), "\n\n+");
  EXPECT_EQ(out.back(), '\n');
  const auto cells = dataCells(out.substr(2));
  ASSERT_EQ(cells.size(), 13u);
  EXPECT_EQ(cells[0], "search");
  EXPECT_EQ(cells[1], "10");
}

// A fatal operation error: one log line with its text, exit status 2, and
// nothing on standard output, whichever worker fails and whatever the others
// are doing.
class FatalError : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char name[] = "/tmp/benchmark_test_stdout_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Sends standard output to the file; called in the dying child.
  void redirectStdout() const {
    const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
    dup2(fd, STDOUT_FILENO);
  }
  std::string stdoutText() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string path_;
};

TEST_F(FatalError, CountedWorkerEndsProcess) {
  const Operation op = [](std::int64_t k) {
    if (k == 1) return OpOutcome{Status::Error("boom: ERR no such index")};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return OpOutcome{};
  };
  EXPECT_EXIT(
      {
        redirectStdout();
        counted_benchmark("search", 3, 3000, op);
      },
      testing::ExitedWithCode(2),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} boom: ERR no such index\n$");
  EXPECT_EQ(stdoutText(), "");
}

// A server that dies fails every worker at once: the first failure is
// reported, once.
TEST_F(FatalError, WorkersFailingTogetherLogOneLine) {
  static std::atomic<int> arrived{0};
  const Operation op = [](std::int64_t k) {
    arrived.fetch_add(1);
    while (arrived.load() < 16) std::this_thread::yield();  // all fail together
    return OpOutcome{Status::Error("boom " + std::to_string(k))};
  };
  EXPECT_EXIT(
      {
        redirectStdout();
        counted_benchmark("search", 16, 16000, op);
      },
      testing::ExitedWithCode(2), "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} boom [0-9]+\n$");
  EXPECT_EQ(stdoutText(), "");
}

TEST_F(FatalError, TimedWorkerEndsProcessWhileOthersBlock) {
  const Operation op = [](std::int64_t k) {
    if (k == 0)
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // never returns
    static std::atomic<int> calls{0};
    if (k == 2 && calls.fetch_add(1) >= 5) return OpOutcome{Status::Error("boom")};
    return OpOutcome{};
  };
  EXPECT_EXIT(
      {
        redirectStdout();
        timed_benchmark("write", 3, wallSecondNow() + 60, op);
      },
      testing::ExitedWithCode(2), "boom");
  EXPECT_EQ(stdoutText(), "");
}

TEST(StartGate, NobodyPassesBeforeOpen) {
  constexpr int kWorkers = 16;
  StartGate gate(kWorkers);
  std::atomic<int> passed{0};
  std::vector<std::jthread> workers;
  for (int i = 0; i < kWorkers; ++i)
    workers.emplace_back([&] {
      gate.ArriveAndWait();
      passed.fetch_add(1);
    });
  gate.WaitAll();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(passed.load(), 0);
  gate.Open();
  workers.clear();  // joined
  EXPECT_EQ(passed.load(), kWorkers);
}

// With a wall-clock time, no call is made before it, nor is the release.
TEST(WallRelease, NoCallBeforeTheTime) {
  std::atomic<std::int64_t> firstCall{0};
  const Operation op = [&](std::int64_t) {
    std::int64_t none = 0;
    firstCall.compare_exchange_strong(none, WallNs());
    return OpOutcome{};
  };
  for (std::uint64_t rate : {0, 100000}) {
    SCOPED_TRACE(rate);
    const std::int64_t at = WallNs() + 150'000'000;
    WallRelease release(1, at, "soon");
    firstCall = 0;
    const RunResult r = CountedRun("search", 4, 400, op, {.rate = rate, .release = &release});
    EXPECT_EQ(r.rows.at(0).metrics.Samples, 400);
    // A clock stepped by a few microseconds between the readings is all
    // the slack there is.
    EXPECT_GE(firstCall.load(), at - 1'000'000);
    EXPECT_GE(release.ReleasedWallNs(), at);
    EXPECT_EQ(release.LateNs(), 0);
  }
}

// Two drivers sharing a release (the sides of a read-write run) start
// together: one ready late holds the other back, and past the time the
// release is at once, with a log line saying how late.
TEST(WallRelease, DriversSharingOneStartTogether) {
  WallRelease release(2, WallNs(), "now");
  std::atomic<std::int64_t> firstCall{0};
  const Operation op = [&](std::int64_t) {
    std::int64_t none = 0;
    firstCall.compare_exchange_strong(none, MonoNs());
    return OpOutcome{};
  };
  std::jthread early([&] { CountedRun("write", 2, 10, op, {.release = &release}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const std::int64_t lateReady = MonoNs();
  testing::internal::CaptureStderr();
  CountedRun("search", 2, 10, op, {.release = &release});
  early.join();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_GE(firstCall.load(), lateReady);
  EXPECT_GE(release.LateNs(), 150'000'000);
  EXPECT_NE(log.find("preparation ended "), std::string::npos) << log;
  EXPECT_NE(log.find(" after the start time now: starting at once"), std::string::npos) << log;
}

TEST(WallRelease, CtrlCWhileWaitingEndsTheProcess) {
  EXPECT_EXIT(
      {
        WallRelease release(1, WallNs() + 60'000'000'000, "in a minute");
        interrupt::detail::interrupted = true;
        release.Wait();
      },
      testing::ExitedWithCode(interrupt::kStatus), "");
}

// The threads of the process now.
long taskCount() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// No call is made before every worker thread exists, in every run.
TEST(Runs, WorkersStartTogether) {
  constexpr std::int64_t kWorkers = 40;
  const long before = taskCount();
  for (std::uint64_t rate : {0, 100000}) {
    // The threads when the run's first call begins. Every other call waits
    // until they are counted, so that no worker can end before.
    std::atomic<bool> first{true}, counted{false};
    std::atomic<long> atFirstCall{0};
    const Operation op = [&](std::int64_t) {
      if (first.exchange(false)) {
        atFirstCall = taskCount();
        counted = true;
        counted.notify_all();
      }
      counted.wait(false);
      return OpOutcome{};
    };
    const RunResult r = CountedRun("search", kWorkers, kWorkers * 10, op, {.rate = rate});
    EXPECT_GE(atFirstCall.load(), before + kWorkers) << rate;
    EXPECT_EQ(r.rows.at(0).metrics.Samples, kWorkers * 10);
  }
}

TEST(RatedRun, TwoRowsOverTheScheduleLength) {
  CallCounter counter;
  const RunResult r =
      CountedRun("search", 4, 400, counter.op(), {.rate = 2000, .lateness = true});
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].action, "search");
  EXPECT_EQ(r.rows[1].action, "search-service");
  for (const ResultRow& row : r.rows) {
    EXPECT_EQ(row.metrics.Samples, 400);
    EXPECT_EQ(row.targetRate, 2000u);
    EXPECT_EQ(row.totalTime, r.rows[0].totalTime);
    EXPECT_EQ(row.qps, 400 / r.rows[0].totalTime);
  }
  // The last operation is due at 399 / 2000 s.
  EXPECT_GE(r.rows[0].totalTime, 0.1995);
  EXPECT_LT(r.rows[0].totalTime, 1.0);
  std::uint64_t calls = 0;
  for (auto& c : counter.calls) calls += c.load();
  EXPECT_EQ(calls, 400u);
  std::uint64_t inLateness = 0;
  for (const auto& [us, n] : r.lateness) inLateness += n;
  EXPECT_EQ(inLateness, 400u);
  // Never sent early, so never above the target.
  EXPECT_LE(r.achievedRate, 2000.001);
  EXPECT_GT(r.achievedRate, 1500);
}

// One call stalls for 300 ms. The closed loop records one slow sample; at a
// rate every operation due during the stall waits for it, and the response
// times show that while the service times do not.
TEST(RatedRun, AStallShowsInResponseTimesOnly) {
  auto stallOnce = [] {
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    return [stalled](std::int64_t) {
      if (!stalled->exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return OpOutcome{};
    };
  };
  const RunResult rated = CountedRun("search", 1, 1000, stallOnce(), {.rate = 1000});
  ASSERT_EQ(rated.rows.size(), 2u);
  EXPECT_GE(rated.rows[0].metrics.Time.P75, 50'000'000) << "response";
  EXPECT_LT(rated.rows[1].metrics.Time.P99, 50'000'000) << "service";
  EXPECT_GE(rated.rows[1].metrics.Time.Max, 300'000'000);
  EXPECT_GT(rated.lateCount, 250u);
  const RunResult closed = CountedRun("search", 1, 1000, stallOnce());
  ASSERT_EQ(closed.rows.size(), 1u);
  EXPECT_LT(closed.rows[0].metrics.Time.P99, 50'000'000);
}

TEST(RatedRun, DrainedCallEndsWorkerUnrecorded) {
  std::atomic<int> left{50};
  for (bool counted : {true, false}) {
    left = 50;
    const Operation op = [&](std::int64_t) {
      if (left.fetch_sub(1) <= 0) return OpOutcome{.err = Status(), .drained = true};
      return OpOutcome{};
    };
    const RunResult r = counted ? CountedRun("write", 3, 1000, op, {.rate = 5000})
                                : TimedRun("write", 3, wallSecondNow() + 60, op, {.rate = 5000});
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[0].metrics.Samples, 50) << counted;
    EXPECT_EQ(r.rows[1].metrics.Samples, 50) << counted;
  }
}

TEST(RatedRun, TimedRunEndsWithItsSecond) {
  const std::uint64_t s = wallSecondNow();
  while (wallSecondNow() == s) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  CallCounter counter;
  const RunResult r = TimedRun("search", 3, s + 1, counter.op(), {.rate = 1000});
  // It ends with the last operation due before second s + 2: within 1 ms of it.
  const auto after = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_GT(after + std::chrono::milliseconds(2), std::chrono::seconds(s + 2));
  EXPECT_LT(after, std::chrono::seconds(s + 2) + std::chrono::milliseconds(300));
  // About one second at 1000 a second.
  EXPECT_GT(r.rows[0].metrics.Samples, 800);
  EXPECT_LT(r.rows[0].metrics.Samples, 1100);
}

// A run of a length: at a rate, exactly the operations due before its end
// (300 ms at 1000/s: 300), whatever the wall-clock second; in the closed
// loop, calls until then.
TEST(RunFor, LastsItsLengthFromTheRelease) {
  CallCounter counter;
  const auto start = std::chrono::steady_clock::now();
  const RunResult rated = RunFor("search", 3, 300'000'000, counter.op(), {.rate = 1000});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  ASSERT_EQ(rated.rows.size(), 2u);
  // (A send more than 1 ms late past the end is not made: 300 on time.)
  EXPECT_LE(rated.rows[0].metrics.Samples, 300);
  EXPECT_GE(rated.rows[0].metrics.Samples, 295);
  EXPECT_GE(rated.rows[0].totalTime, 0.299);
  EXPECT_LT(rated.rows[0].totalTime, 0.4);

  const auto sleepy = [](std::int64_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return OpOutcome{};
  };
  const RunResult closed = RunFor("search", 2, 200'000'000, sleepy, {.warmupSeconds = 5});
  ASSERT_EQ(closed.rows.size(), 1u);
  EXPECT_GE(closed.rows[0].totalTime, 0.2);
  EXPECT_LT(closed.rows[0].totalTime, 0.5);  // no warm-up: RunFor has none
  EXPECT_GT(closed.rows[0].metrics.Samples, 20);
  EXPECT_LE(closed.rows[0].metrics.Samples, 2 * 101);
}

TEST(CountedRun, WarmUpIsNotRecorded) {
  CallCounter counter;
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = CountedRun("search", 2, 100, counter.op(), {.warmupSeconds = 1});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  std::uint64_t calls = 0;
  for (auto& c : counter.calls) calls += c.load();
  EXPECT_GT(calls, 200u);
  EXPECT_EQ(r.rows.at(0).metrics.Samples, 100);
  EXPECT_LT(r.rows[0].totalTime, 0.5);  // the measured run alone
}

TEST(RateNotHeld, SaysWhenAndWhy) {
  const struct {
    std::uint64_t rate;
    double achieved;
    std::uint64_t ops, late;
    const char* want;  // "" when held
  } kCases[] = {
      {0, 10, 100, 100, ""},  // closed loop: nothing to hold
      {1000, 0, 0, 0, ""},    // nothing sent: nothing was due
      {1000, 995, 1000, 10, ""},
      {1000, 989.99, 1000, 0,
       "target rate 1000/s not held: achieved 989.99/s; 0.00 % of operations started over 1ms "
       "late (all 8 workers busy); raise -c or lower the rate"},
      {1000, 1000, 1000, 11,
       "target rate 1000/s not held: achieved 1000.00/s; 1.10 % of operations started over 1ms "
       "late (all 8 workers busy); raise -c or lower the rate"},
  };
  for (const auto& c : kCases) {
    RunResult r;
    r.workerCount = 8;
    r.operationCount = c.ops;
    r.lateCount = c.late;
    r.achievedRate = c.achieved;
    r.rows.push_back(rowOf("search", {}, 1.0, 0, c.rate));
    const auto text = RateNotHeldText(r);
    EXPECT_EQ(text.value_or(""), c.want);
  }
}

TEST(PrintResultTable, RatedRowsShareOneTable) {
  Metrics response, service;
  response.Samples = service.Samples = 2000;
  response.Time.Max = 1'010'000'000;
  service.Time.Max = 5'000'000;
  const std::string text = ResultTableText({rowOf("search", response, 1.0, 2000, 2000),
                                            rowOf("search-service", service, 1.0, 2000, 2000)});
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_EQ(lines[0], lines[2]);
  EXPECT_EQ(lines[0], lines[5]);
  EXPECT_EQ(lines[3].rfind("| search         |    2000 | 1.00    | 2000.00 |", 0), 0u) << text;
  EXPECT_EQ(lines[4].rfind("| search-service |    2000 | 1.00    | 2000.00 |", 0), 0u) << text;
  EXPECT_EQ(lines[3].size(), lines[4].size());
}

// With keepResults each row gets the histogram of its own samples (the one
// its Metrics were computed from) and a timeline that places every one of
// them; closed loop, timed and rated. Without it, nothing is kept.
TEST(ResultRows, HistogramAndTimelineHoldEverySample) {
  const Operation sleepy = [](std::int64_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return OpOutcome{};
  };
  const auto endSecond = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const RunResult runs[] = {
      CountedRun("search", 3, 900, sleepy, {.keepResults = true}),
      CountedRun("search", 3, 900, sleepy, {.rate = 3000, .keepResults = true}),
      TimedRun("write", 2, endSecond(), sleepy, {.keepResults = true}),
  };
  for (const RunResult& r : runs) {
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
      SCOPED_TRACE(r.rows[i].action);
      const ResultRow& d = r.rows[i];
      const Metrics& m = r.rows[i].metrics;
      std::uint64_t inHistogram = 0, inTimeline = 0;
      for (const auto& [us, n] : d.histogram) inHistogram += n;
      for (const TimelineSecond& s : d.timeline) inTimeline += s.ops;
      EXPECT_EQ(inHistogram, static_cast<std::uint64_t>(m.Samples));
      EXPECT_EQ(inTimeline, static_cast<std::uint64_t>(m.Samples));
      ASSERT_FALSE(d.histogram.empty());
      EXPECT_EQ(d.histogram.front().first * 1000, static_cast<std::uint64_t>(m.Time.Min));
      EXPECT_EQ(d.histogram.back().first * 1000, static_cast<std::uint64_t>(m.Time.Max));
      EXPECT_EQ(HistogramPercentile(d.histogram, 0.5) * 1000,
                static_cast<std::uint64_t>(m.Time.P50));
      EXPECT_EQ(HistogramPercentile(d.histogram, 0.99) * 1000,
                static_cast<std::uint64_t>(m.Time.P99));
      // Every figure of the row is the histogram's (and so Calc's on the
      // list of the same latencies: histogram_test).
      const Metrics fromHistogram = HistogramMetrics(d.histogram);
      EXPECT_EQ(std::memcmp(&fromHistogram.Time, &m.Time, sizeof m.Time), 0);
      EXPECT_EQ(fromHistogram.Samples, m.Samples);
    }
  }
  const RunResult plain = CountedRun("search", 2, 10, sleepy);
  EXPECT_TRUE(plain.rows.at(0).histogram.empty());
  EXPECT_TRUE(plain.rows.at(0).timeline.empty());
}

// Groups of tags (a query file's categories): a row per group and column,
// each from exactly the calls of its tags, so the groups' histograms add
// up to the run's; kept with or without results, and printed as a second
// table in the same write as the first.
TEST(GroupRows, EachGroupFromTheCallsOfItsTags) {
  const TagGroups groups{{"fast", "mixed", "slow"}, {0, 0, 1, 1, 1, 2}};
  std::atomic<std::uint64_t> next{0};
  const Operation op = [&](std::int64_t) {
    const std::uint64_t tag = next.fetch_add(1) % 6;
    if (tag == 5) std::this_thread::sleep_for(std::chrono::microseconds(1'000));
    return OpOutcome{.err = Status(), .drained = false, .tag = tag};
  };
  for (const RunOptions& base : {RunOptions{}, RunOptions{.rate = 20'000}}) {
    for (bool keep : {true, false}) {
      SCOPED_TRACE(testing::Message() << "rate " << base.rate << (keep ? ", kept" : ""));
      next = 0;
      RunOptions o = base;
      o.keepResults = keep;
      o.tagCount = 6;
      o.groups = &groups;
      const RunResult r = CountedRun("search", 3, 600, op, o);
      ASSERT_EQ(r.groupRows.size(), 3 * r.rows.size());
      for (std::size_t c = 0; c < r.rows.size(); ++c) {
        LatencyHistogram all;
        for (std::size_t g = 0; g < 3; ++g) {
          const ResultRow& row = r.groupRows[c * 3 + g];
          EXPECT_EQ(row.action, groups.names[g] + (c == 0 ? "" : "-service"));
          EXPECT_EQ(row.metrics.Samples, (std::array{200, 300, 100}[g])) << row.action;
          EXPECT_EQ(row.totalTime, r.rows[c].totalTime);
          EXPECT_EQ(row.qps, static_cast<double>(row.metrics.Samples) / row.totalTime);
          EXPECT_EQ(row.histogram.empty(), !keep);
          if (keep) {
            const Metrics m = HistogramMetrics(row.histogram);
            EXPECT_EQ(std::memcmp(&m.Time, &row.metrics.Time, sizeof m.Time), 0);
            all = MergeHistograms(all, row.histogram);
          }
        }
        EXPECT_GE(r.groupRows[c * 3 + 2].metrics.Time.Min, 1'000'000);  // the slow tag alone
        if (keep) {
          EXPECT_EQ(all, r.rows[c].histogram);
        }
        EXPECT_EQ(r.rows[c].queries.has_value(), keep);
      }
    }
  }
  // Without groups, nothing of the kind.
  EXPECT_TRUE(
      CountedRun("search", 2, 10, op, {.keepResults = true, .tagCount = 6}).groupRows.empty());

  // The two tables: printResultTable's bytes for each, in one go.
  const RunResult r = CountedRun("search", 2, 60, op, {.tagCount = 6, .groups = &groups});
  testing::internal::CaptureStdout();
  printResultTable(r.rows);
  printResultTable(r.groupRows);
  const std::string apart = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  PrintResultTables(r.rows, r.groupRows);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), apart);
}

}  // namespace searchbench
