// results_bench: what writing the results file adds to the end of a large run.
//
//   results_bench table   N OUT [wide]  # the run's end as without a results file
//   results_bench results N OUT [wide]  # the same, and the results file written to OUT
//
// Both modes make the latencies of a run of N samples (30 workers, 300
// seconds, a log-normal spread around 300 µs with a slow tail; with "wide",
// spread evenly over 0 to 2 s, so that most latencies are distinct), held per
// worker as a driver holds them, then do what a driver does after the join:
// fill a store from the lists, freeing each, and Calc. "results" also builds
// the timeline from the lists first, keeps Calc's sorted copy for the
// histogram and writes the document. Each prints the CPU seconds of its end
// phase; compare the peak resident sets of the two under /usr/bin/time -v:
//
//   for m in table results; do
//     /usr/bin/time -v build/bench/results_bench $m 10000000 /tmp/r.json 2>&1 |
//       grep -E 'cpu|Maximum resident'
//   done
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stats/results.h"
#include "stats/tachymeter.h"

using namespace searchbench;  // the program's library

namespace {

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s table|results N OUT [wide]\n", argv[0]);
    return 2;
  }
  const bool results = std::strcmp(argv[1], "results") == 0;
  const std::uint64_t n = std::strtoull(argv[2], nullptr, 10);
  const std::string out = argv[3];
  const bool wide = argc == 5 && std::strcmp(argv[4], "wide") == 0;
  std::uniform_int_distribution<std::uint64_t> flat(0, 2'000'000);
  constexpr std::size_t kWorkers = 30;
  constexpr std::int64_t kSeconds = 300, kStart = 1'765'000'000;

  // The run: every worker appends its latencies and marks each new second.
  std::vector<std::vector<std::uint64_t>> lists(kWorkers);
  std::vector<std::vector<SecondMark>> marks(kWorkers);
  std::mt19937_64 rng(1);
  std::lognormal_distribution<double> d(5.7, 0.5);
  const std::uint64_t perWorker = n / kWorkers;
  for (std::size_t k = 0; k < kWorkers; ++k) {
    const std::uint64_t count = k + 1 == kWorkers ? n - perWorker * (kWorkers - 1) : perWorker;
    lists[k].reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::int64_t second = kStart + static_cast<std::int64_t>(i * kSeconds / count);
      if (marks[k].empty() || marks[k].back().second != second)
        marks[k].push_back({second, lists[k].size()});
      auto us = wide ? flat(rng) : static_cast<std::uint64_t>(d(rng));
      if (!wide && i % 1000 == 0) us *= 20;  // the slow tail
      lists[k].push_back(us);
    }
  }

  const double t0 = cpuSeconds();
  ResultRow run;
  run.action = "search";
  if (results) {
    std::vector<WorkerTimeline> workers(kWorkers);
    for (std::size_t k = 0; k < kWorkers; ++k) {
      workers[k].pieces = {std::span<const std::uint64_t>(lists[k])};
      workers[k].marks = std::move(marks[k]);
    }
    run.timeline = BuildTimeline(workers);
  }
  const double t1 = cpuSeconds();
  auto store = Tachymeter::New(Config{.Size = static_cast<std::int64_t>(n)});
  for (auto& l : lists) {
    for (std::uint64_t us : l) store->AddTime(static_cast<std::int64_t>(us * 1000));
    std::vector<std::uint64_t>().swap(l);
  }
  std::vector<std::int64_t> sorted;
  run.metrics = results ? store->Calc(&sorted) : store->Calc();
  store.reset();
  const double t2 = cpuSeconds();
  if (results) {
    run.histogram = HistogramOfSorted(sorted);
    std::vector<std::int64_t>().swap(sorted);
    run.totalTime = kSeconds;
    run.qps = static_cast<double>(n) / kSeconds;
    ResultsDocument doc;
    doc.toolVersion = "bench";
    doc.settings = {{"e", "redisearch"}};
    doc.host = ReadHostInfo();
    doc.runs.push_back(std::move(run));
    Status st = WriteResults(out, doc);
    if (!st.Ok()) {
      std::fprintf(stderr, "%s\n", st.Text().c_str());
      return 1;
    }
  }
  const double t3 = cpuSeconds();
  std::printf("store+calc cpu %.3f s; results cpu %.3f s (timeline %.3f, histogram+write %.3f)\n",
              t2 - t1, (t1 - t0) + (t3 - t2), t1 - t0, t3 - t2);
  return 0;
}
