/*
 * Tests ParseWallTime on accepted and refused texts, and tests WallTimeText on fixed outputs and
 * on round trips through the parser. kDec15 anchors most cases, and both the upper int64 bound and
 * times before the epoch are covered.
 */
#include "base/walltime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace searchbench {

namespace {

constexpr std::int64_t kS = 1'000'000'000;
constexpr std::int64_t kDec15 = 1'797'325'200 * kS;  // 2026-12-15T09:00:00Z

}  // namespace

// Each text must parse to the given nanoseconds. The cases cover both letter cases, positive and
// negative offsets, fractions down to one nanosecond, a leap second, the epoch, one nanosecond
// before it, leap days in 2000 and 2024, and INT64_MAX.
TEST(WallTime, ReadsRfc3339WithAZoneAndUnixSeconds) {
  const struct {
    const char* text;
    std::int64_t want;
  } kCases[] = {
      {"2026-12-15T09:00:00Z", kDec15},
      {"2026-12-15t09:00:00z", kDec15},
      {"2026-12-15T10:00:00+01:00", kDec15},
      {"2026-12-15T03:30:00-05:30", kDec15},
      {"2026-12-15T09:00:00.5Z", kDec15 + kS / 2},
      {"2026-12-15T09:00:00.000000001Z", kDec15 + 1},
      {"2026-12-15T08:59:60Z", kDec15},  // a leap second reads as the next minute's 0
      {"1797325200", kDec15},
      {"0", 0},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2024-02-29T00:00:00Z", 1'709'164'800 * kS},
      {"2000-02-29T12:00:00Z", 951'825'600 * kS},
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto [ns, err] = ParseWallTime(c.text);
    // ASSERT ends the whole test at the first refused text, so the comparison never reads a value
    // that came with an error. SCOPED_TRACE names the text.
    ASSERT_TRUE(err.Ok()) << err.Text();
    EXPECT_EQ(ns, c.want);
  }
}

TEST(WallTime, RefusesWhatIsNoTime) {
  // The refused texts cover a missing zone, a wrong separator, missing seconds, an empty or
  // ten-digit fraction, an offset without a colon or out of range, impossible dates and times,
  // signed or fractional Unix seconds, thirteen digits, and years outside the int64 range.
  for (const char* text : {"",
                           "2026-12-15T09:00:00",
                           "2026-12-15 09:00:00Z",
                           "2026-12-15",
                           "09:00:00Z",
                           "2026-12-15T09:00Z",
                           "2026-12-15T09:00:00.Z",
                           "2026-12-15T09:00:00.1234567890Z",
                           "2026-12-15T09:00:00+0100",
                           "2026-12-15T09:00:00+24:00",
                           "2026-12-15T09:00:00+01:60",
                           "2026-13-01T00:00:00Z",
                           "2026-00-01T00:00:00Z",
                           "2026-02-29T00:00:00Z",
                           "1900-02-29T00:00:00Z",
                           "2026-04-31T00:00:00Z",
                           "2026-12-15T24:00:00Z",
                           "2026-12-15T09:60:00Z",
                           "2026-12-15T09:00:61Z",
                           "2026-12-15T09:00:00ZZ",
                           "-1797325200",
                           "1797325200.5",
                           "+1797325200",
                           "9999999999999",
                           "2263-01-01T00:00:00Z",
                           "1677-01-01T00:00:00Z",
                           "tomorrow"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseWallTime(text).err.Ok());
  }
}

TEST(WallTime, TextIsUtcToTheMicrosecondAndReadsBack) {
  EXPECT_EQ(WallTimeText(kDec15), "2026-12-15T09:00:00.000000Z");
  EXPECT_EQ(WallTimeText(kDec15 + 12'345), "2026-12-15T09:00:00.000012Z");
  // One nanosecond before a whole second prints .999999: the text rounds down and never carries up
  // into the next second.
  EXPECT_EQ(WallTimeText(kDec15 - 1), "2026-12-15T08:59:59.999999Z");
  EXPECT_EQ(WallTimeText(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(WallTimeText(-1), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(WallTimeText(1'709'164'800 * kS + 86'399 * kS), "2024-02-29T23:59:59.000000Z");
  // Each value is a whole number of microseconds, because the text drops anything below a
  // microsecond and could not read back as the same value otherwise. -86,400 s prints as
  // 1969-12-31T00:00:00.000000Z.
  for (std::int64_t ns : {kDec15 + 999'000, std::int64_t{951'825'600} * kS, -86'400 * kS}) {
    const auto [back, err] = ParseWallTime(WallTimeText(ns));
    ASSERT_TRUE(err.Ok());
    EXPECT_EQ(back, ns);
  }
}

}  // namespace searchbench
