#include "base/cputime.h"

#include <gtest/gtest.h>

#include <chrono>

namespace searchbench {

namespace {

// Spinning shows as user time, in seconds: no more than the wall time it
// took (one thread), and enough to be seen.
TEST(ProcessCpuTime, SpinningCountsAsUserSeconds) {
  const CpuTime before = ProcessCpuTime();
  const auto start = std::chrono::steady_clock::now();
  CpuTime used;
  volatile unsigned sink = 0;
  while ((used = ProcessCpuTime() - before).userS < 0.05 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<unsigned>(i);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(used.userS, 0.05);
  EXPECT_LE(used.userS, wall + 0.01);
  EXPECT_GE(used.systemS, 0);
}

}  // namespace

}  // namespace searchbench
