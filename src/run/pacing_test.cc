/*
 * Checks due-time arithmetic and saturation, that concurrent Take hands out each index once, that
 * both waits never return before the due time, and that the wake estimate settles near its
 * quantile within its floor and cap.
 */
#include "run/pacing.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace searchbench {

TEST(Schedule, DueTimesFollowTheRate) {
  const struct {
    std::uint64_t rate;
    std::int64_t start;
    std::uint64_t i;
    std::int64_t want;
  } kCases[] = {
      {1000, 5, 0, 5},
      {1000, 5, 1, 1'000'005},
      {3, 0, 1, 333'333'333},  // truncated, never early
      {3, 0, 3, 1'000'000'000},
      {10'000'000, 0, 7, 700},
      {1, 0, ~std::uint64_t{0}, std::numeric_limits<std::int64_t>::max()},  // saturates
  };
  // Rate 3 with i 1 truncates 1e9/3 to 333,333,333, while i 3 gives exactly 1e9. Rate 1 with the
  // largest index passes any 64-bit time and saturates.
  for (const auto& c : kCases) {
    Schedule s(c.rate, c.start);
    EXPECT_EQ(s.DueOf(c.i), c.want) << c.rate << " " << c.i;
  }
}

TEST(Schedule, EveryIndexIsTakenOnceAcrossThreads) {
  Schedule s(1'000'000, 0);
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  {
    // The jthreads join when this scope closes, so got is read only after every Take has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int k = 0; k < kEach; ++k) {
          const Schedule::Slot slot = s.Take();
          EXPECT_EQ(slot.due, s.DueOf(slot.index));
          got[t].push_back(slot.index);
        }
      });
  }
  std::set<std::uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // A size of 80000 rules out duplicates, and a maximum of 79999 then forces exactly 0..79999: no
  // index was skipped.
  EXPECT_EQ(all.size(), std::size_t{kThreads} * kEach);
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads} * kEach - 1);
}

TEST(WaitUntil, NeverReturnsEarly) {
  LowerTimerSlack();
  // 0 takes the already-due return, 1000 is under the 5000 spin and is only spun, and 30000 and
  // 2000000 sleep first.
  for (std::int64_t ahead : {0, 1'000, 30'000, 2'000'000}) {
    const std::int64_t due = MonoNs() + ahead;
    const std::int64_t woke = WaitUntil(due, 5'000);
    EXPECT_GE(woke, due);
    EXPECT_GE(MonoNs(), due);
  }
  // A due time long past returns at once with the present reading.
  const std::int64_t now = MonoNs();
  EXPECT_GE(WaitUntil(now - 1'000'000'000, 5'000), now);
}

TEST(WakeLatency, SettlesNearTheSeventyFifthPercentileWithinBounds) {
  // Wake-ups late by 0, 0.4, ..., 39.6 µs, shuffled: the estimate settles
  // near 30 µs, neither at the mean nor at the worst.
  WakeLatency w(0);
  // 37 is coprime to 100, so each round observes every multiple of 400 from 0 to 39600 once,
  // scrambled. A quarter of them (30000 and up) lie at or above 30 µs.
  for (int round = 0; round < 400; ++round)
    for (std::int64_t k = 0; k < 100; ++k) w.Observe(k * 37 % 100 * 400);
  EXPECT_NEAR(static_cast<double>(w.Margin()), 30'000.0, 2'000.0);

  // Never spins longer than the cap, never shorter than the floor.
  WakeLatency slow(0), prompt;
  // slow is always later than the estimate and climbs to the cap. prompt starts at 20000 and 0 is
  // never later, so it falls to 0 and Margin reports the floor.
  for (int k = 0; k < 100'000; ++k) {
    slow.Observe(10'000'000);
    prompt.Observe(0);
  }
  EXPECT_EQ(slow.Margin(), WakeLatency::kMaxMarginNs);
  EXPECT_EQ(prompt.Margin(), WakeLatency::kMinMarginNs);
}

TEST(WaitUntil, LearningWaitNeverReturnsEarly) {
  LowerTimerSlack();
  WakeLatency wake;
  for (int k = 0; k < 200; ++k) {
    // 100 µs exceeds the 50 µs cap on the margin, so every wait sleeps and calls Observe.
    const std::int64_t due = MonoNs() + 100'000;
    EXPECT_GE(WaitUntil(due, wake), due);
  }
  EXPECT_GE(wake.Margin(), WakeLatency::kMinMarginNs);
  EXPECT_LE(wake.Margin(), WakeLatency::kMaxMarginNs);
}

}  // namespace searchbench
