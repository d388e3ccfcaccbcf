// End to end: Ctrl-C in a run against the reference server keeps what was
// measured: the table, the results file, a log line, status 130.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture/redis_server.h"
#include "fixture/result_table.h"
#include "fixture/run_program.h"

namespace searchbench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kQuery = R"({"query":{"match":{"abstract":"river"}}})";

// Each test gets a reference server that is already running and a fresh directory in /tmp holding
// one JSON document whose abstract contains the word the search query matches; TearDown removes
// the directory again.
class InterruptedRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Running()) << server_.StartError();
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/searchbench-interrupt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    doc_ = dir_ + "/doc.json";
    std::ofstream(doc_) << R"({"title":"River delta","abstract":"The river delta"})";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload makes a failed removal leave the test's verdict alone instead of
    // throwing.
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::string> Args(std::vector<std::string> extra) {
    // Every run, the loading one and the interrupted ones, goes to this fixture's server with
    // engine vesksearch; the case's own flags follow these.
    std::vector<std::string> argv = {SEARCHBENCH_BIN, "-a", server_.Addr(), "-e", "vesksearch"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  // Starts the run, interrupts it after a second, and returns how it ended.
  fixture::ProgramResult Interrupt(std::vector<std::string> extra) {
    fixture::BackgroundProgram p(Args(std::move(extra)));
    // Waiting for the "Start to benchmark" line makes the signal land while measuring, not during
    // preparation, so each table row has samples.
    EXPECT_TRUE(p.WaitForErr("Start to benchmark", 30s)) << p.Result().err;
    // One second of measuring keeps the printed time above the 0.5 s lower bound the cases check.
    std::this_thread::sleep_for(1s);
    // If the program had already ended, the run finished by itself and nothing about interruption
    // would be tested.
    EXPECT_TRUE(p.Running()) << p.Result().err;
    p.Signal(SIGINT);
    const auto at = Clock::now();
    // The cases plan 5,000,000 searches, a 60 s read-write run or a 30 s probe, so stopping well
    // within 3 s of the signal shows the interrupt cut the run short.
    EXPECT_TRUE(p.Wait(10s));
    EXPECT_LT(p.EndTime() - at, 3s);  // sanitizer builds end slowly on a loaded machine
    return p.Result();
  }

  // The server is constructed with the fixture, before SetUp, which only checks that it started.
  fixture::RedisServer server_{{.referenceServer = SEARCHBENCH_SERVER_BIN}};
  std::string dir_, doc_;
};

TEST_F(InterruptedRun, KeepsTheTablesAndTheResults) {
  // Twenty documents are written first so that every interrupted search has data to query.
  auto w = fixture::RunProgram(Args({"-t", "write", "-j", doc_, "-n", "20", "-c", "2"}));
  ASSERT_EQ(w.exitCode, 0) << w.err;

  // Each case names itself for the trace, gives the flags of the interrupted run and lists the
  // actions whose rows the table must hold, in any order; the rated search prints two rows.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> actions;
  } kCases[] = {
      {"counted search", {"-t", "search", "-q", kQuery, "-n", "5000000", "-c", "2"}, {"search"}},
      {"rated search",
       {"-t", "search", "-q", kQuery, "-n", "5000000", "-rate", "2000", "-c", "2"},
       {"search", "search-service"}},
      {"readwrite",
       {"-t", "readwrite", "-j", doc_, "-q", kQuery, "-d", "60", "-c", "2"},
       {"write", "search"}},
      // Cut short in its closed-loop probe: that probe's row, no verdict.
      {"capacity search",
       {"-t", "search", "-q", kQuery, "-slo", "p99=50ms", "-probe", "30", "-warmup", "0", "-c",
        "2"},
       {"search"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string results = dir_ + "/r.json";
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-results", results});
    const auto r = Interrupt(args);
    // 130 is the usual status for an end by SIGINT: 128 plus signal 2.
    EXPECT_EQ(r.exitCode, 130) << r.err;
    const auto rows = fixture::ParseTables(r.out);
    ASSERT_EQ(rows.size(), c.actions.size()) << r.out;
    for (const auto& row : rows) {
      EXPECT_NE(std::find(c.actions.begin(), c.actions.end(), row.Action()), c.actions.end());
      EXPECT_GT(row.Samples(), 0) << row.Action();
      // cells[2] is the time column; it must reflect about one second of measuring, neither zero
      // nor the whole planned run.
      const double seconds = std::stod(row.cells.at(2));
      EXPECT_GT(seconds, 0.5);
      EXPECT_LT(seconds, 10);
    }
    EXPECT_NE(r.err.find("run interrupted after "), std::string::npos) << r.err;
    std::ifstream in(results);
    std::stringstream text;
    text << in.rdbuf();
    // The results file must carry the first row's sample count, so the file and the printed table
    // describe one measurement.
    EXPECT_NE(text.str().find("\"samples\":" + std::to_string(rows[0].Samples())),
              std::string::npos);
    EXPECT_EQ(text.str().find("\"capacity\""), std::string::npos);  // no search ended
    // This also covers the capacity case, whose cut-short probe must print no capacity verdict to
    // standard error.
    EXPECT_EQ(r.err.find("capacity:"), std::string::npos) << r.err;
  }
}

}  // namespace

}  // namespace searchbench
