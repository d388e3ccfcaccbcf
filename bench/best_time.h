// best_time.h: the shortest elapsed and CPU time of a piece of work over
// several rounds, for the benchmarks that time whole loads by hand.
//
//   Time best;
//   for (int r = 0; r < rounds; ++r) docs = Measure([&] { return Load(path); }, &best);
//   // best.wall, best.cpu: seconds
//
// CPU time is this process's, user and system, every thread's.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

namespace searchbench {

// Elapsed and CPU seconds; the starting values lose to any measured time.
struct Time {
  double wall = 1e9;
  double cpu = 1e9;
};

inline double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs run, keeps in *best the shortest times seen, and returns what run
// returns.
template <class Run>
auto Measure(Run&& run, Time* best) {
  const double cpu = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  auto keep = [&] {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best->wall = std::min(best->wall, wall);
    best->cpu = std::min(best->cpu, ProcessCpuSeconds() - cpu);
  };
  if constexpr (std::is_void_v<std::invoke_result_t<Run&>>) {
    run();
    keep();
  } else {
    auto result = run();
    keep();
    return result;
  }
}

}  // namespace searchbench
