// End to end: -results against the reference server. The file validates
// against the schema, holds the printed table's rows figure for figure, its
// histogram and timeline account for every sample, and the password appears
// nowhere in it; a path that cannot be written is refused before any
// connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/duration.h"
#include "fixture/redis_server.h"
#include "fixture/result_table.h"
#include "fixture/run_program.h"
#include "fixture/scripted_server.h"
#include "fixture/temp_dir.h"

namespace searchbench {

namespace {

using fixture::RunProgram;
using nlohmann::json;

constexpr const char* kPassword = "pw-Zq81x";
constexpr const char* kQuery = R"({"query":{"match":{"abstract":"river"}}})";

using fixture::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The table's columns from AVG on, and the document's names for them.
const char* const kDurations[] = {"avg", "p50", "p75", "p95", "p99", "p999", "max", "min", "range"};
constexpr std::size_t kFirstDuration = 4;

// Checks one results file against the table rows the same run printed.
void CheckAgainstTable(const std::string& path, const std::string& out) {
  SCOPED_TRACE(path);
  const auto check =
      RunProgram({"/usr/bin/python3", SEARCHBENCH_VALIDATOR, SEARCHBENCH_SCHEMA, path});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  const json doc = json::parse(text);
  const std::vector<fixture::TableRow> rows = fixture::ParseTables(out);
  ASSERT_EQ(doc["runs"].size(), rows.size()) << out;
  for (const json& run : doc["runs"]) {
    const std::string action = run["action"];
    SCOPED_TRACE(action);
    const fixture::TableRow* row = nullptr;
    for (const auto& r : rows)
      if (r.Action() == action) row = &r;
    ASSERT_NE(row, nullptr) << out;
    const std::uint64_t samples = run["samples"];
    EXPECT_EQ(static_cast<long long>(samples), row->Samples());
    for (std::size_t i = 0; i < std::size(kDurations); ++i)
      EXPECT_EQ(DurationText(run["latency_ns"][kDurations[i]].get<std::int64_t>()),
                row->cells.at(kFirstDuration + i))
          << kDurations[i];
    std::uint64_t histogram = 0, timeline = 0;
    for (const json& bin : run["histogram_us"]) histogram += bin[1].get<std::uint64_t>();
    for (const json& second : run["timeline"]) timeline += second["ops"].get<std::uint64_t>();
    EXPECT_EQ(histogram, samples);
    EXPECT_EQ(timeline, samples);
  }
}

class ResultsFile : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Running()) << server_.StartError();
    doc_ = dir_.Write("doc.json", R"({"title":"River delta","abstract":"The river delta"})");
  }
  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> argv = {SEARCHBENCH_BIN, "-a", server_.Addr(), "-p",
                                     kPassword,       "-e", "vesksearch"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  fixture::RedisServer server_{{.password = kPassword, .referenceServer = SEARCHBENCH_SERVER_BIN}};
  TempDir dir_;
  std::string doc_;
};

TEST_F(ResultsFile, SearchAndReadWriteRunsMatchTheirTables) {
  const std::string written = dir_.Path("write.json");
  auto w =
      RunProgram(Args({"-t", "write", "-j", doc_, "-n", "40", "-c", "2", "-results", written}));
  ASSERT_EQ(w.exitCode, 0) << w.err;
  CheckAgainstTable(written, w.out);

  const std::string search = dir_.Path("search.json");
  auto s = RunProgram(Args({"-t", "search", "-q", kQuery, "-n", "2000", "-c", "3", "-rate", "2000",
                            "-results", search}));
  ASSERT_EQ(s.exitCode, 0) << s.err;
  EXPECT_EQ(s.err.find(search), std::string::npos) << s.err;  // no log line of its own
  CheckAgainstTable(search, s.out);
  const json sdoc = json::parse(ReadFile(search));
  ASSERT_EQ(sdoc["runs"].size(), 2u);
  EXPECT_EQ(sdoc["runs"][0]["target_rate"], 2000);
  EXPECT_EQ(sdoc["settings"].count("p"), 0u);
  EXPECT_EQ(sdoc["command"][4], "***");

  // Both sides of a read-write run in one file; the -p=value form too.
  const std::string rw = dir_.Path("rw.json");
  std::vector<std::string> argv =
      Args({"-t", "readwrite", "-j", doc_, "-q", kQuery, "-d", "1", "-c", "2", "-results", rw});
  argv[3] = std::string("-p=") + kPassword;
  argv.erase(argv.begin() + 4);
  auto r = RunProgram(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  CheckAgainstTable(rw, r.out);
  const json rdoc = json::parse(ReadFile(rw));
  ASSERT_EQ(rdoc["runs"].size(), 2u);
  EXPECT_EQ(rdoc["runs"][0]["action"], "write");
  EXPECT_EQ(rdoc["runs"][1]["action"], "search");

  // The report program reads them.
  const std::string page = dir_.Path("report.html");
  auto rep = RunProgram({SEARCHBENCH_REPORT_BIN, "-o", page, written, search, rw});
  EXPECT_EQ(rep.exitCode, 0) << rep.out << rep.err;
  EXPECT_NE(ReadFile(page).find("<html"), std::string::npos);
}

// With -queries, every row has each query's figures: the searches shared out
// as the i-th search takes query i mod 3, and each query's figures drawn
// from the same samples as the row's.
TEST_F(ResultsFile, QueriesHaveTheirOwnFigures) {
  const std::vector<std::string> texts = {kQuery, R"({"query":{"match":{"title":"delta"}}})",
                                          R"({"query":{"match":{"abstract":"none"}}})"};
  const std::string queries =
      dir_.Write("queries.txt", texts[0] + "\n" + texts[1] + "\r\n\n" + texts[2] + "\n");
  ASSERT_EQ(RunProgram(Args({"-t", "write", "-j", doc_, "-n", "4"})).exitCode, 0);
  for (const std::vector<std::string>& pace :
       {std::vector<std::string>{}, std::vector<std::string>{"-rate", "3000"}}) {
    const std::string path = dir_.Path("queries.json");
    std::vector<std::string> extra = {"-t", "search", "-queries", queries, "-n", "301",
                                      "-c", "3",      "-results", path};
    extra.insert(extra.end(), pace.begin(), pace.end());
    auto s = RunProgram(Args(extra));
    ASSERT_EQ(s.exitCode, 0) << s.err;
    CheckAgainstTable(path, s.out);
    const json doc = json::parse(ReadFile(path));
    ASSERT_EQ(doc["runs"].size(), pace.empty() ? 1u : 2u);
    for (const json& run : doc["runs"]) {
      SCOPED_TRACE(run["action"].get<std::string>());
      ASSERT_TRUE(run.contains("queries"));
      const json& qs = run["queries"];
      ASSERT_EQ(qs.size(), 3u);
      std::int64_t max = 0;
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(qs[k]["text"], texts[k]);
        EXPECT_EQ(qs[k]["samples"], k == 0 ? 101 : 100);
        EXPECT_LE(qs[k]["p50"].get<std::int64_t>(), qs[k]["p99"].get<std::int64_t>());
        EXPECT_LE(qs[k]["p99"].get<std::int64_t>(), qs[k]["max"].get<std::int64_t>());
        max = std::max(max, qs[k]["max"].get<std::int64_t>());
      }
      EXPECT_EQ(max, run["latency_ns"]["max"].get<std::int64_t>());
    }
  }
  // One query given with -q: no figures by query.
  const std::string path = dir_.Path("one.json");
  auto one = RunProgram(Args({"-t", "search", "-q", kQuery, "-n", "10", "-results", path}));
  ASSERT_EQ(one.exitCode, 0) << one.err;
  EXPECT_FALSE(json::parse(ReadFile(path))["runs"][0].contains("queries"));
}

// A real redis-server answers INFO server and MODULE LIST: both are in the
// file; the reference server refuses them, and they are absent (above).
TEST(ResultsServer, RedisDescribesItself) {
  fixture::RedisServer redis({.redisearch = true});
  ASSERT_TRUE(redis.Running()) << redis.StartError();
  auto cli = RunProgram({"/usr/bin/redis-cli", "-p", std::to_string(redis.Port()), "FT.CREATE",
                         "redisearch", "SCHEMA", "title", "TEXT"});
  ASSERT_EQ(cli.out, "OK\n");
  TempDir dir;
  const std::string path = dir.Path("r.json");
  auto r = RunProgram({SEARCHBENCH_BIN, "-a", redis.Addr(), "-e", "redisearch", "-t", "search",
                       "-q", "river", "-n", "100", "-c", "2", "-results", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  CheckAgainstTable(path, r.out);
  const json doc = json::parse(ReadFile(path));
  EXPECT_TRUE(doc["server"]["version"].is_string()) << doc["server"];
  EXPECT_TRUE(doc["server"]["modules"].is_array()) << doc["server"];
  EXPECT_FALSE(doc["server"]["modules"].empty()) << doc["server"];
}

TEST(ResultsPath, UnwritableIsRefusedBeforeConnecting) {
  fixture::ScriptedServer server;
  TempDir dir;
  const std::string missing = dir.Path("no/such/dir/r.json");
  const std::string asDir = dir.Path("");
  for (const std::string& path : {missing, asDir}) {
    auto r = RunProgram({SEARCHBENCH_BIN, "-a", server.Addr(), "-e", "redisearch", "-t", "search",
                         "-q", "x", "-n", "10", "-results", path});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write results to " + path + ": "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(server.Accepted(), 0);
}

}  // namespace

}  // namespace searchbench
