#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace searchbench {

TEST(DurationText, Table) {
  constexpr std::int64_t us = 1'000, ms = 1'000'000, s = 1'000'000'000;
  constexpr std::int64_t min = 60 * s, h = 60 * min;
  const struct {
    std::int64_t ns;
    const char* want;
  } kCases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {-999, "-999ns"},
      {1'000, "1µs"},
      {1'500, "1.5µs"},
      {1'001, "1.001µs"},
      {250 * us, "250µs"},
      {999'999, "999.999µs"},
      {ms, "1ms"},
      {3'699'123, "3.699123ms"},
      {45 * ms, "45ms"},
      {1'000'001, "1.000001ms"},
      {999'999'999, "999.999999ms"},
      {s, "1s"},
      {2'500 * ms, "2.5s"},
      {s + 1, "1.000000001s"},
      {59 * s, "59s"},
      {min, "1m0s"},
      {min + 1'500 * ms, "1m1.5s"},
      {59 * min + 59 * s, "59m59s"},
      {h, "1h0m0s"},
      {h + 2 * min + 3 * s + 456'789 * us, "1h2m3.456789s"},
      {25 * h, "25h0m0s"},
      {-1'500, "-1.5µs"},
      {-(2 * min + 500 * ms), "-2m0.5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(DurationText(c.ns), c.want);
  }
}

TEST(DurationText, MicroSignIsUtf8) { EXPECT_EQ(DurationText(512'000), "512\xc2\xb5s"); }

}  // namespace searchbench
