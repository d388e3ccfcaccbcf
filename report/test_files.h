// test_files.h: results files for the report's tests, made by the results
// module from made-up latencies through a real Tachymeter, as a run makes
// them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "stats/results.h"
#include "stats/tachymeter.h"

namespace searchbench {

namespace testfiles {

// Made-up latencies in microseconds around median us, with a slow tail.
inline std::vector<std::uint64_t> Latencies(std::size_t n, double medianUs, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::lognormal_distribution<double> d(std::log(medianUs), 0.5);
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint64_t>(d(rng));
    if (i % 500 == 7) v[i] *= 15;
  }
  return v;
}

struct RunSpec {
  std::string action{};
  std::vector<std::uint64_t> us{};
  std::optional<double> targetRate{};
  std::int64_t firstSecond = 1'765'000'000;
  std::size_t perSecond = 200;  // operations each second, over two workers
  std::optional<std::vector<std::pair<std::string, std::vector<std::uint64_t>>>> queries{};
};

// The run as a driver would hand it over: two workers taking turns, each
// marking its seconds.
inline ResultRow MakeRun(const RunSpec& spec) {
  auto store = Tachymeter::New(Config{.Size = static_cast<std::int64_t>(spec.us.size())});
  std::vector<std::vector<std::uint64_t>> lists(2);
  std::vector<WorkerTimeline> workers(2);
  for (std::size_t i = 0; i < spec.us.size(); ++i) {
    const std::size_t k = i % 2;
    const std::int64_t second = spec.firstSecond + static_cast<std::int64_t>(i / spec.perSecond);
    auto& marks = workers[k].marks;
    if (marks.empty() || marks.back().second != second) marks.push_back({second, lists[k].size()});
    lists[k].push_back(spec.us[i]);
  }
  for (std::size_t k = 0; k < 2; ++k) workers[k].pieces = {std::span(lists[k])};
  ResultRow r;
  r.action = spec.action;
  r.timeline = BuildTimeline(workers);
  for (auto us : spec.us) store->AddTime(static_cast<std::int64_t>(us * 1000));
  std::vector<std::int64_t> sorted;
  r.metrics = store->Calc(&sorted);
  r.histogram = HistogramOfSorted(sorted);
  r.totalTime = static_cast<double>(spec.us.size()) / static_cast<double>(spec.perSecond);
  r.qps = r.totalTime > 0 ? static_cast<double>(spec.us.size()) / r.totalTime : 0;
  r.targetRate = spec.targetRate ? static_cast<std::uint64_t>(*spec.targetRate) : 0;
  if (spec.queries) {
    r.queries.emplace();
    for (auto [text, us] : *spec.queries) r.queries->push_back(SummarizeQuery(text, us));
  }
  return r;
}

// Writes a results file of these runs at path; engine goes into settings.
inline void WriteFile(const std::string& path, const std::string& engine,
                      const std::vector<RunSpec>& runs,
                      std::vector<std::string> args = {"searchbench", "-a", "127.0.0.1:6379"}) {
  ResultsDocument doc;
  doc.toolVersion = "test";
  doc.started = std::chrono::system_clock::now();
  doc.args = std::move(args);
  doc.settings = {{"a", "127.0.0.1:6379"}, {"e", engine}, {"p", "pw"}};
  doc.host = ReadHostInfo();
  for (const RunSpec& s : runs) doc.runs.push_back(MakeRun(s));
  Status st = WriteResults(path, doc);
  if (!st.Ok()) throw std::runtime_error(st.Text());
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "report_test.XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

}  // namespace testfiles

}  // namespace searchbench
