// The report page in a real browser: Debian's chromium, headless, renders a
// page made from results files the results module wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include "base/duration.h"
#include "fixture/results_files.h"
#include "fixture/run_program.h"
#include "report/resultsfile.h"

namespace searchbench {

namespace {

namespace fs = std::filesystem;
using testfiles::TempDir;
using testfiles::WriteFile;

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kPngStats[] = SEARCHBENCH_PNG_STATS;

// Chromium headless on a fresh profile that reaches for nothing on the
// network, with extra arguments.
fixture::ProgramResult chromium(const fs::path& profile, std::vector<std::string> extra) {
  std::vector<std::string> argv = {kChromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--hide-scrollbars",
                                   "--user-data-dir=" + profile.string(),
                                   "--virtual-time-budget=20000"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return fixture::RunProgram(argv, std::chrono::seconds(180));
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kChromium)) << "chromium is missing: ./scripts/deps installs it";
    // A read-write run (both sides) and one search action at three target
    // rates: the spectrum, four timelines and the throughput chart.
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
  EXPECT_NE(dom.find("<body data-charts=\"6\">"), std::string::npos) << dom.substr(0, 2000);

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
  EXPECT_EQ(rows, 5u);
  EXPECT_EQ(cells, rows * 11);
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
