/*
 * Tests the bucket bounds, the text of a side's line and of the loading line, and what reaches
 * standard error in forked children on a pseudo-terminal and on a pipe. drawAndLog keeps a
 * Progress alive for about 900 ms with a log line in between, then logs again once it is
 * destroyed.
 */
#include "run/progress.h"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"

namespace searchbench {

namespace {

using progress::Side;
using progress::SideView;

constexpr std::int64_t kS = 1'000'000'000;

TEST(Progress, BucketsHoldTheirLatencies) {
  for (std::uint64_t us : {0ULL, 1ULL, 15ULL, 16ULL, 17ULL, 100ULL, 999ULL, 123456ULL, (1ULL << 36) - 1}) {
    // Each latency must lie at or below its bucket's top and above the previous bucket's top, and
    // that top may be at most an eighth above it.
    const int b = progress::BucketOf(us);
    EXPECT_GE(progress::BucketTop(b), us) << us;
    if (b > 0) {
      EXPECT_LT(progress::BucketTop(b - 1), us) << us;
    }
    EXPECT_LE(progress::BucketTop(b), us + us / 8) << us;
  }
  EXPECT_EQ(progress::BucketOf(~0ULL), progress::kBuckets - 1);
}

TEST(Progress, SideLineCountsTheLastSecondAndShowsAStall) {
  Side counted("search", 2, {.plannedOps = 1000});
  SideView view(counted);
  EXPECT_EQ(view.Text(kS), "search starting");
  counted.Started(kS);
  EXPECT_EQ(view.Text(kS), "search 0/1000 ops");
  for (int i = 0; i < 100; ++i) counted.Worker(0).Record(100, kS + kS / 2);
  counted.Worker(1).Record(5000, kS + kS / 2);
  // One second after the base, 101 calls give 101 ops/s, and rank 100 falls in the bucket topped
  // at 103 µs.
  EXPECT_EQ(view.Text(2 * kS), "search 101/1000 ops, 101 ops/s, p99 103µs");
  // The 2 s snapshot is now the base, so no calls are counted and no p99 is shown. The reply at
  // 1.5 s is 2.1 s old.
  EXPECT_EQ(view.Text(3 * kS + 6 * kS / 10), "search 101/1000 ops, 0 ops/s, no reply for 2.1s");

  Side timed("write", 1, {.endNs = 31 * kS, .targetRate = 500});
  timed.Started(kS);
  SideView tview(timed);
  // No reply was ever recorded, so the wait counts from the start at 1 s, and a first drawing has
  // no rate.
  EXPECT_EQ(tview.Text(11 * kS + kS / 2), "write 10s/30s (target 500/s), no reply for 10.5s");
}

TEST(Progress, LoadingLine) {
  // 1085 MB left at 60 MB/s is 18.08 s.
  EXPECT_EQ(progress::LoadingText(120'000'000, 1'205'000'000, 45000, 2 * kS),
            "loading 120.0 MB of 1.2 GB, 60.0 MB/s, 45000 documents queued, 18s left");
  EXPECT_EQ(progress::LoadingText(5000, 0, 3, kS), "loading 5.0 kB, 0.0 MB/s, 3 documents queued");
}

// Runs body in a child whose standard error is the given descriptor and
// returns its exit status.
template <class F>
int inChild(int errFd, F body) {
  // In the child (pid 0), errFd replaces standard error before body runs, and _exit skips exit
  // handlers.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(errFd, STDERR_FILENO);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

void drawAndLog() {
  {
    progress::Progress shown([](std::int64_t) { return std::string("status now"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    Log("a log line");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  Log("after");
}

TEST(Progress, TerminalGetsARedrawnLineThatLogLinesErase) {
  int master = -1, slave = -1;
  // The slave end is a terminal, so in the child StderrIsTerminal holds and Progress draws.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(inChild(slave, drawAndLog), 0);
  ::close(slave);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(master);

  const std::string drawn = "\rstatus now\x1b[K";
  std::size_t draws = 0;
  for (std::size_t at = out.find(drawn); at != std::string::npos; at = out.find(drawn, at + 1)) ++draws;
  // About 600 ms at a 250 ms tick allows at least three drawings before the log line.
  EXPECT_GE(draws, 3u) << out;
  // The log line comes right after an erase, never after the status text.
  const std::size_t line = out.find("a log line");
  ASSERT_NE(line, std::string::npos);
  EXPECT_NE(out.rfind("\r\x1b[K", line), std::string::npos);
  EXPECT_EQ(out.substr(out.rfind("\r\x1b[K", line)).find(" a log line"), 4u + 19u) << out;  // erase, date and time, the line
  // After the end, the line is gone and nothing redraws it.
  const std::size_t after = out.find("after");
  ASSERT_NE(after, std::string::npos);
  EXPECT_EQ(out.find("status now", after), std::string::npos);
}

TEST(Progress, NothingButLogLinesWhenNotATerminal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(inChild(p[1], drawAndLog), 0);
  ::close(p[1]);
  const std::string out = readAll(p[0]);
  ::close(p[0]);
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.find("status"), std::string::npos) << out;
  // Each of the two log lines adds a 20-character prefix; any further byte would be status output.
  EXPECT_EQ(out.size(), 2 * 20 + std::string("a log line\nafter\n").size()) << out;
}

}  // namespace

}  // namespace searchbench
