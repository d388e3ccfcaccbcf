/*
 * Tests how a run's results become JSON: the latency figures, histogram, spectrum, per-second
 * timeline, redacted arguments and settings, server and host details, and per-query and
 * per-category figures. Each test builds rows the way a driver does: latencies go into a
 * LatencyRecorder, and the Metrics come from its histogram. The test serialises the rows with
 * ResultsJson or WriteResults, parses the JSON back and checks it against figures computed
 * directly. Two tests also run the external schema validator on written files, so the output is
 * checked against the schema as well as the code.
 */
#include "stats/results.h"

#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "fixture/run_program.h"
#include "stats/recorder.h"

namespace searchbench {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Made-up latencies in microseconds: mostly near 300 µs, a slow tail, a few
// zeros, so every figure differs.
std::vector<std::uint64_t> madeUp(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::lognormal_distribution<double> d(5.7, 0.6);
  std::vector<std::uint64_t> v(n);
  // Each draw is truncated to whole microseconds. Runs of 10 or fewer values get no planted zeros,
  // so the smallest runs have no zero latency.
  for (auto& x : v) x = static_cast<std::uint64_t>(d(rng));
  if (n > 10) v[3] = v[7] = 0;
  return v;
}

// A run the way a driver makes one: every latency counted in a recorder,
// the Metrics computed from its histogram.
ResultRow runOf(const std::string& action, const std::vector<std::uint64_t>& us) {
  LatencyRecorder all;
  for (auto x : us) all.Record(x);
  ResultRow r;
  r.action = action;
  r.histogram = all.Histogram();
  r.metrics = HistogramMetrics(r.histogram);
  // With a fixed 2.5 s run time, qps is the sample count over 2.5; for example, 5001 samples give
  // 2000.4.
  r.totalTime = 2.5;
  r.qps = static_cast<double>(us.size()) / 2.5;
  return r;
}

ResultsDocument docOf(const ResultRow& r) {
  ResultsDocument doc;
  doc.runs = {r};
  return doc;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "results_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer with a unique name and creates the directory, so
    // each test gets its own directory; the destructor removes it with everything in it.
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(Results, CalcWithSortedCopyGivesTheSameFigures) {
  const auto us = madeUp(5001, 1);
  auto store = Tachymeter::New(Config{.Size = 5001});
  // The store takes nanoseconds, so each microsecond latency is scaled by 1000.
  for (auto x : us) store->AddTime(static_cast<std::int64_t>(x * 1000));
  std::vector<std::int64_t> sorted;
  const Metrics a = store->Calc(), b = store->Calc(&sorted);
  // The two Time blocks are compared byte for byte, so passing a vector to be sorted must not
  // change any figure.
  EXPECT_EQ(std::memcmp(&a.Time, &b.Time, sizeof a.Time), 0);
  ASSERT_EQ(sorted.size(), us.size());
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
}

TEST(Results, FiguresEqualTheTablesAndTheSamples) {
  for (std::size_t n : {1, 2, 10, 20, 100, 1000, 12345}) {
    SCOPED_TRACE(n);
    auto us = madeUp(n, static_cast<unsigned>(n));
    const ResultRow r = runOf("search", us);
    const json run = json::parse(ResultsJson(docOf(r)))["runs"][0];
    const auto& t = r.metrics.Time;
    const json& lat = run["latency_ns"];
    // Each figure in latency_ns must equal the corresponding Metrics field exactly, in
    // nanoseconds.
    const std::pair<const char*, std::int64_t> table[] = {{"cumulative", t.Cumulative},
                                                          {"hmean", t.HMean},
                                                          {"avg", t.Avg},
                                                          {"p50", t.P50},
                                                          {"p75", t.P75},
                                                          {"p95", t.P95},
                                                          {"p99", t.P99},
                                                          {"p999", t.P999},
                                                          {"long5p", t.Long5p},
                                                          {"short5p", t.Short5p},
                                                          {"max", t.Max},
                                                          {"min", t.Min},
                                                          {"stddev", t.StdDev},
                                                          {"range", t.Range}};
    for (const auto& [name, v] : table) EXPECT_EQ(lat[name].get<std::int64_t>(), v) << name;

    std::sort(us.begin(), us.end());
    const auto ni = static_cast<std::int64_t>(n);
    // p90 and p9999 are not Metrics fields; they must equal the sorted microsecond latency at
    // PercentileIndex, scaled to nanoseconds.
    EXPECT_EQ(lat["p90"].get<std::int64_t>(), us[PercentileIndex(0.90, ni)] * 1000);
    EXPECT_EQ(lat["p9999"].get<std::int64_t>(), us[PercentileIndex(0.9999, ni)] * 1000);
    EXPECT_EQ(run["samples"].get<std::uint64_t>(), n);

    std::uint64_t total = 0, prev = 0;
    for (const json& pair : run["histogram_us"]) {
      // Histogram keys must rise strictly. total is still 0 only at the first pair, so the first
      // key may be anything, including a planted zero.
      EXPECT_TRUE(total == 0 || pair[0].get<std::uint64_t>() > prev);
      prev = pair[0].get<std::uint64_t>();
      total += pair[1].get<std::uint64_t>();
    }
    EXPECT_EQ(total, n);

    // The spectrum is a list of [percentile, µs] points: it starts at 0 with the minimum, then 50
    // and 75 with p50 and p75, and ends at 100 with the maximum. The point before the last lies
    // just below 99.9999.
    const json& sp = run["spectrum"];
    EXPECT_EQ(sp.front()[0].get<double>(), 0);
    EXPECT_EQ(sp.front()[1].get<std::int64_t>() * 1000, t.Min);
    EXPECT_EQ(sp[1][0].get<double>(), 50);
    EXPECT_EQ(sp[1][1].get<std::int64_t>() * 1000, t.P50);
    EXPECT_EQ(sp[2][1].get<std::int64_t>() * 1000, t.P75);
    EXPECT_EQ(sp.back()[0].get<double>(), 100);
    EXPECT_EQ(sp.back()[1].get<std::int64_t>() * 1000, t.Max);
    EXPECT_LE(sp[sp.size() - 2][0].get<double>(), 99.9999);
    EXPECT_GT(sp[sp.size() - 2][0].get<double>(), 99.9998);
  }
}

TEST(Results, EmptyRunHasEmptyHistogramAndZeroFigures) {
  // A run with no latencies must still serialise: samples is 0, the histogram and timeline are
  // empty, and p9999 is 0 rather than absent.
  const ResultRow r = runOf("write", {});
  const json run = json::parse(ResultsJson(docOf(r)))["runs"][0];
  EXPECT_EQ(run["samples"], 0);
  EXPECT_TRUE(run["histogram_us"].empty());
  EXPECT_EQ(run["latency_ns"]["p9999"], 0);
  EXPECT_TRUE(run["timeline"].empty());
}

// Brute force: the figures of one second from the latencies started in it.
TimelineSecond expectedSecond(std::int64_t s, std::vector<std::uint64_t> v) {
  // For an empty second, only second and ops are set; the percentile fields keep their defaults.
  TimelineSecond t;
  t.second = s;
  t.ops = v.size();
  if (v.empty()) return t;
  std::sort(v.begin(), v.end());
  const auto n = static_cast<std::int64_t>(v.size());
  // The median is taken at index size / 2; for example, 3 sorted latencies give index 1, and 4
  // give index 2.
  t.p50Us = v[v.size() / 2];
  t.p99Us = v[PercentileIndex(0.99, n)];
  t.maxUs = v.back();
  return t;
}

TEST(Results, SecondSummaryByCalcsRules) {
  for (std::size_t n : {0, 1, 2, 3, 99, 100, 101, 1000, 4321}) {
    SCOPED_TRACE(n);
    std::vector<std::uint64_t> v = madeUp(n, static_cast<unsigned>(n) + 40);
    const TimelineSecond want = expectedSecond(1'765'000'000, v);
    // SummarizeSecond receives the values unsorted, so this also checks that it sorts them itself.
    const TimelineSecond got = SummarizeSecond(1'765'000'000, v);
    EXPECT_EQ(got.second, want.second);
    EXPECT_EQ(got.ops, want.ops);
    EXPECT_EQ(got.p50Us, want.p50Us);
    EXPECT_EQ(got.p99Us, want.p99Us);
    EXPECT_EQ(got.maxUs, want.maxUs);
  }
}

TEST(Results, PasswordAppearsNowhere) {
  // The value of option p is masked whether it is a separate argument, has one or two dashes, or
  // comes after "=". In the last case, -q takes "-p" as its value, so only the following -p is the
  // option.
  const std::vector<std::vector<std::string>> cases = {
      {"sb", "-a", "h:1", "-p", "s3cret", "-t", "search"},
      {"sb", "--p", "s3cret"},
      {"sb", "-p=s3cret", "-a", "h:1"},
      {"sb", "--p=s3cret"},
      {"sb", "-q", "-p", "-p", "s3cret"},  // the query is "-p"
  };
  const std::vector<std::vector<std::string>> want = {
      {"sb", "-a", "h:1", "-p", "***", "-t", "search"},
      {"sb", "--p", "***"},
      {"sb", "-p=***", "-a", "h:1"},
      {"sb", "--p=***"},
      {"sb", "-q", "-p", "-p", "***"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(RedactArgs(cases[i], {"p"}), want[i]) << i;
  // After the options end, nothing is an option.
  EXPECT_EQ(RedactArgs({"sb", "x", "-p", "v"}, {"p"}),
            (std::vector<std::string>{"sb", "x", "-p", "v"}));

  ResultsDocument doc;
  doc.args = cases[0];
  // In settings, the p entry is removed entirely rather than masked, while the other settings are
  // written unchanged.
  doc.settings = {{"a", "h:1"}, {"e", "redisearch"}, {"p", "s3cret"}, {"t", "search"}};
  const std::string text = ResultsJson(doc);
  // The secret must not appear anywhere in the serialised text, including args.
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  const json j = json::parse(text);
  EXPECT_FALSE(j["settings"].contains("p"));
  EXPECT_EQ(j["settings"]["e"], "redisearch");
}

TEST(Results, ServerAndHost) {
  ResultsDocument doc;
  doc.settings = {{"e", "redisearch"}};
  // The server section is parsed from INFO-style text of key:value lines separated by \r\n; only
  // version, mode and os are taken, and the modules list is written as given.
  doc.server.info = "# Server\r\nredis_version:7.0.15\r\nredis_mode:standalone\r\nos:Linux 6.1\r\n";
  doc.server.modules = std::vector<ServerModule>{{"search", "10205"}};
  // The host details are read from the machine running the test, so the kernel check expects a
  // Linux host.
  doc.host = ReadHostInfo();
  json j = json::parse(ResultsJson(doc));
  EXPECT_EQ(j["server"], json::parse(R"({"version":"7.0.15","mode":"standalone","os":"Linux 6.1",
                                          "modules":[{"name":"search","version":"10205"}]})"));
  EXPECT_GT(j["host"]["cores"].get<int>(), 0);
  EXPECT_TRUE(j["host"]["kernel"].get<std::string>().starts_with("Linux "));

  // A server that refused both: absent, not an error.
  doc.server = {};
  j = json::parse(ResultsJson(doc));
  // A default server keeps all four keys and writes them as null.
  EXPECT_EQ(j["server"], json::parse(R"({"version":null,"mode":null,"os":null,"modules":null})"));
}

TEST(Results, QueriesAndDocumentsMatchTheSchema) {
  TempDir dir;
  ResultsDocument doc;
  doc.toolVersion = "test";
  doc.started = std::chrono::system_clock::now();
  doc.args = {"searchbench", "-a", "127.0.0.1:1", "-p", "pw", "-q", "</script><b>x</b>"};
  doc.settings = {{"a", "127.0.0.1:1"}, {"e", "vesksearch"}, {"p", "pw"}};
  doc.host = ReadHostInfo();
  ResultRow w = runOf("write", madeUp(3000, 5));
  const auto lat = madeUp(3000, 6);
  // Second 50 takes latencies 0 to 999 and second 51 takes 1000 to 1999; second 52 gets none, and
  // second 53 takes 2000 to 2999. Both runs therefore carry an empty second in their timeline.
  for (std::int64_t second = 50; second <= 53; ++second) {
    std::vector<std::uint64_t> in;  // 1000 a second, none in second 52
    if (second != 52) {
      const std::size_t from = static_cast<std::size_t>(second == 53 ? 2000 : (second - 50) * 1000);
      in.assign(lat.begin() + static_cast<std::ptrdiff_t>(from),
                lat.begin() + static_cast<std::ptrdiff_t>(from + 1000));
    }
    w.timeline.push_back(SummarizeSecond(second, in));
  }
  ResultRow s = runOf("search-service", lat);
  s.timeline = w.timeline;
  s.targetRate = 1000;
  std::vector<std::uint64_t> q1 = {3, 1, 2, 9}, q2 = {};
  // The query texts contain quotes and bytes outside ASCII, and the args contain markup, so the
  // written JSON must escape them and still pass the schema.
  s.queries = {SummarizeQuery("héllo \"x\"", q1), SummarizeQuery("\xff\xfe", q2)};
  // {3,1,2,9} sorts to {1,2,3,9}; index 4 / 2 = 2 gives 3 µs, written as 3000 ns. p99 and max both
  // land on 9 µs.
  EXPECT_EQ(s.queries->front().p50, std::optional<std::int64_t>(3000));
  EXPECT_EQ(s.queries->front().p99, std::optional<std::int64_t>(9000));
  EXPECT_EQ(s.queries->front().max, 9000);
  doc.runs = {w, s};
  const std::string path = (dir.path / "a.json").string();
  ASSERT_TRUE(WriteResults(path, doc).Ok());
  ResultsDocument empty;
  empty.settings = {{"e", "redisearch"}};
  const std::string emptyPath = (dir.path / "b.json").string();
  // A document with no runs must validate as well.
  ASSERT_TRUE(WriteResults(emptyPath, empty).Ok());

  // Both files are passed to the validator together, and an exit code of 0 means both conform to
  // the schema.
  auto r = fixture::RunProgram({SEARCHBENCH_VALIDATOR, SEARCHBENCH_SCHEMA, path, emptyPath});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  // And the validator does catch a faulty document.
  std::string text = ResultsJson(doc);
  // Replacing the first "p50" key with "p5O" (a letter O) leaves a key the schema does not allow.
  // The validator must then exit 1 and name that key in its output.
  text.replace(text.find("\"p50\":"), 6, "\"p5O\":");
  const std::string bad = (dir.path / "bad.json").string();
  ASSERT_TRUE(WriteFileAtomically(bad, text, "results").Ok());
  r = fixture::RunProgram({SEARCHBENCH_VALIDATOR, SEARCHBENCH_SCHEMA, bad});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("p5O"), std::string::npos) << r.out;
}

// A category's figures are the table's on its histogram, written beside it;
// the median matched is the total at n / 2, as p50 is taken.
TEST(Results, CategoriesHaveTheirHistogramAndMedian) {
  const struct {
    std::vector<std::int64_t> totals;
    std::optional<std::int64_t> want;
  } kMedians[] = {{{}, std::nullopt}, {{5}, 5}, {{7, 1, 3, 2}, 3}, {{4, 0, 4}, 4}, {{9, 0}, 9}};
  for (const auto& c : kMedians) EXPECT_EQ(MedianMatched(c.totals), c.want) << c.totals.size();

  const auto us = madeUp(2000, 8);
  ResultRow s = runOf("search", us);
  std::vector<std::uint64_t> q1 = {4, 2}, q2 = {};
  s.queries = {SummarizeQuery("river", q1), SummarizeQuery("\"river delta\"", q2)};
  s.queries->at(0).category = "term-high";
  s.queries->at(0).matched = 12;
  s.queries->at(1).category = "phrase";  // never answered: matched null
  // The category is summarised from the whole run's histogram, so its samples, p50, p99 and max
  // must equal HistogramMetrics on that same histogram.
  CategoryResult term = SummarizeCategory("term-high", s.histogram);
  term.matched = 12;
  // A category with an empty histogram has samples 0, null percentiles and max 0.
  s.categories = {term, SummarizeCategory("phrase", {})};
  const Metrics m = HistogramMetrics(s.histogram);
  EXPECT_EQ(term.samples, us.size());
  EXPECT_EQ(term.p50, m.Time.P50);
  EXPECT_EQ(term.p99, m.Time.P99);
  EXPECT_EQ(term.max, m.Time.Max);

  ResultsDocument doc = docOf(s);
  doc.settings = {{"e", "redisearch"}};
  const json j = json::parse(ResultsJson(doc));
  const json& cats = j["runs"][0]["categories"];
  ASSERT_EQ(cats.size(), 2u);
  // A category writes its histogram in the same form as the run's own histogram_us.
  EXPECT_EQ(cats[0]["histogram_us"], json::parse(RunJson(s))["histogram_us"]);
  EXPECT_EQ(cats[0]["matched"], 12);
  EXPECT_EQ(cats[1], json::parse(R"({"name":"phrase","samples":0,"p50":null,"p99":null,"max":0,
                                     "matched":null,"histogram_us":[]})"));
  EXPECT_EQ(j["runs"][0]["queries"][1]["matched"], nullptr);
  TempDir dir;
  const std::string path = (dir.path / "c.json").string();
  ASSERT_TRUE(WriteResults(path, doc).Ok());
  auto r = fixture::RunProgram({SEARCHBENCH_VALIDATOR, SEARCHBENCH_SCHEMA, path});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace

}  // namespace searchbench
