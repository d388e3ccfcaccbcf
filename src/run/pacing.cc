/*
 * Holds the rule for whether a rated run kept its rate, works out each operation's due time, and
 * waits for it. Each wait reads the monotonic clock and may sleep with an absolute clock_nanosleep
 * to a point short of the due time. It then spins on MonoNs until the due time. The WakeLatency
 * overload takes that point from the shared estimate and reports how late each sleep ended, so
 * Margin and Observe form one feedback loop across all workers.
 */
#include "run/pacing.h"

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <limits>

namespace searchbench {

namespace {

constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();

}  // namespace

bool AchievedTooLow(std::uint64_t targetRate, double achieved) {
  // The test is a negated >=, so a NaN achieved rate counts as too low. Example: target 2000 needs
  // at least 1980.
  return !(achieved >= 0.99 * static_cast<double>(targetRate));
}

bool TooManyLate(std::uint64_t operations, std::uint64_t late) {
  // Example: 1000 operations allow 10 late (1000 is not > 1000), while 11 late gives 1100 and
  // fails. Zero operations never fail.
  return operations != 0 && late * 100 > operations;  // more than 1 %
}

bool RateHeld(std::uint64_t targetRate, double achieved, std::uint64_t operations,
              std::uint64_t late) {
  if (targetRate == 0 || operations == 0) return true;
  return !AchievedTooLow(targetRate, achieved) && !TooManyLate(operations, late);
}

Schedule::Schedule(std::uint64_t rate, std::int64_t startNs)
    : rate_(rate == 0 ? 1 : rate), start_(startNs) {}

std::int64_t Schedule::DueOf(std::uint64_t i) const {
  // The 128-bit product keeps i * 1e9 from overflowing, and dividing last truncates. So at rate 3,
  // operation 1 is due at 333,333,333 ns, never before its exact time.
  const unsigned __int128 offset = static_cast<unsigned __int128>(i) * 1'000'000'000u / rate_;
  if (offset > static_cast<unsigned __int128>(kMaxNs - start_)) return kMaxNs;
  return start_ + static_cast<std::int64_t>(offset);
}


namespace {

// Sleeps until the absolute time wake; returns the clock read after it.
std::int64_t sleepUntil(std::int64_t wake) {
  const timespec ts{static_cast<time_t>(wake / 1'000'000'000),
                    static_cast<long>(wake % 1'000'000'000)};
  // EINTR only shortens the sleep; the caller's spin makes up for it.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
  return MonoNs();
}

std::int64_t spinUntil(std::int64_t due, std::int64_t now) {
  while (now < due) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    now = MonoNs();
  }
  return now;
}

}  // namespace

std::int64_t WaitUntil(std::int64_t due, std::int64_t spinNs) {
  std::int64_t now = MonoNs();
  if (now >= due) return now;
  // Sleeps only when more than spinNs remain, waking spinNs early; a shorter gap is spun in full.
  if (due - now > spinNs) now = sleepUntil(due - spinNs);
  return spinUntil(due, now);
}

void WakeLatency::Observe(std::int64_t lateNs) {
  std::int64_t e = estimate_.load(std::memory_order_relaxed);
  // Up 300 ns when a sleep ended later than the estimate, down 100 ns otherwise. It settles where
  // a quarter of wake-ups exceed it (3p = 1 - p), the 75th percentile.
  e += lateNs > e ? 3 * kStepNs : -kStepNs;
  estimate_.store(e < 0 ? 0 : e > kMaxMarginNs ? kMaxMarginNs : e, std::memory_order_relaxed);
}

std::int64_t WaitUntil(std::int64_t due, WakeLatency& wake) {
  std::int64_t now = MonoNs();
  if (now >= due) return now;
  const std::int64_t margin = wake.Margin();
  if (due - now > margin) {
    const std::int64_t target = due - margin;
    now = sleepUntil(target);
    // Lateness is measured against the sleep's own target, not against due.
    wake.Observe(now - target);
  }
  return spinUntil(due, now);
}

void LowerTimerSlack() { ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

}  // namespace searchbench
