/*
 * Paces calls on the monotonic clock: Schedule turns a call's index into its due time at a fixed
 * rate, and WaitUntil sleeps until spinNs before a due time, then spins to it.
 */
#include "pacing.h"

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <limits>

namespace {

constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();

}  // namespace

// A rate of 0 is taken as 1, so DueOf never divides by zero.
Schedule::Schedule(std::uint64_t rate, std::int64_t startNs)
    : rate_(rate == 0 ? 1 : rate), start_(startNs) {}

std::int64_t Schedule::DueOf(std::uint64_t i) const {
  // 128-bit math keeps i times 1e9 from overflowing: rate 4 and i 6 give 1.5e9 ns; an offset past
  // the int64 range clamps to kMaxNs.
  const unsigned __int128 offset = static_cast<unsigned __int128>(i) * 1'000'000'000u / rate_;
  if (offset > static_cast<unsigned __int128>(kMaxNs - start_)) return kMaxNs;
  return start_ + static_cast<std::int64_t>(offset);
}

std::int64_t MonoNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t WaitUntil(std::int64_t due, std::int64_t spinNs) {
  std::int64_t now = MonoNs();
  if (now >= due) return now;
  if (due - now > spinNs) {
    const std::int64_t wake = due - spinNs;
    const timespec ts{static_cast<time_t>(wake / 1'000'000'000),
                      static_cast<long>(wake % 1'000'000'000)};
    // EINTR only shortens the sleep; the spin below makes up for it.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    now = MonoNs();
  }
  while (now < due) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    now = MonoNs();
  }
  return now;
}

// Timer slack of 1 ns for the calling thread lets sleeps wake nearer their target.
void LowerTimerSlack() { ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }
