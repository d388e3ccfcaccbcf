/*
 * Tests the report program from end to end. Each test writes results files into its own TempDir
 * with the testfiles helpers. It then either runs the report binary, plain or with merge, through
 * fixture::RunProgram and checks the exit code, stderr and output file, or calls ParseResultsText,
 * LoadResultsFile and ReportPage directly. Merge outputs must pass the schema validator and equal
 * the figures of one run holding every sample, built with MakeRun and RunJson or with a
 * Tachymeter. Page checks read the HTML as text, either the embedded report-data JSON or the
 * summary table's data-key and data-v cells.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "fixture/results_files.h"
#include "fixture/run_program.h"
#include "report/merge.h"
#include "report/page.h"
#include "report/resultsfile.h"

namespace searchbench {

namespace {

namespace fs = std::filesystem;
using testfiles::ReadAll;
using testfiles::RunSpec;
using testfiles::TempDir;
using testfiles::WriteClientFile;
using testfiles::WriteFile;

// Writes in binary mode so the parser sees exactly these bytes, with no newline translation. Empty
// content gives an empty file. The temporary stream is flushed and closed when the statement ends,
// before the caller reads the file.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Used only on files that the fixtures or the program wrote, so a parse failure here means a
// broken test setup and not an expected error.
Json load(const std::string& path) { return Json::parse(ReadAll(path)); }

// Each bad content must be rejected the same way in three places. ParseResultsText returns an
// error whose text is the path, then ": ", then the fault. The plain command and merge both print
// that text and exit 1, even though a good file is listed first. Neither may leave an output file.
TEST(Report, BadInputIsNamedAndNothingIsWritten) {
  TempDir dir;
  const std::string good = dir / "good.json";
  WriteFile(good, "redisearch", {{.action = "search", .us = testfiles::Latencies(500, 300, 1)}});
  // Each faulty document starts from a valid file and changes one field, so it carries a single
  // fault at the path the expected message names.
  Json noQps = load(good);
  noQps["runs"][0].erase("qps");
  Json wrongKind = load(good);
  wrongKind["runs"][0]["latency_ns"]["p90"] = "fast";
  Json badCpu = load(good);
  badCpu["runs"][0]["client_cpu_s"] = Json{{"user", "1s"}, {"system", 0.5}};
  Json badProbe = load(good);
  // The file holds one run, at index 0, so probe run 1 names nothing. The expected fault is that
  // run number, not the nulls beside it.
  badProbe["capacity"] = Json::parse(
      R"({"percentile": 99, "bound_ns": 5000000, "rate": 10, "confirmed_s": 3, "verdict": "found",
          "probes": [{"run": 1, "rate": null, "confirmation": false, "achieved": 12.5,
                      "response_ns": null, "service_ns": 1000, "passed": null}]})");
  // verdict is left out entirely, and the expected message reports it as missing.
  Json badVerdict = load(good);
  badVerdict["capacity"] =
      Json::parse(R"({"percentile": 99, "bound_ns": 5000000, "rate": null, "confirmed_s": null})");

  struct Case {
    std::string content;
    std::string fault;  // after "PATH: "
  };
  const std::vector<Case> cases = {
      {"[1, 2]", "not a searchbench results file"},
      {"{\"runs\": []}", "not a searchbench results file"},
      {"{\"schema\": \"searchbench-results/2\"}",
       "results schema searchbench-results/2; this program reads searchbench-results/1"},
      {"{\n\"schema\": \"searchbench-results/1\",\n\"tool\": {,\n}",
       "line 3: syntax error while parsing object key - unexpected ','; expected string literal"},
      {"",
       "line 1: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
      {noQps.dump(), "runs[0].qps: missing or not a number or null"},
      {wrongKind.dump(), "runs[0].latency_ns.p90: missing or not an integer"},
      {badCpu.dump(), "runs[0].client_cpu_s.user: missing or not a number"},
      {badProbe.dump(), "capacity.probes[0].run: 1 names no run of the file"},
      {badVerdict.dump(), "capacity.verdict: missing or not a text"},
  };
  // Every case checks that out does not exist, so one path serves them all; no failing run may
  // create it.
  const std::string out = dir / "out.html";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 60));
    // Every case overwrites the same bad path, so the expected stderr can be built from that path.
    const std::string bad = dir / "bad.json";
    writeText(bad, c.content);
    auto [file, err] = ParseResultsText(bad, c.content);
    ASSERT_FALSE(err.Ok());
    EXPECT_EQ(err.Text(), bad + ": " + c.fault);

    for (auto argv :
         {std::vector<std::string>{SEARCHBENCH_REPORT_BIN, "-o", out, good, bad},
          std::vector<std::string>{SEARCHBENCH_REPORT_BIN, "merge", "-o", out, good, bad}}) {
      auto r = fixture::RunProgram(argv);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, bad + ": " + c.fault + "\n");
      EXPECT_FALSE(fs::exists(out));
    }
  }
  // Input that cannot be read also exits 1, and the message names the path: first a file that does
  // not exist, then a directory.
  const std::string missing = dir / "missing.json";
  auto r = fixture::RunProgram({SEARCHBENCH_REPORT_BIN, "-o", out, missing});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, missing + ": no such file or directory\n");
  r = fixture::RunProgram({SEARCHBENCH_REPORT_BIN, "-o", out, dir.path.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, dir.path.string() + ": is a directory\n");
  // No input file at all is a usage error, exit 2, which is kept apart from the 1 for bad input.
  r = fixture::RunProgram({SEARCHBENCH_REPORT_BIN, "-o", out});
  EXPECT_EQ(r.exitCode, 2);
  r = fixture::RunProgram({SEARCHBENCH_REPORT_BIN, "merge", good});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_FALSE(fs::exists(out));
}

// Merging two files with matching runs must give each run the figures that one file of all its
// samples would hold. latency_ns, histogram_us and spectrum must equal MakeRun's on the joined
// latencies and also a Tachymeter's Calc over them. qps must be the sum of the two files', and the
// timeline's ops must add up to the sample count.
TEST(Report, MergeAddsHistogramsAndComputesTheFiguresAgain) {
  TempDir dir;
  const auto a = testfiles::Latencies(3001, 300, 2), b = testfiles::Latencies(2000, 700, 3);
  const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> qa = {{"x", {1, 2, 3}},
                                                                              {"y", {5}}},
                                                                        qb = {{"x", {9}}};
  // A base second for both files' timelines. The checks below use only offsets from it.
  const std::int64_t t0 = 1'765'000'000;
  WriteFile(dir / "a.json", "vesksearch",
            {{.action = "write", .us = a, .targetRate = 100, .firstSecond = t0},
             {.action = "search", .us = b, .targetRate = 50, .firstSecond = t0, .queries = qa}});
  // The second client started a second later and its searches at other seconds.
  WriteFile(dir / "b.json", "vesksearch",
            {{.action = "write", .us = b, .targetRate = 100, .firstSecond = t0 + 1},
             {.action = "search", .us = a, .firstSecond = t0 + 100, .queries = qb}});
  const std::string out = dir / "all.json";
  auto r = fixture::RunProgram(
      {SEARCHBENCH_REPORT_BIN, "merge", "-o", out, dir / "a.json", dir / "b.json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = fixture::RunProgram({SEARCHBENCH_VALIDATOR, SEARCHBENCH_SCHEMA, out});
  EXPECT_EQ(r.exitCode, 0) << r.out;

  const Json m = load(out), ja = load(dir / "a.json"), jb = load(dir / "b.json");
  EXPECT_EQ(m["merged_from"], Json::array({dir / "a.json", dir / "b.json"}));
  ASSERT_EQ(m["runs"].size(), 2u);
  // Both runs hold the union of a and b: the figures of one run over all of it.
  std::vector<std::uint64_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  const Json want = Json::parse(RunJson(testfiles::MakeRun({.action = "write", .us = all})));
  // They are also Calc's figures on the list of those samples.
  ResultRow listRow = testfiles::MakeRun({.action = "write", .us = all});
  // Size is the sample count, and each microsecond latency is multiplied by 1000 because the
  // figures compared against are in nanoseconds.
  auto store = Tachymeter::New(Config{.Size = static_cast<std::int64_t>(all.size())});
  for (std::uint64_t us : all) store->AddTime(static_cast<std::int64_t>(us * 1000));
  listRow.metrics = store->Calc();
  const Json fromList = Json::parse(RunJson(listRow));
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Json& run = m["runs"][i];
    EXPECT_EQ(run["samples"], all.size());
    EXPECT_EQ(run["latency_ns"], want["latency_ns"]);
    EXPECT_EQ(run["latency_ns"], fromList["latency_ns"]);
    EXPECT_EQ(run["histogram_us"], want["histogram_us"]);
    EXPECT_EQ(run["spectrum"], want["spectrum"]);
    EXPECT_DOUBLE_EQ(run["qps"].get<double>(),
                     ja["runs"][i]["qps"].get<double>() + jb["runs"][i]["qps"].get<double>());
    std::uint64_t ops = 0;
    for (const Json& s : run["timeline"]) ops += s["ops"].get<std::uint64_t>();
    EXPECT_EQ(ops, all.size());
  }
  // Both write runs targeted 100 per second, so the merged target is their sum, 200.
  EXPECT_EQ(m["runs"][0]["target_rate"], 200.0);
  EXPECT_TRUE(m["runs"][1]["target_rate"].is_null());  // one client had no rate

  // Writes: second t0 only from a (its figures kept), t0 + 1 from both
  // (operations added, maximum kept, percentiles not recomputable).
  const Json& tw = m["runs"][0]["timeline"];
  // Second t0 appears only in a's write timeline, so it passes through as it was, percentiles
  // included.
  EXPECT_EQ(tw[0], ja["runs"][0]["timeline"][0]);
  const Json &sa = ja["runs"][0]["timeline"][1], &sb = jb["runs"][0]["timeline"][0];
  EXPECT_EQ(tw[1]["second"], t0 + 1);
  EXPECT_EQ(tw[1]["ops"], sa["ops"].get<int>() + sb["ops"].get<int>());
  EXPECT_EQ(tw[1]["max_us"], std::max(sa["max_us"].get<int>(), sb["max_us"].get<int>()));
  // Two files' p99 values for one shared second cannot give the second's combined p99, so it is
  // null rather than either file's value.
  EXPECT_TRUE(tw[1]["p99_us"].is_null());
  // Searches: apart in time, so the seconds between are there with no operations.
  const Json& ts = m["runs"][1]["timeline"];
  EXPECT_EQ(ts.front()["second"], t0);
  // The search timeline runs from a's first second, t0, to b's last second, t0 + 115. Every second
  // between is filled, which gives 116 entries. Entry 50 falls in the gap between the two files,
  // so its ops are 0.
  EXPECT_EQ(ts.back()["second"], t0 + 100 + 3000 / 200);  // a's 3001 latencies: 16 seconds
  EXPECT_EQ(ts.size(), 116u);
  EXPECT_EQ(ts[50]["ops"], 0);

  // x has three samples from a and one from b, so four in all. Its max is b's 9 µs, which is 9000
  // ns, and its p50 and p99 come out null. y appears only in a, with one sample of 5 µs, and keeps
  // 5000 for each figure.
  EXPECT_EQ(m["runs"][1]["queries"],
            Json::parse(R"([{"text":"x","samples":4,"p50":null,"p99":null,"max":9000},
                            {"text":"y","samples":1,"p50":5000,"p99":5000,"max":5000}])"));

  // A file whose histograms list their latencies out of order, one of them
  // twice, merges to the same histograms and figures.
  Json shuffled = ja;
  // Each histogram is reversed. Its new first bucket gives one count to a duplicate entry appended
  // at the end. The merge therefore has to order the buckets and add duplicates together to equal
  // m.
  for (Json& run : shuffled["runs"]) {
    Json& h = run["histogram_us"];
    std::reverse(h.begin(), h.end());
    const std::uint64_t us = h[0][0].get<std::uint64_t>();
    h[0][1] = h[0][1].get<std::uint64_t>() - 1;
    h.push_back(Json::array({us, 1}));
  }
  writeText(dir / "c.json", shuffled.dump());
  const std::string out2 = dir / "all2.json";
  r = fixture::RunProgram(
      {SEARCHBENCH_REPORT_BIN, "merge", "-o", out2, dir / "c.json", dir / "b.json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Json m2 = load(out2);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(m2["runs"][i]["histogram_us"], m["runs"][i]["histogram_us"]) << i;
    EXPECT_EQ(m2["runs"][i]["latency_ns"], m["runs"][i]["latency_ns"]) << i;
  }
}

// Files merge only when their engine, their number of runs and each run's action agree. The
// message names the second file, then the first, then the difference.
TEST(Report, MergeRefusesRunsThatDoNotMatch) {
  TempDir dir;
  const auto us = testfiles::Latencies(100, 300, 4);
  WriteFile(dir / "a.json", "redisearch", {{.action = "write", .us = us}});
  WriteFile(dir / "b.json", "vesksearch", {{.action = "write", .us = us}});
  WriteFile(dir / "c.json", "redisearch", {{.action = "search", .us = us}});
  WriteFile(dir / "d.json", "redisearch",
            {{.action = "write", .us = us}, {.action = "search", .us = us}});
  const std::pair<std::string, std::string> cases[] = {
      {"b.json", "engine vesksearch, not redisearch"},
      {"c.json", "run 1 is search, not write"},
      {"d.json", "2 runs, not 1"},
  };
  const std::string out = dir / "all.json";
  for (const auto& [other, why] : cases) {
    auto r = fixture::RunProgram(
        {SEARCHBENCH_REPORT_BIN, "merge", "-o", out, dir / "a.json", dir / other});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "cannot merge " + dir / other + " with " + dir / "a.json" + ": " + why + "\n");
    EXPECT_FALSE(fs::exists(out));
  }
}

// A fixed start instant shared by every client plan below. The expected start_at text in the next
// test is how the program writes it.
constexpr std::int64_t kStartNs = 1'797'325'200'000'000'000;  // 2026-12-15T09:00:00Z

// Builds the plan of client number client out of clients. Every client starts at kStartNs and is
// released lateUs microseconds after it, so a merge's release spread is the largest lateness minus
// the smallest.
ResultsPlan clientOf(std::uint64_t client, std::uint64_t clients, std::int64_t lateUs = 0) {
  return {.clients = clients,
          .client = client,
          .startAtNs = kStartNs,
          .releasedAtNs = kStartNs + lateUs * 1000};
}

// The files of a plan's clients merge into one, which keeps each client's
// figures and how far apart their releases were; the page shows both.
TEST(Report, MergeOfAPlanKeepsEachClientAndTheReleaseSpread) {
  // With lateUs of 120, 2340 and 900, the spread is 2340 − 120 = 2220 µs, which the page shows as
  // 2.22ms. The merge's released_at is the earliest release, 120 µs after the start.
  TempDir dir;
  const std::int64_t lateUs[] = {120, 2'340, 900};
  std::vector<std::vector<std::uint64_t>> us;
  for (std::uint64_t i = 0; i < 3; ++i) {
    // Client i gets 1000 + 100·i samples, so the merge holds 3300 samples and its target rate is 3
    // × 1000.
    us.push_back(testfiles::Latencies(1000 + 100 * i, 300 + 200 * i, 7 + i));
    WriteClientFile(dir / ("c" + std::to_string(i) + ".json"), clientOf(i, 3, lateUs[i]),
                    {{.action = "search", .us = us.back(), .targetRate = 1000}});
  }
  const std::string out = dir / "all.json";
  // The files in any order: the clients come out by number.
  auto r = fixture::RunProgram({SEARCHBENCH_REPORT_BIN, "merge", "-o", out, dir / "c2.json",
                                dir / "c0.json", dir / "c1.json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = fixture::RunProgram({SEARCHBENCH_VALIDATOR, SEARCHBENCH_SCHEMA, out});
  EXPECT_EQ(r.exitCode, 0) << r.out;

  const Json m = load(out);
  EXPECT_EQ(m["runs"][0]["samples"], 1000 + 1100 + 1200);
  EXPECT_EQ(m["runs"][0]["target_rate"], 3000.0);
  const Json& plan = m["plan"];
  EXPECT_EQ(plan["clients"], 3);
  EXPECT_TRUE(plan["client"].is_null());
  EXPECT_EQ(plan["start_at"], "2026-12-15T09:00:00.000000Z");
  EXPECT_EQ(plan["released_at"], "2026-12-15T09:00:00.000120Z");
  EXPECT_EQ(plan["release_spread_us"], 2'340 - 120);
  // by_client keeps, for each client, its file, its release and its runs' action, samples, qps and
  // p99. The entries come in client order even though the files were given as c2, c0, c1.
  ASSERT_EQ(plan["by_client"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Json& c = plan["by_client"][i];
    const Json own = load(dir / ("c" + std::to_string(i) + ".json"));
    EXPECT_EQ(c["client"], i);
    EXPECT_EQ(c["file"], dir / ("c" + std::to_string(i) + ".json"));
    EXPECT_EQ(c["released_at"], own["plan"]["released_at"]);
    EXPECT_EQ(c["runs"], Json::array({Json{{"action", "search"},
                                           {"samples", own["runs"][0]["samples"]},
                                           {"qps", own["runs"][0]["qps"]},
                                           {"p99", own["runs"][0]["latency_ns"]["p99"]}}}));
  }

  // The page carries the spread as a data attribute and in a sentence, and it has one table row
  // for each client.
  const std::string html = ReportPage({LoadResultsFile(out).value});
  EXPECT_NE(html.find("data-spread-us=\"2220\""), std::string::npos);
  EXPECT_NE(html.find("3 clients, released within 2.22ms of each other from "
                      "2026-12-15T09:00:00.000000Z"),
            std::string::npos);
  for (const char* client : {"0", "1", "2"})
    EXPECT_NE(html.find(std::string("<tr data-client=\"") + client + "\">"), std::string::npos);
}

// A plan's clients each send a share of every category's queries: the
// categories merge exactly from their added histograms (the figures one file
// of every sample would hold), and the median matched is taken again over
// the distinct queries of both, a query of one text in two categories kept
// apart.
TEST(Report, MergeOfCategoriesIsExact) {
  TempDir dir;
  using testfiles::CategorySpec;
  // Every query gets 300 samples; only the median and the seed differ from one query to the next.
  const auto l = [](unsigned seed, double medianUs) {
    return testfiles::Latencies(300, medianUs, seed);
  };
  const std::vector<CategorySpec> a = {{"term", {{"y", l(1, 100), 10}, {"x", l(2, 120), 40}}},
                                       {"phrase", {{"\"x y\"", l(3, 300), std::nullopt}}}};
  const std::vector<CategorySpec> b = {
      {"term", {{"y", l(4, 110), 10}, {"z", l(5, 90), 20}, {"w", l(6, 95), 30}}},
      {"phrase", {{"\"x y\"", l(7, 280), 2}, {"y", l(8, 250), 99}}}};
  WriteClientFile(dir / "c0.json", clientOf(0, 2), {{.action = "search", .categories = a}});
  WriteClientFile(dir / "c1.json", clientOf(1, 2), {{.action = "search", .categories = b}});
  const std::string out = dir / "all.json";
  auto r = fixture::RunProgram(
      {SEARCHBENCH_REPORT_BIN, "merge", "-o", out, dir / "c0.json", dir / "c1.json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = fixture::RunProgram({SEARCHBENCH_VALIDATOR, SEARCHBENCH_SCHEMA, out});
  EXPECT_EQ(r.exitCode, 0) << r.out;

  const Json m = load(out)["runs"][0];
  // One run holding every query of both.
  std::vector<CategorySpec> all = a;
  // Appends b's queries to a's category by category. This relies on both lists naming term first
  // and phrase second.
  for (std::size_t i = 0; i < b.size(); ++i)
    all[i].queries.insert(all[i].queries.end(), b[i].queries.begin(), b[i].queries.end());
  const Json one =
      Json::parse(RunJson(testfiles::MakeRun({.action = "search", .categories = all})));
  ASSERT_EQ(m["categories"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Json &got = m["categories"][i], &want = one["categories"][i];
    for (const char* k : {"name", "samples", "p50", "p99", "max", "histogram_us"})
      EXPECT_EQ(got[k], want[k]) << k;
  }
  // term holds y and x from a, and y, z and w from b: five query entries of 300 samples each, 1500
  // in all.
  EXPECT_EQ(m["categories"][0]["samples"], 1500);
  // term: x 40, y 10, z 20, w 30 (y once): 30; each file alone said 40 and 20.
  EXPECT_EQ(load(dir / "c0.json")["runs"][0]["categories"][0]["matched"], 40);
  EXPECT_EQ(load(dir / "c1.json")["runs"][0]["categories"][0]["matched"], 20);
  // The median is taken over the distinct queries' matched counts. With an even count the upper
  // middle value is used: sorted 10, 20, 30, 40 gives 30, and for phrase, 2 and 99 give 99.
  EXPECT_EQ(m["categories"][0]["matched"], 30);
  // phrase: "x y" 2 (the first file's had no total), y 99: 99.
  EXPECT_EQ(m["categories"][1]["matched"], 99);
  // y appears in term in both files, 300 + 300 = 600 samples, and in phrase only in b, 300
  // samples. The merge must keep two y entries rather than one of 900.
  std::size_t ys = 0;
  for (const Json& q : m["queries"])
    if (q["text"] == "y") {
      ++ys;
      EXPECT_EQ(q["samples"], q["category"] == "term" ? 600 : 300);
    }
  EXPECT_EQ(ys, 2u);
}

// A plan's client files merge only as a complete set of one plan's clients with equal settings. A
// file of no plan, or one already merged, cannot join them. In each case, @ stands for the
// temporary directory followed by a slash.
TEST(Report, MergeRefusesFilesThatAreNotOnePlan) {
  TempDir dir;
  const std::vector<RunSpec> runs = {{.action = "search", .us = testfiles::Latencies(50, 300, 9)}};
  for (std::uint64_t i = 0; i < 4; ++i)
    WriteClientFile(dir / ("c" + std::to_string(i) + ".json"), clientOf(i, 4), runs);
  WriteClientFile(dir / "again1.json", clientOf(1, 4), runs);
  // c20 is client 2, like c2, but its extra setting gives -c 20 where the other clients have 30.
  WriteClientFile(dir / "c20.json", clientOf(2, 4), runs, {{"c", "20"}});
  WriteClientFile(dir / "q.json", clientOf(3, 4), runs, {{"q", "river delta"}});
  WriteClientFile(dir / "of3.json", clientOf(1, 3), runs);
  WriteClientFile(dir / "alone.json", clientOf(0, 1), runs);
  WriteClientFile(dir / "alone2.json", clientOf(0, 1), runs);
  WriteFile(dir / "old.json", "redisearch", runs);
  const std::string merged = dir / "merged.json";
  // merged.json is a real merge of a full plan. A case below uses it to show that a merge is
  // refused as input to another plan merge.
  ASSERT_EQ(fixture::RunProgram({SEARCHBENCH_REPORT_BIN, "merge", "-o", merged, dir / "c0.json",
                                 dir / "c1.json", dir / "c2.json", dir / "c3.json"})
                .exitCode,
            0);
  const struct {
    std::vector<std::string> files;
    std::string why;  // empty: merged
  } kCases[] = {
      {{"c0.json", "c1.json", "c3.json"}, "client 2 of 4 is missing"},
      {{"c1.json", "c2.json", "c3.json"}, "client 0 of 4 is missing"},
      {{"c0.json", "c1.json", "c2.json", "again1.json", "c3.json"},
       "@c1.json and @again1.json are both client 1"},
      {{"c0.json", "c1.json", "c20.json", "c3.json"},
       "settings differ: -c 30 in @c0.json, -c 20 in @c20.json"},
      {{"c0.json", "c1.json", "c2.json", "q.json"},
       "settings differ: -q (not set) in @c0.json, -q \"river delta\" in @q.json"},
      {{"c0.json", "of3.json"}, "@c0.json is client 0 of 4, @of3.json client 1 of 3"},
      {{"c0.json", "c1.json", "c2.json", "c3.json", "old.json"},
       "@old.json is no client of a plan; @c0.json is client 0 of 4"},
      {{"alone.json", "c0.json", "c1.json", "c2.json", "c3.json"},
       "@alone.json is no client of a plan; @c0.json is client 0 of 4"},
      {{"merged.json", "c0.json"}, "@merged.json is already the merge of a plan's files"},
      // Files of no plan of several clients merge as they always did.
      {{"alone.json", "alone2.json", "old.json"}, ""},
      {{"c3.json", "c2.json", "c1.json", "c0.json"}, ""},
  };
  const std::string out = dir / "all.json";
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.files));
    std::vector<std::string> argv = {SEARCHBENCH_REPORT_BIN, "merge", "-o", out};
    for (const std::string& f : c.files) argv.push_back(dir / f);
    const auto r = fixture::RunProgram(argv);
    // Turns each @ into the directory path and a slash, so the reasons name full file paths as the
    // program prints them.
    const std::string want = std::regex_replace(c.why, std::regex("@"), dir.path.string() + "/");
    if (c.why.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      // Removing the output checks that it was written, and it leaves the next case's not-exists
      // check a fresh start.
      EXPECT_TRUE(fs::remove(out));
      continue;
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "cannot merge: " + want + "\n");
    EXPECT_FALSE(fs::exists(out));
  }
}

// A capacity search's file is not merged: its client chose its own rates.
TEST(Report, MergeRefusesCapacitySearches) {
  TempDir dir;
  const auto us = testfiles::Latencies(100, 300, 7);
  WriteFile(dir / "a.json", "redisearch", {{.action = "search", .us = us}});
  WriteFile(dir / "b.json", "redisearch", {{.action = "search", .us = us}},
            {"searchbench", "-slo", "p99=5ms"},
            CapacityResult{.boundNs = 5'000'000, .verdict = "none"});
  const std::string out = dir / "all.json";
  auto r = fixture::RunProgram(
      {SEARCHBENCH_REPORT_BIN, "merge", "-o", out, dir / "a.json", dir / "b.json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "cannot merge " + dir / "b.json" +
                       ": a capacity search (-slo) chose its probes itself, so its runs are not "
                       "one load with another file's\n");
  EXPECT_FALSE(fs::exists(out));
}

// The charts' legends and the summary name files without their directories,
// unless two files would then share a name.
TEST(Report, FilesAreNamedWithoutTheirDirectories) {
  TempDir dir;
  for (const char* sub : {"x", "y"}) fs::create_directory(dir.path / sub);
  const auto us = testfiles::Latencies(100, 300, 8);
  for (const char* name : {"x/one.json", "y/two.json", "x/same.json", "y/same.json"})
    WriteFile(dir / name, "redisearch", {{.action = "search", .us = us}});
  // Reads the spectrum series' labels from the embedded report-data JSON: the text between the
  // script tag with that id and the next closing script tag.
  const auto labels = [&](std::vector<std::string> names) {
    std::vector<ResultsFile> files;
    for (const auto& n : names) files.push_back(LoadResultsFile(dir / n).value);
    const std::string html = ReportPage(files);
    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    const auto at = html.find(open) + open.size();
    const Json data = Json::parse(html.substr(at, html.find("</script>", at) - at));
    std::vector<std::string> out;
    for (const Json& s : data["spectrum"]) out.push_back(s["label"]);
    return out;
  };
  EXPECT_EQ(labels({"x/one.json", "y/two.json"}),
            (std::vector<std::string>{"one.json search", "two.json search"}));
  // x/same.json and y/same.json share a base name, so both keep their full paths, while one.json,
  // whose name is unique, stays short.
  EXPECT_EQ(labels({"x/one.json", "x/same.json", "y/same.json"}),
            (std::vector<std::string>{"one.json search", dir / "x/same.json" + " search",
                                      dir / "y/same.json" + " search"}));
}

// The summary table's rows: for each, the data-v of every data-key.
std::vector<std::map<std::string, std::string>> summaryRows(const std::string& html) {
  std::vector<std::map<std::string, std::string>> rows;
  const auto tbody = html.find("<tbody>"), end = html.find("</tbody>");
  const std::string body = html.substr(tbody, end - tbody);
  const std::regex row("<tr data-file=[^>]*>(.*?)</tr>"),
      cell("data-key=\"(\\w+)\" data-v=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator();
       ++it) {
    const std::string r = (*it)[1];
    auto& m = rows.emplace_back();
    for (auto c = std::sregex_iterator(r.begin(), r.end(), cell); c != std::sregex_iterator(); ++c)
      m[(*c)[1]] = (*c)[2];
  }
  return rows;
}

// The first file's -a argument and one query text hold markup and both kinds of quote. The page
// must show them escaped in the command and in the queries table, must add no script end and no
// img tag, and must give each summary cell the file's exact figure.
TEST(Report, PageEscapesTextsAndShowsTheFilesFigures) {
  TempDir dir;
  const std::string evil = "</script><img src=x onerror=alert(1)>&\"'";
  WriteFile(dir / "a.json", "redisearch",
            {{.action = "search",
              .us = testfiles::Latencies(1000, 300, 5),
              .queries =
                  std::vector<std::pair<std::string, std::vector<std::uint64_t>>>{{evil, {1, 2}}}}},
            {"searchbench", "-a", evil});
  WriteFile(dir / "b.json", "redisearch",
            {{.action = "search", .us = testfiles::Latencies(800, 450, 6)}});
  std::vector<ResultsFile> files;
  for (const char* n : {"a.json", "b.json"}) files.push_back(LoadResultsFile(dir / n).value);
  const std::string html = ReportPage(files);

  // The library, the data and the drawing: three scripts, three ends.
  std::size_t ends = 0;
  // Counts every occurrence of "</script". A text left unescaped would add one to the count.
  for (std::size_t at = 0; (at = html.find("</script", at)) != std::string::npos; ++at) ++ends;
  EXPECT_EQ(ends, 3u);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  // In the command and in the queries' table.
  const std::string escaped = "&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;&amp;&quot;&#39;";
  EXPECT_NE(html.find("<code>searchbench -a " + escaped + "</code>"), std::string::npos);
  EXPECT_NE(html.find("<tr><td>" + escaped + "</td><td class=\"num\">2</td>"), std::string::npos);
  EXPECT_EQ(html.find("http://"), std::string::npos);  // nothing loads from the network
  EXPECT_EQ(html.find("https://cdn"), std::string::npos);

  // Each data-v must equal the figure as the JSON library prints it, so the attribute holds the
  // unrounded value.
  const auto rows = summaryRows(html);
  ASSERT_EQ(rows.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& run = files[i].doc["runs"][0];
    EXPECT_EQ(rows[i].at("samples"), run["samples"].dump());
    EXPECT_EQ(rows[i].at("qps"), run["qps"].dump());
    for (const char* k : {"avg", "p50", "p90", "p99", "p999", "p9999", "max"})
      EXPECT_EQ(rows[i].at(k), run["latency_ns"][k].dump()) << k;
  }
  // The second file's figures against the first's.
  const double ratio = files[1].doc["runs"][0]["latency_ns"]["p50"].get<double>() /
                       files[0].doc["runs"][0]["latency_ns"]["p50"].get<double>();
  // want is the expected ratio text: the given byte prefix followed by the p50 ratio with two
  // decimals.
  char want[64];
  std::snprintf(want, sizeof want, "\xC3\x97%.2f", ratio);
  EXPECT_NE(html.find(want), std::string::npos) << want;
}

}  // namespace

}  // namespace searchbench
