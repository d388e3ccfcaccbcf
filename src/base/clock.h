// clock.h: the monotonic clock every latency, deadline and due time is read
// from, in nanoseconds (CLOCK_MONOTONIC, which std::chrono::steady_clock
// reads too).
//
//   const std::int64_t t0 = MonoNs();
//   ...
//   const std::uint64_t us = static_cast<std::uint64_t>(MonoNs() - t0) / 1000;
//
// Any thread; a vDSO call, no system call.
#pragma once

#include <time.h>

#include <cstdint>

namespace searchbench {

inline std::int64_t MonoNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace searchbench
