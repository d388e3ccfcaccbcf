// ctest-labels: threads
#include "stats/second_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace searchbench {

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kOffset = 10'400 * kMs;  // wall clock = monotonic + 10.4 s

// One worker's calls: each starts at a monotonic time, and is recorded
// (latency, service time, tag) unless it came back drained, which ends the
// worker (it was noted, like any call, and not recorded).
struct Call {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint64_t us = 0, serviceUs = 0, tag = 0;
  bool recorded = true;
};
using Script = std::vector<std::vector<Call>>;  // per worker

// Workers that call back to back or with pauses, a few with stalls of
// seconds, one that starts late, one that never calls, one whose last call
// comes back drained in a second of its own; a pause of all in the middle
// leaves seconds without calls.
Script madeUpScript(unsigned seed, std::size_t workers, std::uint64_t tagCount) {
  std::mt19937_64 rng(seed);
  std::lognormal_distribution<double> lat(std::log(800.0), 1.0);
  std::uniform_int_distribution<std::uint64_t> tag(0, tagCount);  // tagCount itself: dropped
  Script s(workers);
  for (std::size_t k = 0; k + 1 < workers; ++k) {
    std::int64_t t = (k == 1 ? 2'700 : 5 * static_cast<std::int64_t>(k)) * kMs;
    const std::int64_t stop = 12'000 * kMs;
    while (t < stop) {
      Call c;
      c.start = t;
      std::uint64_t us = static_cast<std::uint64_t>(lat(rng));
      if (rng() % 4000 == 0) us = 2'000'000 + rng() % 3'000'000;  // a stall of seconds
      if (t > 4'000 * kMs && t < 7'000 * kMs) us = 3'100'000;     // everyone waits
      c.us = us;
      c.serviceUs = us - us / 3;
      c.tag = tagCount ? tag(rng) : 0;
      c.end = t + static_cast<std::int64_t>(us) * 1000 + static_cast<std::int64_t>(rng() % 500);
      s[k].push_back(c);
      t = c.end + (k % 3 == 2 ? static_cast<std::int64_t>(rng() % (40 * kMs)) : 0);
    }
    if (k == 2) s[k].push_back(Call{.start = 14'200 * kMs, .end = 14'200 * kMs, .recorded = false});
  }
  return s;  // the last worker never calls
}

// What the figures of the script's calls are by definition: every second
// from the first in which a call started (recorded or not) to the last,
// each summarised (SummarizeSecond) from the latencies of the recorded calls
// that started in it; each tag's figures by SummarizeQuery on its calls'
// latencies; the histogram, every distinct latency with its number of calls.
struct Expected {
  std::vector<TimelineSecond> timeline[2];
  std::vector<QueryResult> byTag[2];
  LatencyHistogram histogram[2];
  LatencyHistogram lateness;  // response minus service time
};
Expected fromCalls(const Script& script, std::uint64_t tagCount) {
  std::map<std::int64_t, std::vector<std::uint64_t>> bySecond[2];
  std::map<std::uint64_t, std::uint64_t> counts[2], late;
  std::vector<std::vector<std::uint64_t>> perTag[2];
  for (auto& p : perTag) p.resize(static_cast<std::size_t>(tagCount));
  std::int64_t first = std::numeric_limits<std::int64_t>::max();
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  for (const auto& calls : script) {
    for (const Call& c : calls) {
      const std::int64_t second = (c.start + kOffset) / 1'000'000'000;  // all after 1970
      first = std::min(first, second);
      last = std::max(last, second);
      if (!c.recorded) break;
      const std::uint64_t lat[2] = {c.us, c.serviceUs};
      for (int col = 0; col < 2; ++col) {
        bySecond[col][second].push_back(lat[col]);
        ++counts[col][lat[col]];
        if (c.tag < tagCount) perTag[col][c.tag].push_back(lat[col]);
      }
      ++late[c.us - c.serviceUs];
    }
  }
  Expected e;
  for (int col = 0; col < 2; ++col) {
    for (std::int64_t s = first; s <= last; ++s)
      e.timeline[col].push_back(SummarizeSecond(s, bySecond[col][s]));
    e.histogram[col].assign(counts[col].begin(), counts[col].end());
    for (auto& v : perTag[col]) e.byTag[col].push_back(SummarizeQuery("", v));
  }
  e.lateness.assign(late.begin(), late.end());
  return e;
}

void expectSameTimeline(const std::vector<TimelineSecond>& want,
                        const std::vector<TimelineSecond>& got) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].second, want[i].second);
    EXPECT_EQ(got[i].ops, want[i].ops);
    EXPECT_EQ(got[i].p50Us, want[i].p50Us);
    EXPECT_EQ(got[i].p99Us, want[i].p99Us);
    EXPECT_EQ(got[i].maxUs, want[i].maxUs);
  }
}

void expectSameQueries(const std::vector<QueryResult>& want, const std::vector<QueryResult>& got) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t t = 0; t < want.size(); ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(got[t].samples, want[t].samples);
    EXPECT_EQ(got[t].p50, want[t].p50);
    EXPECT_EQ(got[t].p99, want[t].p99);
    EXPECT_EQ(got[t].max, want[t].max);
  }
}

// Logs one call the way a worker of the given shape does.
void addCall(SecondLog& log, const Call& c, unsigned columns) {
  if (columns == 2)
    log.Add(c.us, c.serviceUs, c.tag);
  else
    log.Add(c.us, c.tag);
}

// Plays the script in time order on this thread: each worker's note at its
// call's start, its entry at the call's end, its close after its last call;
// a fold every foldEvery events (0: none). Returns the most entry words the
// folder held after a fold.
std::size_t play(const Script& script, SecondFolder& folder, int foldEvery, unsigned columns) {
  struct Event {
    std::int64_t at;
    std::size_t worker, call;
    int kind;  // 0 note, 1 add, 2 close
  };
  std::vector<Event> events;
  for (std::size_t k = 0; k < script.size(); ++k) {
    std::int64_t last = 0;
    for (std::size_t i = 0; i < script[k].size(); ++i) {
      const Call& call = script[k][i];
      events.push_back({call.start, k, i, 0});
      if (call.recorded) events.push_back({call.end, k, i, 1});
      last = call.end;
    }
    events.push_back({last, k, 0, 2});
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.at < b.at; });
  std::size_t n = 0, maxHeld = 0;
  for (const Event& e : events) {
    SecondLog& log = folder.Worker(e.worker);
    if (e.kind == 0) log.Note(script[e.worker][e.call].start);
    if (e.kind == 1) addCall(log, script[e.worker][e.call], columns);
    if (e.kind == 2) log.Close();
    if (foldEvery && ++n % foldEvery == 0) {
      folder.Fold();
      maxHeld = std::max(maxHeld, folder.HeldWords());
    }
  }
  return maxHeld;
}

}  // namespace

// The script played in time order on one thread (each worker's note at its
// call's start, its entry at the call's end), with folds between: the
// timeline, the per-tag figures, the run's histograms and the lateness are
// what the calls give by definition.
TEST(SecondFolder, EqualsWhatTheCallsGive) {
  const struct {
    const char* name;
    SecondFolder::Shape shape;
    int foldEvery;  // events between folds (0: only Finish)
  } kCases[] = {
      {"one column", {.columns = 1}, 50},
      {"one column, tags", {.columns = 1, .tagCount = 7}, 1},
      {"response and service, tags", {.columns = 2, .tagCount = 3, .histograms = true}, 200},
      {"folded only at the end", {.columns = 2, .tagCount = 2}, 0},
      {"histograms only", {.columns = 2, .timeline = false, .histograms = true}, 30},
      {"response, service and lateness",
       {.columns = 2, .timeline = false, .histograms = true, .lateness = true}, 70},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Script script = madeUpScript(5, 6, c.shape.tagCount);
    const Expected want = fromCalls(script, c.shape.tagCount);
    SecondFolder folder(script.size(), kOffset, c.shape);
    play(script, folder, c.foldEvery, c.shape.columns);
    folder.Finish();
    EXPECT_EQ(folder.HeldWords(), 0u);
    for (unsigned col = 0; col < c.shape.columns; ++col) {
      SCOPED_TRACE(col);
      if (c.shape.timeline) {
        expectSameTimeline(want.timeline[col], folder.Timeline(col));
      } else {
        EXPECT_TRUE(folder.Timeline(col).empty());
      }
      if (c.shape.tagCount) expectSameQueries(want.byTag[col], folder.ByTag(col));
      if (c.shape.histograms) {
        // The histogram the table's figures come from (HistogramMetrics
        // gives Calc's figures on it: histogram_test).
        EXPECT_EQ(folder.Latencies(col).Histogram(), want.histogram[col]);
      } else {
        EXPECT_EQ(folder.Latencies(col).Count(), 0u);
      }
    }
    if (c.shape.lateness) {
      EXPECT_EQ(folder.Lateness().Histogram(), want.lateness);
    } else {
      EXPECT_EQ(folder.Lateness().Count(), 0u);
    }
  }
}

// Folded as it goes, a run holds the entries of the seconds still open, not
// the run's: three workers at a call a millisecond for two minutes, one of
// them stalled for five seconds in the middle.
TEST(SecondFolder, HoldsOnlyTheOpenSeconds) {
  Script script(3);
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::int64_t t = static_cast<std::int64_t>(k) * 100'000; t < 120'000 * kMs;) {
      const std::uint64_t us = k == 0 && t >= 60'000 * kMs && t < 60'001 * kMs ? 5'000'000 : 1'000;
      script[k].push_back(Call{.start = t, .end = t + static_cast<std::int64_t>(us) * 1000, .us = us});
      t = script[k].back().end;
    }
  }
  SecondFolder folder(script.size(), kOffset, {});
  const std::size_t maxHeld = play(script, folder, 100, 1);
  // Up to the stall, the last second and the one being folded; while worker
  // 0 is stuck in its call, the others' five seconds: 2 x 5 x 1000 words.
  EXPECT_LE(maxHeld, 2u * 7 * 1000);
  EXPECT_GE(maxHeld, 2u * 4 * 1000);  // the stall did hold them
  folder.Finish();
  EXPECT_EQ(folder.Timeline().size(), 121u);
}

TEST(SecondFolder, NothingNotedNothingFolded) {
  static_assert(sizeof(SecondLog) <= 128);  // what a worker costs before its first call
  SecondFolder folder(2, 0, {});
  EXPECT_EQ(folder.Fold(), 0u);
  folder.Worker(0).Note(5 * 1'000'000'000ll);
  folder.Worker(0).Add(10);
  EXPECT_EQ(folder.Fold(), 0u);  // worker 1 has not begun: it might begin in second 5
  folder.Worker(0).Note(6 * 1'000'000'000ll);
  folder.Worker(1).Close();      // a worker that made no call
  EXPECT_EQ(folder.Fold(), 1u);  // second 5 is complete, 6 is open
  folder.Worker(0).Close();
  folder.Finish();
  ASSERT_EQ(folder.Timeline().size(), 2u);
  EXPECT_EQ(folder.Timeline()[0].ops, 1u);
  EXPECT_EQ(folder.Timeline()[1].ops, 0u);  // noted, nothing recorded: there, empty
  EXPECT_FALSE(folder.Timeline()[1].p50Us);
}

// Workers on their own threads, a folder folding on another as they go: the
// publication of a second is one release store, and the folder sees each
// second whole (the thread sanitizer build runs this too).
TEST(SecondFolder, FoldsWhileWorkersLog) {
  const SecondFolder::Shape shape{.columns = 2, .tagCount = 4};
  const Script script = madeUpScript(9, 5, shape.tagCount);
  const Expected want = fromCalls(script, shape.tagCount);
  SecondFolder folder(script.size(), kOffset, shape);
  std::atomic<std::size_t> running{script.size()};
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < script.size(); ++k)
    threads.emplace_back([&, k] {
      SecondLog& log = folder.Worker(k);
      for (const Call& c : script[k]) {
        log.Note(c.start);
        if (!c.recorded) break;
        addCall(log, c, shape.columns);
        if (c.end / kMs % 97 == 0) std::this_thread::yield();
      }
      log.Close();
      running.fetch_sub(1);
    });
  std::size_t folded = 0;
  while (running.load() > 0) folded += folder.Fold();
  for (auto& t : threads) t.join();
  folder.Finish();
  for (unsigned col = 0; col < 2; ++col) {
    expectSameTimeline(want.timeline[col], folder.Timeline(col));
    expectSameQueries(want.byTag[col], folder.ByTag(col));
  }
  (void)folded;
}

}  // namespace searchbench
