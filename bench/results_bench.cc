// results_bench: what writing the results file adds to the end of a large run.
//
//   results_bench table   N OUT [wide]  # the run's end as without a results file
//   results_bench results N OUT [wide]  # the same, and the results file written to OUT
//
// Both modes make the latencies of a run of N samples (30 workers, 300
// seconds, a log-normal spread around 300 µs with a slow tail; with "wide",
// spread evenly over 0 to 2 s, so that most latencies are distinct) and log
// them as the workers of a run do, second by second, into the run's
// SecondFolder, folding after each second as the driver's thread does while
// a run goes (its CPU time is printed apart: it is spent during the run, on
// the driver's thread). Then each does what a driver does after the join:
// close the logs, fold the rest, and compute the figures from the run's
// histogram; "results" also keeps the histogram and the timeline and writes
// the document. Each prints the CPU seconds of its end phase; compare the
// peak resident sets of the two under /usr/bin/time -v:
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

#include "stats/histogram.h"
#include "stats/results.h"
#include "stats/second_log.h"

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
  constexpr std::int64_t kSeconds = 300, kStart = 1'765'000'000, kSecondNs = 1'000'000'000;

  // The run: every worker logs its calls under their seconds; the folder
  // folds each second once every worker has moved on.
  SecondFolder folder(kWorkers, 0,
                      {.columns = 1, .tagCount = 0, .timeline = results, .histograms = true});
  std::mt19937_64 rng(1);
  std::lognormal_distribution<double> d(5.7, 0.5);
  const std::uint64_t perWorker = n / kWorkers;
  std::vector<std::uint64_t> count(kWorkers), next(kWorkers, 0);
  for (std::size_t k = 0; k < kWorkers; ++k)
    count[k] = k + 1 == kWorkers ? n - perWorker * (kWorkers - 1) : perWorker;
  double foldCpu = 0;
  for (std::int64_t s = 0; s < kSeconds; ++s) {
    for (std::size_t k = 0; k < kWorkers; ++k) {
      SecondLog& log = folder.Worker(k);
      // Call i of the worker's count falls in second i * kSeconds / count.
      for (std::uint64_t& i = next[k];
           i < count[k] && static_cast<std::int64_t>(i * kSeconds / count[k]) == s; ++i) {
        log.Note((kStart + s) * kSecondNs);
        auto us = wide ? flat(rng) : static_cast<std::uint64_t>(d(rng));
        if (!wide && i % 1000 == 0) us *= 20;  // the slow tail
        log.Add(us);
      }
    }
    const double f0 = cpuSeconds();
    folder.Fold();
    foldCpu += cpuSeconds() - f0;
  }

  const double t0 = cpuSeconds();
  for (std::size_t k = 0; k < kWorkers; ++k) folder.Worker(k).Close();
  folder.Finish();
  ResultRow run;
  run.action = "search";
  LatencyHistogram h = folder.Latencies().Histogram();
  run.metrics = HistogramMetrics(h);
  const double t1 = cpuSeconds();
  if (results) {
    run.histogram = std::move(h);
    run.timeline = folder.Timeline();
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
  const double t2 = cpuSeconds();
  std::printf(
      "figures cpu %.3f s; results cpu %.3f s (histogram+timeline+write); end phase %.3f s; "
      "folded during the run %.3f s\n",
      t1 - t0, t2 - t1, t2 - t0, foldCpu);
  return 0;
}
