// The report page in a real browser: Debian's chromium, headless, renders a
// page made from results files the results module wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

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

}  // namespace

}  // namespace searchbench
