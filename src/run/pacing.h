// pacing.h: due times for a run at a target rate, and the wait for them.
//
// A run at rate R has one schedule: operation i is due at start + i / R. A
// free worker takes the next operation with one atomic step, waits until it
// is due and sends it; a worker that is already late sends at once, so no
// due time is ever skipped and a stalled server shows up as queueing time in
// every operation that was due while it stalled.
//
//   Schedule schedule(2000, startNs);
//   WakeLatency wake;  // shared by the workers
//   LowerTimerSlack();
//   for (;;) {
//     const Schedule::Slot slot = schedule.Take();
//     if (slot.index >= total) break;
//     const std::int64_t sent = WaitUntil(slot.due, wake);
//     ...  // send; response time = reply - slot.due, service time = reply - sent
//   }
//
// Times are nanoseconds on the monotonic clock (steady_clock, which is
// CLOCK_MONOTONIC here). The pacing knows nothing of what is sent.
//
// Thread rules: Take may be called by any number of workers at once; it is
// one atomic increment, no lock. WaitUntil and LowerTimerSlack act on the
// calling thread only (and on the WakeLatency given, see there).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"

namespace searchbench {

// The highest target rate the program accepts, in operations per second.
inline constexpr std::uint64_t kMaxRate = 10'000'000;

// An operation sent this many nanoseconds or more after it was due counts as
// late (1 ms).
inline constexpr std::int64_t kLateNs = 1'000'000;

// The rule of a rated run: its rate was held unless the achieved rate is
// below 99 % of the target (AchievedTooLow) or more than 1 % of its
// operations were sent kLateNs or more after their due time (TooManyLate).
// A run that sent nothing, and a closed loop (target 0), had no rate to
// hold. The driver's "not held" line and the capacity search's probes both
// judge by it.
bool AchievedTooLow(std::uint64_t targetRate, double achieved);
bool TooManyLate(std::uint64_t operations, std::uint64_t late);
bool RateHeld(std::uint64_t targetRate, double achieved, std::uint64_t operations,
              std::uint64_t late);

class Schedule {
 public:
  // rate: operations per second (0 counts as 1). startNs: when operation 0
  // is due.
  Schedule(std::uint64_t rate, std::int64_t startNs);
  // Moves the schedule's start. Only before any Take, and before the
  // threads that call Take are released (which orders it before them).
  void SetStart(std::int64_t startNs) { start_ = startNs; }
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  struct Slot {
    std::uint64_t index;  // 0, 1, 2, ... in the order taken
    std::int64_t due;     // start + index / rate, in nanoseconds
  };
  // The next operation of the schedule. Each index is handed out once.
  Slot Take() {
    const std::uint64_t i = next_.fetch_add(1, std::memory_order_relaxed);
    return {i, DueOf(i)};
  }
  // When operation i is due: start + floor(i * 1e9 / rate), saturating at the
  // largest time.
  std::int64_t DueOf(std::uint64_t i) const;
  std::uint64_t Rate() const { return rate_; }
  std::int64_t Start() const { return start_; }

 private:
  const std::uint64_t rate_;
  std::int64_t start_;
  alignas(64) std::atomic<std::uint64_t> next_{0};
};

// How late a sleep ends on this machine, learnt while a run goes on.
//
// A sleep to an absolute time ends some microseconds after it: a few on
// bare metal, tens in a virtual machine. A waiter that sleeps to the due
// time itself is late by that much every time; one that spins a fixed
// stretch before it pays the spin where it is not needed. WakeLatency keeps
// a running estimate of the 75th percentile of how late sleeps end (a
// stochastic quantile: up by 3 steps when a wake-up is later than the
// estimate, down by 1 when not), and WaitUntil sleeps only to the due time
// minus that estimate, spinning the rest. The workers of a run share one,
// so it settles within a few hundred wake-ups.
//
// Thread rules: any number of threads may call Margin and Observe at once.
// The estimate is one relaxed atomic; concurrent updates may lose a step,
// which only slows the estimate a little. No lock.
class WakeLatency {
 public:
  // The estimate starts at initialNs.
  explicit WakeLatency(std::int64_t initialNs = kInitialNs) : estimate_(initialNs) {}
  WakeLatency(const WakeLatency&) = delete;
  WakeLatency& operator=(const WakeLatency&) = delete;

  // How long before a due time to stop sleeping and spin: the estimate, at
  // least kMinMarginNs.
  std::int64_t Margin() const {
    const std::int64_t e = estimate_.load(std::memory_order_relaxed);
    return e < kMinMarginNs ? kMinMarginNs : e;
  }
  // Notes that a sleep asked to end at some time ended lateNs after it.
  void Observe(std::int64_t lateNs);

  static constexpr std::int64_t kInitialNs = 20'000;
  static constexpr std::int64_t kMinMarginNs = 2'000;
  // The spin before each due time never exceeds this, however late sleeps
  // end: past it, spinning costs more than the precision it buys.
  static constexpr std::int64_t kMaxMarginNs = 50'000;
  static constexpr std::int64_t kStepNs = 100;

 private:
  alignas(64) std::atomic<std::int64_t> estimate_;
};

// Sleeps until the monotonic clock reaches due and returns the reading at
// which it stopped waiting (at least due). An absolute-time sleep covers all
// but the last spinNs, which are spent reading the clock, so that a wake-up
// a little late still sends on time. Returns at once, with the current
// reading, when due has passed.
std::int64_t WaitUntil(std::int64_t due, std::int64_t spinNs);

// The same, spinning the last wake.Margin() and teaching wake how late this
// sleep ended.
std::int64_t WaitUntil(std::int64_t due, WakeLatency& wake);

// Lowers the calling thread's timer slack to 1 ns, so a sleep ends when it
// was asked to end rather than up to 50 µs later (the default slack).
void LowerTimerSlack();

}  // namespace searchbench
