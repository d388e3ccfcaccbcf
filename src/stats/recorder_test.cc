#include "stats/recorder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace searchbench {

// What a worker's recorder costs: a few hundred bytes for a few latencies,
// nothing more for more calls of the same latencies, within 2 KiB + 256
// bytes a distinct latency however they are scattered, and about 8 bytes a
// distinct latency where they are dense.
TEST(LatencyRecorder, MemoryFollowsDistinctLatenciesNotCalls) {
  LatencyRecorder empty;
  EXPECT_EQ(empty.Bytes(), sizeof(LatencyRecorder));
  EXPECT_LE(sizeof(LatencyRecorder), 48u);

  LatencyRecorder few;
  for (std::uint64_t us : {310, 295, 1'200, 20'000, 90'000}) few.Record(us);
  EXPECT_LE(few.Bytes(), 512u);

  const std::size_t fixed = sizeof(LatencyRecorder) + 2'048;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> values;
  };
  std::mt19937_64 rng(3);
  std::vector<std::uint64_t> scattered, dense, wide;
  for (int i = 0; i < 3'000; ++i) scattered.push_back(rng() % 2'000'000);  // 2 s, sparse
  for (std::uint64_t v = 200; v < 1'200; ++v) dense.push_back(v);
  for (int i = 0; i < 20'000; ++i) wide.push_back(rng() % 70'000);  // the whole fast range
  for (int i = 0; i < 100'000; ++i) wide.push_back(65'536 + rng() % 1'000'000);  // 66 ms to 1 s
  for (const Case& c : {Case{"scattered", scattered}, Case{"dense", dense}, Case{"wide", wide}}) {
    SCOPED_TRACE(c.name);
    LatencyRecorder r;
    for (std::uint64_t v : c.values) r.Record(v);
    std::vector<std::uint64_t> distinct = c.values;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const std::size_t afterOnePass = r.Bytes();
    EXPECT_LE(afterOnePass, fixed + 256 * distinct.size());
    if (c.values == dense) {
      EXPECT_LE(afterOnePass, fixed + 3 * 2'048 + 8 * distinct.size());  // pieces at both ends
    }
    // A hundred more passes over the same latencies allocate nothing.
    bool slow = false;
    for (int pass = 0; pass < 100; ++pass)
      for (std::uint64_t v : c.values) slow |= r.Record(v);
    EXPECT_FALSE(slow);
    EXPECT_EQ(r.Bytes(), afterOnePass);
    EXPECT_EQ(r.Count(), 101 * c.values.size());
    EXPECT_EQ(r.Histogram().size(), distinct.size());
  }
}

// Record tells when it allocated, so that a worker reads its clock again:
// the first latency, the first ones of a new range, a table that grows.
TEST(LatencyRecorder, RecordFlagsAllocations) {
  LatencyRecorder r;
  EXPECT_TRUE(r.Record(300));   // directory and table
  EXPECT_FALSE(r.Record(300));  // counted in the table
  EXPECT_FALSE(r.Record(301));
  std::size_t flagged = 0;
  for (std::uint64_t v = 302; v < 302 + 64; ++v) flagged += r.Record(v);
  EXPECT_GE(flagged, 1u);  // the table grew, the range earned a piece
  EXPECT_LE(flagged, 8u);
  for (std::uint64_t v = 256; v < 512; ++v) EXPECT_FALSE(r.Record(v)) << v;  // a piece now
  EXPECT_FALSE(r.Record(~std::uint64_t{0}));  // the largest value, counted apart
  EXPECT_EQ(r.Histogram().back(), (std::pair<std::uint64_t, std::uint64_t>{~std::uint64_t{0}, 1}));

  // Beyond the dense range only: a table, and no directory.
  LatencyRecorder slowServer;
  EXPECT_TRUE(slowServer.Record(5'000'000));
  EXPECT_FALSE(slowServer.Record(5'000'000));
  EXPECT_EQ(slowServer.Bytes(), sizeof(LatencyRecorder) + 16 * 16);
}

TEST(LatencyRecorder, MoveAbsorbAndClear) {
  LatencyRecorder a;
  for (std::uint64_t v = 0; v < 1'000; ++v) a.Add(v % 300, 2);
  a.Add(1'000'000, 5);
  LatencyRecorder b(std::move(a));
  EXPECT_EQ(a.Count(), 0u);
  EXPECT_EQ(a.Bytes(), sizeof(LatencyRecorder));
  EXPECT_EQ(b.Count(), 2'005u);
  a.Record(7);  // a moved-from recorder records again
  b.Absorb(a);
  b.Absorb(b);  // absorbing itself changes nothing
  EXPECT_EQ(b.Count(), 2'006u);
  EXPECT_EQ(b.Histogram().front(), (std::pair<std::uint64_t, std::uint64_t>{0, 8}));
  b.Clear();
  EXPECT_EQ(b.Count(), 0u);
  EXPECT_TRUE(b.Histogram().empty());
}

}  // namespace searchbench
