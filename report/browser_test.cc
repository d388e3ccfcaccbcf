// The report page in a real browser: Debian's chromium, headless, renders a
// page made from results files the results module wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "base/duration.h"
#include "fixture/chromium.h"
#include "fixture/results_files.h"
#include "fixture/run_program.h"
#include "report/resultsfile.h"

namespace searchbench {

namespace {

namespace fs = std::filesystem;
using testfiles::TempDir;
using testfiles::WriteFile;

using fixture::kChromium;
constexpr char kPngStats[] = SEARCHBENCH_PNG_STATS;

fixture::ProgramResult chromium(const fs::path& profile, std::vector<std::string> extra) {
  return fixture::Chromium(profile.string(), extra);
}

// A capacity search's file: the closed loop, three rated probes and a
// passing confirmation at 300/s; 400/s failed.
void writeCapacityFile(const std::string& path) {
  std::vector<testfiles::RunSpec> runs = {
      {.action = "search", .us = testfiles::Latencies(4000, 900, 31), .perSecond = 400}};
  CapacityResult c{
      .percentile = 99, .boundNs = 3'000'000, .rate = 300, .confirmedS = 30, .verdict = "found"};
  c.probes.push_back({.run = 0, .achieved = 401.5, .serviceNs = 2'900'000});
  int seed = 40;
  const struct {
    std::uint64_t rate;
    bool confirmation, passed;
    double medianUs;
  } kProbes[] = {{200, false, true, 300},
                 {400, false, false, 2500},
                 {300, false, true, 500},
                 {300, true, true, 520}};
  for (const auto& p : kProbes) {
    runs.push_back({.action = "search@" + std::to_string(p.rate),
                    .us = testfiles::Latencies(p.rate * 10, p.medianUs, ++seed),
                    .targetRate = static_cast<double>(p.rate),
                    .perSecond = p.rate});
    const ResultRow row = testfiles::MakeRun(runs.back());
    c.probes.push_back({.run = runs.size() - 1,
                        .rate = p.rate,
                        .confirmation = p.confirmation,
                        .achieved = p.rate * 0.999,
                        .responseNs = row.metrics.Time.P99,
                        .serviceNs = row.metrics.Time.P99 / 2,
                        .passed = p.passed});
  }
  testfiles::WriteFile(path, "redisearch", runs, {"searchbench", "-slo", "p99=3ms"}, c);
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kChromium)) << "chromium is missing: ./scripts/deps installs it";
    // A read-write run (both sides), one search action at three target
    // rates and a capacity search: the spectrum, five timelines, the
    // throughput chart and the capacity chart.
    const auto w = testfiles::Latencies(3000, 900, 11), s = testfiles::Latencies(5000, 250, 12);
    WriteFile(dir_ / "rw.json", "redisearch",
              {{.action = "write", .us = w, .perSecond = 150},
               {.action = "search", .us = s, .perSecond = 250}});
    int seed = 20;
    for (int rate : {100, 200, 400}) {
      const auto us =
          testfiles::Latencies(static_cast<std::size_t>(rate) * 20, 200.0 + rate, ++seed);
      const std::string name = "rate" + std::to_string(rate) + ".json";
      WriteFile(dir_ / name, "redisearch",
                {{.action = "search-service",
                  .us = us,
                  .targetRate = rate,
                  .perSecond = static_cast<std::size_t>(rate) - 3}});
      names_.push_back(name);
    }
    writeCapacityFile(dir_ / "capacity.json");
    names_.push_back("capacity.json");
    names_.insert(names_.begin(), "rw.json");
    std::vector<std::string> argv = {SEARCHBENCH_REPORT_BIN, "-o", page_};
    for (const auto& n : names_) argv.push_back(dir_ / n);
    auto r = fixture::RunProgram(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  TempDir dir_;
  std::vector<std::string> names_;
  std::string page_ = dir_ / "report.html";
};

TEST_F(Browser, EveryChartDrawsAndTheSummaryShowsTheFilesFigures) {
  auto r = chromium(dir_.path / "profile", {"--dump-dom", "file://" + page_});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string& dom = r.out;
  EXPECT_NE(dom.find("<body data-charts=\"8\">"), std::string::npos) << dom.substr(0, 2000);
  // The capacity chart holds its four rated probes' response times, all
  // five probes' service times, the bound's two ends and the capacity.
  EXPECT_EQ(fixture::AttributeOf(dom, "chart-capacity-0", "data-points"), "12");
  EXPECT_NE(dom.find("<p class=\"verdict\">capacity: 300 searches/s with p99 within 3ms, "
                     "confirmed over 30s</p>"),
            std::string::npos);

  // The table as the browser holds it, against the files.
  const std::regex row("<tr data-file=\"(\\d+)\" data-run=\"(\\d+)\">(.*?)</tr>");
  const std::regex cell("data-key=\"(\\w+)\" data-v=\"([^\"]*)\"");
  std::size_t rows = 0, cells = 0;
  std::vector<Json> docs;
  for (const auto& n : names_) docs.push_back(LoadResultsFile(dir_ / n).value.doc);
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator();
       ++it, ++rows) {
    const Json& run = docs.at(std::stoul((*it)[1]))["runs"].at(std::stoul((*it)[2]));
    const std::string cellsText = (*it)[3];
    for (auto c = std::sregex_iterator(cellsText.begin(), cellsText.end(), cell);
         c != std::sregex_iterator(); ++c, ++cells) {
      const std::string key = (*c)[1], v = (*c)[2];
      const Json& want = run.contains(key) ? run[key] : run["latency_ns"][key];
      EXPECT_EQ(v, want.is_null() ? "" : want.dump()) << key;
    }
  }
  EXPECT_EQ(rows, 10u);
  EXPECT_EQ(cells, rows * 11);
}

// At 1,400 px the summary table ends within the page, the capacity file's
// ten rows and every figure's ratio included.
TEST_F(Browser, SummaryFitsThePage) {
  // A copy of the page that writes where its table ends, once laid out.
  std::string html = testfiles::ReadAll(page_);
  const std::string measure =
      "<script>window.addEventListener('load', () => { const t = "
      "document.getElementById('summary').getBoundingClientRect(); "
      "document.body.setAttribute('data-fit', Math.ceil(t.right) + ' of ' + "
      "document.documentElement.clientWidth); });</script></body>";
  html.replace(html.rfind("</body>"), 7, measure);
  const std::string copy = dir_ / "measured.html";
  std::ofstream(copy) << html;
  auto r =
      chromium(dir_.path / "profile", {"--window-size=1400,1000", "--dump-dom", "file://" + copy});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("data-fit=\"(\\d+) of (\\d+)\"")));
  EXPECT_LE(std::stoi(m[1]), std::stoi(m[2])) << m[0];
  EXPECT_GE(std::stoi(m[2]), 1300) << m[0];  // the window's width, less a scroll bar at most
}

TEST_F(Browser, ScreenshotIsNotBlank) {
  const std::string shot = dir_ / "shot.png";
  auto r = chromium(dir_.path / "profile",
                    {"--window-size=1000,2400", "--screenshot=" + shot, "file://" + page_});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(fs::exists(shot));
  // SEARCHBENCH_KEEP_SHOT=path keeps the screenshot for a look.
  if (const char* keep = std::getenv("SEARCHBENCH_KEEP_SHOT"))
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
  // The charts' first two colours, which nothing else on the page uses.
  r = fixture::RunProgram({kPngStats, shot, "1f77b4", "d62728"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m,
                                std::regex("colours=(\\d+) background=([0-9.]+)\n1f77b4=(\\d+)\n"
                                           "d62728=(\\d+)")))
      << r.out;
  EXPECT_GT(std::stoi(m[1]), 50) << r.out;    // text, lines, grid: many shades
  EXPECT_LT(std::stod(m[2]), 0.97) << r.out;  // not all background
  EXPECT_GT(std::stoi(m[3]), 2000) << r.out;  // lines drawn in the first colour
  EXPECT_GT(std::stoi(m[4]), 2000) << r.out;  // and in the second
}

// Runs with categories: each category's p50 and p99 as bars, the files side
// by side (a category one file lacks has no bars of it), and a table row
// for each category of each file.
TEST(BrowserCategories, BarsForEachCategoryOfEachFile) {
  ASSERT_TRUE(fs::exists(kChromium)) << "chromium is missing: ./scripts/deps installs it";
  TempDir dir;
  using testfiles::CategorySpec;
  auto categorized = [](const std::vector<std::pair<std::string, double>>& medians, unsigned seed) {
    testfiles::RunSpec run{.action = "search"};
    for (const auto& [name, us] : medians) {
      auto lat = testfiles::Latencies(400, us, ++seed);
      run.us.insert(run.us.end(), lat.begin(), lat.end());
      run.categories.push_back(CategorySpec{name, {{name + " q", lat, 7}}});
    }
    return run;
  };
  WriteFile(dir / "a.json", "redisearch",
            {categorized({{"term-high", 200}, {"phrase", 900}, {"prefix", 2500}}, 30)});
  WriteFile(dir / "b.json", "redisearch", {categorized({{"term-high", 260}, {"phrase", 700}}, 40)});
  WriteFile(dir / "plain.json", "redisearch",
            {{.action = "search", .us = testfiles::Latencies(1000, 300, 50)}});
  const std::string page = dir / "report.html";
  auto r = fixture::RunProgram(
      {SEARCHBENCH_REPORT_BIN, "-o", page, dir / "a.json", dir / "b.json", dir / "plain.json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  r = chromium(dir.path / "profile", {"--dump-dom", "file://" + page});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string& dom = r.out;
  // The spectrum, three timelines and the categories.
  EXPECT_NE(dom.find("<body data-charts=\"5\">"), std::string::npos) << dom.substr(0, 2000);
  std::smatch bars;
  ASSERT_TRUE(
      std::regex_search(dom, bars, std::regex("id=\"chart-categories\"[^>]*data-bars=\"(\\d+)\"")))
      << dom.substr(0, 2000);
  EXPECT_EQ(bars[1], "10");  // (3 + 2) categories, p50 and p99

  const std::regex row("<tr data-file=\"(\\d)\">(.*?)</tr>");
  const std::regex cell("data-key=\"(\\w+)\">([^< ]*)");  // before a ratio
  std::size_t rows = 0;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator();
       ++it, ++rows) {
    const Json doc = LoadResultsFile(dir / ((*it)[1] == "0" ? "a.json" : "b.json")).value.doc;
    const std::string cells = (*it)[2];
    std::map<std::string, std::string> got;
    for (auto c = std::sregex_iterator(cells.begin(), cells.end(), cell);
         c != std::sregex_iterator(); ++c)
      got[(*c)[1]] = (*c)[2];
    const Json* want = nullptr;
    for (const Json& c : doc["runs"][0]["categories"])
      if (c["name"] == got["name"]) want = &c;
    ASSERT_NE(want, nullptr) << got["name"];
    EXPECT_EQ(got["samples"], "400");
    EXPECT_EQ(got["p50"], DurationText((*want)["p50"].get<std::int64_t>()));
    EXPECT_EQ(got["p99"], DurationText((*want)["p99"].get<std::int64_t>()));
    EXPECT_EQ(got["matched"], "7");
  }
  EXPECT_EQ(rows, 5u);
}

}  // namespace

}  // namespace searchbench
