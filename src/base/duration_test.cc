/*
 * Checks DurationText against a table of exact texts and against the micro sign's UTF-8 bytes.
 * Checks ParseDuration against accepted texts and against refusals with their full error messages.
 * Also checks that every text DurationText writes, for boundaries, extremes and 4000 random
 * values, parses back to the same nanoseconds. Each table loop uses SCOPED_TRACE, so a failure
 * names its case.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace searchbench {

// The cases span each unit's boundaries. For example, 61.5s gives "1m1.5s", and INT64_MAX,
// 9223372036.854775807s, gives 2562047h47m16.854775807s, because 2562047 × 3600 = 9223369200
// leaves 2836.854775807s, which is 47m16.854775807s.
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

// Compares against raw bytes, so the expectation does not depend on the encoding of this source
// file.
TEST(DurationText, MicroSignIsUtf8) { EXPECT_EQ(DurationText(512'000), "512\xc2\xb5s"); }

// The accepted forms include a bare leading point (".5s"), a bare trailing point ("5.s"), fraction
// zeros finer than a nanosecond ("1.000ns"), leading zeros, and repeated parts that add up.
TEST(ParseDuration, Table) {
  constexpr std::int64_t us = 1'000, ms = 1'000'000, s = 1'000'000'000;
  constexpr std::int64_t min = 60 * s, h = 60 * min;
  const struct {
    const char* text;
    std::int64_t want;
  } kCases[] = {
      {"20ms", 20 * ms},
      {"1.5ms", 1'500 * us},
      {"500us", 500 * us},
      {"500\xc2\xb5s", 500 * us},  // micro sign
      {"500\xce\xbcs", 500 * us},  // Greek mu
      {"1s", s},
      {"0s", 0},
      {"1m30s", min + 30 * s},
      {"1h0m0.5s", h + 500 * ms},
      {"1.5h", h + 30 * min},
      {"2m", 2 * min},
      {".5s", 500 * ms},
      {"5.s", 5 * s},
      {"1.000ns", 1},
      {"1s1s", 2 * s},  // parts add up, in any order
      {"250ms1s", s + 250 * ms},
      {"007ms", 7 * ms},
      {"-1.5us", -1'500},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto [ns, err] = ParseDuration(c.text);
    // ASSERT stops at the first refusal, so no value is compared after an error.
    ASSERT_TRUE(err.Ok()) << err.Text();
    EXPECT_EQ(ns, c.want);
  }
}

// In "1.2.3s" the unit scan stops at the second point and leaves an empty unit. In "1e3ms" it
// stops at the digit 3, so the unit is "e". In "0.0000000001s" the tenth fraction digit arrives
// after the scale has fallen from 10^9 to 1.
TEST(ParseDuration, Refusals) {
  const struct {
    const char* text;
    const char* want;
  } kCases[] = {
      {"", "invalid duration \"\": empty"},
      {"-", "invalid duration \"-\": empty"},
      {"20", "invalid duration \"20\": missing unit after 20"},
      {"1m30", "invalid duration \"1m30\": missing unit after 30"},
      {"ms", "invalid duration \"ms\": expected a number at \"ms\""},
      {".ms", "invalid duration \".ms\": expected a number at \".ms\""},
      {"1.2.3s", "invalid duration \"1.2.3s\": missing unit after 1.2"},
      {"20xs", "invalid duration \"20xs\": unknown unit \"xs\""},
      {"20 ms", "invalid duration \"20 ms\": unknown unit \" ms\""},
      {"20MS", "invalid duration \"20MS\": unknown unit \"MS\""},
      {"+1s", "invalid duration \"+1s\": expected a number at \"+1s\""},
      {"1e3ms", "invalid duration \"1e3ms\": unknown unit \"e\""},
      {"1.5ns", "invalid duration \"1.5ns\": finer than a nanosecond"},
      {"0.0000000001s", "invalid duration \"0.0000000001s\": finer than a nanosecond"},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\": out of range"},
      {"-9223372036854775809ns", "invalid duration \"-9223372036854775809ns\": out of range"},
      {"2562048h", "invalid duration \"2562048h\": out of range"},
      {"2562047h47m16.854775808s", "invalid duration \"2562047h47m16.854775808s\": out of range"},
      {"99999999999999999999999s", "invalid duration \"99999999999999999999999s\": out of range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto r = ParseDuration(c.text);
    // A refusal must not come back as success; the parsed value is printed to show what was read
    // instead.
    ASSERT_FALSE(r.err.Ok()) << r.value;
    EXPECT_EQ(r.err.Text(), c.want);
  }
}

// What DurationText writes reads back to the same nanoseconds: every unit's
// boundaries, the extremes, and random values of every magnitude.
TEST(ParseDuration, ReadsBackDurationText) {
  std::vector<std::int64_t> values = {0,
                                      1,
                                      999,
                                      1'000,
                                      1'001,
                                      999'999,
                                      1'000'000,
                                      999'999'999,
                                      1'000'000'000,
                                      59'999'999'999,
                                      60'000'000'000,
                                      3'600'000'000'000,
                                      std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min()};
  // The fixed seed gives the same values on every run, so a failure repeats.
  std::mt19937_64 random(21);
  for (int i = 0; i < 2000; ++i) {
    // A random value below a random power of two, so every text form shows.
    const std::int64_t v = static_cast<std::int64_t>(random() >> (random() % 64));
    // With a shift of 0, the full 64-bit value is cast and may already be negative, so both signs
    // appear either way.
    values.push_back(v);
    values.push_back(-v);
  }
  for (const std::int64_t v : values) {
    const std::string text = DurationText(v);
    const auto [ns, err] = ParseDuration(text);
    // ASSERT halts at the first text that fails to parse, and prints that text with its error.
    ASSERT_TRUE(err.Ok()) << text << ": " << err.Text();
    EXPECT_EQ(ns, v) << text;
  }
}

}  // namespace searchbench
